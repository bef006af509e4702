"""Writes the reference results of the covariance-based portfolio risk functions to
tests/fixtures/portfolio/risk.json.

Run after `bash tools/setup.sh --oracles` (numpy, scipy, pandas, scikit-learn):

    .venv/bin/python tools/make_fixtures_portfolio_risk.py

The return matrices are simulated once from a fixed seed and stored with the results (under
"matrices", by name), so the tests never need the oracles (or this script) to run. Each of the
"cases" holds the function name, its JSON arguments (a covariance case names its return matrix
instead of repeating it) and the oracle's result under the keys of our result object.

Oracles:
- covariance "sample": numpy.cov with rowvar=False (divisor T - 1).
- covariance "ledoit_wolf": sklearn.covariance.ledoit_wolf (centred, divisor T, shrinkage toward
  the mean variance times the identity, intensity clipped to 1): the same estimator.
- covariance "ewma": for every pair of assets, the pandas exponentially weighted mean with
  adjust=True and alpha = 1 - lam of the product series R[:, i] * R[:, j] (mean zero, no
  centring), taken at the last row. pandas normalises by the sum of the weights lam^b; we weigh by
  lam^b (1 - lam) / (1 - lam^T), the same weights in closed form.
- parametric_var: z = scipy.stats.norm.ppf(level), the rest with numpy (sigma = sqrt(w' S w),
  marginal = (S w) z / sigma - mean, component = w * marginal, VaR = z sigma - w . mean).
- portfolio_risk, ex_ante_tracking_error and crisis_covariance: the same formulas with numpy.

numpy and pandas add in their own orders (pairwise, blocked), so the fixtures agree with our
strictly left-to-right sums only to rounding; the tests compare within a small relative tolerance.
"""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.covariance import ledoit_wolf

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "fixtures" / "portfolio" / "risk.json"
SEED = 20250317


def simulate_returns(rng, periods, assets, scale=0.015):
    """Daily returns with a common market factor, rounded to the exchange's 0.01% steps."""
    market = rng.standard_t(5, size=periods) * scale / math.sqrt(5 / 3)
    loadings = rng.uniform(0.5, 1.5, size=assets)
    noise = rng.standard_normal((periods, assets)) * scale * rng.uniform(0.3, 1.2, size=assets)
    return np.round(market[:, None] * loadings[None, :] + noise, 4)


def rows(matrix):
    return [[float(x) for x in row] for row in np.asarray(matrix)]


def clipped_case(rng):
    while True:
        r = simulate_returns(rng, 3, 2)
        if ledoit_wolf(r)[1] == 1.0:
            return r


def ewma_oracle(returns, lam):
    t, n = returns.shape
    out = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            series = pd.Series(returns[:, i] * returns[:, j])
            out[i, j] = series.ewm(alpha=1.0 - lam, adjust=True).mean().iloc[-1]
    return out


def covariance_cases(matrices):
    """The return matrix of each case is named by its key in `matrices`."""
    cases = []
    for label, r in matrices.items():
        cases.append({"name": f"sample {label}", "function": "covariance",
                      "args": {"returns": label}, "expected": {"cov": rows(np.cov(r, rowvar=False))}})
        shrunk, shrinkage = ledoit_wolf(r)
        cases.append({"name": f"ledoit_wolf {label}", "function": "covariance",
                      "args": {"returns": label, "method": "ledoit_wolf"},
                      "expected": {"cov": rows(shrunk), "shrinkage": float(shrinkage)}})
        for lam in (0.94, 0.5, 0.99):
            cases.append({"name": f"ewma {lam} {label}", "function": "covariance",
                          "args": {"returns": label, "method": "ewma", "lam": lam},
                          "expected": {"cov": rows(ewma_oracle(r, lam)), "lam": lam}})
    return cases


def var_case(name, w, cov, mean=None, level=None, value=None):
    w = np.asarray(w, dtype=float)
    cov = np.asarray(cov, dtype=float)
    mu = np.zeros(len(w)) if mean is None else np.asarray(mean, dtype=float)
    lvl = 0.95 if level is None else level
    z = float(stats.norm.ppf(lvl))
    v = cov @ w
    sigma = math.sqrt(float(w @ v))
    marginal = v * z / sigma - mu
    var = z * sigma - float(w @ mu)
    args = {"weights": list(map(float, w)), "cov": rows(cov)}
    if mean is not None:
        args["mean"] = list(map(float, mu))
    if level is not None:
        args["level"] = level
    if value is not None:
        args["value"] = value
    return {"name": name, "function": "parametric_var", "args": args,
            "expected": {"var": var, "amount": None if value is None else var * value,
                         "marginal": list(map(float, marginal)), "component": list(map(float, w * marginal)),
                         "z": z, "volatility": sigma}}


def risk_case(name, w, cov):
    w = np.asarray(w, dtype=float)
    v = cov @ w
    variance = float(w @ v)
    sigma = math.sqrt(variance)
    return {"name": name, "function": "portfolio_risk", "args": {"weights": list(map(float, w)), "cov": rows(cov)},
            "expected": {"volatility": sigma, "variance": variance, "marginal": list(map(float, v / sigma)),
                         "component": list(map(float, w * v / sigma)),
                         "percent": list(map(float, w * v / sigma / sigma))}}


def tracking_case(name, a, cov):
    a = np.asarray(a, dtype=float)
    return {"name": name, "function": "ex_ante_tracking_error",
            "args": {"active_weights": list(map(float, a)), "cov": rows(cov)},
            "expected": {"tracking_error": math.sqrt(max(float(a @ cov @ a), 0.0))}}


def crisis_case(name, cov, corr):
    s = np.sqrt(np.diag(cov))
    return {"name": name, "function": "crisis_covariance", "args": {"cov": rows(cov), "crisis_corr": rows(corr)},
            "expected": {"cov": rows(np.outer(s, s) * corr)}}


def main():
    rng = np.random.default_rng(SEED)
    matrices = {
        "60x4": simulate_returns(rng, 60, 4),
        "250x6": simulate_returns(rng, 250, 6),
        # Fewer periods than assets: the sample matrix is singular and the shrinkage large.
        "5x8": simulate_returns(rng, 5, 8),
        # Two periods, the fewest accepted: the centred rows are opposite, so the intensity is 0 up to
        # rounding (sklearn may give a tiny negative value).
        "2x3": simulate_returns(rng, 2, 3),
        # Three periods of two assets whose intensity is clipped to 1.
        "3x2": clipped_case(rng),
    }
    cases = covariance_cases(matrices)
    assert any(c["expected"].get("shrinkage") == 1.0 for c in cases), "no case clips the shrinkage"

    cov4 = np.cov(matrices["60x4"], rowvar=False)
    cov6 = np.cov(matrices["250x6"], rowvar=False)
    w4 = rng.dirichlet(np.ones(4))
    w6 = rng.dirichlet(np.ones(6))
    mu4 = rng.normal(0.0005, 0.0003, size=4)
    cases += [
        var_case("var 4 assets default level", w4, cov4),
        var_case("var 4 assets with mean and value", w4, cov4, mean=mu4, level=0.99, value=2.5e9),
        var_case("var 6 assets level 0.9", w6, cov6, level=0.9),
        var_case("var 6 assets level 0.999999", w6, cov6, level=0.999999, value=1e6),
        var_case("var long-short", [1.3, -0.3, 0.5, -0.5], cov4, mean=mu4, level=0.975),
        risk_case("risk 4 assets", w4, cov4),
        risk_case("risk 6 assets", w6, cov6),
        risk_case("risk long-short", np.array([1.3, -0.3, 0.5, -0.5]), cov4),
        tracking_case("tracking 6 assets", w6 - np.full(6, 1 / 6), cov6),
        tracking_case("tracking 4 assets", np.array([0.05, -0.02, -0.03, 0.0]), cov4),
    ]
    corr4 = np.array([[1.0, 0.9, 0.8, 0.85], [0.9, 1.0, 0.75, 0.8], [0.8, 0.75, 1.0, 0.7], [0.85, 0.8, 0.7, 1.0]])
    cases.append(crisis_case("crisis 4 assets", cov4, corr4))

    OUT.parent.mkdir(parents=True, exist_ok=True)
    fixture = {"matrices": {label: rows(r) for label, r in matrices.items()}, "cases": cases}
    OUT.write_text(json.dumps(fixture, indent=1) + "\n")
    print(f"{len(cases)} cases -> {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
