"""portfolio_call's JSON texts against Python's own json module: the whole call of portfolio_risk
at 200 and 500 assets next to json.loads of the same argument text, and covariance of 300 periods
of 500 assets next to json.loads of its argument text plus json.dumps of its result.

    .venv/bin/python bench/portfolio_json.py              # full run
    .venv/bin/python bench/portfolio_json.py --quick      # fewer repeats
    .venv/bin/python bench/portfolio_json.py --rounds 3   # the table three times, each cell's best
    .venv/bin/python bench/portfolio_json.py --build OTHER/_native.abi3.so   # another build's times

Needs only numpy and the package. Prints one table (markdown): the text sizes, both times, their
ratio and the ratio the row is held to; bench/README.md says what is measured and holds the
recorded table.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from compare_builds import load_reference  # noqa: E402
from timing import best_times  # noqa: E402

from kestova_daviv import _native  # noqa: E402

SEED = 20240935
PERIODS = 600  # sessions behind each covariance matrix of portfolio_risk


def risk_case(native, n: int):
    """A sample covariance of n assets and long-only weights, as json.dumps writes them."""
    rng = np.random.default_rng(SEED + n)
    market = rng.normal(0.0004, 0.012, (PERIODS, 1))
    returns = market * rng.uniform(0.5, 1.5, n) + rng.normal(0.0, 0.015, (PERIODS, n))
    weights = rng.uniform(0.0, 1.0, n)
    weights /= weights.sum()
    text = json.dumps({"weights": weights.tolist(), "cov": np.cov(returns, rowvar=False).tolist()})
    ours = lambda: native.portfolio_call("portfolio_risk", text)  # noqa: E731
    python = lambda: json.loads(text)  # noqa: E731
    return text, ours(), ours, python


def covariance_case(native, periods: int, n: int):
    rng = np.random.default_rng(SEED + periods * n)
    returns = rng.normal(0.0004, 0.02, (periods, n))
    text = json.dumps({"returns": returns.tolist()})
    ours = lambda: native.portfolio_call("covariance", text)  # noqa: E731
    result = json.loads(ours())

    def python():
        json.loads(text)
        json.dumps(result)
    return text, ours(), ours, python


CASES = (
    ("portfolio_risk", "200 assets", lambda m: risk_case(m, 200), "json.loads of the argument text", 0.25),
    ("portfolio_risk", "500 assets", lambda m: risk_case(m, 500), "json.loads of the argument text", 0.25),
    ("covariance", "300 × 500 returns", lambda m: covariance_case(m, 300, 500),
     "json.loads of the argument text + json.dumps of the result", 0.5),
)


def run(native, quick: bool, rounds: int) -> list[dict]:
    rows = []
    built = [(name, size, *make(native), python_side, target) for name, size, make, python_side, target in CASES]
    for round_no in range(rounds):
        for k, (name, size, text, result, ours, python, python_side, target) in enumerate(built):
            # The sides take turns at going first, round by round.
            cands = {"ours": ours, "python": python} if round_no % 2 == 0 else {"python": python, "ours": ours}
            t = best_times(cands, min_time=0.1 if quick else 0.4, repeats=3 if quick else 7, slow=10.0)
            if round_no == 0:
                rows.append({"function": name, "size": size, "in_mb": len(text) / 1e6, "out_mb": len(result) / 1e6,
                             "ours_ms": t["ours"] * 1e3, "python_ms": t["python"] * 1e3,
                             "python_side": python_side, "target": target})
            else:
                rows[k]["ours_ms"] = min(rows[k]["ours_ms"], t["ours"] * 1e3)
                rows[k]["python_ms"] = min(rows[k]["python_ms"], t["python"] * 1e3)
    return rows


def table(rows: list[dict], rounds: int) -> str:
    head = ("| call | text in / out (MB) | ours (ms) | Python json (ms) | ratio | held to | Python's side |\n"
            "|---|---:|---:|---:|---:|---:|---|\n")
    lines = []
    for r in rows:
        ratio = r["ours_ms"] / r["python_ms"]
        mark = "✓" if ratio <= r["target"] else "✗"
        lines.append(f'| `{r["function"]}`, {r["size"]} | {r["in_mb"]:.2f} / {r["out_mb"]:.3f} | '
                     f'{r["ours_ms"]:.2f} | {r["python_ms"]:.2f} | {ratio:.3f} {mark} | ≤ {r["target"]} | '
                     f'{r["python_side"]} |')
    note = f"\nBest of {rounds} round(s); each cell the best of its batches, both sides interleaved.\n"
    return head + "\n".join(lines) + "\n" + note


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=1, help="times the table is run; each cell keeps its best")
    parser.add_argument("--build", help="another build's _native.abi3.so to time instead of the installed package")
    args = parser.parse_args()
    rounds = max(1, args.rounds)
    rows = run(load_reference(args.build) if args.build else _native, args.quick, rounds)
    print(table(rows, rounds))


if __name__ == "__main__":
    main()
