"""Writes the reference results of the risk family to tests/fixtures/risk/.

Run after `bash tools/setup.sh --oracles` (numpy, scipy, pandas, empyrical-reloaded, quantstats):

    .venv/bin/python tools/make_fixtures_risk.py

The return series are simulated once from a fixed seed and stored in the fixtures with the
results, so the tests never need the oracles (or this script) to run.

Where our definitions differ from the libraries, the reference is computed by our definition
from numpy/scipy pieces, and the case names the source it was built from:

- ulcer_index divides the sum of squared drawdowns by n (Martin's definition); quantstats
  divides by n - 1.
- downside_deviation removes `downside_ddof` degrees of freedom, 1 by default; empyrical's
  downside_risk is the ddof 0 case and is the oracle only for the cases with downside_ddof 0.
  sortino_ratio follows the same rule.
- max_drawdown counts the initial capital as a peak; empyrical does not. The simulated series
  start with a gain, where the two agree (the script checks this).
- information_ratio is annualised (x sqrt(periods)); empyrical's excess_sharpe is not.
- alpha (arithmetic Jensen alpha) subtracts the per-period rf; quantstats' greeks alpha assumes
  rf = 0 and is the oracle only for rf = 0.
- treynor_ratio uses the mean excess return x periods; quantstats uses the compounded total.
- var_historical uses the quantile at 1 - level directly; empyrical's value_at_risk goes through
  np.percentile(100 * cutoff), the same quantile up to the rounding of 100 * cutoff.
- var_cornish_fisher, tracking_error, m2, m2_alpha and dimson_beta have no library oracle here;
  they are computed from scipy's skew/kurtosis/norm.ppf and numpy's std/lstsq.
- Degenerate inputs (a 5% quantile of 0, nothing below the Omega threshold, too few benchmark
  periods of one sign, a singular regression) are errors for us where the libraries give NaN or
  inf; those cases are tested with our messages, not against the libraries.
- amihud with a window gives NaN until the window is full; pandas' rolling mean with
  min_periods gives a value as soon as min_obs sessions are seen. The reference is the pandas
  rolling mean with the first window - 1 positions set to NaN.
"""

from __future__ import annotations

import json
import math
import pathlib

import empyrical as ep
import numpy as np
import pandas as pd
import quantstats as qs
from scipy import special, stats

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "fixtures" / "risk"
SEED = 20240611


def simulate_prices(rng, n, start, tick, limit, market, loading, lag_loading, noise, drift):
    """A share price on an exchange with a daily limit and a price tick, driven by the market
    with a lagged reaction (thin trading). Gives n + 1 prices."""
    prices = [start]
    for t in range(n):
        lagged = market[t - 1] if t > 0 else 0.0
        move = drift + loading * market[t] + lag_loading * lagged + noise * rng.standard_t(4)
        prev = prices[-1]
        ceiling = math.floor(prev * (1 + limit) / tick) * tick
        floor = math.ceil(prev * (1 - limit) / tick) * tick
        price = round(prev * (1 + move) / tick) * tick
        prices.append(min(max(price, floor), ceiling))
    return np.array(prices, dtype=float)


def make_series(rng, n, periods_per_day, start, tick):
    scale = math.sqrt(periods_per_day)
    market = 0.0003 * periods_per_day + 0.011 * scale * rng.standard_t(5, size=n) / math.sqrt(5 / 3)
    prices = simulate_prices(rng, n, start, tick, 0.07 * scale, market, 1.15, 0.35, 0.012 * scale, 0.0001)
    returns = prices[1:] / prices[:-1] - 1.0
    return returns, market


def first_gain(rng, n, periods_per_day, start, tick):
    """Draws series until the first return is a gain (see max_drawdown above)."""
    while True:
        r, m = make_series(rng, n, periods_per_day, start, tick)
        if r[0] > 0:
            return r, m


def rate(annual, periods):
    return (1.0 + annual) ** (1.0 / periods) - 1.0


def as_series(x):
    return pd.Series(x, index=pd.bdate_range("2022-01-03", periods=len(x)))


def drawdowns(r):
    wealth = np.cumprod(1.0 + r)
    peak = np.maximum.accumulate(np.maximum(wealth, 1.0))
    return wealth / peak - 1.0


def cornish_fisher_var(r, level):
    z = stats.norm.ppf(1 - level)
    s = stats.skew(r, bias=False)
    k = stats.kurtosis(r, bias=False)
    zcf = z + (z**2 - 1) * s / 6 + (z**3 - 3 * z) * k / 24 - (2 * z**3 - 5 * z) * s**2 / 36
    return -(np.mean(r) + zcf * np.std(r, ddof=1))


def dimson(r, m, lags):
    n = len(r)
    rows = range(lags, n - lags)
    x = np.array([[1.0] + [m[t - k] for k in range(-lags, lags + 1)] for t in rows])
    y = np.array([r[t] for t in rows])
    coef, *_ = np.linalg.lstsq(x, y, rcond=None)
    return float(np.sum(coef[1:]))


def beta_of(r, m):
    return np.cov(r, m, ddof=1)[0, 1] / np.var(m, ddof=1)


def reference(measure, r, m, opt):
    """(value, source) of one measure under our definition."""
    P = opt.get("periods", 252.0)
    rf = opt.get("rf", 0.0)
    mar = opt.get("mar", 0.0)
    level = opt.get("level", 0.95)
    ddof = opt.get("downside_ddof", 1)
    limit = opt.get("limit", 0.07)
    lags = opt.get("dimson_lags", 1)
    rf_p, mar_p = rate(rf, P), rate(mar, P)
    s, b = as_series(r), as_series(m)
    n = len(r)
    dd_sum = np.sum(np.minimum(r - mar_p, 0.0) ** 2)
    dd = math.sqrt(dd_sum / (n - ddof)) * math.sqrt(P)
    e = r - rf_p
    beta = beta_of(r, m)
    if measure == "cumulative_return":
        return ep.cum_returns_final(r), "empyrical.cum_returns_final"
    if measure == "annual_return":
        return ep.annual_return(r, annualization=P), "empyrical.annual_return"
    if measure == "annual_volatility":
        return ep.annual_volatility(r, annualization=P), "empyrical.annual_volatility"
    if measure == "sharpe_ratio":
        return ep.sharpe_ratio(r, risk_free=rf_p, annualization=P), "empyrical.sharpe_ratio(risk_free=rf_p)"
    if measure == "downside_deviation":
        if ddof == 0:
            return ep.downside_risk(r, required_return=mar_p, annualization=P), "empyrical.downside_risk"
        return dd, "numpy (ddof 1)"
    if measure == "sortino_ratio":
        if ddof == 0:
            return ep.sortino_ratio(r, required_return=mar_p, annualization=P), "empyrical.sortino_ratio"
        return (np.mean(r) - mar_p) * P / dd, "numpy (ddof 1)"
    if measure == "max_drawdown":
        assert r[0] > 0
        return ep.max_drawdown(r), "empyrical.max_drawdown"
    if measure == "calmar_ratio":
        return ep.calmar_ratio(r, annualization=P), "empyrical.calmar_ratio"
    if measure == "ulcer_index":
        return math.sqrt(np.sum(drawdowns(r) ** 2) / n), "numpy (divisor n)"
    if measure == "skew":
        return stats.skew(r, bias=False), "scipy.stats.skew(bias=False)"
    if measure == "kurtosis":
        return stats.kurtosis(r, bias=False), "scipy.stats.kurtosis(bias=False)"
    if measure == "var_historical":
        if level == 0.95:
            return -ep.value_at_risk(r, cutoff=1 - level), "empyrical.value_at_risk (negated)"
        return -np.quantile(r, 1 - level), "numpy.quantile (negated)"
    if measure == "var_normal":
        return -qs.stats.value_at_risk(s, sigma=1, confidence=level), "quantstats.value_at_risk (negated)"
    if measure == "var_cornish_fisher":
        return cornish_fisher_var(r, level), "scipy skew/kurtosis/norm.ppf"
    if measure == "cvar_historical":
        return -qs.stats.cvar(s, confidence=level, method="historical"), "quantstats.cvar historical (negated)"
    if measure == "cvar_normal":
        return -qs.stats.cvar(s, confidence=level, method="parametric"), "quantstats.cvar parametric (negated)"
    if measure == "zero_return_ratio":
        return float(np.mean(r == 0.0)), "numpy"
    if measure == "limit_hit_ratio":
        return float(np.mean(np.abs(r) >= limit - 0.005)), "numpy"
    if measure == "omega_ratio":
        return ep.omega_ratio(r, risk_free=0.0, required_return=mar, annualization=P), "empyrical.omega_ratio"
    if measure == "tail_ratio":
        return ep.tail_ratio(r), "empyrical.tail_ratio"
    if measure == "stability":
        return ep.stability_of_timeseries(r), "empyrical.stability_of_timeseries"
    if measure == "beta":
        return ep.beta(r, m), "empyrical.beta"
    if measure == "dimson_beta":
        return dimson(r, m, lags), "numpy.linalg.lstsq"
    if measure == "alpha":
        if rf == 0.0:
            return qs.stats.greeks(s, b, periods=P)["alpha"], "quantstats.greeks alpha"
        return P * np.mean(e - beta * (m - rf_p)), "numpy"
    if measure == "alpha_compounded":
        return ep.alpha(r, m, risk_free=rf_p, annualization=P), "empyrical.alpha(risk_free=rf_p)"
    if measure == "r_squared":
        return qs.stats.r_squared(s, b), "quantstats.r_squared"
    if measure == "tracking_error":
        return np.std(r - m, ddof=1) * math.sqrt(P), "numpy"
    if measure == "information_ratio":
        return ep.excess_sharpe(r, m) * math.sqrt(P), "empyrical.excess_sharpe x sqrt(periods)"
    if measure == "treynor_ratio":
        return P * np.mean(e) / stats.linregress(m, r).slope, "numpy, scipy.stats.linregress slope"
    if measure in ("m2", "m2_alpha"):
        sharpe = ep.sharpe_ratio(r, risk_free=rf_p, annualization=P)
        value = rf + sharpe * np.std(m, ddof=1) * math.sqrt(P)
        if measure == "m2_alpha":
            value -= P * np.mean(m)
        return value, "empyrical.sharpe_ratio, numpy"
    if measure == "down_beta":
        return ep.down_alpha_beta(r, m)[1], "empyrical.down_alpha_beta"
    if measure == "up_beta":
        return ep.up_alpha_beta(r, m)[1], "empyrical.up_alpha_beta"
    raise KeyError(measure)


MEASURES = [
    "cumulative_return", "annual_return", "annual_volatility", "sharpe_ratio", "downside_deviation",
    "sortino_ratio", "max_drawdown", "calmar_ratio", "ulcer_index", "skew", "kurtosis",
    "var_historical", "var_normal", "var_cornish_fisher", "cvar_historical", "cvar_normal",
    "zero_return_ratio", "limit_hit_ratio", "beta", "dimson_beta", "alpha", "alpha_compounded",
    "r_squared", "tracking_error", "information_ratio", "treynor_ratio", "m2", "m2_alpha",
    "omega_ratio", "tail_ratio", "stability", "down_beta", "up_beta",
]
BENCHMARK = {
    "beta", "dimson_beta", "alpha", "alpha_compounded", "r_squared", "tracking_error",
    "information_ratio", "treynor_ratio", "m2", "m2_alpha", "down_beta", "up_beta",
}

# The options each measure reads: a measure is checked under every option set of a series that
# sets one of them, and once under the first set otherwise.
READS = {
    "annual_return": {"periods"}, "annual_volatility": {"periods"}, "sharpe_ratio": {"periods", "rf"},
    "downside_deviation": {"periods", "mar", "downside_ddof"}, "sortino_ratio": {"periods", "mar", "downside_ddof"},
    "calmar_ratio": {"periods"}, "var_historical": {"level"}, "var_normal": {"level"},
    "var_cornish_fisher": {"level"}, "cvar_historical": {"level"}, "cvar_normal": {"level"},
    "limit_hit_ratio": {"limit"}, "dimson_beta": {"dimson_lags"}, "alpha": {"periods", "rf"},
    "alpha_compounded": {"periods", "rf"}, "tracking_error": {"periods"}, "information_ratio": {"periods"},
    "treynor_ratio": {"periods", "rf"}, "m2": {"periods", "rf"}, "m2_alpha": {"periods", "rf"},
    "omega_ratio": {"periods", "mar"},
}

# Option sets per series: the defaults, and non-zero rates at another confidence level.
OPTION_SETS = {
    "daily": [{}, {"rf": 0.045, "mar": 0.03, "level": 0.99}, {"downside_ddof": 0, "mar": 0.02}],
    "weekly": [{"periods": 52, "rf": 0.04, "mar": 0.05, "level": 0.9, "limit": 0.15}],
}
EXTRA = [
    # Lead-lag depth of the thin-trading beta, and the tail set of the inverse normal (p < 1.4e-11).
    ("daily", "dimson_beta", {"dimson_lags": 0}),
    ("daily", "dimson_beta", {"dimson_lags": 3}),
    ("daily", "var_normal", {"level": 1 - 1e-12}),
    ("daily", "cvar_normal", {"level": 0.5}),
    ("daily", "var_normal", {"level": 0.925}),
    # The shortest series the default lead-lag regression takes: 5 rows, periods 1..5.
    ("short", "dimson_beta", {}),
]


def measure_cases(series):
    cases = []
    plan = [(name, measure, opt) for name, sets in OPTION_SETS.items() for i, opt in enumerate(sets)
            for measure in MEASURES if i == 0 or READS.get(measure, set()) & opt.keys()]
    for name, measure, opt in plan + EXTRA:
        r = np.array(series[name]["returns"])
        m = np.array(series[name]["benchmark"])
        value, source = reference(measure, r, m, opt)
        cases.append({"series": name, "measure": measure, "options": opt, "expected": float(value),
                      "oracle": source})
    return cases


def series_cases(rng):
    """risk_returns, risk_drawdowns, risk_compound_groups and risk_amihud on realistic data."""
    prices = simulate_prices(rng, 300, 41500.0, 50.0, 0.07, 0.011 * rng.standard_t(5, size=300), 1.0, 0.2, 0.01,
                             0.0002)
    prices[[40, 41, 170]] = [np.nan, np.nan, 0.0]  # missing sessions and a bad print
    with np.errstate(divide="ignore", invalid="ignore"):
        returns = np.where((prices[:-1] > 0) & np.isfinite(prices[:-1]) & np.isfinite(prices[1:]),
                           prices[1:] / prices[:-1] - 1.0, np.nan)
    clean = returns[:280].copy()
    clean[~np.isfinite(clean) | (clean <= -1.0)] = 0.0  # the gaps above, as sessions without change
    months = np.repeat(np.arange(1, 15, dtype=float), 20)
    groups = pd.Series(clean).groupby((pd.Series(months).diff() != 0).cumsum())
    compounded = (groups.apply(lambda g: np.prod(1.0 + g.values)) - 1.0).values
    value = np.round(rng.lognormal(mean=np.log(8e9), sigma=0.9, size=280), -6)
    value[rng.random(280) < 0.08] = 0.0  # sessions without trades
    session = np.where(value > 0, np.abs(clean) / np.where(value > 0, value, 1.0) * 1e9, np.nan)
    rolling = {}
    for window, min_obs in [(20, 15), (5, 5), (60, 1)]:
        roll = pd.Series(session).rolling(window, min_periods=min_obs).mean().to_numpy(copy=True)
        roll[: window - 1] = np.nan
        rolling[f"{window}/{min_obs}"] = [None if math.isnan(v) else float(v) for v in roll]
    return {
        "prices": [None if math.isnan(p) else float(p) for p in prices],
        "returns": [None if math.isnan(x) else float(x) for x in returns],
        "returns_oracle": "numpy p[1:] / p[:-1] - 1 where p[:-1] > 0 and both finite",
        "clean_returns": [float(x) for x in clean],
        "drawdowns": [float(x) for x in drawdowns(clean)],
        "drawdowns_oracle": "numpy cumprod / running max with the initial 1",
        "months": [float(x) for x in months],
        "compounded": [float(x) for x in compounded],
        "compounded_oracle": "pandas groupby of runs, product of 1 + r",
        "value": [float(x) for x in value],
        "amihud_scale": 1e9,
        "amihud_all": float(np.nanmean(session)),
        "amihud_rolling": rolling,
        "amihud_oracle": "numpy nanmean; pandas rolling mean with the first window - 1 positions NaN",
    }


def inverse_normal_cases():
    """scipy's ndtri at points of the three regions and on both sides of their boundaries."""
    ps = [0.5, 0.975, 0.025, 0.05, 0.3, 0.7, 0.9, 1e-3, 1e-6, 1e-10, 1e-20, 1e-100, 1e-300, 5e-324, 1 - 1e-15,
          0.075, 0.925]
    ps += [math.nextafter(0.075, 0.0), math.nextafter(0.075, 1.0), math.nextafter(0.925, 0.0),
           math.nextafter(0.925, 1.0)]
    edge = math.exp(-25.0)  # sqrt(-ln p) = 5, where the intermediate set hands over to the tail set
    ps += [edge, math.nextafter(edge, 0.0), math.nextafter(edge, 1.0), 1 - edge]
    return [{"p": p, "z": float(special.ndtri(p))} for p in ps]


def main():
    rng = np.random.default_rng(SEED)
    daily_r, daily_m = first_gain(rng, 400, 1, 23850.0, 50.0)
    weekly_r, weekly_m = first_gain(rng, 104, 5, 11200.0, 100.0)
    series = {
        "daily": {"returns": [float(x) for x in daily_r], "benchmark": [float(x) for x in daily_m]},
        "weekly": {"returns": [float(x) for x in weekly_r], "benchmark": [float(x) for x in weekly_m]},
        "short": {"returns": [float(x) for x in daily_r[:7]], "benchmark": [float(x) for x in daily_m[:7]]},
    }
    OUT.mkdir(parents=True, exist_ok=True)
    measures = {"seed": SEED, "series": series, "cases": measure_cases(series)}
    (OUT / "measures.json").write_text(json.dumps(measures, indent=1) + "\n")
    (OUT / "series.json").write_text(json.dumps(series_cases(rng), indent=1) + "\n")
    (OUT / "inverse_normal.json").write_text(json.dumps(inverse_normal_cases(), indent=1) + "\n")
    print(f"{len(measures['cases'])} measure cases written to {OUT}")


if __name__ == "__main__":
    main()
