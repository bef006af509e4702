"""Benchmark data for the portfolio functions: one plausible call of every catalog function on a
seeded market of shares, for any number of assets, and the variations of each call that
bench/compare_builds.py runs in two builds.

The daily returns are those of the fixtures' market model (simulate_returns of
tools/make_fixtures_portfolio_construct.py: a market and two sector factors, loadings, drifts and
noise per share). All data is made before any timing starts.
"""

from __future__ import annotations

import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

from make_fixtures_portfolio_construct import simulate_returns  # noqa: E402

SEED = 20240917
SESSIONS = 250  # one year of sessions


def calls(assets: int, seed: int = SEED) -> dict[str, dict]:
    """{function: args} with every function of the catalog, its optional arguments given."""
    r = simulate_returns(np.random.default_rng(seed), assets, SESSIONS)
    rng = np.random.default_rng(seed + assets)
    cov = np.cov(r.T)
    sd = np.sqrt(np.diag(cov))
    corr = cov / np.outer(sd, sd)
    mu = r.mean(axis=0) * 252
    w = rng.dirichlet(np.ones(assets))
    prices = np.round(rng.uniform(10_000, 120_000, assets), -2)
    adv = np.round(rng.uniform(2e5, 5e6, assets), -2)
    nav = 10_000 * np.cumprod(1 + rng.normal(0.0003, 0.008, 1500))
    nav_dates = 18_000 + np.arange(1500) * 7 // 5  # five sessions a week
    dist = np.where(np.arange(len(nav)) % 250 == 249, 500.0, 0.0)
    months = np.arange(0, 24 * 30, 30) + 18_000
    values = 1e9 * np.cumprod(1 + rng.normal(0.005, 0.04, len(months)))
    flows = np.where(np.arange(len(months)) % 6 == 3, 5e7, 0.0)
    trades = [{"date": int(nav_dates[i]), "side": "buy", "amount": 10_000_000} for i in range(0, 600, 60)]
    trades += [{"date": int(nav_dates[i]), "side": "sell", "units": 300} for i in (700, 900, 1200)]
    crisis = np.full((assets, assets), 0.8) + 0.2 * np.eye(assets)
    stress_shocks = -rng.uniform(0.05, 0.3, assets)
    views = np.zeros((2, assets))
    views[0, 0], views[1, 1], views[1, min(2, assets - 1)] = 1.0, 1.0, -1.0
    L = lambda a: np.asarray(a).tolist()  # noqa: E731
    return {
        "hpr": {"p0": 24_350, "p1": 27_100, "income": 1_200},
        "mean_return": {"returns": L(r[:, 0]), "kind": "geometric"},
        "annualize": {"r": 0.034, "days": 91},
        "twr": {"dates": L(months), "values": L(values), "flows": L(flows), "annualize": "auto"},
        "irr": {"flows": [-1e9, *L(np.full(19, 8e7)), 1.1e9], "per_year": 12},
        "xirr": {"dates": L(months[:12]), "flows": [-1e9, *L(np.full(10, 2e7)), 1.05e9]},
        "nav_return": {"nav": L(nav[:250]), "distributions": L(dist[:250])},
        "net_return_chain": {"gross": 0.12, "expense": 0.015, "debt_ratio": 0.3, "borrow_rate": 0.08,
                             "tax": 0.2, "inflation": 0.035},
        "fund_report": {"dates": L(nav_dates), "nav": L(nav), "distributions": L(dist),
                        "aum": L(nav * 1e6), "expenses": 2.5e8, "buys": 4e9, "sells": 3.5e9},
        "portfolio_returns": {"returns": L(r), "weights": L(w), "rebalance": "corridor",
                              "band": 0.02, "buy_cost": 0.0015, "sell_cost": 0.0025},
        "contribution": {"weights": L(np.tile(w, (60, 1))), "returns": L(r[:60])},
        "taa_contribution": {"actual": L(w), "policy": L(np.full(assets, 1 / assets)), "returns": L(mu / 12)},
        "lot_round": {"weights": L(w), "prices": L(prices), "capital": 2_000_000_000, "lot": 100},
        "covariance": {"returns": L(r), "method": "ledoit_wolf", "lam": 0.94},
        "portfolio_risk": {"weights": L(w), "cov": L(cov)},
        "risk_decomposition": {"returns": L(r[:, 0]), "benchmark": L(r.mean(axis=1))},
        "ex_ante_tracking_error": {"active_weights": L(w - 1 / assets), "cov": L(cov)},
        "parametric_var": {"weights": L(w), "cov": L(cov), "mean": L(r.mean(axis=0)), "level": 0.99,
                           "value": 1e9},
        "stress": {"weights": L(w), "shocks": L(stress_shocks)},
        "scenario_replay": {"weights": L(w), "returns": L(r[:40])},
        "crisis_covariance": {"cov": L(cov), "crisis_corr": L(crisis)},
        "diversification_ratio_cfa": {"returns": L(r)},
        "concentration": {"weights": L(w)},
        "liquidity_days": {"weights": L(w), "capital": 5e10, "prices": L(prices), "adv": L(adv),
                           "participation": 0.15},
        "fund_investor": {"nav_dates": L(nav_dates), "nav": L(nav), "trades": trades, "subscription_fee": 0.01,
                          "redemption_fee": [[0, 0.02], [365, 0.01], [730, 0]], "sale_tax": 0.001,
                          "tax_exempt_years": 2, "valuation_date": int(nav_dates[-1])},
        "min_variance": {"cov": L(cov), "mu": L(mu), "lower": 0, "upper": 0.5},
        "efficient_return": {"mu": L(mu), "cov": L(cov), "target_return": float(np.median(mu)), "lower": 0,
                             "upper": 0.4},
        "efficient_risk": {"mu": L(mu), "cov": L(cov), "target_volatility": float(np.sqrt(cov.diagonal().min())),
                           "lower": 0, "upper": 1},
        "max_sharpe": {"mu": L(mu), "cov": L(cov), "rf": 0.03, "lower": 0, "upper": 0.35},
        "frontier": {"mu": L(mu), "cov": L(cov), "points": 20, "lower": 0, "upper": 1},
        "risk_parity": {"cov": L(cov), "budget": L(np.linspace(1, 2, assets))},
        "black_litterman": {"cov": L(cov), "market_weights": L(w), "delta": 2.5, "P": L(views),
                            "Q": [0.12, 0.02], "tau": 0.05, "confidences": [0.6, 0.3]},
        "capital_allocation": {"rf": 0.045, "mu": 0.14, "sigma": 0.22, "risky_weight": L(np.linspace(-0.5, 2, 26)),
                               "borrow_rate": 0.07},
        "ddm": {"r": 0.12, "terminal_g": 0.04, "d0": 1500, "stages": [[0.15, 3], [0.08, 4]]},
        "implied_return": {"price": 27_100, "g": 0.05, "d0": 1_200},
        "implied_growth": {"price": 27_100, "r": 0.11, "d1": 1_300},
        "justified_pe": {"payout": 0.4, "r": 0.11, "g": 0.05, "kind": "forward"},
        "pe_implied": {"pe": 14.5, "payout": 0.45, "r": 0.11},
    }


def variations(name: str, args: dict) -> list[dict]:
    """Choices and settings the call is also run with, one at a time (None: the argument left out)."""
    if name == "black_litterman":
        n = len(args["cov"])
        return [{"confidences": None},
                {"market_weights": None, "delta": None, "pi": [0.1 + 0.01 * i for i in range(n)]}]
    return VARIATIONS.get(name, [])


VARIATIONS = {
    "mean_return": [{"kind": "arithmetic"}, {"kind": "harmonic"}],
    "annualize": [{"days": None, "per_year": 4}],
    "twr": [{"annualize": "always"}, {"annualize": "never"}],
    "portfolio_returns": [{"rebalance": "none"}, {"rebalance": "flags", "flags": [float(t % 20 == 0) for t in
                                                                                 range(SESSIONS)]}],
    "covariance": [{"method": "sample"}, {"method": "ewma"}, {"method": "ewma", "lam": 0.97}],
    "min_variance": [{"mu": None}, {"upper": 1}],
    "max_sharpe": [{"lower": -0.1}],
    "risk_parity": [{"budget": None}],
    "ddm": [{"stages": None}, {"stages": None, "dividends": [1500, 1600, 1700]}],
    "justified_pe": [{"kind": "trailing"}],
    "pe_implied": [{"r": None, "g": 0.05}],
}

# Values put in place of each argument in turn: the errors must agree too.
ODD_VALUES = [None, "x", [], [[]], [1e308, -1e308], 0, -1, 1e308, [[1.0]]]


def variants(catalog: list[dict], assets: int, seed: int = SEED, odd: bool = True, given: bool = True):
    """(function, args text) pairs: each call as given (unless not `given`), with every optional
    argument left out, with each left out alone, with each variation and (odd) with each argument
    at each odd value."""
    base = calls(assets, seed)
    for entry in catalog:
        name = entry["name"]
        args = base[name]
        props = entry["parameters"]["properties"]
        optional = [k for k, v in props.items() if "default" in v]
        forms = [args] if given else []
        forms.append({k: v for k, v in args.items() if k not in optional})
        forms += [{k: v for k, v in args.items() if k != arg} for arg in optional]
        for change in variations(name, args):
            changed = {**args, **change}
            forms.append({k: v for k, v in changed.items() if v is not None})
        if odd:
            forms += [{**args, arg: value} for arg in props for value in ODD_VALUES]
        for form in forms:
            yield name, json.dumps(form)
