"""Portfolio construction, risk and the return of a savings plan from numpy data.

Simulates two years of daily returns of five shares (a market factor plus each share's own noise;
made-up data under familiar-looking tickers), estimates their covariance, builds the
minimum-variance and the maximum-Sharpe portfolios with at most 35% in one share, measures the
chosen portfolio's risk and value at risk, rounds it to board lots, and measures a monthly
savings plan in it by its time-weighted and its money-weighted return.

Run: python examples/portfolio.py
"""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor
from statistics import NormalDist

import numpy as np

from kestova_daviv import InvalidParameterError, _native

TICKERS = ["FPT", "VNM", "HPG", "VCB", "MWG"]
SESSIONS_PER_MONTH = 21


def call(name: str, **args):
    """One portfolio function: its arguments as JSON text in, its result as JSON text out.

    `default` turns numpy arrays (a matrix into a list of rows) and numpy scalars into plain
    lists and numbers; `allow_nan=False` stops at a NaN here, since json.dumps would otherwise
    write NaN, which is not JSON."""
    text = json.dumps(args, default=lambda a: a.tolist(), allow_nan=False)
    return json.loads(_native.portfolio_call(name, text))


def signature(entry: dict) -> str:
    """A catalog entry as name(required, optional=default)."""
    props = entry["parameters"]["properties"]
    args = (a if "default" not in s else f"{a}={json.dumps(s['default'])}" for a, s in props.items())
    return f"{entry['name']}({', '.join(args)})"


def daily_returns(sessions: int, seed: int) -> np.ndarray:
    """T × N simple returns: rows are sessions, columns are the shares of TICKERS."""
    rng = np.random.default_rng(seed)
    market = rng.normal(0.0003, 0.011, sessions)
    beta = np.array([1.1, 0.6, 1.4, 0.9, 1.2])
    drift = np.array([0.0002, 0.0, 0.0001, 0.0001, -0.0001])
    own = np.array([0.012, 0.009, 0.018, 0.010, 0.016])
    return market[:, None] * beta + rng.normal(drift, own, (sessions, len(beta)))


def main() -> None:
    catalog = json.loads(_native.portfolio_catalog())
    groups: dict[str, int] = {}
    for entry in catalog:
        groups[entry["group"]] = groups.get(entry["group"], 0) + 1
    print(f"{len(catalog)} functions: " + ", ".join(f"{g} {n}" for g, n in groups.items()))
    print(signature(next(e for e in catalog if e["name"] == "max_sharpe")))

    returns = daily_returns(24 * SESSIONS_PER_MONTH, seed=11)
    cov = np.array(call("covariance", returns=returns)["cov"])
    assert np.allclose(cov, np.cov(returns, rowvar=False), rtol=1e-12, atol=0)
    shrunk = call("covariance", returns=returns, method="ledoit_wolf")
    print(f"{returns.shape[0]} sessions x {returns.shape[1]} shares; Ledoit-Wolf shrinkage {shrunk['shrinkage']:.4f}")

    # Everything in the period of the data: daily mu, daily covariance, so a daily risk-free rate.
    mu = returns.mean(axis=0)
    rf = 1.045 ** (1 / 252) - 1  # 4.5% a year
    mv = call("min_variance", cov=cov, mu=mu, upper=0.35)
    ms = call("max_sharpe", mu=mu, cov=cov, rf=rf, upper=0.35)
    for result in (mv, ms):
        w = np.array(result["weights"])
        assert result["status"] == "optimal" and np.isclose(w.sum(), 1) and (w >= 0).all() and (w <= 0.35 + 1e-12).all()
    equal = np.full(len(TICKERS), 1 / len(TICKERS))
    assert mv["volatility"] <= np.sqrt(equal @ cov @ equal)
    w_mv = np.array(mv["weights"])
    assert ms["sharpe"] >= (mu @ w_mv - rf) / np.sqrt(w_mv @ cov @ w_mv)
    print("        min variance  max Sharpe")
    for ticker, a, b in zip(TICKERS, mv["weights"], ms["weights"]):
        print(f"  {ticker}  {a:12.4f}  {b:10.4f}")
    print(f"annual volatility {mv['volatility'] * np.sqrt(252):.4f} / {ms['volatility'] * np.sqrt(252):.4f}; "
          f"annual Sharpe of the tangency portfolio {ms['sharpe'] * np.sqrt(252):.3f}")

    # The tangency portfolio's risk: Euler contributions add up to its volatility.
    w = np.array(ms["weights"])
    risk = call("portfolio_risk", weights=w, cov=cov)
    assert np.isclose(risk["volatility"], np.sqrt(w @ cov @ w)) and np.isclose(sum(risk["component"]), risk["volatility"])
    print("risk shares: " + ", ".join(f"{t} {p:.3f}" for t, p in zip(TICKERS, risk["percent"])))

    # Value at risk over the period of cov and mean: one session, then ten (scaled by hand).
    capital = 1e9  # VND
    var1 = call("parametric_var", weights=w, cov=cov, mean=mu, level=0.99, value=capital)
    assert np.isclose(var1["var"], NormalDist().inv_cdf(0.99) * risk["volatility"] - mu @ w)
    var10 = call("parametric_var", weights=w, cov=10 * cov, mean=10 * mu, level=0.99, value=capital)
    print(f"99% VaR of VND 1 bn: {var1['amount']:,.0f} over one session, {var10['amount']:,.0f} over ten")

    # Whole board lots of 100 shares at today's prices (VND per share).
    prices = np.array([118_500, 67_800, 26_350, 91_200, 48_900])
    lots = call("lot_round", weights=w, prices=prices, capital=capital)
    assert all(s % 100 == 0 for s in lots["shares"]) and lots["cash"] >= 0
    print("shares: " + ", ".join(f"{t} {s:,.0f}" for t, s in zip(TICKERS, lots["shares"])) + f"; cash {lots['cash']:,.0f}")

    # Bounds given as a number apply to every share; a negative lower bound is a short sale.
    try:
        call("min_variance", cov=cov, lower=-0.1)
    except InvalidParameterError as exc:
        print(f"lower -0.1: {type(exc).__name__} {exc.code}")

    # A looser cap can only raise the best Sharpe ratio. Long calls release the interpreter lock,
    # so a pool of threads solves these side by side.
    caps = [0.25, 0.35, 0.5, 1.0]
    with ThreadPoolExecutor(4) as pool:
        sharpes = list(pool.map(lambda cap: call("max_sharpe", mu=mu, cov=cov, rf=rf, upper=cap)["sharpe"], caps))
    assert all(b >= a - 1e-9 for a, b in zip(sharpes, sharpes[1:]))
    print("max Sharpe by cap: " + ", ".join(f"{c:g} {s * np.sqrt(252):.3f}" for c, s in zip(caps, sharpes)))

    # A savings plan: VND 10 m put into the portfolio on the first day of each month for two years.
    monthly = np.prod(1 + (returns @ w).reshape(24, SESSIONS_PER_MONTH), axis=1) - 1
    days = np.arange("2023-01", "2025-02", dtype="datetime64[M]").astype("datetime64[D]")  # 25 month starts
    deposit = 10e6
    values = [0.0]  # portfolio value just before each day's deposit
    for r in monthly:
        values.append((values[-1] + deposit) * (1 + r))
    # twr: the portfolio's side (deposits positive), values taken before each day's flow.
    twr = call("twr", dates=days.astype(np.int64), values=values, flows=[deposit] * 24 + [0])
    assert np.isclose(twr["twr"], np.prod(1 + monthly) - 1) and twr["days"] == 731
    # irr, xirr: the investor's side (paid in negative), the final value as the last positive flow.
    flows = np.array([-deposit] * 24 + [values[-1]])
    irr = call("irr", flows=flows, per_year=12)
    assert abs(np.sum(flows / (1 + irr["irr"]) ** np.arange(25))) < 1e-6 * deposit
    day_numbers = days.astype(np.int64)
    xirr = call("xirr", dates=day_numbers, flows=flows)["xirr"]
    assert abs(np.sum(flows / (1 + xirr) ** ((day_numbers - day_numbers[0]) / 365))) < 1e-6 * deposit
    print(f"plan: final value {values[-1]:,.0f}; twr {twr['twr']:.4f} ({twr['annualized']:.4f} a year); "
          f"irr {irr['irr']:.5f} a month ({irr['annualized']:.4f} a year); xirr {xirr:.4f}")


if __name__ == "__main__":
    main()
