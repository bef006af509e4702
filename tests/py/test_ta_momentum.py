"""Momentum indicators through ta_compute: the differences (roc, ao, tsi, kst, macd) and the
oscillators (rsi, stoch, stochrsi, willr, cci, cmo, uo, fisher, cg)."""

import itertools
import math

import pytest

from conftest import cols, f64, from_f64, same
from kestova_daviv import errors
from ta_golden import case_inputs, check_golden, golden_cases

nan = math.nan

FRAMES = {"tsi", "kst", "macd", "stoch", "stochrsi"}


@pytest.mark.parametrize("indicator, case", golden_cases("roc", "ao", "tsi", "kst", "macd", "rsi", "stoch", "stochrsi",
                                                         "willr", "cci", "cmo", "uo", "cg"))
def test_matches_reference_library(native, indicator, case):
    check_golden(native, indicator, case)
    res = native.ta_compute(indicator, case_inputs(case), case["params"])
    assert res["category"] == "momentum"
    assert res["shape"] == ("frame" if indicator in FRAMES else "series")


def run(native, name, params=None, **columns):
    return native.ta_compute(name, {k: f64(v) for k, v in columns.items()}, params or {})


def first(res):
    return from_f64(res["columns"][0][2])


def wave(n, base=50.0):
    return [base + 3.0 * math.sin(i * 0.7) + 0.1 * i for i in range(n)]


def hlc(n):
    c = wave(n)
    return {"high": [v + 1.0 + 0.3 * math.cos(i) for i, v in enumerate(c)],
            "low": [v - 1.2 + 0.2 * math.sin(i) for i, v in enumerate(c)], "close": c}


# --- no result at the window boundary ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, params, needed",
    [
        ("rsi", {"length": 14}, 15),
        ("roc", {"length": 9}, 10),
        ("cmo", {"length": 9}, 10),
        ("willr", {"length": 14}, 14),
        ("cci", {"length": 14}, 14),
        ("cg", {"length": 10}, 10),
        ("uo", {"fast": 7, "medium": 14, "slow": 28}, 29),
        ("ao", {"fast": 34, "slow": 5}, 34),
    ],
)
def test_series_too_few_rows_then_one_value(native, name, params, needed):
    data = hlc(needed)
    assert native.ta_compute(name, {k: f64(v[:-1]) for k, v in data.items()}, params) is None
    got = first(native.ta_compute(name, {k: f64(v) for k, v in data.items()}, params))
    assert [math.isnan(v) for v in got] == [True] * (needed - 1) + [False]


@pytest.mark.parametrize(
    "name, params, needed, line, signal",
    [
        # the %D value of the default stochastic is alone in the last row of 18
        ("stoch", {}, 18, "STOCHd_14_3_3", "STOCHd_14_3_3"),
        ("kst", {}, 45, "KST_10_15_20_30_10_10_10_15", "KSTs_9"),
        ("macd", {"fast": 12, "slow": 26, "signal": 9}, 34, "MACDs_12_26_9", "MACDs_12_26_9"),
        # the bound leaves room for the first %K only; %D needs d - 1 more rows
        ("stochrsi", {}, 30, "STOCHRSIk_14_14_3_3", "STOCHRSId_14_14_3_3"),
    ],
)
def test_frames_too_few_rows_then_first_values(native, name, params, needed, line, signal):
    data = hlc(needed)
    assert native.ta_compute(name, {k: f64(v[:-1]) for k, v in data.items()}, params) is None
    got = cols(native.ta_compute(name, {k: f64(v) for k, v in data.items()}, params))
    assert [math.isnan(v) for v in got[line]] == [True] * (needed - 1) + [False]
    if signal != line:
        assert all(math.isnan(v) for v in got[signal])


def test_macd_line_starts_at_slow_minus_one(native):
    got = cols(run(native, "macd", {"fast": 26, "slow": 12, "signal": 9}, close=wave(34)))
    assert list(got) == ["MACD_12_26_9", "MACDh_12_26_9", "MACDs_12_26_9"]
    assert [math.isnan(v) for v in got["MACD_12_26_9"]] == [True] * 25 + [False] * 9
    assert [math.isnan(v) for v in got["MACDh_12_26_9"]] == [True] * 33 + [False]


def test_macd_signal_one_is_the_line(native):
    got = cols(run(native, "macd", {"fast": 3, "slow": 5, "signal": 1}, close=wave(20)))
    assert same(got["MACDs_3_5_1"], got["MACD_3_5_1"])
    assert same(got["MACDh_3_5_1"], [nan if math.isnan(v) else 0.0 for v in got["MACD_3_5_1"]])


@pytest.mark.parametrize(
    "name, params, swapped",
    [
        ("ao", {"fast": 5, "slow": 12}, {"fast": 12, "slow": 5}),
        ("macd", {"fast": 4, "slow": 9, "signal": 3}, {"fast": 9, "slow": 4, "signal": 3}),
        ("tsi", {"fast": 4, "slow": 9, "signal": 3}, {"fast": 9, "slow": 4, "signal": 3}),
        ("uo", {"fast": 2, "medium": 5, "slow": 9}, {"fast": 9, "medium": 2, "slow": 5}),
    ],
)
def test_swapped_periods_give_the_same_values(native, name, params, swapped):
    data = {k: f64(v) for k, v in hlc(60).items()}
    a = native.ta_compute(name, data, params)
    b = native.ta_compute(name, data, swapped)
    assert [c[2] for c in a["columns"]] == [c[2] for c in b["columns"]]
    if name != "uo":
        assert (a["name"], [c[0] for c in a["columns"]]) == (b["name"], [c[0] for c in b["columns"]])


def test_uo_names_keep_the_callers_order(native):
    assert run(native, "uo", {"fast": 9, "medium": 2, "slow": 5}, **hlc(12))["name"] == "UO_9_2_5"


# --- rsi -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "close, length, expected",
    [
        ([5.0] * 6, 3, [nan, nan, nan, 50.0, 50.0, 50.0]),
        ([1.0, 2.0, 3.0, 5.0, 8.0], 2, [nan, nan, 100.0, 100.0, 100.0]),
        # seed gains 1 and 2 -> G = 1.5, D = 0; then a fall of 1: G = 0.75, D = 0.5
        ([1.0, 2.0, 4.0, 3.0], 2, [nan, nan, 100.0, 0.75 / 1.25 * 100]),
        # a NaN change after the seed makes the loss average NaN: 50 from there on
        ([1.0, 2.0, 3.0, 2.0, nan, 3.0, 4.0], 2, [nan, nan, 100.0, 0.5 / 1.0 * 100, 50.0, 50.0, 50.0]),
        ([1.0, 2.0, 3.0], 3, None),
    ],
)
def test_rsi_worked_cases(native, close, length, expected):
    res = run(native, "rsi", {"length": length}, close=close)
    if expected is None:
        assert res is None
    else:
        assert same(first(res), expected)


# --- stochastics and williams %r -----------------------------------------------------------------


def test_flat_range_gives_zero_not_nan(native):
    flat = {"high": [7.0] * 6, "low": [7.0] * 6, "close": [7.0] * 6}
    assert same(first(run(native, "willr", {"length": 3}, **flat)), [nan, nan, 0.0, 0.0, 0.0, 0.0])
    got = cols(run(native, "stoch", {"k": 3, "d": 2, "smooth_k": 1}, **flat))
    assert same(got["STOCHk_3_2_1"], [nan, nan, 0.0, 0.0, 0.0, 0.0])
    assert same(got["STOCHd_3_2_1"], [nan, nan, nan, 0.0, 0.0, 0.0])
    assert same(first(run(native, "cci", {"length": 3}, **flat)), [nan, nan, 0.0, 0.0, 0.0, 0.0])
    assert same(first(run(native, "cmo", {"length": 3}, close=flat["close"])), [nan, nan, nan, 0.0, 0.0, 0.0])


def test_willr_is_clamped_and_stoch_is_not(native):
    # closes outside the high-low range: 3 above it, 0 below it
    data = {"high": [2.0, 2.0, 2.0], "low": [1.0, 1.0, 1.0], "close": [1.5, 3.0, 0.0]}
    assert same(first(run(native, "willr", {"length": 2}, **data)), [nan, 0.0, -100.0])
    raw = cols(run(native, "stoch", {"k": 2, "d": 1, "smooth_k": 1}, **data))["STOCHk_2_1_1"]
    assert same(raw, [nan, 200.0, -100.0])


def test_willr_stays_in_range(native):
    got = [v for v in first(run(native, "willr", {"length": 5}, **hlc(80))) if not math.isnan(v)]
    assert got and all(-100.0 <= v <= 0.0 for v in got)


def test_stoch_histogram_is_k_minus_d(native):
    got = cols(run(native, "stoch", {}, **hlc(40)))
    k, d, h = got.values()
    assert same(h, [a - b for a, b in zip(k, d)])
    assert [math.isnan(v) for v in k] == [True] * 15 + [False] * 25
    assert [math.isnan(v) for v in d] == [True] * 17 + [False] * 23


# --- uo ------------------------------------------------------------------------------------------


def test_uo_motionless_run_gives_exact_zero(native):
    # moving bars with decimal prices, then bars where high = low = close = previous close
    moving = [10.1, 10.7, 10.3, 11.9, 11.2, 12.3]
    close = moving + [12.3] * 6
    high = [v + 0.3 for v in moving] + [12.3] * 6
    low = [v - 0.4 for v in moving] + [12.3] * 6
    got = first(run(native, "uo", {"fast": 2, "medium": 3, "slow": 4}, high=high, low=low, close=close))
    # row 6 is the first motionless bar; the run has lasted 4 bars at row 9
    assert all(v != 0.0 for v in got[4:9])
    assert got[9:] == [0.0, 0.0, 0.0]


def test_uo_any_order_of_periods(native):
    data = {k: f64(v) for k, v in hlc(50).items()}
    outs = {bytes(native.ta_compute("uo", data, dict(zip(("fast", "medium", "slow"), p)))["columns"][0][2])
            for p in itertools.permutations((3, 6, 11))}
    assert len(outs) == 1


# --- fisher --------------------------------------------------------------------------------------


def fisher_steps(mids, length):
    """Ehlers' recursion written out for a strictly rising mid price (range > 0 in every window)."""
    e = f = 0.0
    out = [nan] * len(mids)
    for t in range(length - 1, len(mids)):
        window = mids[t - length + 1:t + 1]
        lo, hi = min(window), max(window)
        x = ((mids[t] - lo) / (hi - lo) - 0.5) * 0.66
        e = e * 0.67 + x
        e = 0.999 if e > 0.99 else (-0.999 if e < -0.99 else e)
        f = f * 0.5 + math.log((e + 1) / (1 - e)) * 0.5
        out[t] = f
    return out


def test_fisher_starts_at_length_minus_one(native):
    mids = [1.0, 2.0, 3.5, 4.0, 6.0]
    res = run(native, "fisher", {"length": 2, "signal": 1}, high=mids, low=mids)
    assert (res["name"], res["shape"]) == ("FISHERT_2_1", "frame")
    got = cols(res)
    # row 1: x = (1 - 0.5) x 0.66 = 0.33, e = 0.33, f = ln(1.33 / 0.67) / 2
    assert got["FISHERT_2_1"][1] == math.log((0.33 + 1) / (1 - 0.33)) * 0.5
    assert same(got["FISHERT_2_1"], fisher_steps(mids, 2))
    assert same(got["FISHERTs_2_1"], [nan] + got["FISHERT_2_1"][:-1])


def test_fisher_clamps_a_long_rise(native):
    mids = [float(i) for i in range(80)]
    got = cols(run(native, "fisher", {"length": 3, "signal": 2}, high=mids, low=mids))
    assert same(got["FISHERT_3_2"], fisher_steps(mids, 3))
    assert got["FISHERT_3_2"][-1] == pytest.approx(math.log(1.999 / 0.001), rel=1e-12)
    assert same(got["FISHERTs_3_2"], [nan, nan] + got["FISHERT_3_2"][:-2])


def test_fisher_of_a_flat_range_is_zero(native):
    got = cols(run(native, "fisher", {"length": 3, "signal": 1}, high=[5.0] * 5, low=[5.0] * 5))
    assert same(got["FISHERT_3_1"], [nan, nan, 0.0, 0.0, 0.0])


# --- cg, roc, tsi --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "close, length, expected",
    [
        ([1.0, 2.0, 3.0], 3, [nan, nan, -(3 * 1.0 + 2 * 2.0 + 1 * 3.0) / 6.0]),
        ([4.0, -2.0, 9.0], 1, [-1.0, -1.0, -1.0]),
        ([1.0, -1.0], 2, [nan, -math.inf]),  # a zero sum divides as IEEE does
        ([1.0, nan, 2.0, 3.0, 4.0], 2, [nan, nan, nan, -(2 * 2.0 + 3.0) / 5.0, -(2 * 3.0 + 4.0) / 7.0]),
    ],
)
def test_cg_windows(native, close, length, expected):
    assert same(first(run(native, "cg", {"length": length}, close=close)), expected)


@pytest.mark.parametrize(
    "close, length, expected",
    [
        ([0.0, 5.0, 10.0], 1, [nan, 0.0, 100.0]),  # a base of exactly zero gives 0
        ([4.0, nan, 5.0, 6.0], 2, [nan, nan, 25.0, nan]),
        ([4.0, 5.0], 1, [nan, 25.0]),
        ([4.0, 5.0], 2, None),
    ],
)
def test_roc_cases(native, close, length, expected):
    res = run(native, "roc", {"length": length}, close=close)
    assert res is None if expected is None else same(first(res), expected)


def test_tsi_zero_denominator_repeats_the_last_value(native):
    got = cols(run(native, "tsi", {"fast": 1, "slow": 1, "signal": 1}, close=[1.0, 2.0, 2.0, 4.0, 3.0]))
    assert same(got["TSI_1_1_1"], [nan, 100.0, 100.0, 100.0, -100.0])
    assert same(got["TSIs_1_1_1"], got["TSI_1_1_1"])


def test_tsi_starts_after_a_motionless_start(native):
    close = [10.0] * 10 + wave(20)
    got = cols(run(native, "tsi", {"fast": 2, "slow": 3, "signal": 4}, close=close))
    assert [math.isnan(v) for v in got["TSI_2_3_4"]] == [True] * 10 + [False] * 20
    assert [math.isnan(v) for v in got["TSIs_2_3_4"]] == [True] * 13 + [False] * 17


def test_tsi_of_a_constant_close_has_no_result(native):
    assert run(native, "tsi", {}, close=[3.0] * 60) is None


# --- parameters ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, params, message",
    [
        ("rsi", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("stochrsi", {"rsi_length": 1}, "tham số `rsi_length` không hợp lệ: phải >= 2, nhận 1"),
        ("kst", {"roc2": 0, "roc3": "x"}, "tham số `roc2` không hợp lệ: phải >= 1, nhận 0"),
        ("macd", {"slow": 1}, "tham số `slow` không hợp lệ: phải >= 2, nhận 1"),
        ("cci", {"c": 0}, "tham số `c` không hợp lệ: phải > 0, nhận 0"),
        ("cci", {"c": "0.015"}, "tham số `c` không hợp lệ: phải là số"),
        ("willr", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("uo", {"slow": 0}, "tham số `slow` không hợp lệ: phải >= 1, nhận 0"),
        ("fisher", {"signal": 0}, "tham số `signal` không hợp lệ: phải >= 1, nhận 0"),
        ("stoch", {"smooth_k": 2.0}, "tham số `smooth_k` không hợp lệ: phải là số nguyên"),
    ],
)
def test_parameter_bounds(native, name, params, message):
    with pytest.raises(errors.InvalidParameterError) as exc:
        run(native, name, params, **hlc(60))
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "name, params, result",
    [
        ("cci", {}, "CCI_14_0.015"),
        ("cci", {"c": 1}, "CCI_14_1"),
        ("tsi", {"fast": 25, "slow": 13}, "TSI_13_25_13"),
        ("ao", {"fast": 34, "slow": 5}, "AO_5_34"),
        ("kst", {}, "KST_10_15_20_30_10_10_10_15_9"),
        ("stochrsi", {}, "STOCHRSI_14_14_3_3"),
    ],
)
def test_result_names(native, name, params, result):
    assert run(native, name, params, **hlc(60))["name"] == result


# --- a NaN inside a window -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, params, column, spoiled, recovers",
    [
        # windows summed anew (or rolling extremes): only the windows holding the NaN are NaN
        ("cci", {"length": 4}, "CCI_4_0.015", range(12, 16), True),
        ("willr", {"length": 4}, "WILLR_4", range(12, 16), True),
        ("cg", {"length": 4}, "CG_4", range(12, 16), True),
        ("stoch", {"k": 4, "d": 1, "smooth_k": 1}, "STOCHk_4_1_1", range(12, 16), True),
        # the SMA's running sum keeps the NaN: every later %K is NaN
        ("stoch", {"k": 4, "d": 1, "smooth_k": 2}, "STOCHk_4_1_2", range(12, 40), False),
        # NaN changes count in neither sum: the oscillator goes on over the other changes
        ("cmo", {"length": 4}, "CMO_4", range(0), False),
    ],
)
def test_nan_inside_a_window(native, name, params, column, spoiled, recovers):
    data = hlc(40)
    clean = cols(run(native, name, params, **data))[column]
    bad = {k: [nan if i == 12 else v for i, v in enumerate(vals)] for k, vals in data.items()}
    got = cols(run(native, name, params, **bad))[column]
    for i in range(40):
        if i in spoiled:
            assert math.isnan(got[i]), i
        elif math.isnan(clean[i]):
            assert math.isnan(got[i]), i
        else:
            assert not math.isnan(got[i]), i
            if recovers or i < 12:
                assert got[i] == clean[i], i


# --- parameters far beyond the data ---------------------------------------------------------------

BIG = 2**63 - 1


@pytest.mark.parametrize(
    "name, params",
    [
        ("rsi", {"length": BIG}),
        ("roc", {"length": BIG}),
        ("cmo", {"length": BIG}),
        ("cg", {"length": BIG}),
        ("willr", {"length": BIG}),
        ("cci", {"length": BIG}),
        ("fisher", {"signal": BIG}),
        ("ao", {"fast": BIG, "slow": BIG}),
        ("uo", {"fast": BIG, "medium": BIG, "slow": BIG}),
        ("stoch", {"k": BIG, "d": BIG, "smooth_k": BIG}),
        ("stochrsi", {"length": BIG, "rsi_length": BIG, "k": BIG, "d": BIG}),
        ("stochrsi", {"length": 1, "rsi_length": 2, "k": BIG}),
        ("tsi", {"fast": BIG, "slow": BIG, "signal": BIG}),
        ("kst", {"roc4": BIG, "sma4": BIG}),
        ("kst", {"signal": BIG, "sma1": BIG}),
        ("macd", {"fast": BIG, "slow": BIG, "signal": BIG}),
        ("macd", {"fast": 2, "slow": 3, "signal": BIG}),
    ],
)
def test_huge_periods_give_no_result(native, name, params):
    assert run(native, name, params, **hlc(60)) is None
