"""When a call should release the interpreter lock: the cost figures, the crossover, and what
eight threads gain at each size.

    .venv/bin/python bench/lock_crossover.py costs
    .venv/bin/python bench/lock_crossover.py crossover ALWAYS_SO NEVER_SO
    .venv/bin/python bench/lock_crossover.py table [SO ...]
    .venv/bin/python bench/lock_crossover.py mix [--shares 40] [--runs 5]

A call of `ta_compute` or `risk_compute` releases the lock when rows × the cost figure of what it
computes (the `cost` of its row in src/ta/table.cpp or src/risk/table.cpp, picoseconds of engine
time per input row) reaches kReleaseMinWork (src/py/gil.hpp).

`costs` measures the figures with the installed module: every indicator with its defaults and
every risk measure with its default options, one thread, the best of several batches; the cost is
the slope of the call's time between two sizes (1,024 and 8,064 rows, 1,024 and 16,384 returns),
so that what a call costs whatever its size (reading the arguments, the result dictionary, the
usage event) drops out. It prints one line per row, to copy into the tables.

`crossover` finds kReleaseMinWork. ALWAYS_SO is a build whose calls always release the lock
(kReleaseMinWork = 0 in src/py/gil.hpp), NEVER_SO one whose calls never do
(std::numeric_limits<std::size_t>::max()); build each as compare_builds.py describes. For the
cheap indicators and risk measures at growing sizes it times the calls shared by one thread and
by eight in both builds, and prints the estimated engine time per call (from the cost figures
measured in the same run) next to how much faster eight threads that release the lock are than
eight that keep it: the crossover is the engine time from which releasing wins.

`table` prints, for the installed module (or each build given, all of them timed in the same
rounds), what eight threads calling the
cheap indicators and the cheap risk measures achieve against one thread at 1,023 to 65,536 rows,
next to the same ratio of `math.fsum` over 2,000 floats (a function of the interpreter's own that
keeps the lock), timed in every row's rounds and taken as the best over the whole run; the last
columns divide each ratio by fsum's. The
target: at least 0.85 of fsum's ratio at every size, at least 2 at 65,536 rows.

`mix` times the daily data of many shares: the twelve indicators a thread pool over a market
computes most (run.py's THREAD_BATCH) at their defaults over 2,000 rows per share, 40 shares by
default (480 calls; `--shares` sets the number). In the same rounds: the calls shared by eight
threads against one; as many `math.fsum` calls over 2,000 floats as take the same time on one
thread, on eight threads against one; and a pool of eight worker processes, started before the
timing and given one batch of shares each, three ways: sent the shares' columns and sending back
the whole results, sent the columns and sending back each result column's last value (what a
screen keeps), or holding the columns already (forked after they were made, as workers that read
their own data) and sending back the last values. Each of `--runs` runs prints one row, every
figure but the milliseconds a throughput against one thread.

Every measurement interleaves what it compares (builds, thread counts, fsum) within each round
and keeps the best of the rounds: on a shared machine a burst of other work then spoils a round,
not a cell.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import functools
import json
import math
import multiprocessing
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
from compare_builds import load_reference  # noqa: E402
from run import THREAD_BATCH, shared_queue_seconds  # noqa: E402
from timing import best_times  # noqa: E402

from kestova_daviv import _native  # noqa: E402

# Calls a thread pool over a market's tickers makes often, cheap per row (0.5 to 7 ns): those for
# which handing the lock over weighs most.
CHEAP_INDICATORS = ("sma", "ema", "roc", "mom", "obv", "true_range", "willr", "wma")
CHEAP_MEASURES = ("sharpe_ratio", "max_drawdown", "annual_volatility", "sortino_ratio", "skew", "calmar_ratio",
                  "var_historical")
TABLE_ROWS = (1_023, 1_024, 2_048, 4_096, 8_192, 16_384, 65_536)
CROSSOVER_ROWS = (1_024, 2_048, 4_096, 6_144, 8_192, 12_288, 16_384, 24_576, 32_768)
DISTINCT_SERIES = 8  # calls cycle over this many different series of each size
SECONDS_PER_CASE = 0.12  # single-thread time of one case's calls, about
FSUM_VALUES = 2_000


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def ohlcv_bytes(rows: int, seed: int) -> dict[str, bytes]:
    return {k: np.ascontiguousarray(v, dtype=np.float64).tobytes() for k, v in data.make_ohlcv(rows, seed=seed).items()}


def indicator_inputs(names, rows: int, seed: int) -> list[tuple[str, dict[str, bytes]]]:
    cat = {e["name"]: e for e in json.loads(_native.ta_catalog())}
    cols = ohlcv_bytes(rows, seed)
    return [(n, {k: cols[k] for k in cat[n]["inputs"]}) for n in names]


def measure_inputs(names, returns: int, seed: int) -> list[tuple[str, bytes, bytes | None]]:
    cat = {e["name"]: e for e in json.loads(_native.risk_catalog())}
    r, m = data.returns_pair(returns, seed=seed)
    rb, mb = r.tobytes(), m.tobytes()
    return [(n, rb, mb if cat[n]["benchmark"] else None) for n in names]


# ---- cost figures ---------------------------------------------------------------------------------


def cost_figures(mod, ta_names, risk_names, repeats: int = 7) -> dict[str, dict[str, float]]:
    """Picoseconds of engine time per input row of each name: the slope between two sizes."""
    out: dict[str, dict[str, float]] = {"indicators": {}, "risk measures": {}}
    small, large = 1_024, 8_064  # both below the size from which results are written in place
    s_in = dict(indicator_inputs(ta_names, small, 11))
    l_in = dict(indicator_inputs(ta_names, large, 11))
    for n in ta_names:
        t = best_times({"s": lambda n=n: mod.ta_compute(n, s_in[n], {}),
                        "l": lambda n=n: mod.ta_compute(n, l_in[n], {})}, 0.02, repeats)
        out["indicators"][n] = max(0.0, (t["l"] - t["s"]) / (large - small) * 1e12)
    small, large = 1_024, 16_384
    s_r = {n: (r, b) for n, r, b in measure_inputs(risk_names, small, 12)}
    l_r = {n: (r, b) for n, r, b in measure_inputs(risk_names, large, 12)}
    for n in risk_names:
        t = best_times({"s": lambda n=n: mod.risk_compute(n, *s_r[n], {}),
                        "l": lambda n=n: mod.risk_compute(n, *l_r[n], {})}, 0.02, repeats)
        out["risk measures"][n] = max(0.0, (t["l"] - t["s"]) / (large - small) * 1e12)
    return out


def cmd_costs(_args) -> None:
    ta_names = [e["name"] for e in json.loads(_native.ta_catalog())]
    risk_names = [e["name"] for e in json.loads(_native.risk_catalog())]
    figures = cost_figures(_native, ta_names, risk_names)
    for family, rows in figures.items():
        print(f"| {family} | picoseconds per row |")
        print("|---|---:|")
        for n, ps in rows.items():
            print(f"| {n} | {ps:,.0f} |")
        print()


# ---- threads --------------------------------------------------------------------------------------


def case_calls(mod, family: str, rows: int, per_call_s: float) -> list:
    """Calls of the cheap indicators or measures over DISTINCT_SERIES series of `rows`, as many
    as make about SECONDS_PER_CASE on one thread."""
    calls = []
    for s in range(DISTINCT_SERIES):
        if family == "indicators":
            for n, cols in indicator_inputs(CHEAP_INDICATORS, rows, 1000 + s):
                calls.append(lambda n=n, c=cols: mod.ta_compute(n, c, {}))
        else:
            for n, r, b in measure_inputs(CHEAP_MEASURES, rows, 2000 + s):
                calls.append(lambda n=n, r=r, b=b: mod.risk_compute(n, r, b, {}))
    want = max(len(calls), int(SECONDS_PER_CASE / per_call_s))
    return [calls[i % len(calls)] for i in range(want)]


def per_call_seconds(calls: list) -> float:
    for c in calls:
        c()
    return best_times({"x": lambda: [c() for c in calls]}, 0.02, 3)["x"] / len(calls)


def fsum_calls(count: int) -> list:
    values = [data.make_ohlcv(FSUM_VALUES, seed=1000 + s)["close"].tolist() for s in range(DISTINCT_SERIES)]
    return [lambda v=values[i % DISTINCT_SERIES]: math.fsum(v) for i in range(count)]


def best_rounds(cases: dict[str, list], rounds: int) -> dict[str, dict[int, float]]:
    """Best seconds of each case on 1 and 8 threads, every case and thread count in every round."""
    best = {k: {1: math.inf, 8: math.inf} for k in cases}
    for _ in range(rounds):
        for k, calls in cases.items():
            for threads in (1, 8):
                best[k][threads] = min(best[k][threads], shared_queue_seconds(calls, threads))
    return best


def cmd_table(args) -> None:
    builds = {"installed": _native} if not args.builds else {p: load_reference(p) for p in args.builds}
    fsum = fsum_calls(int(SECONDS_PER_CASE / per_call_seconds(fsum_calls(2_000))))
    families = ("indicators", "risk measures")
    ratios: dict[str, list] = {label: [] for label in builds}
    fsum_best = {1: math.inf, 8: math.inf}
    for rows in TABLE_ROWS:
        # Every build, family and fsum in the same rounds, so that they see the same load.
        cases = {}
        for family in families:
            per_call = per_call_seconds(case_calls(_native, family, rows, 1.0))
            for label, mod in builds.items():
                cases[(label, family)] = case_calls(mod, family, rows, per_call)
        cases["fsum"] = fsum
        log(f"table: {rows:,} rows")
        b = best_rounds(cases, args.rounds)
        for threads in (1, 8):  # fsum is the same calls in every row: its best over the whole run
            fsum_best[threads] = min(fsum_best[threads], b["fsum"][threads])
        for label in builds:
            ratios[label].append((rows, *(b[(label, f)][1] / b[(label, f)][8] for f in families)))
    ref = fsum_best[1] / fsum_best[8]
    for label, table in ratios.items():
        print(f"{label}: 8 threads against one; cheap indicators {', '.join(CHEAP_INDICATORS)}; "
              f"risk measures {', '.join(CHEAP_MEASURES)}; best of {args.rounds} rounds; "
              f"math.fsum over {FSUM_VALUES:,} floats in the same rounds: {ref:.2f}\n")
        print("| rows | indicators | risk measures | indicators / fsum | risk measures / fsum |")
        print("|---:|---:|---:|---:|---:|")
        for rows, ind, risk in table:
            print(f"| {rows:,} | {ind:.2f} | {risk:.2f} | {ind / ref:.2f} | {risk / ref:.2f} |")
        print(flush=True)


def cmd_crossover(args) -> None:
    builds = {"release": load_reference(args.always), "keep": load_reference(args.never)}
    figures = cost_figures(_native, CHEAP_INDICATORS, CHEAP_MEASURES)
    print("| family | rows | engine time per call (µs) | release: 8 threads / 1 | keep: 8 threads / 1 "
          "| 8 threads, release / keep |")
    print("|---|---:|---:|---:|---:|---:|")
    for family in ("indicators", "risk measures"):
        mean_ps = sum(figures[family].values()) / len(figures[family])
        for rows in CROSSOVER_ROWS:
            probe = case_calls(_native, family, rows, 1.0)
            per_call = per_call_seconds(probe)
            cases = {k: case_calls(mod, family, rows, per_call) for k, mod in builds.items()}
            log(f"crossover: {family}, {rows:,} rows")
            b = best_rounds(cases, args.rounds)
            print(f"| {family} | {rows:,} | {mean_ps * rows / 1e6:.1f} | {b['release'][1] / b['release'][8]:.2f} "
                  f"| {b['keep'][1] / b['keep'][8]:.2f} | {b['keep'][8] / b['release'][8]:.2f} |", flush=True)


# ---- a realistic mix ------------------------------------------------------------------------------

MIX_ROWS = 2_000
MIX_WORKERS = 8
# The shares of the run; worker processes forked after it is set hold their own copy, as workers
# that read their shares' data themselves would.
_held_shares: list = []


def mix_shares(count: int) -> list[list[tuple[str, dict[str, bytes]]]]:
    """One list per share of (indicator, its input columns), the share's columns shared."""
    return [indicator_inputs(THREAD_BATCH, MIX_ROWS, 3000 + s) for s in range(count)]


def compute_share(share, whole: bool) -> list:
    """A worker process's task: one share's indicators, given its columns or the index of a share
    it holds; the results sent back whole or, as a screen over many shares needs, only the last
    value of each column."""
    calls = _held_shares[share] if isinstance(share, int) else share
    results = [_native.ta_compute(n, cols, {}) for n, cols in calls]
    if whole:
        return results
    return [[np.frombuffer(buf, dtype="<i8" if dtype == "int64" else "<f8")[-1].item() for _, dtype, buf in r["columns"]]
            for r in results]


def pool_seconds(pool: concurrent.futures.ProcessPoolExecutor, tasks: list, whole: bool) -> float:
    """Seconds for the pool to do every task, in one batch per worker."""
    t0 = time.perf_counter()
    done = list(pool.map(functools.partial(compute_share, whole=whole), tasks,
                         chunksize=-(-len(tasks) // MIX_WORKERS)))
    elapsed = time.perf_counter() - t0
    assert len(done) == len(tasks)
    return elapsed


def cmd_mix(args) -> None:
    global _held_shares
    shares = _held_shares = mix_shares(args.shares)
    calls = [lambda n=n, c=cols: _native.ta_compute(n, c, {}) for share in shares for n, cols in share]
    one = per_call_seconds(calls) * len(calls)
    fsum = fsum_calls(max(1, int(one / per_call_seconds(fsum_calls(2_000)))))
    log(f"mix: {len(calls)} calls, {one * 1e3:.1f} ms on one thread; {len(fsum)} fsum calls")
    print(f"{len(calls)} calls ({', '.join(THREAD_BATCH)} over {args.shares} shares of {MIX_ROWS:,} rows, "
          f"defaults); math.fsum over {FSUM_VALUES:,} floats, {len(fsum)} calls; {MIX_WORKERS} worker processes, "
          f"one batch of shares each, sent the columns and sending back the results whole or each column's "
          f"last value, or holding the columns already and sending back the last values; best of "
          f"{args.rounds} rounds per run; throughput against one thread\n")
    print("| run | 1 thread (ms) | 8 threads (ms) | 8 threads | fsum: 8 threads | 8 threads / fsum's "
          "| processes: sent, whole | sent, last values | held, last values |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    variants = {"sent, whole": (shares, True), "sent, last": (shares, False),
                "held, last": (list(range(len(shares))), False)}
    with concurrent.futures.ProcessPoolExecutor(MIX_WORKERS, mp_context=multiprocessing.get_context("fork")) as pool:
        pool_seconds(pool, variants["held, last"][0], False)  # starts the workers
        for run in range(1, args.runs + 1):
            b = best_rounds({"mix": calls, "fsum": fsum}, args.rounds)
            procs = {k: math.inf for k in variants}
            for _ in range(args.rounds):
                for k, (tasks, whole) in variants.items():
                    procs[k] = min(procs[k], pool_seconds(pool, tasks, whole))
            one_thread = b["mix"][1]
            mix = one_thread / b["mix"][8]
            ref = b["fsum"][1] / b["fsum"][8]
            print(f"| {run} | {one_thread * 1e3:.1f} | {b['mix'][8] * 1e3:.1f} | {mix:.2f} | {ref:.2f} | {mix / ref:.2f} | "
                  + " | ".join(f"{one_thread / procs[k]:.2f}" for k in variants) + " |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("costs").set_defaults(run=cmd_costs)
    p = sub.add_parser("crossover")
    p.add_argument("always")
    p.add_argument("never")
    p.add_argument("--rounds", type=int, default=7)
    p.set_defaults(run=cmd_crossover)
    p = sub.add_parser("table")
    p.add_argument("builds", nargs="*")
    p.add_argument("--rounds", type=int, default=7)
    p.set_defaults(run=cmd_table)
    p = sub.add_parser("mix")
    p.add_argument("--shares", type=int, default=40)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--rounds", type=int, default=7)
    p.set_defaults(run=cmd_mix)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
