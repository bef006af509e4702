"""Overlap indicators through ta_compute: hma, alma, vwma, linreg, midprice, hl2, hlc3, ohlc4,
supertrend, ichimoku and pivots."""

import math

import pytest

from conftest import cols, f64, from_f64, same
from kestova_daviv import errors
from ta_golden import case_inputs, check_golden, golden_cases

nan = math.nan


@pytest.mark.parametrize("indicator, case", golden_cases("hma", "alma", "vwma", "linreg", "midprice", "ichimoku"))
def test_matches_reference_library(native, indicator, case):
    check_golden(native, indicator, case)
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert res["category"] == "overlap"
    assert res["shape"] == ("tuple" if indicator == "ichimoku" else "series")
    # the forward spans of ichimoku travel apart from the columns
    spans = [(name, from_f64(buf)) for name, _, buf in res["span"]]
    expected = [(c["name"], [nan if v is None else v for v in c["values"]]) for c in case.get("span", [])]
    assert [n for n, _ in spans] == [n for n, _ in expected]
    assert all(same(got, want) for (_, got), (_, want) in zip(spans, expected))


def ramp(n, start=100.0):
    """A close that moves by uneven steps, so no two windows are alike."""
    return [start + (i * 7 % 11) - 0.25 * i for i in range(n)]


def ohlc(n):
    c = ramp(n)
    return {"open": f64(v - 0.5 for v in c), "high": f64(v + 1.5 for v in c), "low": f64(v - 2.0 for v in c),
            "close": f64(c), "volume": f64(1000.0 + 10 * i for i in range(n))}


# Window-length boundaries: one row short of the window gives no result; at the boundary the only
# value is in the last row.
@pytest.mark.parametrize(
    "name, params, needed",
    [
        ("hma", {"length": 10}, 12),
        ("alma", {"length": 10}, 10),
        ("vwma", {"length": 20}, 20),
        ("linreg", {"length": 14}, 14),
        ("midprice", {"length": 14}, 14),
    ],
)
def test_too_few_rows_then_one_value(native, name, params, needed):
    assert native.ta_compute(name, {k: v[: (needed - 1) * 8] for k, v in ohlc(needed).items()}, params) is None
    res = native.ta_compute(name, ohlc(needed), params)
    first = list(cols(res).values())[0]
    assert [math.isnan(v) for v in first] == [True] * (needed - 1) + [False]


def test_ichimoku_needs_its_longest_period(native):
    params = {"tenkan": 3, "kijun": 5, "senkou": 8}
    assert native.ta_compute("ichimoku", {k: v[: 7 * 8] for k, v in ohlc(8).items()}, params) is None
    assert native.ta_compute("ichimoku", ohlc(8), params)["shape"] == "tuple"


@pytest.mark.parametrize("name, params", [("hma", {"length": 4}), ("alma", {"length": 4}), ("linreg", {"length": 4}),
                                          ("vwma", {"length": 4}), ("midprice", {"length": 4})])
def test_nan_spoils_only_the_windows_holding_it(native, name, params):
    data = ohlc(30)
    clean = cols(native.ta_compute(name, data, params))
    spoiled = {k: f64(nan if i == 12 else v for i, v in enumerate(from_f64(buf))) for k, buf in data.items()}
    got = cols(native.ta_compute(name, spoiled, params))
    (key,) = clean
    reach = 4 if name != "hma" else 4 + 2 - 1  # hma smooths its difference over floor(sqrt(4)) = 2 more rows
    for i, (a, b) in enumerate(zip(clean[key], got[key])):
        if 12 <= i < 12 + reach:
            assert math.isnan(b), (i, b)
        elif math.isnan(a):
            assert math.isnan(b), (i, b)
        else:
            # vwma's compensated running sums take another path around the NaN: last bits only
            assert b == pytest.approx(a, rel=1e-13, abs=0.0), (i, a, b)


def test_alma_of_one_row_window_is_close(native):
    data = ohlc(12)
    res = native.ta_compute("alma", data, {"length": 1, "sigma": 6.0, "offset": 0.85})
    assert res["name"] == "ALMA_1_6.0_0.85"
    assert cols(res)["ALMA_1_6.0_0.85"] == from_f64(data["close"])


@pytest.mark.parametrize(
    "params, name",
    [
        ({}, "ALMA_10_6.0_0.85"),
        ({"sigma": 6}, "ALMA_10_6_0.85"),
        ({"offset": 0}, "ALMA_10_6.0_0"),
        ({"offset": 1.0, "sigma": 0.5}, "ALMA_10_0.5_1.0"),
    ],
)
def test_alma_names_keep_the_kind_given(native, params, name):
    assert native.ta_compute("alma", ohlc(12), params)["name"] == name


@pytest.mark.parametrize(
    "name, params, message",
    [
        ("alma", {"offset": 1.5}, "tham số `offset` không hợp lệ: phải trong [0, 1], nhận 1.5"),
        ("alma", {"offset": -1}, "tham số `offset` không hợp lệ: phải trong [0, 1], nhận -1"),
        ("alma", {"sigma": 0.0}, "tham số `sigma` không hợp lệ: phải > 0, nhận 0.0"),
        ("hma", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("linreg", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("supertrend", {"multiplier": -3}, "tham số `multiplier` không hợp lệ: phải > 0, nhận -3"),
        ("ichimoku", {"kijun": 0}, "tham số `kijun` không hợp lệ: phải >= 1, nhận 0"),
    ],
)
def test_parameter_bounds(native, name, params, message):
    with pytest.raises(errors.InvalidParameterError) as exc:
        native.ta_compute(name, ohlc(60), params)
    assert str(exc.value) == message


def test_vwma_window_without_volume_is_its_close(native):
    close = [10.0, 11.0, 12.0, 13.0, 14.0]
    volume = [5.0, 0.0, 0.0, 0.0, 2.0]
    res = native.ta_compute("vwma", {"close": f64(close), "volume": f64(volume)}, {"length": 3})
    # the window of rows 1 to 3 has no volume at all
    assert same(cols(res)["VWMA_3"], [nan, nan, 10.0, 13.0, 14.0])


def test_linreg_of_a_straight_line_is_the_line(native):
    close = [3.0 + 2.0 * i for i in range(8)]
    got = cols(native.ta_compute("linreg", {"close": f64(close)}, {"length": 4}))["LINREG_4"]
    assert all(math.isnan(v) for v in got[:3])
    assert got[3:] == pytest.approx(close[3:], rel=1e-15)


# Supertrend worked by hand, length 2 and multiplier 1.0:
#   true range (first bar high - low): 2, 2, 2, 2.5, 4.5, 2, 2
#   ATR from row 1: 2, 2, 2.25, 3.375, 2.6875, 2.34375
#   row 1: bands 12 / 8, first row is short                      -> 12 short
#   row 2: bands 13 / 9; the upper band keeps 12 (12 <= 13, 12 >= close 10); 12 < 11.5 fails -> short
#   row 3: bands 12.25 / 7.75 -> upper 12, lower 9; 12 < 9.5 fails                          -> short
#   row 4: bands 16.375 / 9.625 -> upper 12; 12 < 13.8 turns long                        -> 9.625 long
#   row 5: bands 16.6875 / 11.3125; 11.3125 <= 12 stays long                            -> 11.3125 long
#   row 6: bands 13.34375 / 8.65625 -> lower keeps 11.3125; 11.3125 <= 10.5 fails      -> 13.34375 short
ST_HIGH = [10.0, 11.0, 12.0, 11.0, 14.0, 15.0, 12.0]
ST_LOW = [8.0, 9.0, 10.0, 9.0, 12.0, 13.0, 10.0]
ST_CLOSE = [9.0, 10.0, 11.5, 9.5, 13.8, 12.0, 10.5]


def test_supertrend_worked_example(native):
    res = native.ta_compute("supertrend", {"high": f64(ST_HIGH), "low": f64(ST_LOW), "close": f64(ST_CLOSE)},
                            {"length": 2, "multiplier": 1.0})
    assert (res["name"], res["shape"], res["category"]) == ("SUPERT_2_1.0", "frame", "overlap")
    got = cols(res)
    assert list(got) == ["SUPERT_2_1.0", "SUPERTd_2_1.0", "SUPERTl_2_1.0", "SUPERTs_2_1.0"]
    assert same(got["SUPERT_2_1.0"], [nan, 12.0, 12.0, 12.0, 9.625, 11.3125, 13.34375])
    assert same(got["SUPERTd_2_1.0"], [nan, -1.0, -1.0, -1.0, 1.0, 1.0, -1.0])
    assert same(got["SUPERTl_2_1.0"], [nan, nan, nan, nan, 9.625, 11.3125, nan])
    assert same(got["SUPERTs_2_1.0"], [nan, 12.0, 12.0, 12.0, nan, nan, 13.34375])


def test_supertrend_first_row_is_short_on_the_upper_band(native):
    assert native.ta_compute("supertrend", {k: v[: 10 * 8] for k, v in ohlc(11).items()}, {}) is None
    res = native.ta_compute("supertrend", ohlc(11), {})
    assert res["name"] == "SUPERT_10_3.0"
    got = cols(res)
    assert got["SUPERTd_10_3.0"][9] == -1.0
    assert got["SUPERT_10_3.0"][9] == got["SUPERTs_10_3.0"][9]
    assert math.isnan(got["SUPERTl_10_3.0"][9])
    assert all(math.isnan(v) for c in got.values() for v in c[:9])


def test_supertrend_nan_close_leaves_the_long_trend(native):
    close = list(ST_CLOSE)
    close[5] = nan
    got = cols(native.ta_compute("supertrend", {"high": f64(ST_HIGH), "low": f64(ST_LOW), "close": f64(close)},
                                 {"length": 2, "multiplier": 1.0}))
    assert got["SUPERTd_2_1.0"][4] == 1.0
    assert got["SUPERTd_2_1.0"][5] == -1.0


def test_ichimoku_layout_with_default_periods(native):
    data = ohlc(80)
    res = native.ta_compute("ichimoku", data, {})
    assert (res["name"], res["category"]) == ("ICHIMOKU_9_26_52", "overlap")
    got = cols(res)
    assert list(got) == ["ISA_9", "ISB_26", "ITS_9", "IKS_26", "ICS_26"]
    assert all(len(c) == 80 for c in got.values())
    span = {name: from_f64(buf) for name, _, buf in res["span"]}
    assert list(span) == ["ISA_9", "ISB_26"]
    assert all(len(c) == 26 and math.isnan(c[-1]) and not math.isnan(c[-2]) for c in span.values())
    # chikou is close moved 25 rows earlier
    close = from_f64(data["close"])
    assert got["ICS_26"][:55] == close[25:] and all(math.isnan(v) for v in got["ICS_26"][55:])
    # span A starts 25 rows after A0, whose first value is at row 25
    isa = got["ISA_9"]
    assert all(math.isnan(v) for v in isa[:50]) and not math.isnan(isa[50])
    assert isa[50] == (got["ITS_9"][25] + got["IKS_26"][25]) * 0.5
    assert span["ISA_9"][0] == (got["ITS_9"][55] + got["IKS_26"][55]) * 0.5


def test_ichimoku_kijun_one_has_no_displacement(native):
    data = ohlc(10)
    res = native.ta_compute("ichimoku", data, {"tenkan": 2, "kijun": 1, "senkou": 3})
    got = cols(res)
    assert got["ICS_1"] == from_f64(data["close"])
    a0 = [(t + k) * 0.5 for t, k in zip(got["ITS_2"], got["IKS_1"])]
    assert same(got["ISA_2"], a0)
    assert [len(from_f64(buf)) for _, _, buf in res["span"]] == [1, 1]
    assert all(math.isnan(from_f64(buf)[0]) for _, _, buf in res["span"])


# Pivot levels worked by hand. Row 0: O 9, H 12, L 8, C 10 (P 10, range 4); row 1: O 10, H 11, L 9,
# C 10 (close equals open); row 2: O 11, H 12, L 6, C 9 (close below open).
PIV = {"open": [9.0, 10.0, 11.0], "high": [12.0, 11.0, 12.0], "low": [8.0, 9.0, 6.0], "close": [10.0, 10.0, 9.0]}
LEVELS = ["P", "S1", "S2", "S3", "S4", "R1", "R2", "R3", "R4"]


@pytest.mark.parametrize(
    "method, tag, row0",
    [
        ("traditional", "TRAD", [10, 8, 6, 4, 2, 12, 14, 16, 18]),
        ("classic", "CLAS", [10, 8, 6, 2, -2, 12, 14, 18, 22]),
        # woodie's pivot weighs the next row's open: (10 x 2 + 20) x 0.25 = 10
        ("woodie", "WOOD", [10, 8, 6, 4, 0, 12, 14, 16, 20]),
        ("fibonacci", "FIBO", [10, 10 - 4 * 0.382, 10 - 4 * 0.618, 6, nan, 10 + 4 * 0.382, 10 + 4 * 0.618, 14, nan]),
        ("camarilla", "CAMA", [10, 10 - 4 * 1.1 / 12, 10 - 4 * 1.1 / 6, 10 - 4 * 1.1 * 0.25, 10 - 4 * 1.1 * 0.5,
                               10 + 4 * 1.1 / 12, 10 + 4 * 1.1 / 6, 10 + 4 * 1.1 * 0.25, 10 + 4 * 1.1 * 0.5]),
        # close above open: X = 10 + (12 x 2 + 8) = 42
        ("demark", "DEMA", [10.5, 9, nan, nan, nan, 13, nan, nan, nan]),
    ],
)
def test_pivots_worked_rows(native, method, tag, row0):
    res = native.ta_compute("pivots", {k: f64(v) for k, v in PIV.items()}, {"method": method})
    name = f"PIVOTS_{tag}_D"
    assert (res["name"], res["shape"], res["category"]) == (name, "frame", "overlap")
    got = cols(res)
    assert list(got) == [f"{name}_{lv}" for lv in LEVELS]
    assert same([got[f"{name}_{lv}"][0] for lv in LEVELS], [float(v) for v in row0])


def test_pivots_demark_branches_and_woodie_last_row(native):
    data = {k: f64(v) for k, v in PIV.items()}
    dem = cols(native.ta_compute("pivots", data, {"method": "demark"}))
    # row 1, close equals open: X = 10 x 2 + (11 + 9) = 40; row 2, close below open: X = 9 + (6 x 2 + 12) = 33
    assert [dem["PIVOTS_DEMA_D_P"][i] for i in (1, 2)] == [10.0, 8.25]
    assert [dem["PIVOTS_DEMA_D_S1"][i] for i in (1, 2)] == [9.0, 4.5]
    assert [dem["PIVOTS_DEMA_D_R1"][i] for i in (1, 2)] == [11.0, 10.5]
    wood = cols(native.ta_compute("pivots", data, {"method": "woodie"}))
    assert all(math.isnan(c[2]) for c in wood.values())
    assert not any(math.isnan(c[1]) for c in wood.values())


def test_pivots_default_and_empty(native):
    assert native.ta_compute("pivots", {k: f64(v) for k, v in PIV.items()}, {})["name"] == "PIVOTS_TRAD_D"
    res = native.ta_compute("pivots", {k: f64([]) for k in PIV}, {})
    assert res["name"] == "PIVOTS_TRAD_D"
    assert [len(buf) for _, _, buf in res["columns"]] == [0] * 9


BIG = 2**63 - 1


@pytest.mark.parametrize(
    "name, params",
    [
        ("hma", {"length": BIG}),
        ("alma", {"length": BIG}),
        ("vwma", {"length": BIG}),
        ("linreg", {"length": BIG}),
        ("midprice", {"length": BIG}),
        ("supertrend", {"length": BIG}),
        ("ichimoku", {"tenkan": BIG, "kijun": BIG, "senkou": BIG}),
        ("ichimoku", {"senkou": BIG}),
    ],
)
def test_huge_periods_give_no_result(native, name, params):
    assert native.ta_compute(name, ohlc(60), params) is None
