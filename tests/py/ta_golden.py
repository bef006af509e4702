"""Runs the committed indicator fixtures (tests/fixtures/ta/<name>.json) through ta_compute.

A fixture case names its parameters, its inputs (rows of the shared OHLCV sample or inline
columns), the expected result name and columns, and a tolerance: every expected column must come
back with the same name, an identical NaN mask and |ours - expected| <= atol + rtol * (largest
|expected| of the column). int64 columns must match exactly.
"""

from __future__ import annotations

import json
import math
import pathlib
import struct

FIXTURE_DIR = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "ta"

_sample_cache: dict | None = None


def _sample() -> dict[str, list[float]]:
    global _sample_cache
    if _sample_cache is None:
        doc = json.loads((FIXTURE_DIR / "ohlcv.json").read_text(encoding="utf-8"))
        _sample_cache = {k: [float(v) for v in vals] for k, vals in doc["columns"].items()}
    return _sample_cache


def _cell(v) -> float:
    if v is None:
        return math.nan
    if v == "inf":
        return math.inf
    if v == "-inf":
        return -math.inf
    return float(v)


def pack(values) -> bytes:
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


def load_cases(indicator: str) -> list[dict]:
    doc = json.loads((FIXTURE_DIR / f"{indicator}.json").read_text(encoding="utf-8"))
    assert doc["indicator"] == indicator
    return doc["cases"]


def case_ids(indicator: str) -> list[tuple[str, int]]:
    """(indicator, case index) pairs for pytest parametrisation."""
    return [(indicator, i) for i in range(len(load_cases(indicator)))]


def case_inputs(case: dict) -> dict[str, bytes]:
    spec = case["inputs"]
    if "inline" in spec:
        return {k: pack(_cell(v) for v in vals) for k, vals in spec["inline"].items()}
    sample = _sample()
    return {k: pack(sample[k][spec["start"]:spec["stop"]]) for k in spec["columns"]}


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
        worst = max((abs(a - b) for a, b in zip(ours, want) if not math.isnan(b)), default=0.0)
        assert worst <= tol, f"{name}: off by {worst!r} (tolerance {tol!r})"


def check_case(native, indicator: str, index: int) -> dict:
    case = load_cases(indicator)[index]
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert res is not None
    assert res["name"] == case["result"]
    assert_columns(res["columns"], case["columns"], case["rtol"], case["atol"])
    assert_columns(res["span"], case.get("span", []), case["rtol"], case["atol"])
    return res
