"""Golden fixtures of the volatility, volume and trend indicators.

Computes every case from the reference libraries over the committed sample
(tests/fixtures/ta/ohlcv.json) and writes tests/fixtures/ta/<indicator>.json through
tools/ta_fixture_data.py. (`ad` and `vwap`, which the dispatcher assembles, have their fixtures in
make_fixtures_ta_core.py.) Run after changing a case:

    .venv/bin/python tools/make_fixtures_ta_volatility_volume_trend.py

Needs the oracles (bash tools/setup.sh --oracles): the TA-Lib wheel, pandas-ta-classic and `ta`.
The tests never import these libraries; they read the files written here.

Where our behaviour deliberately differs from a library, the case avoids the difference or the
expected values are formed from the library's pieces; every such place is summarised here and
noted in the fixture it concerns:

- kc: pandas-ta-classic's `kc` averages a true range whose first bar is NaN, so its width starts
  one bar late. Our Keltner channel follows the charting convention in which the first bar's true
  range is high - low; the expected values are TA-Lib EMA(close) and TA-Lib EMA of TA-Lib TRANGE
  with its first cell replaced by high - low.
- bbands: bandwidth and %B are formed from TA-Lib's bands. Over a flat window %B is NaN for us,
  while pandas-ta-classic divides by the band width plus machine epsilon and gives 0; the sample
  has no flat window, so the cases do not meet it.
- squeeze / squeeze_pro: the momentum is LazyBear's regression momentum (pandas-ta-classic
  `squeeze(..., lazybear=True, mamode="sma")`); `squeeze_pro` in pandas-ta-classic only offers the
  smoothed `mom` momentum, so its momentum column is taken from `squeeze(lazybear=True)` with the
  same kc_length and its flags from `squeeze_pro(mamode="sma")`.
- massi, eom, cmf: pandas-ta-classic replaces a zero high - low by machine epsilon. A range of 0
  counts as 0 for us; on the sample's limit-locked sessions the two differ far below tolerance.
- mfi: TA-Lib returns 0 when the window's total money flow is below 1.0; we return 0 only when
  it is not positive. Money flows of the sample are in the billions, so the cases agree.
- nvi: pandas-ta-classic's `nvi` is additive; ours is Fosback's multiplicative index, the one of
  `ta` (NegativeVolumeIndexIndicator), used here with length 1 (its only rate-of-change period).
- psar: TA-Lib SAREXT gives the stop with its sign telling short from long; the long stop column
  holds the positive values and the short stop column the magnitudes of the negative ones. The
  factor and reversal columns have no library counterpart and are tested by hand.
- adx: TA-Lib ADXR averages ADX[t] and ADX[t - (length - 1)], as we do.
"""

from __future__ import annotations

import sys
import pathlib

import numpy as np
import pandas as pd
import pandas_ta_classic as pta
import talib
from ta.volume import NegativeVolumeIndexIndicator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from ta_fixture_data import (  # noqa: E402
    FIXTURE_DIR,
    case,
    column,
    load_sample,
    load_sample_dates,
    sample_inputs,
    write_fixture,
)

HLC = ["high", "low", "close"]
HLCV = ["high", "low", "close", "volume"]


def _sample() -> tuple[dict[str, np.ndarray], pd.DatetimeIndex]:
    cols = {k: np.asarray(v, dtype=float) for k, v in load_sample().items()}
    return cols, pd.DatetimeIndex(pd.to_datetime(load_sample_dates()))


S, DATES = _sample()
H, L, C, V = S["high"], S["low"], S["close"], S["volume"]
PH, PL, PC, PV = (pd.Series(x, index=DATES) for x in (H, L, C, V))


def fmt(x) -> str:
    """A parameter as it appears in a result name: ints plainly, floats as Python repr."""
    return repr(x) if isinstance(x, float) else str(x)


def frame_case(params, inputs, result, named: list[tuple[str, np.ndarray]], rtol=1e-12, atol=0.0):
    return case(params, inputs, result, [column(n, v) for n, v in named], rtol=rtol, atol=atol)


# ---------------------------------------------------------------------------------------------
# Volatility


def fx_atr():
    cases = [
        case({"length": n}, sample_inputs(HLC), f"ATRr_{n}", [column(f"ATRr_{n}", talib.ATR(H, L, C, n))])
        for n in (14, 5)
    ]
    cases.append(case({}, sample_inputs(HLC), "ATRr_14", [column("ATRr_14", talib.ATR(H, L, C, 14))]))
    write_fixture("atr", "TA-Lib ATR", cases)


def fx_bbands():
    cases = []
    for length, std in ((14, 2.0), (20, 1.5), (5, 3)):
        upper, mid, lower = talib.BBANDS(C, length, float(std), float(std), 0)
        bandwidth = (upper - lower) / mid * 100.0
        percent = (C - lower) / (upper - lower)
        sfx = f"_{length}_{fmt(std)}"
        cases.append(frame_case(
            {"length": length, "std": std}, sample_inputs(["close"]), "BBANDS" + sfx,
            [("BBL" + sfx, lower), ("BBM" + sfx, mid), ("BBU" + sfx, upper),
             ("BBB" + sfx, bandwidth), ("BBP" + sfx, percent)], rtol=1e-10))
    write_fixture("bbands", "TA-Lib BBANDS (population deviation); bandwidth and %B from its bands",
                  cases, ["%B of a flat window is NaN here; the sample has none."])


def fx_stdev():
    cases = [case({"length": n}, sample_inputs(["close"]), f"STDEV_{n}",
                  [column(f"STDEV_{n}", talib.STDDEV(C, n, 1.0))], rtol=1e-10) for n in (14, 30)]
    write_fixture("stdev", "TA-Lib STDDEV (population)", cases)


def fx_donchian():
    cases = []
    for lo, up in ((20, 20), (10, 20), (20, 5)):
        df = pta.donchian(PH, PL, lower_length=lo, upper_length=up)
        sfx = f"_{lo}_{up}"
        cases.append(frame_case({"lower_length": lo, "upper_length": up}, sample_inputs(["high", "low"]),
                                "DC" + sfx,
                                [("DCL" + sfx, df[f"DCL{sfx}"].to_numpy()), ("DCM" + sfx, df[f"DCM{sfx}"].to_numpy()),
                                 ("DCU" + sfx, df[f"DCU{sfx}"].to_numpy())]))
    write_fixture("donchian", "pandas-ta-classic donchian (= TA-Lib MIN/MAX)", cases)


def fx_massi():
    cases = []
    for fast, slow in ((9, 25), (25, 9), (4, 10)):
        a, b = min(fast, slow), max(fast, slow)
        values = pta.massi(PH, PL, fast=a, slow=b).to_numpy()
        cases.append(case({"fast": fast, "slow": slow}, sample_inputs(["high", "low"]), f"MASSI_{a}_{b}",
                          [column(f"MASSI_{a}_{b}", values)], rtol=1e-11))
    write_fixture("massi", "pandas-ta-classic massi", cases,
                  ["fast and slow given in either order give the periods ascending.",
                   "pandas-ta-classic replaces a zero high - low by machine epsilon; we use 0."])


def fx_ui():
    cases = [case({"length": n}, sample_inputs(["close"]), f"UI_{n}",
                  [column(f"UI_{n}", pta.ui(PC, length=n).to_numpy())], rtol=1e-11) for n in (14, 5)]
    write_fixture("ui", "pandas-ta-classic ui (Peter Martin)", cases)


def fx_kc():
    cases = []
    for length, scalar in ((20, 2.0), (10, 1.5), (7, 3)):
        basis = talib.EMA(C, length)
        tr = talib.TRANGE(H, L, C)
        tr[0] = H[0] - L[0]
        width = talib.EMA(tr, length)
        sfx = f"_{length}_{fmt(scalar)}"
        cases.append(frame_case({"length": length, "scalar": scalar}, sample_inputs(HLC), "KCe" + sfx,
                                [("KCLe" + sfx, basis - width * scalar), ("KCBe" + sfx, basis),
                                 ("KCUe" + sfx, width * scalar + basis)], rtol=1e-11))
    write_fixture("kc", "TA-Lib EMA of close and of the true range with first bar high - low", cases,
                  ["pandas-ta-classic kc starts the width one bar later (first true range NaN)."])


def _lazybear_momentum(bb_length, bb_std, kc_length, kc_scalar=1.5):
    df = pta.squeeze(PH, PL, PC, bb_length=bb_length, bb_std=bb_std, kc_length=kc_length,
                     kc_scalar=kc_scalar, lazybear=True, mamode="sma")
    return df, df.iloc[:, 0].to_numpy()


def fx_squeeze():
    cases = []
    for bb_length, bb_std, kc_length, kc_scalar in ((20, 2.0, 20, 1.5), (14, 1.5, 10, 2.0)):
        df, mom = _lazybear_momentum(bb_length, bb_std, kc_length, kc_scalar)
        name = f"SQZ_{bb_length}_{fmt(bb_std)}_{kc_length}_{fmt(kc_scalar)}"
        flags = [(k, df[k].to_numpy().astype(float)) for k in ("SQZ_ON", "SQZ_OFF", "SQZ_NO")]
        cases.append(frame_case({"bb_length": bb_length, "bb_std": bb_std, "kc_length": kc_length,
                                 "kc_scalar": kc_scalar}, sample_inputs(HLC), name,
                                [(name, mom)] + flags, rtol=1e-9))
    write_fixture("squeeze", "pandas-ta-classic squeeze(lazybear=True, mamode='sma')", cases,
                  ["Flag columns are int64 and compared exactly."])


def fx_squeeze_pro():
    cases = []
    for bb_length, bb_std, kc_length in ((20, 2.0, 20), (14, 1.5, 10)):
        _, mom = _lazybear_momentum(bb_length, bb_std, kc_length)
        df = pta.squeeze_pro(PH, PL, PC, bb_length=bb_length, bb_std=bb_std, kc_length=kc_length,
                             mamode="sma")
        name = f"SQZPRO_{bb_length}_{fmt(bb_std)}_{kc_length}_2.0_1.5_1.0"
        keys = ("SQZPRO_ON_WIDE", "SQZPRO_ON_NORMAL", "SQZPRO_ON_NARROW", "SQZPRO_OFF", "SQZPRO_NO")
        flags = [(k, df[k].to_numpy().astype(float)) for k in keys]
        cases.append(frame_case({"bb_length": bb_length, "bb_std": bb_std, "kc_length": kc_length},
                                sample_inputs(HLC), name, [(name, mom)] + flags, rtol=1e-9))
    write_fixture("squeeze_pro", "pandas-ta-classic squeeze_pro flags; momentum of squeeze(lazybear=True)",
                  cases, ["pandas-ta-classic squeeze_pro only has the smoothed mom momentum."])


# ---------------------------------------------------------------------------------------------
# Volume


def fx_obv():
    write_fixture("obv", "TA-Lib OBV", [case({}, sample_inputs(["close", "volume"]), "OBV",
                                             [column("OBV", talib.OBV(C, V))])])


def fx_cmf():
    cases = [case({"length": n}, sample_inputs(HLCV), f"CMF_{n}",
                  [column(f"CMF_{n}", pta.cmf(PH, PL, PC, PV, length=n).to_numpy())], rtol=1e-10)
             for n in (20, 7)]
    write_fixture("cmf", "pandas-ta-classic cmf (high, low, close form)", cases)


def fx_pvo():
    cases = []
    for fast, slow, signal in ((12, 26, 9), (26, 12, 9), (5, 10, 3)):
        a, b = min(fast, slow), max(fast, slow)
        df = pta.pvo(PV, fast=a, slow=b, signal=signal)
        sfx = f"_{a}_{b}_{signal}"
        cases.append(frame_case({"fast": fast, "slow": slow, "signal": signal}, sample_inputs(["volume"]),
                                "PVO" + sfx,
                                [("PVO" + sfx, df[f"PVO{sfx}"].to_numpy()), ("PVOh" + sfx, df[f"PVOh{sfx}"].to_numpy()),
                                 ("PVOs" + sfx, df[f"PVOs{sfx}"].to_numpy())], rtol=1e-11))
    write_fixture("pvo", "pandas-ta-classic pvo", cases)


def fx_efi():
    cases = [case({"length": n}, sample_inputs(["close", "volume"]), f"EFI_{n}",
                  [column(f"EFI_{n}", pta.efi(PC, PV, length=n).to_numpy())], rtol=1e-11) for n in (13, 2)]
    write_fixture("efi", "pandas-ta-classic efi", cases)


def fx_eom():
    cases = []
    for length, divisor in ((14, 100000000), (5, 10000.0)):
        values = pta.eom(PH, PL, PC, PV, length=length, divisor=divisor).to_numpy()
        name = f"EOM_{length}_{fmt(divisor)}"
        cases.append(case({"length": length, "divisor": divisor}, sample_inputs(HLCV), name,
                          [column(name, values)], rtol=1e-9))
    write_fixture("eom", "pandas-ta-classic eom", cases,
                  ["pandas-ta-classic divides by high - low plus epsilon on a flat bar; we give 0 there."])


def fx_nvi():
    values = NegativeVolumeIndexIndicator(PC, PV, fillna=False).negative_volume_index().to_numpy()
    write_fixture("nvi", "ta NegativeVolumeIndexIndicator (multiplicative, base 1000)",
                  [case({"length": 1}, sample_inputs(["close", "volume"]), "NVI_1",
                        [column("NVI_1", values)], rtol=1e-12)])


def fx_mfi():
    cases = [case({"length": n}, sample_inputs(HLCV), f"MFI_{n}",
                  [column(f"MFI_{n}", talib.MFI(H, L, C, V, n))], rtol=1e-11) for n in (14, 3)]
    write_fixture("mfi", "TA-Lib MFI", cases)


# ---------------------------------------------------------------------------------------------
# Trend


def fx_adx():
    cases = []
    for n in (14, 5):
        sfx = f"_{n}"
        cases.append(frame_case({"length": n}, sample_inputs(HLC), "ADX" + sfx,
                                [("ADX" + sfx, talib.ADX(H, L, C, n)), ("ADXR" + sfx, talib.ADXR(H, L, C, n)),
                                 ("DMP" + sfx, talib.PLUS_DI(H, L, C, n)), ("DMN" + sfx, talib.MINUS_DI(H, L, C, n))],
                                rtol=1e-11))
    write_fixture("adx", "TA-Lib ADX, ADXR, PLUS_DI, MINUS_DI", cases)


def fx_dm():
    cases = []
    for n in (14, 1, 3):
        sfx = f"_{n}"
        cases.append(frame_case({"length": n}, sample_inputs(["high", "low"]), "DM" + sfx,
                                [("DMP" + sfx, talib.PLUS_DM(H, L, n)), ("DMN" + sfx, talib.MINUS_DM(H, L, n))],
                                rtol=1e-11))
    write_fixture("dm", "TA-Lib PLUS_DM, MINUS_DM", cases)


def fx_psar():
    cases = []
    for af0, af, max_af in ((0.02, 0.02, 0.2), (0.01, 0.03, 0.25)):
        sar = talib.SAREXT(H, L, startvalue=0.0, offsetonreverse=0.0,
                           accelerationinitlong=af0, accelerationlong=af, accelerationmaxlong=max_af,
                           accelerationinitshort=af0, accelerationshort=af, accelerationmaxshort=max_af)
        long_stop = np.where(sar > 0, sar, np.nan)
        short_stop = np.where(sar < 0, -sar, np.nan)
        sfx = f"_{fmt(af0)}_{fmt(max_af)}"
        cases.append(frame_case({"af0": af0, "af": af, "max_af": max_af}, sample_inputs(HLC), "PSAR" + sfx,
                                [("PSARl" + sfx, long_stop), ("PSARs" + sfx, short_stop)], rtol=1e-12))
    write_fixture("psar", "TA-Lib SAREXT (sign splits the long and short stops)", cases,
                  ["Only the stop columns are compared; factor and reversal are tested by hand."])


def fx_aroon():
    cases = []
    for n in (14, 25, 2):
        down, up = talib.AROON(H, L, n)
        sfx = f"_{n}"
        cases.append(frame_case({"length": n}, sample_inputs(["high", "low"]), "AROON" + sfx,
                                [("AROOND" + sfx, down), ("AROONU" + sfx, up),
                                 ("AROONOSC" + sfx, talib.AROONOSC(H, L, n))], rtol=1e-12))
    write_fixture("aroon", "TA-Lib AROON, AROONOSC", cases)


def main() -> None:
    for fx in (fx_atr, fx_bbands, fx_stdev, fx_donchian, fx_massi, fx_ui, fx_kc, fx_squeeze, fx_squeeze_pro,
               fx_obv, fx_cmf, fx_pvo, fx_efi, fx_eom, fx_nvi, fx_mfi,
               fx_adx, fx_dm, fx_psar, fx_aroon):
        fx()
    print("wrote", FIXTURE_DIR)


if __name__ == "__main__":
    main()
