"""What each indicator and risk measure is timed against.

Every entry computes the same thing as our call with our default parameters, as far as the
library allows. Where one of our calls returns several columns that the library gives from
separate functions, the library side is the set of calls that yields those columns (adx: ADX,
ADXR, PLUS_DI and MINUS_DI), so both sides deliver the same output. Entries marked `target=False`
are shown for information only: the library computes a different formula (TA-Lib's CMO is
Wilder-smoothed; ours is Chande's unsmoothed oscillator).

pandas-ta-classic is called with talib=False: with TA-Lib installed it would otherwise hand most
work to TA-Lib, and the comparison is with its own implementation. Its vwap needs a
DatetimeIndex: the series carry an hourly index and the anchor is "D" (groups of 24 rows; ours
groups by the `group` column, weeks of 5 rows).
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np


@dataclass(frozen=True)
class Oracle:
    label: str  # the library calls, as shown in the tables
    fn: Callable  # fn(cols) with cols the columns as the library takes them
    target: bool = True  # counts toward the TA-Lib targets


# ---- TA-Lib --------------------------------------------------------------------------------------


def talib_oracles() -> dict[str, Oracle]:
    import talib as T

    def sarext(c):
        return T.SAREXT(c["high"], c["low"], startvalue=0.0, offsetonreverse=0.0, accelerationinitlong=0.02,
                        accelerationlong=0.02, accelerationmaxlong=0.2, accelerationinitshort=0.02,
                        accelerationshort=0.02, accelerationmaxshort=0.2)

    def stochrsi(c):
        r = T.RSI(c["close"], 14)
        return T.STOCH(r, r, r, 14, 3, 0, 3, 0)

    def pvo(c):
        line = T.PPO(c["volume"], 12, 26, 1)
        return line, T.EMA(line, 9)

    return {
        "sma": Oracle("SMA", lambda c: T.SMA(c["close"], 14)),
        "ema": Oracle("EMA", lambda c: T.EMA(c["close"], 14)),
        "wma": Oracle("WMA", lambda c: T.WMA(c["close"], 10)),
        "adx": Oracle("ADX+ADXR+PLUS_DI+MINUS_DI", lambda c: (
            T.ADX(c["high"], c["low"], c["close"], 14), T.ADXR(c["high"], c["low"], c["close"], 14),
            T.PLUS_DI(c["high"], c["low"], c["close"], 14), T.MINUS_DI(c["high"], c["low"], c["close"], 14))),
        "psar": Oracle("SAREXT", sarext),
        "dm": Oracle("PLUS_DM+MINUS_DM", lambda c: (T.PLUS_DM(c["high"], c["low"], 14),
                                                    T.MINUS_DM(c["high"], c["low"], 14))),
        "linreg": Oracle("LINEARREG", lambda c: T.LINEARREG(c["close"], 14)),
        "aroon": Oracle("AROON+AROONOSC", lambda c: (T.AROON(c["high"], c["low"], 14),
                                                     T.AROONOSC(c["high"], c["low"], 14))),
        "rsi": Oracle("RSI", lambda c: T.RSI(c["close"], 14)),
        "stoch": Oracle("STOCH", lambda c: T.STOCH(c["high"], c["low"], c["close"], 14, 3, 0, 3, 0)),
        "stochrsi": Oracle("RSI+STOCH", stochrsi),
        "mom": Oracle("MOM", lambda c: T.MOM(c["close"], 10)),
        "roc": Oracle("ROC", lambda c: T.ROC(c["close"], 9)),
        "cci": Oracle("CCI", lambda c: T.CCI(c["high"], c["low"], c["close"], 14)),
        "willr": Oracle("WILLR", lambda c: T.WILLR(c["high"], c["low"], c["close"], 14)),
        "cmo": Oracle("CMO (smoothed)", lambda c: T.CMO(c["close"], 9), target=False),
        "uo": Oracle("ULTOSC", lambda c: T.ULTOSC(c["high"], c["low"], c["close"], 7, 14, 28)),
        "macd": Oracle("MACD", lambda c: T.MACD(c["close"], 12, 26, 9)),
        "bbands": Oracle("BBANDS", lambda c: T.BBANDS(c["close"], 14, 2.0, 2.0, 0)),
        "atr": Oracle("ATR", lambda c: T.ATR(c["high"], c["low"], c["close"], 14)),
        "stdev": Oracle("STDDEV", lambda c: T.STDDEV(c["close"], 14, 1.0)),
        "donchian": Oracle("MAX+MIN", lambda c: (T.MAX(c["high"], 20), T.MIN(c["low"], 20))),
        "true_range": Oracle("TRANGE", lambda c: T.TRANGE(c["high"], c["low"], c["close"])),
        "obv": Oracle("OBV", lambda c: T.OBV(c["close"], c["volume"])),
        "ad": Oracle("AD", lambda c: T.AD(c["high"], c["low"], c["close"], c["volume"])),
        "pvo": Oracle("PPO+EMA", pvo),
        "mfi": Oracle("MFI", lambda c: T.MFI(c["high"], c["low"], c["close"], c["volume"], 14)),
        "variance": Oracle("VAR", lambda c: T.VAR(c["close"], 30, 1.0)),
        "hl2": Oracle("MEDPRICE", lambda c: T.MEDPRICE(c["high"], c["low"])),
        "hlc3": Oracle("TYPPRICE", lambda c: T.TYPPRICE(c["high"], c["low"], c["close"])),
        "ohlc4": Oracle("AVGPRICE", lambda c: T.AVGPRICE(c["open"], c["high"], c["low"], c["close"])),
        "midprice": Oracle("MIDPRICE", lambda c: T.MIDPRICE(c["high"], c["low"], 14)),
    }


# The indicators computed in one pass, held to "no slower than TA-Lib".
ONE_PASS = ("sma", "ema", "rsi", "atr", "obv", "ad", "macd")


# ---- pandas-ta-classic ---------------------------------------------------------------------------


def pandas_ta_oracles() -> dict[str, Oracle]:
    import pandas_ta_classic as P

    nt = {"talib": False}

    def o(label, fn):
        return Oracle(label, fn)

    return {
        "sma": o("sma", lambda s: P.sma(s["close"], 14, **nt)),
        "ema": o("ema", lambda s: P.ema(s["close"], 14, **nt)),
        "wma": o("wma", lambda s: P.wma(s["close"], 10, **nt)),
        "hma": o("hma", lambda s: P.hma(s["close"], 10)),
        "smma": o("rma", lambda s: P.rma(s["close"], 7)),
        "alma": o("alma", lambda s: P.alma(s["close"], 10, 6.0, 0.85)),
        "vwma": o("vwma", lambda s: P.vwma(s["close"], s["volume"], 20)),
        "adx": o("adx", lambda s: P.adx(s["high"], s["low"], s["close"], 14, **nt)),
        "ichimoku": o("ichimoku", lambda s: P.ichimoku(s["high"], s["low"], s["close"], 9, 26, 52)),
        "psar": o("psar", lambda s: P.psar(s["high"], s["low"], s["close"], 0.02, 0.02, 0.2)),
        "supertrend": o("supertrend", lambda s: P.supertrend(s["high"], s["low"], s["close"], 10, 3.0)),
        "dm": o("dm", lambda s: P.dm(s["high"], s["low"], 14, **nt)),
        "linreg": o("linreg", lambda s: P.linreg(s["close"], 14, **nt)),
        "aroon": o("aroon", lambda s: P.aroon(s["high"], s["low"], 14, **nt)),
        "rsi": o("rsi", lambda s: P.rsi(s["close"], 14, **nt)),
        "stoch": o("stoch", lambda s: P.stoch(s["high"], s["low"], s["close"], 14, 3, 3, **nt)),
        "stochrsi": o("stochrsi", lambda s: P.stochrsi(s["close"], 14, 14, 3, 3, **nt)),
        "mom": o("mom", lambda s: P.mom(s["close"], 10, **nt)),
        "roc": o("roc", lambda s: P.roc(s["close"], 9, **nt)),
        "ao": o("ao", lambda s: P.ao(s["high"], s["low"], 5, 34)),
        "cci": o("cci", lambda s: P.cci(s["high"], s["low"], s["close"], 14, 0.015, **nt)),
        "willr": o("willr", lambda s: P.willr(s["high"], s["low"], s["close"], 14, **nt)),
        "tsi": o("tsi", lambda s: P.tsi(s["close"], 13, 25, 13)),
        "cmo": o("cmo", lambda s: P.cmo(s["close"], 9, **nt)),
        "uo": o("uo", lambda s: P.uo(s["high"], s["low"], s["close"], 7, 14, 28, **nt)),
        "fisher": o("fisher", lambda s: P.fisher(s["high"], s["low"], 9, 1)),
        "cg": o("cg", lambda s: P.cg(s["close"], 10)),
        "kst": o("kst", lambda s: P.kst(s["close"], 10, 15, 20, 30, 10, 10, 10, 15, 9)),
        "macd": o("macd", lambda s: P.macd(s["close"], 12, 26, 9, **nt)),
        "bbands": o("bbands", lambda s: P.bbands(s["close"], 14, 2.0, **nt)),
        "kc": o("kc", lambda s: P.kc(s["high"], s["low"], s["close"], 20, 2.0)),
        "atr": o("atr", lambda s: P.atr(s["high"], s["low"], s["close"], 14, **nt)),
        "stdev": o("stdev", lambda s: P.stdev(s["close"], 14, ddof=0, **nt)),
        "donchian": o("donchian", lambda s: P.donchian(s["high"], s["low"], 20, 20)),
        "massi": o("massi", lambda s: P.massi(s["high"], s["low"], 9, 25)),
        "ui": o("ui", lambda s: P.ui(s["close"], 14)),
        "squeeze": o("squeeze", lambda s: P.squeeze(s["high"], s["low"], s["close"], 20, 2.0, 20, 1.5,
                                                   lazybear=True, mamode="sma")),
        "squeeze_pro": o("squeeze_pro", lambda s: P.squeeze_pro(s["high"], s["low"], s["close"], 20, 2.0, 20)),
        "true_range": o("true_range", lambda s: P.true_range(s["high"], s["low"], s["close"], **nt)),
        "obv": o("obv", lambda s: P.obv(s["close"], s["volume"], **nt)),
        "cmf": o("cmf", lambda s: P.cmf(s["high"], s["low"], s["close"], s["volume"], length=20)),
        "ad": o("ad", lambda s: P.ad(s["high"], s["low"], s["close"], s["volume"], **nt)),
        "vp": o("vp", lambda s: P.vp(s["close"], s["volume"], 10)),
        "vwap": o("vwap", lambda s: P.vwap(s["high"], s["low"], s["close"], s["volume"], anchor="D")),
        "pvo": o("pvo", lambda s: P.pvo(s["volume"], 12, 26, 9)),
        "efi": o("efi", lambda s: P.efi(s["close"], s["volume"], 13)),
        "eom": o("eom", lambda s: P.eom(s["high"], s["low"], s["close"], s["volume"], 14, 100000000)),
        "nvi": o("nvi", lambda s: P.nvi(s["close"], s["volume"], 1)),
        "mfi": o("mfi", lambda s: P.mfi(s["high"], s["low"], s["close"], s["volume"], 14, **nt)),
        "mad": o("mad", lambda s: P.mad(s["close"], 30)),
        "variance": o("variance", lambda s: P.variance(s["close"], 30, ddof=0, **nt)),
        "hl2": o("hl2", lambda s: P.hl2(s["high"], s["low"])),
        "hlc3": o("hlc3", lambda s: P.hlc3(s["high"], s["low"], s["close"], **nt)),
        "ohlc4": o("ohlc4", lambda s: P.ohlc4(s["open"], s["high"], s["low"], s["close"])),
        "midprice": o("midprice", lambda s: P.midprice(s["high"], s["low"], 14, **nt)),
        "decreasing": o("decreasing", lambda s: P.decreasing(s["close"], 1, asint=True)),
        "increasing": o("increasing", lambda s: P.increasing(s["close"], 1, asint=True)),
    }


# ---- ta ------------------------------------------------------------------------------------------


def ta_oracles() -> dict[str, Oracle]:
    from ta import momentum as M
    from ta import trend as T
    from ta import volatility as V
    from ta import volume as VO

    def o(label, fn):
        return Oracle(label, fn)

    def outs(obj, *methods):
        return [getattr(obj, m)() for m in methods]

    return {
        "sma": o("SMAIndicator", lambda s: T.SMAIndicator(s["close"], 14).sma_indicator()),
        "ema": o("EMAIndicator", lambda s: T.EMAIndicator(s["close"], 14).ema_indicator()),
        "wma": o("WMAIndicator", lambda s: T.WMAIndicator(s["close"], 10).wma()),
        "adx": o("ADXIndicator", lambda s: outs(T.ADXIndicator(s["high"], s["low"], s["close"], 14),
                                                "adx", "adx_pos", "adx_neg")),
        "ichimoku": o("IchimokuIndicator", lambda s: outs(T.IchimokuIndicator(s["high"], s["low"], 9, 26, 52),
                                                          "ichimoku_a", "ichimoku_b", "ichimoku_base_line",
                                                          "ichimoku_conversion_line")),
        "psar": o("PSARIndicator", lambda s: outs(T.PSARIndicator(s["high"], s["low"], s["close"], 0.02, 0.2),
                                                  "psar_up", "psar_down")),
        "aroon": o("AroonIndicator", lambda s: outs(T.AroonIndicator(s["high"], s["low"], 14),
                                                    "aroon_up", "aroon_down", "aroon_indicator")),
        "rsi": o("RSIIndicator", lambda s: M.RSIIndicator(s["close"], 14).rsi()),
        "stoch": o("StochasticOscillator", lambda s: outs(
            M.StochasticOscillator(s["high"], s["low"], s["close"], 14, 3), "stoch", "stoch_signal")),
        "stochrsi": o("StochRSIIndicator", lambda s: outs(M.StochRSIIndicator(s["close"], 14, 3, 3),
                                                          "stochrsi_k", "stochrsi_d")),
        "roc": o("ROCIndicator", lambda s: M.ROCIndicator(s["close"], 9).roc()),
        "ao": o("AwesomeOscillatorIndicator", lambda s: M.AwesomeOscillatorIndicator(s["high"], s["low"], 5,
                                                                                      34).awesome_oscillator()),
        "cci": o("CCIIndicator", lambda s: T.CCIIndicator(s["high"], s["low"], s["close"], 14, 0.015).cci()),
        "willr": o("WilliamsRIndicator", lambda s: M.WilliamsRIndicator(s["high"], s["low"], s["close"],
                                                                        14).williams_r()),
        "tsi": o("TSIIndicator", lambda s: M.TSIIndicator(s["close"], 25, 13).tsi()),
        "uo": o("UltimateOscillator", lambda s: M.UltimateOscillator(s["high"], s["low"], s["close"], 7, 14,
                                                                     28).ultimate_oscillator()),
        "kst": o("KSTIndicator", lambda s: outs(T.KSTIndicator(s["close"], 10, 15, 20, 30, 10, 10, 10, 15, 9),
                                                "kst", "kst_sig")),
        "macd": o("MACD", lambda s: outs(T.MACD(s["close"], 26, 12, 9), "macd", "macd_signal", "macd_diff")),
        "bbands": o("BollingerBands", lambda s: outs(V.BollingerBands(s["close"], 14, 2), "bollinger_hband",
                                                     "bollinger_mavg", "bollinger_lband", "bollinger_wband",
                                                     "bollinger_pband")),
        "kc": o("KeltnerChannel", lambda s: outs(V.KeltnerChannel(s["high"], s["low"], s["close"], 20,
                                                                  original_version=False, multiplier=2),
                                                 "keltner_channel_hband", "keltner_channel_mband",
                                                 "keltner_channel_lband")),
        "atr": o("AverageTrueRange", lambda s: V.AverageTrueRange(s["high"], s["low"], s["close"],
                                                                  14).average_true_range()),
        "donchian": o("DonchianChannel", lambda s: outs(V.DonchianChannel(s["high"], s["low"], s["close"], 20),
                                                        "donchian_channel_hband", "donchian_channel_mband",
                                                        "donchian_channel_lband")),
        "massi": o("MassIndex", lambda s: T.MassIndex(s["high"], s["low"], 9, 25).mass_index()),
        "ui": o("UlcerIndex", lambda s: V.UlcerIndex(s["close"], 14).ulcer_index()),
        "obv": o("OnBalanceVolumeIndicator", lambda s: VO.OnBalanceVolumeIndicator(s["close"], s["volume"])
                 .on_balance_volume()),
        "cmf": o("ChaikinMoneyFlowIndicator", lambda s: VO.ChaikinMoneyFlowIndicator(
            s["high"], s["low"], s["close"], s["volume"], 20).chaikin_money_flow()),
        "ad": o("AccDistIndexIndicator", lambda s: VO.AccDistIndexIndicator(s["high"], s["low"], s["close"],
                                                                            s["volume"]).acc_dist_index()),
        "pvo": o("PercentageVolumeOscillator", lambda s: outs(M.PercentageVolumeOscillator(s["volume"], 26, 12, 9),
                                                              "pvo", "pvo_signal", "pvo_hist")),
        "efi": o("ForceIndexIndicator", lambda s: VO.ForceIndexIndicator(s["close"], s["volume"], 13).force_index()),
        "eom": o("EaseOfMovementIndicator", lambda s: VO.EaseOfMovementIndicator(s["high"], s["low"], s["volume"],
                                                                                 14).sma_ease_of_movement()),
        "nvi": o("NegativeVolumeIndexIndicator", lambda s: VO.NegativeVolumeIndexIndicator(
            s["close"], s["volume"]).negative_volume_index()),
        "mfi": o("MFIIndicator", lambda s: VO.MFIIndicator(s["high"], s["low"], s["close"], s["volume"],
                                                           14).money_flow_index()),
    }


# ---- risk measures -------------------------------------------------------------------------------

PERIODS = 252.0


def _drawdowns(r):
    wealth = np.cumprod(1.0 + r)
    peak = np.maximum.accumulate(np.maximum(wealth, 1.0))
    return wealth / peak - 1.0


def _cvar_hist(r, m):
    q = np.quantile(r, 0.05)
    return -np.mean(r[r <= q])


def quantile_oracles() -> dict[str, Oracle]:
    """The measures that rest on a quantile, as numpy computes them: np.percentile (np.quantile for
    cvar) selects the order statistics in a copy of the series (partition) rather than sorting it."""
    o = Oracle
    return {
        "var_historical": o("-np.percentile(r, 5)", lambda r, m: -np.percentile(r, 5)),
        "cvar_historical": o("np.quantile, np.mean", _cvar_hist),
        "tail_ratio": o("np.percentile(r, 95), np.percentile(r, 5)",
                        lambda r, m: abs(np.percentile(r, 95) / np.percentile(r, 5))),
    }


def risk_oracles() -> dict[str, Oracle]:
    """Each measure with our default options (periods 252, rf 0, mar 0, level 0.95, limit 0.07,
    downside_ddof 1, dimson_lags 1) from empyrical-reloaded, numpy and scipy."""
    import empyrical as ep
    from scipy import stats

    P = PERIODS

    def downside(r):
        return math.sqrt(np.sum(np.minimum(r, 0.0) ** 2) / (len(r) - 1)) * math.sqrt(P)

    def cornish_fisher(r, m):
        s = stats.skew(r, bias=False)
        k = stats.kurtosis(r, bias=False)
        z = stats.norm.ppf(0.05)
        zcf = z + (z**2 - 1) * s / 6 + (z**3 - 3 * z) * k / 24 - (2 * z**3 - 5 * z) * s**2 / 36
        return -(np.mean(r) + zcf * np.std(r, ddof=1))

    def dimson(r, m, lags=1):
        n = len(r)
        x = np.column_stack([np.ones(n - 2 * lags)] + [m[lags - k: n - lags - k] for k in range(-lags, lags + 1)])
        coef, *_ = np.linalg.lstsq(x, r[lags: n - lags], rcond=None)
        return float(np.sum(coef[1:]))

    def beta_of(r, m):
        return np.cov(r, m, ddof=1)[0, 1] / np.var(m, ddof=1)

    def sharpe_ratio(r):
        return np.mean(r) / np.std(r, ddof=1) * math.sqrt(P)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        o = Oracle
        return {
            "cumulative_return": o("empyrical.cum_returns_final", lambda r, m: ep.cum_returns_final(r)),
            "annual_return": o("empyrical.annual_return", lambda r, m: ep.annual_return(r, annualization=P)),
            "annual_volatility": o("empyrical.annual_volatility",
                                   lambda r, m: ep.annual_volatility(r, annualization=P)),
            "sharpe_ratio": o("empyrical.sharpe_ratio", lambda r, m: ep.sharpe_ratio(r, annualization=P)),
            "downside_deviation": o("numpy (ddof 1)", lambda r, m: downside(r)),
            "sortino_ratio": o("numpy (ddof 1)", lambda r, m: np.mean(r) * P / downside(r)),
            "max_drawdown": o("empyrical.max_drawdown", lambda r, m: ep.max_drawdown(r)),
            "calmar_ratio": o("empyrical.calmar_ratio", lambda r, m: ep.calmar_ratio(r, annualization=P)),
            "ulcer_index": o("numpy", lambda r, m: math.sqrt(np.sum(_drawdowns(r) ** 2) / len(r))),
            "skew": o("scipy.stats.skew", lambda r, m: stats.skew(r, bias=False)),
            "kurtosis": o("scipy.stats.kurtosis", lambda r, m: stats.kurtosis(r, bias=False)),
            "var_historical": o("empyrical.value_at_risk", lambda r, m: -ep.value_at_risk(r, cutoff=0.05)),
            "var_normal": o("numpy, scipy.stats.norm", lambda r, m: -(np.mean(r) + stats.norm.ppf(0.05) *
                                                                       np.std(r, ddof=1))),
            "var_cornish_fisher": o("scipy skew/kurtosis/norm", cornish_fisher),
            "cvar_historical": o("numpy", _cvar_hist),
            "cvar_normal": o("numpy, scipy.stats.norm", lambda r, m: -(
                np.mean(r) - np.std(r, ddof=1) * stats.norm.pdf(stats.norm.ppf(0.05)) / 0.05)),
            "zero_return_ratio": o("numpy", lambda r, m: float(np.mean(r == 0.0))),
            "limit_hit_ratio": o("numpy", lambda r, m: float(np.mean(np.abs(r) >= 0.07 - 0.005))),
            "beta": o("empyrical.beta", lambda r, m: ep.beta(r, m)),
            "dimson_beta": o("numpy.linalg.lstsq", dimson),
            "alpha": o("numpy", lambda r, m: P * np.mean(r - beta_of(r, m) * m)),
            "alpha_compounded": o("empyrical.alpha", lambda r, m: ep.alpha(r, m, annualization=P)),
            "r_squared": o("numpy.corrcoef", lambda r, m: np.corrcoef(r, m)[0, 1] ** 2),
            "tracking_error": o("numpy", lambda r, m: np.std(r - m, ddof=1) * math.sqrt(P)),
            "information_ratio": o("empyrical.excess_sharpe", lambda r, m: ep.excess_sharpe(r, m) * math.sqrt(P)),
            "treynor_ratio": o("numpy, scipy.stats.linregress", lambda r, m: P * np.mean(r) /
                               stats.linregress(m, r).slope),
            "m2": o("empyrical.sharpe_ratio, numpy", lambda r, m: ep.sharpe_ratio(r, annualization=P) *
                    np.std(m, ddof=1) * math.sqrt(P)),
            "m2_alpha": o("empyrical.sharpe_ratio, numpy", lambda r, m: ep.sharpe_ratio(r, annualization=P) *
                          np.std(m, ddof=1) * math.sqrt(P) - P * np.mean(m)),
            "omega_ratio": o("empyrical.omega_ratio", lambda r, m: ep.omega_ratio(r, annualization=P)),
            "tail_ratio": o("empyrical.tail_ratio", lambda r, m: ep.tail_ratio(r)),
            "stability": o("empyrical.stability_of_timeseries", lambda r, m: ep.stability_of_timeseries(r)),
            "down_beta": o("empyrical.down_alpha_beta", lambda r, m: ep.down_alpha_beta(r, m)[1]),
            "up_beta": o("empyrical.up_alpha_beta", lambda r, m: ep.up_alpha_beta(r, m)[1]),
        }
