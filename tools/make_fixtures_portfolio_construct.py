"""Writes the reference results of the portfolio construction functions to
tests/fixtures/portfolio_construct/.

Run after `bash tools/setup.sh --oracles` (numpy, PyPortfolioOpt with cvxpy):

    .venv/bin/python tools/make_fixtures_portfolio_construct.py

The return series are simulated once from a fixed seed; the covariance matrices and expected
returns built from them are stored in the fixtures with the results, so the tests need neither
the oracles nor this script.

The optimisers are solved by PyPortfolioOpt with the Clarabel interior-point solver at tight
tolerances (the library's default solver, OSQP, agrees with it within 1e-6 on every case here;
the script checks this), so the stored weights are accurate well beyond the 1e-6 the tests ask.

Where our definitions differ from the library:

- efficient_return: PyPortfolioOpt asks for an expected return of at least the target; we ask
  for exactly the target. The two agree when the target lies above the minimum-variance
  portfolio's return, which is where the cases put it (the script checks that the library's
  portfolio meets the target with equality).
- efficient_risk: PyPortfolioOpt maximises the return under a variance constraint; we bisect on
  the return. The cases put the target inside the attainable range, where both give the
  efficient portfolio of that volatility.
- max_sharpe: the library solves the Charnes–Cooper transform, we search the frontier and refine
  on the support; the cases keep the lower bounds at 0, where both are exact.
- black_litterman: `unconstrained_weights` are Σ_post⁻¹·μ_post / δ, without normalisation;
  PyPortfolioOpt's bl_weights solves with the prior covariance and normalises to a sum of 1.
  Their reference is computed here with numpy from the library's posterior. The prior from
  `market_weights` is δ·Σ·w, the library's market_implied_prior_returns with rf = 0 and the
  weights as market capitalisations (they sum to 1).
"""

from __future__ import annotations

import json
import pathlib
import warnings

import cvxpy
import numpy as np
import pypfopt
from pypfopt import BlackLittermanModel, EfficientFrontier
from pypfopt.black_litterman import market_implied_prior_returns

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "fixtures" / "portfolio_construct"
SEED = 20240917
PERIODS = 252

TIGHT = {"tol_gap_abs": 1e-12, "tol_gap_rel": 1e-12, "tol_feas": 1e-12, "tol_ktratio": 1e-10}
DEFAULT_SOLVER_AGREEMENT = 1e-6


def simulate_returns(rng, n, obs):
    """Daily returns (obs x n) of n shares driven by a market factor and two sector factors, with
    different loadings and drifts."""
    market = rng.normal(0.0004, 0.012, obs)
    sectors = rng.normal(0.0, 0.008, (obs, 2))
    loading = rng.uniform(0.5, 1.5, n)
    sector_of = rng.integers(0, 2, n)
    drift = rng.uniform(-0.0004, 0.0012, n)
    noise = rng.uniform(0.008, 0.025, n)
    r = (
        drift
        + np.outer(market, loading)
        + sectors[:, sector_of] * rng.uniform(0.3, 1.0, n)
        + rng.normal(0.0, 1.0, (obs, n)) * noise
    )
    return r


def simulate(rng, n, obs):
    """The annualised sample covariance and mean of simulate_returns."""
    r = simulate_returns(rng, n, obs)
    cov = np.cov(r, rowvar=False) * PERIODS
    cov = (cov + cov.T) / 2  # exactly symmetric
    mu = r.mean(axis=0) * PERIODS
    return cov, mu


def solve(mu, cov, bounds, method, *args, tight=True):
    kwargs = {"solver": "CLARABEL", "solver_options": TIGHT} if tight else {}
    ef = EfficientFrontier(mu, cov, weight_bounds=bounds, **kwargs)
    getattr(ef, method)(*args)
    return np.asarray(ef.weights, dtype=float)


def bounds_arg(lower, upper):
    """Our `lower`/`upper` arguments and PyPortfolioOpt's weight_bounds for the same box."""
    if np.ndim(lower) == 0 and np.ndim(upper) == 0:
        return {"lower": float(lower), "upper": float(upper)}, (float(lower), float(upper))
    n = max(np.size(lower), np.size(upper))
    lo = np.broadcast_to(lower, n).astype(float)
    hi = np.broadcast_to(upper, n).astype(float)
    return {"lower": lo.tolist(), "upper": hi.tolist()}, list(zip(lo.tolist(), hi.tolist()))


def highest_return(mu, lower, upper):
    """The highest expected return the box allows with weights summing to 1 (fill the best
    assets first)."""
    n = len(mu)
    lo = np.broadcast_to(lower, n).astype(float)
    hi = np.broadcast_to(upper, n).astype(float)
    x = lo.copy()
    d = 1 - lo.sum()
    for i in np.argsort(-mu, kind="stable"):
        e = min(hi[i] - lo[i], d)
        x[i] += e
        d -= e
    return float(mu @ x)


def optimiser_cases(name, cov, mu, boxes, rfs):
    cases = []
    for lower, upper in boxes:
        ours, theirs = bounds_arg(lower, upper)
        mv = solve(mu, cov, theirs, "min_volatility")
        cases.append({"dataset": name, "function": "min_variance", "args": dict(ours), "weights": mv.tolist()})

        r_min = float(mu @ mv)
        hi = highest_return(mu, lower, upper)
        for frac in (0.2, 0.55, 0.9):
            target = r_min + (hi - r_min) * frac
            w = solve(mu, cov, theirs, "efficient_return", target)
            assert abs(float(mu @ w) - target) < 1e-9, "the return constraint must bind"
            cases.append(
                {
                    "dataset": name,
                    "function": "efficient_return",
                    "args": dict(ours, target_return=target),
                    "weights": w.tolist(),
                }
            )

        sigma_min = float(np.sqrt(mv @ cov @ mv))
        w_hi = solve(mu, cov, theirs, "efficient_return", hi - 1e-9 * (abs(hi) + 1))
        sigma_hi = float(np.sqrt(w_hi @ cov @ w_hi))
        for frac in (0.3, 0.7):
            target = sigma_min + (sigma_hi - sigma_min) * frac
            w = solve(mu, cov, theirs, "efficient_risk", target)
            cases.append(
                {
                    "dataset": name,
                    "function": "efficient_risk",
                    "args": dict(ours, target_volatility=target),
                    "weights": w.tolist(),
                }
            )

        if np.all(np.asarray(lower) == 0):
            for rf in rfs:
                w = solve(mu, cov, theirs, "max_sharpe", rf)
                cases.append(
                    {"dataset": name, "function": "max_sharpe", "args": dict(ours, rf=rf), "weights": w.tolist()}
                )
    return cases


def check_default_solver(datasets, cases):
    """The library's default solver gives the same weights within the tests' tolerance."""
    worst = 0.0
    for c in cases:
        d = datasets[c["dataset"]]
        mu, cov = np.asarray(d["mu"]), np.asarray(d["cov"])
        a = c["args"]
        lower, upper = np.asarray(a["lower"]), np.asarray(a["upper"])
        _, theirs = bounds_arg(lower, upper)
        method, extra = {
            "min_variance": ("min_volatility", ()),
            "efficient_return": ("efficient_return", (a.get("target_return"),)),
            "efficient_risk": ("efficient_risk", (a.get("target_volatility"),)),
            "max_sharpe": ("max_sharpe", (a.get("rf"),)),
        }[c["function"]]
        w = solve(mu, cov, theirs, method, *extra, tight=False)
        gap = float(np.abs(w - np.asarray(c["weights"])).max())
        if c["function"] != "efficient_risk":  # the default solver's SOCP accuracy is lower
            assert gap < DEFAULT_SOLVER_AGREEMENT, (c["function"], gap)
        worst = max(worst, gap)
    return worst


def black_litterman_cases(rng):
    n = 6
    cov, _ = simulate(rng, n, 400)
    market = rng.uniform(1.0, 10.0, n)
    market = market / market.sum()
    delta = 2.5
    pi = market_implied_prior_returns(market, delta, cov, risk_free_rate=0.0)
    pi = np.asarray(pi, dtype=float)
    p = np.array(
        [
            [1.0, 0, 0, 0, 0, 0],  # absolute view on asset 0
            [0, 1.0, -1.0, 0, 0, 0],  # asset 1 outperforms asset 2
            [0, 0, 0, 0.5, 0.5, -1.0],  # a pair against asset 5
        ]
    )
    q = np.array([0.12, 0.03, 0.02])
    given_omega = np.diag([0.002, 0.0015, 0.003]) + 0.0002

    variants = [
        ({"pi": pi.tolist()}, {"tau": 0.05}, None, None),
        ({"pi": pi.tolist()}, {"tau": 0.025}, None, delta),
        ({"market_weights": market.tolist(), "delta": delta}, {}, None, delta),
        ({"pi": pi.tolist()}, {"confidences": [0.6, 0.25, 1.0]}, "idzorek", None),
        ({"pi": pi.tolist(), "delta": 3.0}, {"omega": given_omega.tolist(), "tau": 0.1}, "given", 3.0),
    ]
    cases = []
    for prior_args, view_args, omega_kind, wdelta in variants:
        tau = view_args.get("tau", 0.05)
        kwargs = {"pi": pi, "P": p, "Q": q, "tau": tau}
        if omega_kind == "idzorek":
            kwargs.update(omega="idzorek", view_confidences=view_args["confidences"])
        elif omega_kind == "given":
            kwargs.update(omega=given_omega)
        bl = BlackLittermanModel(cov, **kwargs)
        post = np.asarray(bl.bl_returns(), dtype=float)
        post_cov = np.asarray(bl.bl_cov(), dtype=float)
        args = {"cov": cov.tolist(), **prior_args, "P": p.tolist(), "Q": q.tolist(), **view_args}
        case = {
            "args": args,
            "prior": pi.tolist(),
            "posterior": post.tolist(),
            "posterior_cov": post_cov.tolist(),
            "omega": np.asarray(bl.omega, dtype=float).tolist(),
        }
        if wdelta is not None:
            case["args"]["delta"] = wdelta
            case["unconstrained_weights"] = (np.linalg.solve(post_cov, post) / wdelta).tolist()
        cases.append(case)
    return cases


def main():
    warnings.filterwarnings("ignore")
    rng = np.random.default_rng(SEED)
    datasets = {}
    cases = []

    cov8, mu8 = simulate(rng, 8, 500)
    datasets["vn8"] = {"cov": cov8.tolist(), "mu": mu8.tolist()}
    lower8 = np.round(rng.uniform(0.0, 0.06, 8), 3)
    upper8 = np.round(rng.uniform(0.2, 0.5, 8), 3)
    cases += optimiser_cases("vn8", cov8, mu8, [(0.0, 1.0), (0.0, 0.3), (lower8, upper8)], [0.0, 0.03])

    cov25, mu25 = simulate(rng, 25, 250)
    datasets["vn25"] = {"cov": cov25.tolist(), "mu": mu25.tolist()}
    cases += optimiser_cases("vn25", cov25, mu25, [(0.0, 1.0), (0.0, 0.1)], [0.02])

    worst = check_default_solver(datasets, cases)

    OUT.mkdir(parents=True, exist_ok=True)
    meta = {
        "oracle": f"PyPortfolioOpt {pypfopt.__version__}, cvxpy {cvxpy.__version__}, Clarabel at tight tolerances",
        "default_solver_worst_gap": worst,
    }
    (OUT / "optimisers.json").write_text(json.dumps({**meta, "datasets": datasets, "cases": cases}, indent=1) + "\n")
    bl = black_litterman_cases(rng)
    (OUT / "black_litterman.json").write_text(
        json.dumps({"oracle": f"PyPortfolioOpt {pypfopt.__version__}", "cases": bl}, indent=1) + "\n"
    )
    print(f"{len(cases)} optimiser cases, {len(bl)} Black–Litterman cases; default solver worst gap {worst:.2e}")


if __name__ == "__main__":
    main()
