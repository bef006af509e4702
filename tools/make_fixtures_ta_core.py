"""Golden fixtures for the indicators computed by the series kernels directly (sma, ema, wma, smma,
mom, variance, true_range) and for those whose result the dispatcher assembles (ad, hl2, hlc3,
ohlc4, vwap), from the oracle libraries run over the shared sample (tools/ta_fixture_data.py).

Run after `bash tools/setup.sh --oracles`:   .venv/bin/python tools/make_fixtures_ta_core.py

Where our behaviour deliberately differs from the library (never exercised by the fixtures):
- sma, ema, mom (TA-Lib): TA-Lib starts after leading NaN values; we do not skip them, so a NaN
  at the start makes sma and ema NaN throughout. A NaN inside the data agrees (NaN from there on
  for sma and ema, only the affected differences for mom); the "nan inside" cases check that.
- wma (TA-Lib WMA): TA-Lib keeps running sums, so one NaN poisons every later value; we sum each
  window anew and only the windows holding the NaN are NaN.
- smma (pandas-ta-classic rma, SMA-seeded Wilder smoothing): pandas-ta seeds after leading NaN
  values; we do not skip them.
- variance (TA-Lib VAR, nbdev 1): TA-Lib forms mean(x^2) - mean(x)^2 from raw running sums; we
  use sums shifted by a reference value with recomputation, so the last digits differ: compared
  with rtol 1e-9 of the column's largest value.
- ohlc4 (TA-Lib AVGPRICE): TA-Lib adds open + high + low + close; we add ((high + low) + close) +
  open, so the last bit may differ: compared with rtol 1e-15.
- vwap (pandas-ta-classic vwap): pandas-ta groups rows by the calendar period of a DatetimeIndex
  named by the anchor; we group by the values of the `group` column and the anchor only names the
  result. The sample's group column numbers ISO weeks, which is what anchor "W" gives pandas-ta;
  for anchor "D" every row is its own group.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ta_fixture_data as data  # noqa: E402

import pandas_ta_classic  # noqa: E402
import talib  # noqa: E402


def main() -> None:
    s = data.load_sample()
    n = len(s["close"])
    o, h, lo, c, v = (np.array(s[k]) for k in ("open", "high", "low", "close", "volume"))
    close_in = data.sample_inputs(["close"])

    # A sample close with one NaN inside (row 100), where TA-Lib and we agree.
    c_nan = c.copy()
    c_nan[100] = np.nan
    close_nan_in = data.inline_inputs({"close": c_nan})

    data.write_fixture("sma", "TA-Lib SMA", [
        data.case({}, close_in, "SMA_14", [data.column("SMA_14", talib.SMA(c, 14))]),
        data.case({"length": 1}, close_in, "SMA_1", [data.column("SMA_1", talib.SMA(c, 1))]),
        data.case({"length": 50}, close_in, "SMA_50", [data.column("SMA_50", talib.SMA(c, 50))]),
        data.case({"length": 20}, data.sample_inputs(["close"], 0, 20), "SMA_20",
                  [data.column("SMA_20", talib.SMA(c[:20], 20))]),
        data.case({"length": 10}, close_nan_in, "SMA_10", [data.column("SMA_10", talib.SMA(c_nan, 10))]),
    ], notes=["nan inside: one NaN at row 100 makes every later value NaN, as in TA-Lib"])

    data.write_fixture("ema", "TA-Lib EMA", [
        data.case({}, close_in, "EMA_14", [data.column("EMA_14", talib.EMA(c, 14))]),
        data.case({"length": 2}, close_in, "EMA_2", [data.column("EMA_2", talib.EMA(c, 2))]),
        data.case({"length": 50}, close_in, "EMA_50", [data.column("EMA_50", talib.EMA(c, 50))]),
        data.case({"length": 10}, close_nan_in, "EMA_10", [data.column("EMA_10", talib.EMA(c_nan, 10))]),
    ])

    data.write_fixture("wma", "TA-Lib WMA", [
        data.case({}, close_in, "WMA_10", [data.column("WMA_10", talib.WMA(c, 10))]),
        data.case({"length": 1}, close_in, "WMA_1", [data.column("WMA_1", talib.WMA(c, 1))]),
        data.case({"length": 30}, close_in, "WMA_30", [data.column("WMA_30", talib.WMA(c, 30))]),
    ])

    close_pd = pd.Series(c)
    data.write_fixture("smma", "pandas-ta-classic rma (SMA-seeded Wilder smoothing)", [
        data.case({"length": k}, close_in, f"SMMA_{k}",
                  [data.column(f"SMMA_{k}", pandas_ta_classic.rma(close_pd, length=k).to_numpy())])
        for k in (7, 14, 2)
    ])

    data.write_fixture("mom", "TA-Lib MOM", [
        data.case({}, close_in, "MOM_10", [data.column("MOM_10", talib.MOM(c, 10))]),
        data.case({"length": 1}, close_in, "MOM_1", [data.column("MOM_1", talib.MOM(c, 1))]),
        data.case({"length": 5}, close_nan_in, "MOM_5", [data.column("MOM_5", talib.MOM(c_nan, 5))]),
    ])

    data.write_fixture("variance", "TA-Lib VAR (nbdev 1, population)", [
        data.case({"length": k}, close_in, f"VAR_{k}", [data.column(f"VAR_{k}", talib.VAR(c, k, 1))], rtol=1e-9)
        for k in (30, 5, 2)
    ], notes=["TA-Lib forms the variance from raw sums of squares: compared with rtol 1e-9"])

    hlc_in = data.sample_inputs(["high", "low", "close"])
    data.write_fixture("true_range", "TA-Lib TRANGE", [
        data.case({}, hlc_in, "TRUERANGE_1", [data.column("TRUERANGE_1", talib.TRANGE(h, lo, c))]),
    ])

    data.write_fixture("ad", "TA-Lib AD", [
        data.case({}, data.sample_inputs(["high", "low", "close", "volume"]), "AD",
                  [data.column("AD", talib.AD(h, lo, c, v))]),
    ], notes=["the sample holds limit-locked rows (high = low), which add nothing"])

    data.write_fixture("hl2", "TA-Lib MEDPRICE", [
        data.case({}, data.sample_inputs(["high", "low"]), "HL2", [data.column("HL2", talib.MEDPRICE(h, lo))]),
    ])
    data.write_fixture("hlc3", "TA-Lib TYPPRICE", [
        data.case({}, hlc_in, "HLC3", [data.column("HLC3", talib.TYPPRICE(h, lo, c))]),
    ])
    data.write_fixture("ohlc4", "TA-Lib AVGPRICE", [
        data.case({}, data.sample_inputs(["open", "high", "low", "close"]), "OHLC4",
                  [data.column("OHLC4", talib.AVGPRICE(o, h, lo, c))], rtol=1e-15),
    ], notes=["TA-Lib adds open first: compared with rtol 1e-15"])

    dates = pd.DatetimeIndex(pd.to_datetime(data.load_sample_dates()))
    frame = pd.DataFrame({"high": h, "low": lo, "close": c, "volume": v}, index=dates)

    def pandas_vwap(anchor: str) -> np.ndarray:
        return pandas_ta_classic.vwap(frame["high"], frame["low"], frame["close"], frame["volume"],
                                      anchor=anchor).to_numpy()

    daily = {k: s[k] for k in ("high", "low", "close", "volume")}
    daily["group"] = [float(i) for i in range(n)]
    data.write_fixture("vwap", "pandas-ta-classic vwap over a DatetimeIndex", [
        data.case({"anchor": "W"}, data.sample_inputs(["high", "low", "close", "volume", "group"]), "VWAP_W",
                  [data.column("VWAP_W", pandas_vwap("W"))]),
        data.case({}, data.inline_inputs(daily), "VWAP_D", [data.column("VWAP_D", pandas_vwap("D"))]),
    ], notes=["group: ISO-week numbers for W; one group per row for D (the anchor only names the result)"])

    print("wrote", ", ".join(sorted(p.name for p in data.FIXTURE_DIR.glob("*.json"))))


if __name__ == "__main__":
    main()
