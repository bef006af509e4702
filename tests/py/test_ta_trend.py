"""Trend indicators through ta_compute: adx, psar, dm and aroon."""

import math

import pytest

from conftest import cols, f64, same
from kestova_daviv import errors
from ta_golden import assert_columns, case_ids, case_inputs, check_case, load_cases

nan = math.nan

CATEGORY = {"adx": "trend", "dm": "momentum", "aroon": "trend"}
GOLDEN = [c for ind in CATEGORY for c in case_ids(ind)]


@pytest.mark.parametrize("indicator, index", GOLDEN, ids=[f"{i}-{k}" for i, k in GOLDEN])
def test_matches_reference_library(native, indicator, index):
    res = check_case(native, indicator, index)
    assert res["category"] == CATEGORY[indicator]
    assert res["shape"] == "frame"


@pytest.mark.parametrize("index", range(len(load_cases("psar"))))
def test_psar_stops_match_reference_library(native, index):
    # The library gives the stops only; the factor and reversal columns are checked by hand below.
    case = load_cases("psar")[index]
    res = native.ta_compute("psar", case_inputs(case), case["params"])
    assert res["name"] == case["result"] and res["category"] == "trend" and res["shape"] == "frame"
    assert_columns(res["columns"][:2], case["columns"], case["rtol"], case["atol"])


def hlc(high, low, close=None):
    return {"high": f64(high), "low": f64(low), "close": f64(close if close is not None else low)}


def wave(n):
    base = [50.0 + 3 * math.sin(i / 2.0) + 0.1 * i for i in range(n)]
    return [b + 1.0 for b in base], [b - 1.0 for b in base], base


@pytest.mark.parametrize(
    "name, params, needed",
    [
        ("adx", {"length": 14}, 28),
        ("psar", {}, 2),
        ("dm", {"length": 14}, 14),
        ("dm", {"length": 1}, 2),
        ("aroon", {"length": 14}, 15),
    ],
)
def test_too_few_rows(native, name, params, needed):
    h, lo, c = wave(needed)
    assert native.ta_compute(name, hlc(h[:-1], lo[:-1], c[:-1]), params) is None
    assert native.ta_compute(name, hlc(h, lo, c), params) is not None


# ---- dm and adx -----------------------------------------------------------------------------


def test_dm_raw_pair_and_wilder_sums(native):
    high = [10.0, 12.0, 11.0, 11.5, 13.0]
    low = [8.0, 9.0, 7.0, 7.5, 7.0]
    raw = cols(native.ta_compute("dm", hlc(high, low), {"length": 1}))
    # up, down: (2, -1) -> +2; (-1, 2) -> -2; (0.5, -0.5) -> +0.5; (1.5, 0.5) -> +1.5
    assert same(raw["DMP_1"], [nan, 2.0, 0.0, 0.5, 1.5])
    assert same(raw["DMN_1"], [nan, 0.0, 2.0, 0.0, 0.0])
    summed = cols(native.ta_compute("dm", hlc(high, low), {"length": 3}))
    # First value at position 2, the sum of two raw values; then x - x / 3 + v.
    p3 = (2.0 - 2.0 / 3.0) + 0.5
    assert same(summed["DMP_3"], [nan, nan, 2.0, p3, (p3 - p3 / 3.0) + 1.5])
    m3 = (2.0 - 2.0 / 3.0) + 0.0
    assert same(summed["DMN_3"], [nan, nan, 2.0, m3, (m3 - m3 / 3.0) + 0.0])


def test_adx_with_exactly_two_windows_has_one_value(native):
    h, lo, c = wave(28)
    res = cols(native.ta_compute("adx", hlc(h, lo, c), {"length": 14}))
    assert [i for i, v in enumerate(res["ADX_14"]) if not math.isnan(v)] == [27]
    assert all(math.isnan(v) for v in res["ADXR_14"])
    assert all(math.isnan(v) for v in res["DMP_14"][:14]) and not math.isnan(res["DMP_14"][14])


def test_adx_over_a_motionless_series_is_zero(native):
    flat = [20.0] * 12
    res = cols(native.ta_compute("adx", hlc(flat, flat, flat), {"length": 3}))
    assert res["DMP_3"][3:] == [0.0] * 9 and res["DMN_3"][3:] == [0.0] * 9
    assert same(res["ADX_3"], [nan] * 5 + [0.0] * 7)
    assert same(res["ADXR_3"], [nan] * 7 + [0.0] * 5)


def test_adx_holds_its_value_where_there_is_no_dx(native):
    # A NaN high makes the true range sum NaN from there on: both DI are 0 and no position has a
    # DX any more, so ADX keeps the value it had.
    h, lo, c = wave(20)
    h[12] = nan
    res = cols(native.ta_compute("adx", hlc(h, lo, c), {"length": 3}))
    adx = res["ADX_3"]
    assert adx[10] != adx[11]
    assert adx[12:] == [adx[11]] * 8
    assert res["DMP_3"][12:] == [0.0] * 8 and res["DMN_3"][12:] == [0.0] * 8
    assert res["ADXR_3"][19] == (adx[19] + adx[17]) * 0.5


# ---- psar -----------------------------------------------------------------------------------


def test_psar_walk_by_hand(native):
    # Factors that are exact in binary and whole-number prices keep every step exact.
    high = [10.0, 11.0, 13.0, 14.0, 15.0, 12.5, 12.0, 13.5]
    low = [8.0, 9.0, 10.0, 12.0, 13.0, 11.0, 10.0, 12.0]
    res = native.ta_compute("psar", hlc(high, low), {"af0": 0.25, "af": 0.125, "max_af": 0.5})
    assert res["name"] == "PSAR_0.25_0.5"
    assert [(n, d) for n, d, _ in res["columns"]] == [
        ("PSARl_0.25_0.5", "float64"), ("PSARs_0.25_0.5", "float64"), ("PSARaf_0.25_0.5", "float64"),
        ("PSARr_0.25_0.5", "int64")]
    c = cols(res)
    # Long from bar 1 (the low did not fall): the stop trails 8, 8.75, 9, 10 while the factor
    # grows by 0.125 to its cap 0.5; bar 5 crosses the stop and reverses to short at the extreme
    # 15; bar 7 crosses the short stop 13.125 and reverses to long at the extreme low 10.
    assert same(c["PSARl_0.25_0.5"], [nan, 8.0, 8.75, 9.0, 10.0, nan, nan, 10.0])
    assert same(c["PSARs_0.25_0.5"], [nan, nan, nan, nan, nan, 15.0, 15.0, nan])
    assert same(c["PSARaf_0.25_0.5"], [nan, 0.25, 0.375, 0.5, 0.5, 0.25, 0.375, 0.25])
    assert c["PSARr_0.25_0.5"] == [0, 0, 0, 0, 0, 1, 0, 1]


@pytest.mark.parametrize(
    "high, low, long_stop, short_stop, reversal",
    [
        ([10.0, 11.0], [8.0, 9.0], 8.0, nan, 0),  # long start, stop at the first low
        ([10.0, 9.5], [8.0, 7.0], nan, 10.0, 0),  # the low fell more than the high rose: short
        ([10.0, 12.0], [8.0, 7.5], nan, 12.0, 1),  # long start, bar 1 already below the stop
    ],
)
def test_psar_over_two_bars(native, high, low, long_stop, short_stop, reversal):
    c = list(cols(native.ta_compute("psar", hlc(high, low), {})).values())
    assert same(c[0], [nan, long_stop]) and same(c[1], [nan, short_stop])
    assert same(c[2], [nan, 0.02]) and c[3] == [0, reversal]


def test_psar_factor_starts_and_stays_within_max(native):
    c = list(cols(native.ta_compute("psar", hlc([10.0, 11.0, 12.0], [8.0, 9.0, 10.0]),
                                    {"af0": 0.3, "max_af": 0.2})).values())
    assert c[2][1:] == [0.2, 0.2]
    case = load_cases("psar")[0]
    for params in ({}, {"af0": 0.05, "af": 0.07, "max_af": 0.3}):
        c = list(cols(native.ta_compute("psar", case_inputs(case), params)).values())
        max_af = params.get("max_af", 0.2)
        assert max(c[2][1:]) == max_af and min(c[2][1:]) == params.get("af0", 0.02)
        # From bar 1 on exactly one stop is written; a reversal flag marks every change of side.
        assert all(math.isnan(a) != math.isnan(b) for a, b in zip(c[0][1:], c[1][1:]))
        sides = [math.isnan(a) for a in c[0]]
        assert all(c[3][t] == (1 if sides[t] != sides[t - 1] else 0) for t in range(2, len(sides)))


# ---- aroon ----------------------------------------------------------------------------------


def test_aroon_extremes(native):
    high = [5.0, 3.0, 4.0, 2.0, 6.0]
    low = [1.0, 2.0, 3.0, 4.0, 5.0]
    c = cols(native.ta_compute("aroon", hlc(high, low), {"length": 4}))
    # The highest high is the newest bar, the lowest low the oldest of the five-bar window.
    assert same(c["AROONU_4"], [nan] * 4 + [100.0])
    assert same(c["AROOND_4"], [nan] * 4 + [0.0])
    assert same(c["AROONOSC_4"], [nan] * 4 + [100.0])
    # Ties go to the most recent bar.
    c = cols(native.ta_compute("aroon", hlc([3.0, 3.0, 1.0], [1.0, 1.0, 2.0]), {"length": 2}))
    assert c["AROONU_2"][2] == 50.0 and c["AROOND_2"][2] == 50.0


def test_aroon_oscillator_is_up_minus_down(native):
    case = load_cases("aroon")[0]
    c = cols(native.ta_compute("aroon", case_inputs(case), case["params"]))
    for up, down, osc in zip(c["AROONU_14"][14:], c["AROOND_14"][14:], c["AROONOSC_14"][14:]):
        assert osc == pytest.approx(up - down, abs=1e-12)


@pytest.mark.parametrize(
    "name, params, message",
    [
        ("adx", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("aroon", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("dm", {"length": 0}, "tham số `length` không hợp lệ: phải >= 1, nhận 0"),
        ("psar", {"af": 0, "max_af": math.nan}, "tham số `af` không hợp lệ: phải > 0, nhận 0"),
        ("psar", {"max_af": math.nan}, "tham số `max_af` không hợp lệ: phải > 0, nhận nan"),
        ("psar", {"af0": "0.02"}, "tham số `af0` không hợp lệ: phải là số"),
    ],
)
def test_parameter_bounds(native, name, params, message):
    h, lo, c = wave(40)
    with pytest.raises(errors.InvalidParameterError) as exc:
        native.ta_compute(name, hlc(h, lo, c), params)
    assert str(exc.value) == message


def test_psar_names_and_needs_close(native):
    h, lo, c = wave(10)
    assert native.ta_compute("psar", hlc(h, lo, c), {"af0": 1, "max_af": 0.5})["name"] == "PSAR_1_0.5"
    with pytest.raises(errors.InputDataError) as exc:
        native.ta_compute("psar", {"high": f64(h), "low": f64(lo)}, {})
    assert str(exc.value) == "thiếu cột đầu vào `close`"
