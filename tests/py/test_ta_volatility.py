"""Volatility indicators through ta_compute: bbands, kc, atr, stdev, donchian, massi, ui, squeeze
and squeeze_pro."""

import math
from fractions import Fraction

import pytest

from conftest import cols, f64, from_f64
from kestova_daviv import errors
from ta_golden import case_ids, case_inputs, check_case, load_cases

nan = math.nan

CATEGORY = {"bbands": "volatility", "kc": "volatility", "atr": "volatility", "stdev": "statistics",
            "donchian": "volatility", "massi": "volatility", "ui": "volatility", "squeeze": "momentum",
            "squeeze_pro": "momentum"}
SERIES = {"atr", "stdev", "massi", "ui"}
GOLDEN = [c for ind in CATEGORY for c in case_ids(ind)]


@pytest.mark.parametrize("indicator, index", GOLDEN, ids=[f"{i}-{k}" for i, k in GOLDEN])
def test_matches_reference_library(native, indicator, index):
    res = check_case(native, indicator, index)
    assert res["category"] == CATEGORY[indicator]
    assert res["shape"] == ("series" if indicator in SERIES else "frame")
    assert res["span"] == []


def first_number(values):
    return next(i for i, v in enumerate(values) if not math.isnan(v))


def bars(n):
    """High, low, close of n bars that move by uneven steps, high > low throughout."""
    c = [100.0 + (i * 7 % 11) - 0.25 * i for i in range(n)]
    return {"high": f64(v + 1.5 + (i % 3) for i, v in enumerate(c)), "low": f64(v - 2.0 for v in c),
            "close": f64(c)}


# One row short of the window gives no result; at the boundary the first value is the only one,
# or sits where the indicator's warm-up puts it.
@pytest.mark.parametrize(
    "name, params, needed, first",
    [
        ("bbands", {"length": 14}, 14, 13),
        ("kc", {"length": 20}, 21, 19),
        ("atr", {"length": 14}, 15, 14),
        ("stdev", {"length": 14}, 14, 13),
        ("donchian", {"lower_length": 10, "upper_length": 20}, 20, 9),
        ("massi", {"fast": 9, "slow": 25}, 41, 40),
        ("massi", {"fast": 25, "slow": 9}, 41, 40),
        ("ui", {"length": 14}, 27, 26),
        ("squeeze", {}, 21, None),
        ("squeeze", {"bb_length": 30, "kc_length": 8}, 31, 14),
        ("squeeze_pro", {}, 21, None),
        ("squeeze_pro", {"bb_length": 2, "kc_length": 25}, 26, None),
    ],
)
def test_too_few_rows_then_first_value(native, name, params, needed, first):
    short = {k: v[: (needed - 1) * 8] for k, v in bars(needed).items()}
    assert native.ta_compute(name, short, params) is None
    res = native.ta_compute(name, bars(needed), params)
    assert res is not None
    if first is not None:
        floats = [from_f64(buf) for _, dtype, buf in res["columns"] if dtype == "float64"]
        assert min(first_number(v) for v in floats if any(not math.isnan(x) for x in v)) == first


def test_bbands_over_a_constant_close_is_flat(native):
    res = cols(native.ta_compute("bbands", {"close": f64([25_000.0] * 6)}, {"length": 3}))
    assert res["BBL_3_2.0"][2:] == res["BBM_3_2.0"][2:] == res["BBU_3_2.0"][2:] == [25_000.0] * 4
    assert res["BBB_3_2.0"][2:] == [0.0] * 4
    assert all(math.isnan(v) for v in res["BBP_3_2.0"])


def test_bbands_small_window_by_hand(native):
    # Closes 1, 2, 3: mean 2, population deviation sqrt(2/3).
    res = cols(native.ta_compute("bbands", {"close": f64([1.0, 2.0, 3.0])}, {"length": 3, "std": 1}))
    sd = math.sqrt(2.0 / 3.0)
    assert res["BBM_3_1"][2] == 2.0
    assert res["BBU_3_1"][2] == pytest.approx(2.0 + sd, rel=1e-15)
    assert res["BBL_3_1"][2] == pytest.approx(2.0 - sd, rel=1e-15)
    assert res["BBB_3_1"][2] == pytest.approx(2 * sd / 2.0 * 100.0, rel=1e-14)
    assert res["BBP_3_1"][2] == pytest.approx((3.0 - (2.0 - sd)) / (2 * sd), rel=1e-14)


def test_kc_starts_a_bar_before_the_squeeze_channel(native):
    # The kc form counts the first bar's high - low as its true range; the squeeze form does not.
    data = bars(30)
    kc = cols(native.ta_compute("kc", data, {"length": 10}))
    assert first_number(kc["KCBe_10_2.0"]) == first_number(kc["KCLe_10_2.0"]) == 9
    h, lo, c = from_f64(data["high"]), from_f64(data["low"]), from_f64(data["close"])
    tr = [h[0] - lo[0]] + [max(abs(c[i - 1] - lo[i]), max(abs(c[i - 1] - h[i]), h[i] - lo[i])) for i in range(1, 30)]
    width = sum(tr[:10]) / 10
    basis = sum(c[:10]) / 10
    assert kc["KCUe_10_2.0"][9] == pytest.approx(basis + 2 * width, rel=1e-14)


def test_atr_first_value_is_the_plain_mean_of_true_ranges(native):
    high = [10.0, 12.0, 11.0, 13.0]
    low = [9.0, 10.0, 9.5, 10.5]
    close = [9.5, 11.0, 10.0, 12.5]
    res = native.ta_compute("atr", {"high": f64(high), "low": f64(low), "close": f64(close)}, {"length": 3})
    atr = from_f64(res["columns"][0][2])
    # True ranges of bars 1..3: max(|9.5 - 10|, max(|9.5 - 12|, 12 - 10)) = 2.5, then 1.5 and 3.0.
    assert all(math.isnan(v) for v in atr[:3])
    assert atr[3] == (2.5 + 1.5 + 3.0) / 3


def test_ui_of_a_close_that_never_falls_is_zero(native):
    res = cols(native.ta_compute("ui", {"close": f64(range(100, 120))}, {"length": 5}))
    assert all(math.isnan(v) for v in res["UI_5"][:8])
    assert res["UI_5"][8:] == [0.0] * 12


def test_squeeze_warm_up_flags_and_dtypes(native):
    res = native.ta_compute("squeeze", bars(45), {})
    assert [(n, d) for n, d, _ in res["columns"]] == [
        ("SQZ_20_2.0_20_1.5", "float64"), ("SQZ_ON", "int64"), ("SQZ_OFF", "int64"), ("SQZ_NO", "int64")]
    c = cols(res)
    # Nothing is known before both the bands (19) and the channel (20) have a value.
    assert c["SQZ_ON"][:20] == [0] * 20 and c["SQZ_OFF"][:20] == [0] * 20 and c["SQZ_NO"][:20] == [1] * 20
    for on, off, no in zip(c["SQZ_ON"], c["SQZ_OFF"], c["SQZ_NO"]):
        assert no == (0 if on else 1 - off)


def test_squeeze_pro_flags_nest_over_the_sample(native):
    case = load_cases("squeeze_pro")[0]
    res = cols(native.ta_compute("squeeze_pro", case_inputs(case), case["params"]))
    wide, normal, narrow = res["SQZPRO_ON_WIDE"], res["SQZPRO_ON_NORMAL"], res["SQZPRO_ON_NARROW"]
    assert sum(narrow) > 0 and sum(normal) > sum(narrow) and sum(wide) > sum(normal)
    assert all(w >= m >= s for w, m, s in zip(wide, normal, narrow))
    assert all(no == (0 if w else 1 - off) for w, off, no in zip(wide, res["SQZPRO_OFF"], res["SQZPRO_NO"]))


def _linreg_end(ys):
    """The least-squares line through (1, y1) ... (L, yL), read at x = L, in exact fractions."""
    L = len(ys)
    xs = range(1, L + 1)
    mx = Fraction(sum(xs), L)
    my = sum(ys) / L
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my + slope * (L - mx)


def test_squeeze_pro_momentum_by_hand(native):
    high = [12, 14, 13, 16, 15, 18, 17]
    low = [9, 10, 11, 12, 11, 14, 13]
    close = [10, 13, 12, 15, 13, 17, 14]
    L = 3
    delta = {}
    for t in range(L - 1, len(close)):
        hh = max(high[t - L + 1:t + 1])
        ll = min(low[t - L + 1:t + 1])
        m = Fraction(sum(close[t - L + 1:t + 1]), L)
        delta[t] = close[t] - (Fraction(hh + ll, 2) + m) / 2
    expected = [nan] * 4 + [float(_linreg_end([delta[t - 2], delta[t - 1], delta[t]])) for t in range(4, 7)]
    data = {"high": f64(high), "low": f64(low), "close": f64(close)}
    res = native.ta_compute("squeeze_pro", data, {"bb_length": 2, "kc_length": L})
    mom = from_f64(res["columns"][0][2])
    assert res["name"] == res["columns"][0][0] == "SQZPRO_2_2.0_3_2.0_1.5_1.0"
    assert all(math.isnan(v) for v in mom[:4])
    assert mom[4:] == pytest.approx(expected[4:], rel=1e-13, abs=1e-12)
    # Both squeezes share the momentum.
    sqz = native.ta_compute("squeeze", data, {"bb_length": 2, "kc_length": L})
    assert from_f64(sqz["columns"][0][2])[4:] == mom[4:]


# Parameters are read in order with their bounds; the first failure is reported and later
# parameters are not looked at.
@pytest.mark.parametrize(
    "name, params, message",
    [
        ("bbands", {"std": "2"}, "tham số `std` không hợp lệ: phải là số"),
        ("bbands", {"length": 0, "std": -1}, "tham số `length` không hợp lệ: phải >= 1, nhận 0"),
        ("kc", {"scalar": 0.0}, "tham số `scalar` không hợp lệ: phải > 0, nhận 0.0"),
        ("atr", {"length": 14.0}, "tham số `length` không hợp lệ: phải là số nguyên"),
        ("donchian", {"upper_length": 0}, "tham số `upper_length` không hợp lệ: phải >= 1, nhận 0"),
        ("massi", {"slow": 0, "fast": 0}, "tham số `fast` không hợp lệ: phải >= 1, nhận 0"),
        ("squeeze", {"kc_length": 1}, "tham số `kc_length` không hợp lệ: phải >= 2, nhận 1"),
        ("squeeze", {"bb_std": math.inf, "kc_length": 1}, "tham số `bb_std` không hợp lệ: phải > 0, nhận inf"),
        ("squeeze", {"kc_scalar": -1}, "tham số `kc_scalar` không hợp lệ: phải > 0, nhận -1"),
        ("squeeze_pro", {"kc_length": 1}, "tham số `kc_length` không hợp lệ: phải >= 2, nhận 1"),
    ],
)
def test_parameter_bounds(native, name, params, message):
    with pytest.raises(errors.InvalidParameterError) as exc:
        native.ta_compute(name, bars(60), params)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "name, params, result",
    [
        ("bbands", {"std": 2}, "BBANDS_14_2"),
        ("kc", {}, "KCe_20_2.0"),
        ("massi", {"fast": 25, "slow": 9}, "MASSI_9_25"),
        ("squeeze", {"bb_std": 2, "kc_scalar": 1.25}, "SQZ_20_2_20_1.25"),
        ("squeeze_pro", {"bb_std": 1}, "SQZPRO_20_1_20_2.0_1.5_1.0"),
    ],
)
def test_result_names(native, name, params, result):
    assert native.ta_compute(name, bars(60), params)["name"] == result
