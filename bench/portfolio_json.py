"""What the JSON texts of portfolio_call cost for hundreds of assets, next to Python's own json
module and orjson. Two tables from one set of timings:

- Python's side, per number of assets (100, 300 and 500 unless --sizes says otherwise): the
  argument text built with json and with orjson, the call itself (the module reads the text,
  computes and writes its answer) and, of that, the reading of the text alone, and the answer
  read back with each module (the covariance's answer also turned into a numpy array).
- The call against Python's json on the same texts, with the ratio each row is held to:
  portfolio_risk at 200 and 500 assets against json.loads of its argument text, covariance of
  300 sessions of 500 assets against json.loads of its argument text plus json.dumps of its
  result.

    .venv/bin/python bench/portfolio_json.py              # a few minutes
    .venv/bin/python bench/portfolio_json.py --quick --sizes 50,1000
    .venv/bin/python bench/portfolio_json.py --rounds 4   # everything four times, each cell's best
    .venv/bin/python bench/portfolio_json.py --build OTHER/_native.abi3.so   # another build's calls

The data are daily returns of the market model that bench/portfolio_construct.py uses
(simulate_returns of tools/make_fixtures_portfolio_construct.py): portfolio_risk's argument is the
N x N covariance of 500 sessions (the module's own covariance answer) with equal weights, and its
answer is small; covariance's argument is the sessions x N return matrix and its answer is N x N.
Needs orjson (tools/requirements-oracles.txt). Prints the two tables (markdown); bench/README.md
holds the recorded ones.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import orjson

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from compare_builds import load_reference  # noqa: E402
from make_fixtures_portfolio_construct import simulate_returns  # noqa: E402
from timing import best_times  # noqa: E402

from kestova_daviv import UnknownFunctionError, _native  # noqa: E402

SEED = 20240917
SIZES = (100, 300, 500)
SESSIONS = 500

# The rows of the second table: (function, assets, sessions, what Python's side does, the ratio
# of our time to Python's that the row is held to).
LOADS = "json.loads of the argument text"
LOADS_DUMPS = "json.loads of the argument text + json.dumps of the result"
TARGETS = (
    ("portfolio_risk", 200, SESSIONS, LOADS, 0.25),
    ("portfolio_risk", 500, SESSIONS, LOADS, 0.25),
    ("covariance", 500, 300, LOADS_DUMPS, 0.5),
)

# What each table times of a case.
COST_COLUMNS = ("json.dumps", "orjson.dumps", "call", "parse", "json.loads", "orjson.loads")
TARGET_COLUMNS = ("call", "python")


def std_text(args: dict) -> str:
    return json.dumps(args, default=lambda a: a.tolist(), allow_nan=False)


def orjson_text(args: dict) -> str:
    # portfolio_call takes str only, so the bytes are decoded (ASCII: cheap).
    return orjson.dumps(args, option=orjson.OPT_SERIALIZE_NUMPY).decode()


@dataclass
class Case:
    function: str
    assets: int
    sessions: int
    columns: set[str] = field(default_factory=set)
    cands: dict[str, Callable[[], object]] = field(default_factory=dict)
    best: dict[str, float] = field(default_factory=dict)
    text_mb: float = 0.0
    answer_mb: float = 0.0


def returns_of(assets: int, sessions: int) -> np.ndarray:
    return simulate_returns(np.random.default_rng(SEED + assets), assets, sessions)


def args_of(function: str, assets: int, sessions: int) -> dict:
    returns = returns_of(assets, sessions)
    if function == "covariance":
        return {"returns": returns}
    cov = np.array(json.loads(_native.portfolio_call("covariance", std_text({"returns": returns})))["cov"])
    return {"weights": np.full(assets, 1.0 / assets), "cov": cov}


def prepare(case: Case, native) -> None:
    """The case's texts and the calls its columns time, made before any timing starts."""
    name = case.function
    args = args_of(name, case.assets, case.sessions)
    text = std_text(args)
    answer = native.portfolio_call(name, text)
    # Both encoders give texts the module reads to the same bits.
    assert answer == native.portfolio_call(name, orjson_text(args))
    case.text_mb, case.answer_mb = len(text) / 1e6, len(answer) / 1e6
    matrix_key = "cov" if name == "covariance" else None
    result = json.loads(answer)

    def parse_only():
        # The module reads the whole text before it looks the name up.
        try:
            native.portfolio_call("no_such_function", text)
        except UnknownFunctionError:
            pass

    def read_back(loads):
        res = loads(answer)
        return np.array(res[matrix_key]) if matrix_key else res

    def python():
        json.loads(text)
        if name == "covariance":
            json.dumps(result)

    every = {
        "json.dumps": lambda: std_text(args),
        "orjson.dumps": lambda: orjson_text(args),
        "call": lambda: native.portfolio_call(name, text),
        "parse": parse_only,
        "json.loads": lambda: read_back(json.loads),
        "orjson.loads": lambda: read_back(orjson.loads),
        "python": python,
    }
    case.cands = {k: every[k] for k in every if k in case.columns}


def run(sizes: list[int], native, quick: bool, rounds: int) -> dict[tuple[str, int, int], Case]:
    cases: dict[tuple[str, int, int], Case] = {}
    for n in sizes:
        for function in ("portfolio_risk", "covariance"):
            cases.setdefault((function, n, SESSIONS), Case(function, n, SESSIONS)).columns.update(COST_COLUMNS)
    for function, n, sessions, _, _ in TARGETS:
        cases.setdefault((function, n, sessions), Case(function, n, sessions)).columns.update(TARGET_COLUMNS)
    for case in cases.values():
        prepare(case, native)
    for round_no in range(rounds):
        for case in cases.values():
            # The candidates take turns at going first, round by round; slow calls too run every
            # batch, as the ratios of the second table rest on them.
            order = list(case.cands.items())
            t = best_times(dict(order if round_no % 2 == 0 else order[::-1]),
                           min_time=0.05 if quick else 0.2, repeats=3 if quick else 5, slow=10.0)
            for k, v in t.items():
                case.best[k] = min(case.best.get(k, v), v)
    return cases


def cost_table(cases: dict, sizes: list[int]) -> str:
    head = ("| function | assets | argument text (MB) | json.dumps (ms) | orjson.dumps (ms) | portfolio_call (ms) "
            "| of which reading the text (ms) | reading rate (MB/s) | answer text (MB) | json.loads (ms) "
            "| orjson.loads (ms) |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    lines = []
    for n in sizes:
        for function in ("portfolio_risk", "covariance"):
            c = cases[(function, n, SESSIONS)]
            ms = {k: v * 1e3 for k, v in c.best.items()}
            lines.append(f'| {function} | {n} | {c.text_mb:.2f} | {ms["json.dumps"]:.1f} | {ms["orjson.dumps"]:.1f} | '
                         f'{ms["call"]:.1f} | {ms["parse"]:.1f} | {c.text_mb / c.best["parse"]:.0f} | '
                         f'{c.answer_mb:.2f} | {ms["json.loads"]:.1f} | {ms["orjson.loads"]:.1f} |')
    return head + "\n".join(lines) + "\n"


def target_table(cases: dict) -> str:
    head = ("| call | text in / out (MB) | ours (ms) | Python json (ms) | ratio | held to | Python's side |\n"
            "|---|---:|---:|---:|---:|---:|---|\n")
    lines = []
    for function, n, sessions, python_side, target in TARGETS:
        c = cases[(function, n, sessions)]
        size = f"{n} assets" if function == "portfolio_risk" else f"{sessions} × {n} returns"
        ratio = c.best["call"] / c.best["python"]
        mark = "✓" if ratio <= target else "✗"
        lines.append(f'| `{function}`, {size} | {c.text_mb:.2f} / {c.answer_mb:.3f} | {c.best["call"] * 1e3:.2f} | '
                     f'{c.best["python"] * 1e3:.2f} | {ratio:.3f} {mark} | ≤ {target} | {python_side} |')
    return head + "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)),
                        help="numbers of assets of the first table, comma-separated")
    parser.add_argument("--rounds", type=int, default=1, help="times everything is timed; each cell keeps its best")
    parser.add_argument("--build", help="another build's _native.abi3.so to time instead of the installed package")
    args = parser.parse_args()
    sizes = [int(n) for n in args.sizes.split(",")]
    rounds = max(1, args.rounds)
    cases = run(sizes, load_reference(args.build) if args.build else _native, args.quick, rounds)
    print(cost_table(cases, sizes))
    print(target_table(cases))
    print(f"Best of {rounds} round(s); each cell the best of its batches, the candidates of a case interleaved.")


if __name__ == "__main__":
    main()
