"""Golden fixtures for the overlap, statistics and momentum indicators.

Writes tests/fixtures/ta/<indicator>.json for every indicator of these families that a reference
library computes, from the committed OHLCV sample (tools/ta_fixture_data.py). Run:

    .venv/bin/python tools/make_fixtures_ta_overlap_momentum.py

References: the TA-Lib wheel (`talib`) and pandas-ta-classic (`pandas_ta_classic`). Where our
indicator deliberately differs from the library, the library's output is transformed here, or
the library is called with equivalent arguments; every such place is listed in NOTES below and in
the "notes" of the fixture file. Indicators that no library computes as we do (supertrend, fisher,
pivots) are covered by hand-computed cases in the tests instead.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pandas as pd
import pandas_ta_classic as pta
import talib

import ta_fixture_data as fx

S = fx.load_sample()
N = len(S["close"])
O, H, L, C, V = (np.array(S[k], dtype=float) for k in ("open", "high", "low", "close", "volume"))

# Relative tolerance against the largest |value| of a column. The libraries sum in other orders
# (pairwise, compensated, running) and update averages without a fused multiply-add, so the last
# bits differ; anything above a few hundred ulps would be a real disagreement.
RTOL = 1e-12
RTOL_RECURSIVE = 1e-10  # long exponential / Wilder recursions accumulate a little more


def ser(a) -> pd.Series:
    return pd.Series(np.asarray(a, dtype=float))


def col(name, values):
    return fx.column(name, np.asarray(values, dtype=float))


def inputs(*names, start=0, stop=None):
    return fx.sample_inputs(list(names), start, stop)


def shift(a, k):
    """a shifted later by k rows (k < 0: earlier), NaN-filled like pandas' shift."""
    return ser(a).shift(k).to_numpy(copy=True)


def sma_tail(x, w):
    """TA-Lib SMA of x from its first number on (the wrapper skips a NaN prefix)."""
    return talib.SMA(np.asarray(x, dtype=float), w) if w > 1 else np.asarray(x, dtype=float)


# --- overlap -------------------------------------------------------------------------------------


def hma():
    cases = []
    for length in (10, 2, 9, 16):
        v = pta.hma(ser(C), length=length)
        cases.append(fx.case({"length": length}, inputs("close"), f"HMA_{length}",
                             [col(f"HMA_{length}", v)], RTOL))
    fx.write_fixture("hma", "pandas-ta-classic hma", cases)


def alma():
    notes = [
        "The Gaussian centre is m = floor(offset * (length - 1)); pandas-ta-classic does not floor it.",
        "pandas-ta-classic applies its weights reversed (its centre counts from the newest value), so it "
        "is called with distribution_offset = (length - 1 - m) / (length - 1), which puts its centre on our m.",
    ]
    cases = []
    for length, sigma, offset in ((10, 6.0, 0.85), (11, 6.0, 0.8), (9, 3.0, 0.5), (20, 2.5, 0.3), (10, 6, 0.85),
                                  (10, 6.0, 0.0)):
        m = math.floor(offset * (length - 1))
        lib_offset = (length - 1 - m) / (length - 1)
        assert lib_offset * (length - 1) == length - 1 - m, "choose parameters whose centre is exact"
        v = pta.alma(ser(C), length=length, sigma=float(sigma), distribution_offset=lib_offset)
        name = f"ALMA_{length}_{sigma!r}_{offset!r}"
        cases.append(fx.case({"length": length, "sigma": sigma, "offset": offset}, inputs("close"), name,
                             [col(name, v)], RTOL))
    fx.write_fixture("alma", "pandas-ta-classic alma", cases, notes)


def vwma():
    cases = []
    for length in (20, 1, 5):
        v = pta.vwma(ser(C), ser(V), length=length)
        cases.append(fx.case({"length": length}, inputs("close", "volume"), f"VWMA_{length}",
                             [col(f"VWMA_{length}", v)], RTOL))
    fx.write_fixture("vwma", "pandas-ta-classic vwma", cases)


def linreg():
    cases = []
    for length in (14, 2, 30):
        v = talib.LINEARREG(C, length)
        cases.append(fx.case({"length": length}, inputs("close"), f"LINREG_{length}",
                             [col(f"LINREG_{length}", v)], RTOL))
    fx.write_fixture("linreg", "TA-Lib LINEARREG", cases)


def midprice():
    cases = []
    for length in (14, 2, 40):
        v = talib.MIDPRICE(H, L, length)
        cases.append(fx.case({"length": length}, inputs("high", "low"), f"MIDPRICE_{length}",
                             [col(f"MIDPRICE_{length}", v)], 0.0))
    # A window of one row is the row's own (high + low) / 2; TA-Lib's MIDPRICE starts at 2.
    v = talib.MEDPRICE(H, L)
    cases.append(fx.case({"length": 1}, inputs("high", "low"), "MIDPRICE_1", [col("MIDPRICE_1", v)], 0.0))
    fx.write_fixture("midprice", "TA-Lib MIDPRICE", cases,
                     ["length 1 (below TA-Lib's minimum of 2) is checked against TA-Lib MEDPRICE."])


def ichimoku():
    notes = [
        "We displace the spans by kijun - 1 rows (the current bar is the first of the period); "
        "pandas-ta-classic displaces by kijun. So our ISA/ISB are its columns one row earlier, our last "
        "displaced cell is the first cell of its forward span, our forward span is its forward span "
        "without its first cell and with a NaN at the end, and our chikou is its chikou one row later "
        "with close[kijun - 1] in row 0.",
    ]
    cases = []
    for tenkan, kijun, senkou in ((9, 26, 52), (5, 10, 20), (3, 1, 4), (20, 8, 12)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            visible, span = pta.ichimoku(ser(H), ser(L), ser(C), tenkan=tenkan, kijun=kijun, senkou=senkou,
                                         as_dataframe=False)
        fwd_a = span[f"ISA_{tenkan}"].to_numpy(dtype=float)
        fwd_b = span[f"ISB_{kijun}"].to_numpy(dtype=float)
        isa = shift(visible[f"ISA_{tenkan}"], -1)
        isb = shift(visible[f"ISB_{kijun}"], -1)
        isa[-1], isb[-1] = fwd_a[0], fwd_b[0]
        ics = shift(visible[f"ICS_{kijun}"], 1)
        ics[0] = C[kijun - 1]
        name = f"ICHIMOKU_{tenkan}_{kijun}_{senkou}"
        columns = [
            col(f"ISA_{tenkan}", isa),
            col(f"ISB_{kijun}", isb),
            col(f"ITS_{tenkan}", visible[f"ITS_{tenkan}"]),
            col(f"IKS_{kijun}", visible[f"IKS_{kijun}"]),
            col(f"ICS_{kijun}", ics),
        ]
        c = fx.case({"tenkan": tenkan, "kijun": kijun, "senkou": senkou}, inputs("high", "low", "close"), name,
                    columns, 0.0)
        c["span"] = [col(f"ISA_{tenkan}", np.append(fwd_a[1:], np.nan)),
                     col(f"ISB_{kijun}", np.append(fwd_b[1:], np.nan))]
        cases.append(c)
    fx.write_fixture("ichimoku", "pandas-ta-classic ichimoku", cases, notes)


# --- statistics ----------------------------------------------------------------------------------


def mad():
    cases = []
    for length in (30, 1, 5):
        v = pta.mad(ser(C), length=length)
        cases.append(fx.case({"length": length}, inputs("close"), f"MAD_{length}", [col(f"MAD_{length}", v)], RTOL))
    fx.write_fixture("mad", "pandas-ta-classic mad", cases)


def flags():
    for ind, fn, prefix in (("decreasing", pta.decreasing, "DEC"), ("increasing", pta.increasing, "INC")):
        cases = []
        for length in (1, 3, 10):
            v = fn(ser(C), length=length, asint=True).to_numpy()
            name = f"{prefix}_{length}"
            cases.append(fx.case({"length": length}, inputs("close"), name, [col(name, v)], 0.0))
        fx.write_fixture(ind, f"pandas-ta-classic {ind}", cases, ["Values are int64 flags."])


# --- momentum differences ------------------------------------------------------------------------


def roc():
    cases = []
    for length in (9, 1, 40):
        v = talib.ROC(C, length)
        cases.append(fx.case({"length": length}, inputs("close"), f"ROC_{length}", [col(f"ROC_{length}", v)], RTOL))
    fx.write_fixture("roc", "TA-Lib ROC", cases)


def ao():
    notes = ["AO = SMA(median price, fast) - SMA(median price, slow) built from TA-Lib SMA and MEDPRICE; "
             "swapped periods give the same values under the name with the smaller first."]
    cases = []
    m = talib.MEDPRICE(H, L)
    for fast, slow in ((5, 34), (34, 5), (1, 3), (7, 7)):
        a, b = min(fast, slow), max(fast, slow)
        v = sma_tail(m, a) - talib.SMA(m, b)
        name = f"AO_{a}_{b}"
        cases.append(fx.case({"fast": fast, "slow": slow}, inputs("high", "low"), name, [col(name, v)], RTOL))
    fx.write_fixture("ao", "TA-Lib SMA of MEDPRICE", cases, notes)


def tsi():
    notes = ["pandas-ta-classic tsi (EMAs seeded by the mean of their first window, applied from the first "
             "number); it is called with the periods in ascending order, as we order them."]
    cases = []
    for fast, slow, signal in ((13, 25, 13), (25, 13, 13), (5, 8, 3), (2, 2, 1)):
        a, b = min(fast, slow), max(fast, slow)
        df = pta.tsi(ser(C), fast=a, slow=b, signal=signal)
        name = f"TSI_{a}_{b}_{signal}"
        cases.append(fx.case({"fast": fast, "slow": slow, "signal": signal}, inputs("close"), name,
                             [col(name, df.iloc[:, 0]), col(f"TSIs_{a}_{b}_{signal}", df.iloc[:, 1])],
                             RTOL_RECURSIVE))
    fx.write_fixture("tsi", "pandas-ta-classic tsi", cases, notes)


def kst():
    notes = ["pandas-ta-classic multiplies the weighted sum of the smoothed rates of change by a further 100; "
             "we do not, so its KST and signal are divided by 100 here."]
    cases = []
    for p in ((10, 15, 20, 30, 10, 10, 10, 15, 9), (3, 4, 5, 6, 2, 2, 3, 3, 2), (1, 1, 1, 1, 1, 1, 1, 1, 1)):
        keys = ("roc1", "roc2", "roc3", "roc4", "sma1", "sma2", "sma3", "sma4", "signal")
        params = dict(zip(keys, p))
        df = pta.kst(ser(C), **params)
        name = "KST_" + "_".join(str(x) for x in p)
        cases.append(fx.case(params, inputs("close"), name,
                             [col("KST_" + "_".join(str(x) for x in p[:8]), df.iloc[:, 0] / 100.0),
                              col(f"KSTs_{p[8]}", df.iloc[:, 1] / 100.0)], RTOL))
    fx.write_fixture("kst", "pandas-ta-classic kst", cases, notes)


def macd():
    notes = ["TA-Lib MACD writes all three lines from its signal's first row; our MACD line starts at "
             "slow - 1, so the line is taken from TA-Lib MACD with signal period 1 (the line does not "
             "depend on it) and the signal and histogram from the call with the real signal period.",
             "With signal 1 our signal is an exact copy of the line and the histogram exactly 0; TA-Lib's EMA "
             "of period 1 may differ from the line in the last bit, so the copy is written instead."]
    cases = []
    for fast, slow, signal in ((12, 26, 9), (26, 12, 9), (2, 3, 1), (5, 35, 5)):
        a, b = min(fast, slow), max(fast, slow)
        line = talib.MACD(C, a, b, 1)[0]
        _, sig, hist = talib.MACD(C, a, b, signal)
        if signal == 1:
            sig, hist = line.copy(), np.where(np.isnan(line), np.nan, 0.0)
        suffix = f"_{a}_{b}_{signal}"
        cases.append(fx.case({"fast": fast, "slow": slow, "signal": signal}, inputs("close"), "MACD" + suffix,
                             [col("MACD" + suffix, line), col("MACDh" + suffix, hist), col("MACDs" + suffix, sig)],
                             RTOL_RECURSIVE))
    fx.write_fixture("macd", "TA-Lib MACD", cases, notes)


# --- momentum oscillators ------------------------------------------------------------------------


def rsi():
    notes = ["TA-Lib writes 0 where gains and losses are both zero; we write 50 (no such window here)."]
    cases = []
    for length in (14, 2, 30):
        v = talib.RSI(C, length)
        cases.append(fx.case({"length": length}, inputs("close"), f"RSI_{length}", [col(f"RSI_{length}", v)],
                             RTOL_RECURSIVE))
    fx.write_fixture("rsi", "TA-Lib RSI", cases, notes)


def stoch():
    notes = ["TA-Lib STOCH writes %K from %D's first row on; our %K starts smooth_k - 1 rows after the raw "
             "value, so %K is taken from STOCH with slowd_period 1. The third column is %K - %D."]
    cases = []
    for k, d, sk in ((14, 3, 3), (5, 1, 1), (9, 4, 2)):
        slowk = talib.STOCH(H, L, C, fastk_period=k, slowk_period=sk, slowk_matype=0, slowd_period=1,
                            slowd_matype=0)[0]
        if sk == 1:
            slowk = talib.STOCHF(H, L, C, fastk_period=k, fastd_period=1, fastd_matype=0)[0]
        slowd = sma_tail(slowk, d)
        suffix = f"_{k}_{d}_{sk}"
        cases.append(fx.case({"k": k, "d": d, "smooth_k": sk}, inputs("high", "low", "close"), "STOCH" + suffix,
                             [col("STOCHk" + suffix, slowk), col("STOCHd" + suffix, slowd),
                              col("STOCHh" + suffix, slowk - slowd)], RTOL))
    fx.write_fixture("stoch", "TA-Lib STOCH", cases, notes)


def stochrsi():
    notes = ["Built from TA-Lib: RSI of close, STOCHF's fast %K of that RSI over `length`, then SMA "
             "smoothing by k and d, each from its first number."]
    cases = []
    for length, rl, k, d in ((14, 14, 3, 3), (5, 7, 1, 1), (10, 2, 4, 2)):
        r = talib.RSI(C, rl)
        raw = talib.STOCHF(r, r, r, fastk_period=length, fastd_period=1, fastd_matype=0)[0]
        kk = sma_tail(raw, k)
        dd = sma_tail(kk, d)
        suffix = f"_{length}_{rl}_{k}_{d}"
        cases.append(fx.case({"length": length, "rsi_length": rl, "k": k, "d": d}, inputs("close"),
                             "STOCHRSI" + suffix,
                             [col("STOCHRSIk" + suffix, kk), col("STOCHRSId" + suffix, dd)], RTOL_RECURSIVE))
    fx.write_fixture("stochrsi", "TA-Lib RSI + STOCHF + SMA", cases, notes)


def willr():
    cases = []
    for length in (14, 2, 30):
        v = talib.WILLR(H, L, C, length)
        cases.append(fx.case({"length": length}, inputs("high", "low", "close"), f"WILLR_{length}",
                             [col(f"WILLR_{length}", v)], RTOL))
    fx.write_fixture("willr", "TA-Lib WILLR", cases)


def cci():
    notes = ["TA-Lib's CCI has the constant 0.015 built in; for another c our value is TA-Lib's times 0.015 / c."]
    cases = []
    for length, c in ((14, 0.015), (20, 0.03), (2, 0.015), (5, 1)):
        v = talib.CCI(H, L, C, length) * (0.015 / c)
        name = f"CCI_{length}_{c!r}"
        cases.append(fx.case({"length": length, "c": c}, inputs("high", "low", "close"), name, [col(name, v)],
                             RTOL))
    fx.write_fixture("cci", "TA-Lib CCI", cases, notes)


def cmo():
    notes = ["Unsmoothed CMO: pandas-ta-classic cmo with talib=False (rolling sums of rises and falls); "
             "TA-Lib's CMO is Wilder-smoothed and is not our reference. Where a window has no change the "
             "library gives NaN (0 / 0) and we give 0, so those cells are written as 0."]
    cases = []
    for length in (9, 1, 20):
        v = pta.cmo(ser(C), length=length, talib=False).to_numpy(copy=True)
        # A window without any change: the library divides 0 by 0, we write 0.
        still = ser(np.abs(np.diff(C, prepend=np.nan))).rolling(length).sum().to_numpy() == 0
        v[still] = 0.0
        cases.append(fx.case({"length": length}, inputs("close"), f"CMO_{length}", [col(f"CMO_{length}", v)], RTOL))
    fx.write_fixture("cmo", "pandas-ta-classic cmo (talib=False)", cases, notes)


def uo():
    notes = ["TA-Lib ULTOSC orders the three periods itself; the result name keeps the caller's order."]
    cases = []
    for fast, medium, slow in ((7, 14, 28), (28, 7, 14), (1, 2, 3), (5, 5, 5)):
        v = talib.ULTOSC(H, L, C, *sorted((fast, medium, slow)))
        name = f"UO_{fast}_{medium}_{slow}"
        cases.append(fx.case({"fast": fast, "medium": medium, "slow": slow}, inputs("high", "low", "close"), name,
                             [col(name, v)], RTOL))
    fx.write_fixture("uo", "TA-Lib ULTOSC", cases, notes)


def cg():
    cases = []
    for length in (10, 1, 25):
        v = pta.cg(ser(C), length=length)
        cases.append(fx.case({"length": length}, inputs("close"), f"CG_{length}", [col(f"CG_{length}", v)], RTOL))
    fx.write_fixture("cg", "pandas-ta-classic cg", cases)


ALL = [hma, alma, vwma, linreg, midprice, ichimoku, mad, flags, roc, ao, tsi, kst, macd, rsi,
       stoch, stochrsi, willr, cci, cmo, uo, cg]

if __name__ == "__main__":
    for make in ALL:
        make()
    print(f"wrote {len(ALL)} groups of fixtures to {fx.FIXTURE_DIR}")
