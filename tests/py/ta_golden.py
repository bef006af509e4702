"""Reading the indicator golden files (tests/fixtures/ta/<indicator>.json, written by
tools/make_fixtures_ta_*.py) and comparing ta_compute's result with them.

A fixture case names its parameters, its inputs (rows of the shared OHLCV sample or inline
columns), the expected result name and columns, and a tolerance: every expected column must come
back with the same name, an identical NaN mask and |ours - expected| <= atol + rtol * (largest
|expected| of the column). int64 columns must match exactly.

Two ways to use it:

    @pytest.mark.parametrize("indicator, case", golden_cases("sma", "ema"))
    def test_matches_oracle(native, indicator, case):
        check_golden(native, indicator, case)

    @pytest.mark.parametrize("indicator, index", case_ids("hma"))
    def test_matches_reference_library(native, indicator, index):
        res = check_case(native, indicator, index)
"""

from __future__ import annotations

import json
import math
import struct
from functools import lru_cache
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "ta"
FIXTURE_DIR = FIXTURES


@lru_cache(maxsize=None)
def load_fixture(indicator: str) -> dict:
    doc = json.loads((FIXTURES / f"{indicator}.json").read_text(encoding="utf-8"))
    assert doc["indicator"] == indicator
    return doc


@lru_cache(maxsize=None)
def _sample() -> dict:
    return json.loads((FIXTURES / "ohlcv.json").read_text(encoding="utf-8"))["columns"]


def _cell(v) -> float:
    if v is None:
        return math.nan
    return float(v)  # numbers, and "inf" / "-inf"


def pack(values) -> bytes:
    values = [_cell(v) for v in values]
    return struct.pack(f"<{len(values)}d", *values)


def load_cases(indicator: str) -> list[dict]:
    return load_fixture(indicator)["cases"]


def case_ids(indicator: str) -> list[tuple[str, int]]:
    """(indicator, case index) pairs for pytest parametrisation."""
    return [(indicator, i) for i in range(len(load_cases(indicator)))]


def golden_cases(*indicators: str) -> list:
    """pytest parameters (indicator, case) for every case of the named fixture files."""
    out = []
    for name in indicators:
        for i, case in enumerate(load_cases(name)):
            out.append(pytest.param(name, case, id=f"{name}-{case['result']}-{i}"))
    return out


def case_inputs(case: dict) -> dict[str, bytes]:
    """The case's input columns as float64 bytes."""
    spec = case["inputs"]
    if "inline" in spec:
        return {k: pack(vals) for k, vals in spec["inline"].items()}
    cols = _sample()
    return {k: pack(cols[k][spec["start"]:spec["stop"]]) for k in spec["columns"]}


def _values(dtype: str, buf) -> list:
    buf = bytes(buf)
    code = "q" if dtype == "int64" else "d"
    return list(struct.unpack(f"<{len(buf) // 8}{code}", buf))


def assert_columns(got: list, expected: list[dict], rtol: float, atol: float) -> None:
    assert [c[0] for c in got] == [c["name"] for c in expected]
    for (name, dtype, buf), exp in zip(got, expected):
        ours = _values(dtype, buf)
        want = [_cell(v) for v in exp["values"]]
        assert len(ours) == len(want), name
        if dtype == "int64":
            assert ours == [int(v) for v in want], name
            continue
        assert dtype == "float64", name
        assert [math.isnan(v) for v in ours] == [math.isnan(v) for v in want], f"{name}: NaN mask"
        finite = [abs(v) for v in want if math.isfinite(v)]
        tol = atol + rtol * (max(finite) if finite else 0.0)
        worst = max((abs(a - b) for a, b in zip(ours, want) if not math.isnan(b) and a != b), default=0.0)
        assert worst <= tol, f"{name}: off by {worst!r} (tolerance {tol!r})"


def check_golden(native, indicator: str, case: dict) -> dict:
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert res is not None, "no result"
    assert res["name"] == case["result"]
    assert_columns(res["columns"], case["columns"], case["rtol"], case["atol"])
    assert_columns(res["span"], case.get("span", []), case["rtol"], case["atol"])
    return res


def check_case(native, indicator: str, index: int) -> dict:
    return check_golden(native, indicator, load_cases(indicator)[index])
