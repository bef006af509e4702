"""What the JSON text of a portfolio call costs on the Python side for hundreds of assets, and how
much of it orjson saves: the argument text built with the standard json module and with orjson,
the call itself (the module reads the text, computes and writes its answer) and, of that, the
reading of the text alone, and the answer read back with each module (the covariance's answer
also turned into a numpy array).

    .venv/bin/python bench/portfolio_json.py            # about a minute
    .venv/bin/python bench/portfolio_json.py --quick --sizes 50,1000

Two calls per size, on daily returns of the market model that bench/portfolio_construct.py uses
(500 sessions): `portfolio_risk`, whose argument is their N x N covariance and whose answer is
small, and `covariance`, whose argument is the 500 x N return matrix and whose answer is N x N.
Needs orjson (tools/requirements-oracles.txt). Prints one markdown table; bench/README.md holds
the recorded one.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

import numpy as np
import orjson

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from make_fixtures_portfolio_construct import simulate_returns  # noqa: E402
from timing import best_times  # noqa: E402

from kestova_daviv import UnknownFunctionError, _native  # noqa: E402

SEED = 20240917
SIZES = (100, 300, 500)
OBSERVATIONS = 500


def std_text(args: dict) -> str:
    return json.dumps(args, default=lambda a: a.tolist(), allow_nan=False)


def orjson_text(args: dict) -> str:
    # portfolio_call takes str only, so the bytes are decoded (ASCII: cheap).
    return orjson.dumps(args, option=orjson.OPT_SERIALIZE_NUMPY).decode()


def parse_only(text: str) -> None:
    """The module reading the text alone: it parses the whole text before it looks the name up."""
    try:
        _native.portfolio_call("no_such_function", text)
    except UnknownFunctionError:
        pass


def measure(name: str, args: dict, matrix_key: str | None, quick: bool) -> dict:
    text = std_text(args)
    fast = orjson_text(args)
    answer = _native.portfolio_call(name, text)
    # Both encoders give texts the module reads to the same bits.
    assert answer == _native.portfolio_call(name, fast)

    def to_array(loads):
        res = loads(answer)
        return np.array(res[matrix_key]) if matrix_key else res

    t = best_times({
        "json.dumps": lambda: std_text(args),
        "orjson.dumps": lambda: orjson_text(args),
        "call": lambda: _native.portfolio_call(name, text),
        "parse": lambda: parse_only(text),
        "json.loads": lambda: to_array(json.loads),
        "orjson.loads": lambda: to_array(orjson.loads),
    }, min_time=0.05 if quick else 0.2, repeats=3 if quick else 5)
    return {"function": name, "text_mb": len(text) / 1e6, "answer_mb": len(answer) / 1e6,
            **{k: v * 1e3 for k, v in t.items()}}


def run(sizes: list[int], quick: bool) -> list[dict]:
    rows = []
    for n in sizes:
        returns = simulate_returns(np.random.default_rng(SEED + n), n, OBSERVATIONS)
        cov = np.array(json.loads(_native.portfolio_call("covariance", std_text({"returns": returns})))["cov"])
        weights = np.full(n, 1.0 / n)
        rows.append({"assets": n, **measure("portfolio_risk", {"weights": weights, "cov": cov}, None, quick)})
        rows.append({"assets": n, **measure("covariance", {"returns": returns}, "cov", quick)})
    return rows


def table(rows: list[dict]) -> str:
    head = ("| function | assets | argument text (MB) | json.dumps (ms) | orjson.dumps (ms) | portfolio_call (ms) "
            "| of which reading the text (ms) | answer text (MB) | json.loads (ms) | orjson.loads (ms) |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    lines = [f'| {r["function"]} | {r["assets"]} | {r["text_mb"]:.2f} | {r["json.dumps"]:.1f} | '
             f'{r["orjson.dumps"]:.1f} | {r["call"]:.1f} | {r["parse"]:.1f} | {r["answer_mb"]:.2f} | '
             f'{r["json.loads"]:.1f} | {r["orjson.loads"]:.1f} |' for r in rows]
    return head + "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)), help="numbers of assets, comma-separated")
    args = parser.parse_args()
    print(table(run([int(n) for n in args.sizes.split(",")], args.quick)))


if __name__ == "__main__":
    main()
