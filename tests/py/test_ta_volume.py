"""Volume indicators through ta_compute: obv, cmf, ad, vp, vwap, pvo, efi, eom, nvi and mfi."""

import math

import pytest

from conftest import cols, f64, fma, from_f64, same
from kestova_daviv import errors
from ta_golden import case_ids, check_case

nan = math.nan
inf = math.inf

# ad and vwap are checked against their oracle with the other per-row formulas (test_ta.py).
CATEGORY = {"obv": "volume", "cmf": "volume", "pvo": "momentum", "efi": "volume", "eom": "volume",
            "nvi": "volume", "mfi": "volume"}
GOLDEN = [c for ind in CATEGORY for c in case_ids(ind)]


@pytest.mark.parametrize("indicator, index", GOLDEN, ids=[f"{i}-{k}" for i, k in GOLDEN])
def test_matches_reference_library(native, indicator, index):
    res = check_case(native, indicator, index)
    assert res["category"] == CATEGORY[indicator]
    assert res["shape"] == ("frame" if indicator == "pvo" else "series")


def one(res):
    (_, dtype, buf), = res["columns"]
    assert dtype == "float64"
    return from_f64(buf)


def hlcv(high, low, close, volume):
    return {"high": f64(high), "low": f64(low), "close": f64(close), "volume": f64(volume)}


@pytest.mark.parametrize(
    "name, params, needed",
    [
        ("obv", {}, 1),
        ("cmf", {"length": 20}, 20),
        ("vp", {"width": 10}, 10),
        ("pvo", {"fast": 12, "slow": 26}, 26),
        ("pvo", {"fast": 26, "slow": 12}, 26),
        ("efi", {"length": 13}, 14),
        ("eom", {"length": 14}, 15),
        ("nvi", {"length": 3}, 4),
        ("mfi", {"length": 14}, 15),
    ],
)
def test_too_few_rows(native, name, params, needed):
    def data(n):
        c = [20_000.0 + 50 * ((i * 7) % 11) for i in range(n)]
        return hlcv([v + 100 for v in c], [v - 100 for v in c], c, [1e5 + 1e3 * (i % 5) for i in range(n)])

    assert native.ta_compute(name, data(needed - 1), params) is None
    assert native.ta_compute(name, data(needed), params) is not None


@pytest.mark.parametrize("name", ["ad", "vwap"])
def test_never_without_result(native, name):
    data = hlcv([], [], [], [])
    data["group"] = f64([])
    res = native.ta_compute(name, data, {})
    assert res is not None and one(res) == []


def test_obv_by_hand(native):
    close = [10.0, 11.0, 11.0, 9.0, nan, 12.0, 12.5]
    volume = [100.0, 200.0, 300.0, 400.0, 500.0, 600.0, nan]
    res = one(native.ta_compute("obv", {"close": f64(close), "volume": f64(volume)}, {}))
    # Equal closes and comparisons with a NaN close leave the running total alone; a NaN volume
    # on a day the close moved poisons it.
    assert same(res, [100.0, 300.0, 300.0, -100.0, -100.0, -100.0, nan])
    assert one(native.ta_compute("obv", {"close": f64([5.0]), "volume": f64([700.0])}, {})) == [700.0]


def test_ad_and_cmf_skip_bars_without_range(native):
    data = hlcv([12.0, 10.0, 14.0], [8.0, 10.0, 10.0], [11.0, 10.0, 11.0], [100.0, 5000.0, 300.0])
    # mfv: ((11-8)-(12-11))/4*100 = 50, the flat bar 0, ((11-10)-(14-11))/4*300 = -150
    assert one(native.ta_compute("ad", data, {})) == [50.0, 50.0, -100.0]
    cmf = one(native.ta_compute("cmf", data, {"length": 2}))
    assert same(cmf, [nan, 50.0 / 5100.0, -150.0 / 5300.0])


def test_cmf_of_a_window_without_volume_is_zero(native):
    data = hlcv([12.0, 13.0, 14.0], [8.0, 9.0, 10.0], [11.0, 12.0, 13.0], [0.0, 0.0, 0.0])
    assert same(one(native.ta_compute("cmf", data, {"length": 2})), [nan, 0.0, 0.0])


# ---- vp -------------------------------------------------------------------------------------

VP_COLUMNS = ["low_close", "mean_close", "high_close", "pos_volume", "neg_volume", "neut_volume", "total_volume"]


def vp(native, close, volume, width):
    res = native.ta_compute("vp", {"close": f64(close), "volume": f64(volume)}, {"width": width})
    if res is None:
        return None
    assert res["shape"] == "table" and res["category"] == "volume" and res["name"] == f"VP_{width}"
    assert [n for n, _, _ in res["columns"]] == VP_COLUMNS
    return cols(res)


def test_vp_by_hand(native):
    close = [10.0, 12.0, 11.0, 14.0, nan, 13.0, inf, 10.5]
    volume = [1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, nan]
    t = vp(native, close, volume, 2)
    # lo 10, hi 14, step 2. Rows: 10 bin 0 (first row: neutral), 12 bin 1 (up), 11 bin 0 (down),
    # 14 bin 1 capped (up), NaN skipped, 13 bin 1 after a NaN close (neutral), inf skipped,
    # 10.5 bin 0 after inf (down, NaN volume counted as 0).
    assert t["low_close"] == [10.0, 12.0]
    assert t["high_close"] == [12.0, 14.0]
    assert t["mean_close"] == [(10.0 + 11.0 + 10.5) / 3, (12.0 + 14.0 + 13.0) / 3]
    assert t["pos_volume"] == [0.0, 10.0]
    assert t["neg_volume"] == [4.0, 0.0]
    assert t["neut_volume"] == [1.0, 32.0]
    assert t["total_volume"] == [5.0, 42.0]


def test_vp_all_closes_equal(native):
    t = vp(native, [7.0] * 4, [1.0, 2.0, 3.0, 4.0], 3)
    assert t["low_close"] == t["high_close"] == [7.0] * 3
    assert same(t["mean_close"], [7.0, nan, nan])
    assert t["pos_volume"] == [0.0] * 3 and t["neg_volume"] == [0.0] * 3
    assert t["neut_volume"] == [10.0, 0.0, 0.0] and t["total_volume"] == [10.0, 0.0, 0.0]


def test_vp_width_up_to_the_row_count(native):
    assert vp(native, [1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 3) is not None
    assert vp(native, [1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 4) is None
    assert vp(native, [nan, inf, -inf], [1.0, 1.0, 1.0], 2) is None


def test_vp_extreme_prices_fall_in_a_bin(native):
    # The price span overflows: the step is infinite and (close - lo) / step is NaN for the
    # largest close. Such a quotient goes to bin 0 instead of becoming an arbitrary index.
    t = vp(native, [-1e308, 1e308, 0.0], [1.0, 2.0, 4.0], 2)
    assert t["pos_volume"] == [2.0, 0.0]
    assert t["neg_volume"] == [4.0, 0.0]
    assert t["neut_volume"] == [1.0, 0.0]
    assert t["mean_close"][0] == 0.0 and math.isnan(t["mean_close"][1])
    assert t["high_close"][1] == 1e308
    # A subnormal span still puts the largest close in the last bin.
    t = vp(native, [0.0, 5e-324, 1e-323], [1.0, 2.0, 4.0], 3)
    assert sum(t["total_volume"]) == 7.0 and t["total_volume"][2] == 4.0


# ---- vwap -----------------------------------------------------------------------------------


def vwap(native, high, low, close, volume, group, anchor="D"):
    data = hlcv(high, low, close, volume)
    data["group"] = f64(group)
    res = native.ta_compute("vwap", data, {"anchor": anchor})
    assert res["name"] == res["columns"][0][0] == f"VWAP_{anchor.upper()}"
    return one(res)


def test_vwap_groups(native):
    high = [12.0, 15.0, 18.0, 21.0, 24.0]
    low = [6.0, 9.0, 12.0, 15.0, 18.0]
    close = [9.0, 12.0, 15.0, 18.0, 21.0]  # typical prices 9, 12, 15, 18, 21
    volume = [1.0, 2.0, 3.0, 4.0, 5.0]
    # One id throughout: the cumulative VWAP from the first row.
    assert vwap(native, high, low, close, volume, [7.0] * 5) == [9.0, 11.0, 13.0, 15.0, 17.0]
    # A new id per row restarts every row.
    assert vwap(native, high, low, close, volume, [1.0, 2.0, 3.0, 4.0, 5.0], "w") == [9.0, 12.0, 15.0, 18.0, 21.0]
    # A group that comes back continues its sums; 0.0 and -0.0 are two groups; a NaN group gives
    # NaN and leaves every sum alone.
    got = vwap(native, high, low, close, volume, [0.0, -0.0, nan, 0.0, -0.0])
    assert same(got, [9.0, 12.0, nan, (9.0 + 72.0) / 5.0, (24.0 + 105.0) / 7.0])


def test_vwap_nan_volume_leaves_the_sums(native):
    got = vwap(native, [12.0, 15.0, 18.0], [6.0, 9.0, 12.0], [9.0, 12.0, 15.0], [1.0, nan, 3.0], [1.0, 1.0, 1.0])
    assert same(got, [9.0, nan, (9.0 + 45.0) / 4.0])


# ---- pvo, efi, eom, nvi, mfi ----------------------------------------------------------------


def test_pvo_over_a_stretch_without_volume_is_zero(native):
    volume = [0.0] * 8 + [100.0, 200.0]
    res = cols(native.ta_compute("pvo", {"volume": f64(volume)}, {"fast": 2, "slow": 3, "signal": 2}))
    assert same(res["PVO_2_3_2"][:8], [nan, nan] + [0.0] * 6)
    assert same(res["PVOs_2_3_2"][:4], [nan, nan, nan, 0.0])
    assert same(res["PVOh_2_3_2"][:4], [nan, nan, nan, 0.0])
    assert res["PVO_2_3_2"][8] > 0.0


def test_efi_by_hand(native):
    close = [10.0, 11.0, 10.0, 12.0]
    volume = [5.0, 2.0, 4.0, 1.0]
    # force: NaN, 2, -4, 2; EMA of 2 from position 1: mean(2, -4) = -1, then one fused step
    res = one(native.ta_compute("efi", {"close": f64(close), "volume": f64(volume)}, {"length": 2}))
    assert same(res, [nan, nan, -1.0, fma(2.0 - -1.0, 2.0 / 3.0, -1.0)])


def test_eom_zero_volume_or_flat_bar_moves_nothing(native):
    high = [10.0, 12.0, 12.0, 14.0, 14.0]
    low = [8.0, 10.0, 12.0, 12.0, 12.0]
    volume = [1e8, 1e8, 1e8, 0.0, 2e8]
    data = hlcv(high, low, [0.0] * 5, volume)
    res = native.ta_compute("eom", data, {"length": 1, "divisor": 1e8})
    assert res["name"] == "EOM_1_100000000.0"
    # bar 1: distance (11 - 9) over box (1 / 2) = 4; bar 2 flat; bar 3 no volume; bar 4: 0 / 1 = 0
    assert same(one(res), [nan, 4.0, 0.0, 0.0, 0.0])
    res = native.ta_compute("eom", data, {"length": 2})
    assert res["name"] == "EOM_2_100000000"
    assert same(one(res), [nan, nan, 2.0, 0.0, 0.0])


def test_nvi(native):
    close = [10.0, 11.0, 9.9, 12.0, 6.0]
    # Rising volume every day: the index never moves.
    rising = one(native.ta_compute("nvi", {"close": f64(close), "volume": f64([1.0, 2.0, 3.0, 4.0, 5.0])}, {}))
    assert rising == [1000.0] * 5
    # Volume falls on days 2 and 4: the index compounds the day's rate of change.
    res = one(native.ta_compute("nvi", {"close": f64(close), "volume": f64([5.0, 6.0, 4.0, 7.0, 3.0])}, {}))
    r2 = (9.9 / 11.0 - 1.0) * 100.0
    r4 = (6.0 / 12.0 - 1.0) * 100.0
    assert res[:2] == [1000.0, 1000.0]
    assert res[2] == 1000.0 * (r2 / 100.0 + 1.0) == res[3]
    assert res[4] == res[3] * (r4 / 100.0 + 1.0)
    # With length 2 the first rate of change is at position 2.
    res = one(native.ta_compute("nvi", {"close": f64(close), "volume": f64([5.0, 4.0, 3.0, 2.0, 1.0])}, {"length": 2}))
    assert res[1] == 1000.0 and res[2] == 1000.0 * ((9.9 / 10.0 - 1.0) * 100.0 / 100.0 + 1.0)


def test_mfi_limits(native):
    n = 8
    flat = hlcv([11.0] * n, [9.0] * n, [10.0] * n, [100.0] * n)
    assert same(one(native.ta_compute("mfi", flat, {"length": 3})), [nan] * 3 + [0.0] * 5)
    up = hlcv([11.0 + i for i in range(n)], [9.0 + i for i in range(n)], [10.0 + i for i in range(n)], [100.0] * n)
    assert same(one(native.ta_compute("mfi", up, {"length": 3})), [nan] * 3 + [100.0] * 5)


def test_mfi_nan_only_in_windows_that_hold_it(native):
    n = 10
    close = [10.0, 12.0, 11.0, 13.0, 12.0, 14.0, 13.0, 15.0, 14.0, 16.0]
    volume = [100.0] * n
    volume[4] = nan
    got = one(native.ta_compute("mfi", hlcv([c + 1 for c in close], [c - 1 for c in close], close, volume),
                                {"length": 3}))
    assert all(math.isnan(v) for v in got[:3])
    assert not math.isnan(got[3])
    assert all(math.isnan(v) for v in got[4:7])
    assert all(not math.isnan(v) for v in got[7:])
    # A window of flows 1200 and 1300 up, 1100 down: 2500 / 3600 * 100 with P = 12*100 + 13*100.
    assert got[3] == pytest.approx((1200.0 + 1300.0) / 3600.0 * 100.0, rel=1e-15)


@pytest.mark.parametrize(
    "name, params, message",
    [
        ("cmf", {"length": 0}, "tham số `length` không hợp lệ: phải >= 1, nhận 0"),
        ("vp", {"width": 0}, "tham số `width` không hợp lệ: phải >= 1, nhận 0"),
        ("pvo", {"signal": 0, "slow": 0}, "tham số `slow` không hợp lệ: phải >= 1, nhận 0"),
        ("pvo", {"signal": 0}, "tham số `signal` không hợp lệ: phải >= 1, nhận 0"),
        ("eom", {"divisor": -1.5}, "tham số `divisor` không hợp lệ: phải > 0, nhận -1.5"),
        ("eom", {"divisor": True}, "tham số `divisor` không hợp lệ: phải là số"),
        ("mfi", {"length": 1}, "tham số `length` không hợp lệ: phải >= 2, nhận 1"),
        ("nvi", {"length": "1"}, "tham số `length` không hợp lệ: phải là số nguyên"),
    ],
)
def test_parameter_bounds(native, name, params, message):
    data = hlcv([2.0] * 30, [1.0] * 30, [1.5] * 30, [10.0] * 30)
    with pytest.raises(errors.InvalidParameterError) as exc:
        native.ta_compute(name, data, params)
    assert str(exc.value) == message


def test_eom_needs_close_it_does_not_read(native):
    data = hlcv([2.0] * 30, [1.0] * 30, [1.5] * 30, [10.0] * 30)
    del data["close"]
    with pytest.raises(errors.InputDataError) as exc:
        native.ta_compute("eom", data, {})
    assert str(exc.value) == "thiếu cột đầu vào `close`"
