"""Portfolio construction against PyPortfolioOpt: minimum variance, maximum Sharpe ratio and risk
parity at 10, 50 and 200 assets, both sides timed in one run.

    .venv/bin/python bench/portfolio_construct.py            # full run
    .venv/bin/python bench/portfolio_construct.py --quick    # fewer repeats

Needs the reference libraries (bash tools/setup.sh --oracles). Prints one table (markdown) with
the time of each side, the ratio and the accuracy each side reached; bench/README.md says what
is measured and holds the recorded table.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import warnings

import cvxpy as cp
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from make_fixtures_portfolio_construct import simulate  # noqa: E402  (the fixtures' market model)
from timing import best_times  # noqa: E402

from kestova_daviv import _native  # noqa: E402

SEED = 20240917
SIZES = (10, 50, 200)
OBSERVATIONS = 500  # two years of sessions
RF = 0.03


def ours(name: str, args: dict):
    text = json.dumps(args)
    return lambda: _native.portfolio_call(name, text)


def theirs_min_variance(mu, cov):
    from pypfopt import EfficientFrontier

    def run():
        ef = EfficientFrontier(mu, cov)
        ef.min_volatility()
        return ef.weights
    return run


def theirs_max_sharpe(mu, cov):
    from pypfopt import EfficientFrontier

    def run():
        ef = EfficientFrontier(mu, cov)
        ef.max_sharpe(risk_free_rate=RF)
        return ef.weights
    return run


def theirs_risk_parity(cov):
    """Spinu's convex form through PyPortfolioOpt's custom convex objective: minimise
    ½·wᵀΣw - Σ b_i ln w_i over w > 0 (no budget constraint), then scale to a sum of 1."""
    from pypfopt.base_optimizer import BaseConvexOptimizer

    n = len(cov)
    b = np.full(n, 1.0 / n)

    def run():
        opt = BaseConvexOptimizer(n, weight_bounds=(1e-12, None))
        w = opt.convex_objective(lambda x: 0.5 * cp.quad_form(x, cov, assume_PSD=True) - b @ cp.log(x),
                                 weights_sum_to_one=False)
        w = np.array(list(w.values()))
        return w / w.sum()
    return run


def budget_deviation(cov, w):
    w = np.asarray(w)
    cw = cov @ w
    share = w * cw / (w @ cw)
    return float(np.abs(share - 1.0 / len(w)).max())


def kkt_gap(cov, w, mu=None, rf=None):
    """Stationarity of a long-only portfolio summing to 1: for minimum variance, the spread of
    (Σw)_i over the held assets and how far an unheld asset's (Σw)_i lies below it; for the
    tangency portfolio the same on Σw against (mu - rf) scaled. Relative to max |(Σw)_i|."""
    w = np.asarray(w)
    g = cov @ w
    if mu is not None:
        excess = mu - rf
        g = g - excess * (w @ g) / (w @ excess)
    held = w > 1e-7
    level = g[held].mean()
    spread = np.abs(g[held] - level).max()
    below = max(0.0, float((level - g[~held]).max())) if (~held).any() else 0.0
    return float(max(spread, below) / np.abs(cov @ w).max())


def run(quick: bool) -> list[dict]:
    warnings.filterwarnings("ignore")
    rows = []
    for n in SIZES:
        cov, mu = simulate(np.random.default_rng(SEED + n), n, OBSERVATIONS)
        cases = [
            ("min_variance", ours("min_variance", {"cov": cov.tolist()}), theirs_min_variance(mu, cov)),
            ("max_sharpe", ours("max_sharpe", {"mu": mu.tolist(), "cov": cov.tolist(), "rf": RF}),
             theirs_max_sharpe(mu, cov)),
            ("risk_parity", ours("risk_parity", {"cov": cov.tolist()}), theirs_risk_parity(cov)),
        ]
        for name, mine, lib in cases:
            result = json.loads(mine())
            w_ours = np.asarray(result["weights"])
            try:
                w_lib = np.asarray(lib())
                lib_error = None
            except Exception as exc:  # the library's solver gave up: shown in the table
                w_lib, lib_error = None, f"{type(exc).__name__}: {exc}".splitlines()[0][:80]
            cands = {"ours": mine}
            if lib_error is None:
                cands["PyPortfolioOpt"] = lib
            t = best_times(cands, min_time=0.05 if quick else 0.2, repeats=3 if quick else 5, max_call=4.0)
            row = {"function": name, "assets": n, "ours_ms": t["ours"] * 1e3,
                   "lib_ms": None if lib_error else t["PyPortfolioOpt"] * 1e3, "lib_error": lib_error,
                   "iterations": result["iterations"], "status": result["status"]}
            if name == "risk_parity":
                row["ours_accuracy"] = budget_deviation(cov, w_ours)
                row["lib_accuracy"] = None if lib_error else budget_deviation(cov, w_lib)
            else:
                args = (mu, RF) if name == "max_sharpe" else ()
                row["ours_accuracy"] = kkt_gap(cov, w_ours, *args)
                row["lib_accuracy"] = None if lib_error else kkt_gap(cov, w_lib, *args)
            row["weight_gap"] = None if lib_error else float(np.abs(w_ours - w_lib).max())
            rows.append(row)
    return rows


def table(rows: list[dict]) -> str:
    head = ("| function | assets | ours (ms) | PyPortfolioOpt (ms) | ratio | iterations (ours) | "
            "accuracy ours / theirs | max weight gap |\n|---|---:|---:|---:|---:|---:|---|---:|\n")
    lines = []
    for r in rows:
        lib = "—" if r["lib_ms"] is None else f'{r["lib_ms"]:.2f}'
        ratio = "—" if r["lib_ms"] is None else f'{r["lib_ms"] / r["ours_ms"]:.1f}×'
        acc_lib = "failed" if r["lib_accuracy"] is None else f'{r["lib_accuracy"]:.1e}'
        gap = "—" if r["weight_gap"] is None else f'{r["weight_gap"]:.1e}'
        lines.append(f'| {r["function"]} | {r["assets"]} | {r["ours_ms"]:.3f} | {lib} | {ratio} | '
                     f'{r["iterations"]} | {r["ours_accuracy"]:.1e} / {acc_lib} | {gap} |')
    notes = [f'- {r["function"]} at {r["assets"]}: PyPortfolioOpt failed ({r["lib_error"]})'
             for r in rows if r["lib_error"]]
    return head + "\n".join(lines) + ("\n\n" + "\n".join(notes) if notes else "") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    print(table(run(args.quick)))


if __name__ == "__main__":
    main()
