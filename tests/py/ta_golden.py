"""Reading the indicator golden files (tests/fixtures/ta/<indicator>.json, written by
tools/make_fixtures_ta_*.py) and comparing ta_compute's result with them.

    @pytest.mark.parametrize("indicator, case", golden_cases("sma", "ema"))
    def test_matches_oracle(native, indicator, case):
        check_golden(native, indicator, case)
"""

from __future__ import annotations

import json
import math
import struct
from functools import lru_cache
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "ta"


@lru_cache(maxsize=None)
def load_fixture(indicator: str) -> dict:
    return json.loads((FIXTURES / f"{indicator}.json").read_text(encoding="utf-8"))


@lru_cache(maxsize=None)
def _sample() -> dict:
    return json.loads((FIXTURES / "ohlcv.json").read_text(encoding="utf-8"))["columns"]


def _value(cell) -> float:
    if cell is None:
        return math.nan
    if isinstance(cell, str):
        return float(cell)  # "inf" / "-inf"
    return float(cell)


def _pack(values) -> bytes:
    values = [_value(v) for v in values]
    return struct.pack(f"<{len(values)}d", *values)


def case_inputs(case: dict) -> dict[str, bytes]:
    """The case's input columns as float64 bytes."""
    inputs = case["inputs"]
    if "inline" in inputs:
        return {k: _pack(v) for k, v in inputs["inline"].items()}
    cols = _sample()
    start, stop = inputs["start"], inputs["stop"]
    return {k: _pack(cols[k][start:stop]) for k in inputs["columns"]}


def golden_cases(*indicators: str) -> list:
    """pytest parameters (indicator, case) for every case of the named fixture files."""
    out = []
    for name in indicators:
        for i, case in enumerate(load_fixture(name)["cases"]):
            out.append(pytest.param(name, case, id=f"{name}-{case['result']}-{i}"))
    return out


def _unpack(dtype: str, buf) -> list[float]:
    fmt = "d" if dtype == "float64" else "q"
    return list(struct.unpack(f"<{len(buf) // 8}{fmt}", bytes(buf)))


def check_golden(native, indicator: str, case: dict) -> None:
    """ta_compute gives the case's result name and columns: the same NaN mask and
    |ours - expected| <= atol + rtol * (largest |expected| of the column)."""
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert res is not None, "no result"
    assert res["name"] == case["result"]
    got = {name: (dtype, buf) for name, dtype, buf in res["columns"]}
    assert [c[0] for c in res["columns"]] == [c["name"] for c in case["columns"]]
    for col in case["columns"]:
        dtype, buf = got[col["name"]]
        ours = _unpack(dtype, buf)
        want = [_value(v) for v in col["values"]]
        assert len(ours) == len(want), col["name"]
        our_nan = [i for i, x in enumerate(ours) if isinstance(x, float) and math.isnan(x)]
        want_nan = [i for i, x in enumerate(want) if math.isnan(x)]
        assert our_nan == want_nan, f"{col['name']}: NaN positions differ"
        finite = [abs(x) for x in want if math.isfinite(x)]
        scale = max(finite) if finite else 0.0
        tol = case["atol"] + case["rtol"] * scale
        worst = max((abs(a - b) for a, b in zip(ours, want) if not math.isnan(b) and a != b), default=0.0)
        assert worst <= tol, f"{col['name']}: largest difference {worst!r} above {tol!r}"
