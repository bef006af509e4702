"""Statistics indicators through ta_compute: mad, decreasing and increasing."""

import math

import pytest

from conftest import f64, from_f64, from_i64
from ta_golden import case_inputs, check_golden, golden_cases

nan = math.nan


@pytest.mark.parametrize("indicator, case", golden_cases("mad", "decreasing", "increasing"))
def test_matches_reference_library(native, indicator, case):
    check_golden(native, indicator, case)
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert [dtype for _, dtype, _ in res["columns"]] == ["float64" if indicator == "mad" else "int64"]
    assert res["shape"] == "series"
    assert res["category"] == ("statistics" if indicator == "mad" else "trend")


def flags(native, name, close, length):
    res = native.ta_compute(name, {"close": f64(close)}, {"length": length})
    if res is None:
        return None
    ((col_name, dtype, buf),) = res["columns"]
    assert col_name == res["name"] and dtype == "int64"
    return from_i64(buf)


@pytest.mark.parametrize(
    "close, length, dec, inc",
    [
        ([3.0, 2.0, 2.0, 5.0], 1, [0, 1, 0, 0], [0, 0, 0, 1]),
        ([3.0, 2.0, 2.0, 5.0], 2, [0, 0, 1, 0], [0, 0, 0, 1]),
        ([3.0, 2.0, 2.0, 5.0], 4, [0, 0, 0, 0], [0, 0, 0, 0]),
        ([3.0, 2.0, 2.0, 5.0], 5, None, None),
        # a NaN close gives 0 in its own row and in the row `length` after it
        ([1.0, nan, 3.0, 2.0, 4.0], 2, [0, 0, 0, 0, 0], [0, 0, 1, 0, 1]),
        ([5.0, nan, 3.0, 2.0, 4.0], 1, [0, 0, 0, 1, 0], [0, 0, 0, 0, 1]),
        ([], 1, None, None),
    ],
)
def test_direction_flags(native, close, length, dec, inc):
    assert flags(native, "decreasing", close, length) == dec
    assert flags(native, "increasing", close, length) == inc


@pytest.mark.parametrize(
    "close, length, expected",
    [
        ([1.0, 2.0, 3.0, 4.0], 4, [nan, nan, nan, 1.0]),
        ([2.0, nan, 7.5, -1.0], 1, [0.0, nan, 0.0, 0.0]),
        # every window that holds the NaN is NaN, however many of its values are numbers
        ([1.0, 2.0, nan, 4.0, 5.0, 6.0, 7.0], 3, [nan, nan, nan, nan, nan, 2 / 3, 2 / 3]),
        ([1.0, 2.0], 3, None),
    ],
)
def test_mad_windows(native, close, length, expected):
    res = native.ta_compute("mad", {"close": f64(close)}, {"length": length})
    if expected is None:
        assert res is None
        return
    assert res["name"] == f"MAD_{length}"
    got = from_f64(res["columns"][0][2])
    assert [math.isnan(v) for v in got] == [math.isnan(v) for v in expected]
    assert [v for v in got if not math.isnan(v)] == pytest.approx([v for v in expected if not math.isnan(v)],
                                                                  rel=1e-15)


def test_mad_of_an_infinite_window_is_nan(native):
    got = from_f64(native.ta_compute("mad", {"close": f64([1.0, math.inf, 2.0, 3.0, 4.0])},
                                     {"length": 2})["columns"][0][2])
    assert [math.isnan(v) for v in got] == [True, True, True, False, False]


@pytest.mark.parametrize("name", ["mad", "decreasing", "increasing"])
def test_huge_length_gives_no_result(native, name):
    assert native.ta_compute(name, {"close": f64([1.0, 2.0, 3.0])}, {"length": 2**63 - 1}) is None
