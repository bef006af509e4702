"""Benchmarks of kestova_daviv against the reference libraries, all in one run.

    .venv/bin/python bench/run.py            # the full run (about ten minutes)
    .venv/bin/python bench/run.py --quick    # a smaller run (about two minutes)

Needs the reference libraries: bash tools/setup.sh --oracles. Prints the ratio tables and writes
bench/results/results.json, bench/results/results.md and bench/results/bench.png (or the folder
given by --out). See bench/README.md for what is measured and the targets.
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
import oracles  # noqa: E402
import report  # noqa: E402
from timing import best_times  # noqa: E402

from kestova_daviv import _native  # noqa: E402

SECTIONS = ("indicators", "overhead", "threads", "risk", "memory", "linearity")
THREAD_BATCH = ("sma", "ema", "rsi", "atr", "macd", "bbands", "adx", "stoch", "willr", "cci", "mfi", "obv")


def machine_info() -> dict:
    model = "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    from importlib import metadata

    versions = {}
    for dist in ("numpy", "pandas", "TA-Lib", "pandas-ta-classic", "ta", "empyrical-reloaded", "scipy"):
        try:
            versions[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:  # an oracle that is not installed is reported
            versions[dist] = "missing"
    details = {}
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            key = key.strip()
            if key in ("cpu family", "model", "cache size") and key not in details:
                details[key] = value.strip()
    except OSError:
        pass
    blas = []
    try:
        from threadpoolctl import threadpool_info

        blas = [{k: i.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
                for i in threadpool_info()]
    except Exception:
        pass
    return {
        "nproc": os.cpu_count(),
        "affinity": len(os.sched_getaffinity(0)),
        "cpu": model,
        "cpu_details": details,
        "machine": platform.machine(),
        "python": platform.python_version(),
        "kestova_daviv": _native.build_info().get("version", "?"),
        "versions": versions,
        "blas": blas,
        "env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS",
                                           "OMP_NUM_THREADS") if k in os.environ},
        "date": time.strftime("%Y-%m-%d %H:%M"),
    }


class Inputs:
    """The columns of one data set in every form the candidates take, built before timing."""

    def __init__(self, cols: dict[str, np.ndarray], with_pandas: bool):
        self.np = {k: np.ascontiguousarray(v, dtype=np.float64) for k, v in cols.items()}
        self.bytes = {k: v.tobytes() for k, v in self.np.items()}
        self.pd = None
        if with_pandas:
            import pandas as pd

            index = pd.date_range("1970-01-01", periods=len(self.np["close"]), freq="h")
            self.pd = {k: pd.Series(v, index=index, name=k) for k, v in self.np.items()}


def catalog() -> list[dict]:
    return json.loads(_native.ta_catalog())


def ours(name: str, inputs: dict[str, bytes]):
    return lambda: _native.ta_compute(name, inputs, {})


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---- 1. every indicator against the libraries -----------------------------------------------------


def run_indicators(cfg) -> dict:
    talib_o = oracles.talib_oracles()
    pta_o = oracles.pandas_ta_oracles()
    ta_o = oracles.ta_oracles()
    rows = catalog()
    out: dict = {"sizes": cfg.sizes, "rows": {}}
    slow: dict[tuple[str, str], float] = {}  # (library, indicator) -> time at the last size
    for n in cfg.sizes:
        inp = Inputs(data.make_ohlcv(n), with_pandas=True)
        log(f"indicators: n = {n:,}")
        for row in rows:
            name = row["name"]
            bts = {k: inp.bytes[k] for k in row["inputs"]}
            if _native.ta_compute(name, bts, {}) is None:
                raise SystemExit(f"{name} gave no result at n = {n}")
            cands = {"ours": ours(name, bts)}
            for lib, table, cols in (("talib", talib_o, inp.np), ("pandas_ta", pta_o, inp.pd), ("ta", ta_o, inp.pd)):
                if name not in table:
                    continue
                prev = slow.get((lib, name))
                if prev is not None and prev * (n / prev_n) > 4 * cfg.max_call:
                    continue  # projected well past the budget: not timed at this size
                fn = table[name].fn
                cands[lib] = (lambda f=fn, c=cols: f(c))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                times = best_times(cands, cfg.min_time, cfg.repeats, cfg.max_call)
            for lib, t in times.items():
                if lib != "ours" and t is not None:
                    slow[(lib, name)] = t
            entry = out["rows"].setdefault(name, {"talib": talib_o[name].label if name in talib_o else None,
                                                  "talib_target": talib_o[name].target if name in talib_o else False,
                                                  "pandas_ta": pta_o[name].label if name in pta_o else None,
                                                  "ta": ta_o[name].label if name in ta_o else None,
                                                  "times": {}})
            entry["times"][str(n)] = times
        prev_n = n
    return out


# ---- 2. per-call overhead -------------------------------------------------------------------------


def run_overhead(cfg) -> dict:
    import talib

    inp = Inputs(data.make_ohlcv(100), with_pandas=False)
    close_b = {"close": inp.bytes["close"]}
    close_np = inp.np["close"]
    params: dict = {}
    cands = {
        "ours": lambda: _native.ta_compute("sma", close_b, params),
        "talib": lambda: talib.SMA(close_np, 14),
    }
    times = best_times(cands, cfg.min_time * 4, cfg.repeats * 2)
    return {"rows": 100, "indicator": "sma", "times": times}


# ---- 3. threads -----------------------------------------------------------------------------------


def shared_queue_seconds(calls: list, threads: int) -> float:
    """Seconds for `threads` threads to run every call of `calls` (zero-argument callables), each
    thread taking the next call from one shared queue."""
    counter = itertools.count()
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        while True:
            i = next(counter)
            if i >= len(calls):
                return
            calls[i]()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - t0


def best_thread_seconds(calls: list, counts: tuple[int, ...], repeats: int) -> dict[str, float]:
    """Best of `repeats` rounds per thread count, the counts interleaved within each round."""
    for call in calls[:64]:
        call()  # warm up
    best: dict[int, float] = {}
    for _ in range(repeats):
        for threads in counts:
            best[threads] = min(best.get(threads, float("inf")), shared_queue_seconds(calls, threads))
    return {str(k): v for k, v in best.items()}


def indicator_calls(rows: int, symbols: int, names=None, mod=_native) -> list:
    """One ta_compute call per (symbol, indicator), symbol by symbol, with default parameters."""
    entries = [r for r in catalog() if names is None or r["name"] in names]
    calls = []
    for s in range(symbols):
        inp = Inputs(data.make_ohlcv(rows, seed=1000 + s), with_pandas=False)
        for r in entries:
            bts = {k: inp.bytes[k] for k in r["inputs"]}
            calls.append(lambda name=r["name"], b=bts: mod.ta_compute(name, b, {}))
    return calls


def risk_calls(returns: int, symbols: int, mod=_native) -> list:
    """One risk_compute call per (symbol, measure), with default options."""
    measures = json.loads(_native.risk_catalog())
    calls = []
    for s in range(symbols):
        r, m = data.returns_pair(returns, seed=2000 + s)
        rb, mb = r.tobytes(), m.tobytes()
        for spec in measures:
            bench = mb if spec["benchmark"] else None
            calls.append(lambda name=spec["name"], b=bench, r=rb: mod.risk_compute(name, r, b, {}))
    return calls


def ratio_calls(ratios: int | None, years: int, symbols: int, mod=_native) -> list:
    """fa_compute per company: `ratios` of the DN ratios (None: all of them) over `years` years."""
    ids = None
    if ratios is not None:
        ids = [e["id"] for e in json.loads(_native.fa_catalog()) if "DN" in e["templates"]][:ratios]
    calls = []
    for s in range(symbols):
        annual, market = data.company(years, seed=3000 + s)
        calls.append(lambda a=annual, m=market: mod.fa_compute("DN", a, {}, m, "year", "vn", {}, ids))
    return calls


def run_threads(cfg) -> dict:
    # Daily data of many shares: every indicator of 96 shares over 2,000 sessions (eight years).
    daily = indicator_calls(2_000, 96)
    log(f"threads: daily, {len(daily)} calls")
    out = {"daily": {"rows": 2_000, "symbols": 96, "calls": len(daily),
                     "seconds": best_thread_seconds(daily, (1, 2, 4, 8), cfg.repeats + 2)}}
    del daily
    # The same number of calls of a function of the interpreter's own that holds the lock
    # throughout (math.fsum over 2,000 floats): what handing the lock between threads costs on
    # this machine when no call releases it.
    values = [data.make_ohlcv(2_000, seed=1000 + s)["close"].tolist() for s in range(96)]
    held = [lambda v=values[i % 96]: math.fsum(v) for i in range(out["daily"]["calls"])]
    out["daily"]["reference_seconds"] = best_thread_seconds(held, (1, 8), cfg.repeats + 2)
    del held, values
    # Long series: 48 calls over 1e6 rows.
    long_calls = indicator_calls(cfg.thread_rows, 1, THREAD_BATCH) * cfg.thread_rounds
    log(f"threads: long, {len(long_calls)} calls")
    out["long"] = {"rows": cfg.thread_rows, "calls": len(long_calls), "indicators": list(THREAD_BATCH),
                   "seconds": best_thread_seconds(long_calls, (1, 2, 4), cfg.repeats + 2)}
    del long_calls
    # Around the sizes from which calls release the interpreter lock (rows × each indicator's or
    # measure's cost figure against one crossover): one thread against eight.
    sizes = []
    for rows in (1_000, 2_000, 4_096, 8_192, 16_384, 65_536):
        sizes.append(("indicators", f"{rows:,} rows", indicator_calls(rows, max(2, 192_000 // rows))))
    for returns in (250, 1_024, 2_520, 4_096, 8_192):
        sizes.append(("risk measures", f"{returns:,} returns", risk_calls(returns, max(4, 200_000 // returns))))
    for ratios, years in ((16, 3), (40, 3), (None, 3), (None, 10)):
        label = f"{'all' if ratios is None else ratios} ratios × {years} years"
        sizes.append(("ratios", label, ratio_calls(ratios, years, 96)))
    out["sizes"] = []
    for family, label, calls in sizes:
        log(f"threads: {family}, {label}")
        out["sizes"].append({"family": family, "size": label, "calls": len(calls),
                             "seconds": best_thread_seconds(calls, (1, 8), cfg.repeats + 2)})
    return out


# ---- 4. risk measures -----------------------------------------------------------------------------


def run_risk(cfg) -> dict:
    r, m = data.returns_pair(2520)
    rb, mb = r.tobytes(), m.tobytes()
    measures = json.loads(_native.risk_catalog())
    risk_o = oracles.risk_oracles()
    out = {"returns": len(r), "rows": {}}
    for spec in measures:
        name = spec["name"]
        bench = mb if spec["benchmark"] else None
        cands = {"ours": (lambda nm=name, b=bench: _native.risk_compute(nm, rb, b, {}))}
        if name in risk_o:
            cands["oracle"] = (lambda f=risk_o[name].fn: f(r, m))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ref = cands["oracle"]() if "oracle" in cands else None
            times = best_times(cands, cfg.min_time, cfg.repeats)
        value = cands["ours"]()
        out["rows"][name] = {"oracle": risk_o[name].label if name in risk_o else None, "times": times,
                             "ours_value": value, "oracle_value": None if ref is None else float(ref)}
    out["quantiles"] = run_quantiles(cfg)
    return out


QUANTILE_RETURNS = (2_520, 25_200)  # ten and a hundred years of daily returns


def run_quantiles(cfg) -> dict:
    """The measures that rest on a quantile against numpy's percentile at two lengths, so that a
    cost growing faster than the series shows (held to report.QUANTILE_LIMIT)."""
    quantile_o = oracles.quantile_oracles()
    out = {"returns": list(QUANTILE_RETURNS), "rows": {}}
    for n in QUANTILE_RETURNS:
        r, m = data.returns_pair(n)
        rb = r.tobytes()
        for name, oracle in quantile_o.items():
            cands = {"ours": (lambda nm=name: _native.risk_compute(nm, rb, None, {})),
                     "numpy": (lambda f=oracle.fn: f(r, m))}
            times = best_times(cands, cfg.min_time, cfg.repeats)
            out["rows"].setdefault(name, {"oracle": oracle.label, "sizes": {}})["sizes"][str(n)] = {
                "times": times, "ours_value": cands["ours"](), "oracle_value": float(cands["numpy"]())}
    return out


# ---- 5. memory ------------------------------------------------------------------------------------


def run_memory(cfg) -> dict:
    n = cfg.memory_rows
    cols = data.make_ohlcv(n)
    names = [r["name"] for r in catalog()] if cfg.memory_all else list(cfg.memory_names)
    out = {"rows": n, "results": {}}
    with tempfile.TemporaryDirectory(prefix="kd-bench-") as tmp:
        for k, v in cols.items():
            np.ascontiguousarray(v, dtype="<f8").tofile(os.path.join(tmp, f"{k}.f64"))
        del cols
        for name in names:
            proc = subprocess.run([sys.executable, str(HERE / "memory_probe.py"), tmp, name], capture_output=True,
                                  text=True, check=False)
            if proc.returncode != 0:
                out["results"][name] = {"error": proc.stderr.strip().splitlines()[-1:]}
                continue
            out["results"][name] = json.loads(proc.stdout)
    return out


# ---- 6. linear growth on awkward data -------------------------------------------------------------


def run_linearity(cfg) -> dict:
    """Our time at three sizes n1 < n2 < n3 per indicator and data shape. n1 -> n2 is the growth
    the targets name; n2 -> n3 (both far beyond the caches) isolates the algorithm: 2 for linear
    time, 16 for quadratic."""
    sizes = list(cfg.linear_sizes)
    rows = catalog()
    out = {"sizes": sizes, "shapes": {}}
    for shape in data.SHAPES:
        log(f"linearity: {shape}")
        sets = {n: Inputs(data.make_shape(shape, n), with_pandas=False) for n in sizes}
        res = {}
        for row in rows:
            name = row["name"]
            times = {}
            for n, inp in sets.items():
                bts = {k: inp.bytes[k] for k in row["inputs"]}
                times[str(n)] = best_times({"ours": ours(name, bts)}, cfg.min_time, max(2, cfg.repeats - 2))["ours"]
            res[name] = {"times": times}
        out["shapes"][shape] = res
        del sets
    return out


# ---- main -----------------------------------------------------------------------------------------


class Config:
    def __init__(self, quick: bool):
        self.quick = quick
        self.sizes = [1_000, 10_000, 100_000] if quick else [1_000, 10_000, 100_000, 1_000_000]
        self.min_time = 0.01 if quick else 0.04
        self.repeats = 3 if quick else 5
        self.max_call = 0.5 if quick else 2.0
        self.thread_rows = 1_000_000
        self.thread_rounds = 4
        self.memory_rows = 1_000_000 if quick else 10_000_000
        self.memory_all = not quick
        self.memory_names = ("sma", "macd", "adx", "bbands", "stoch", "squeeze_pro", "ichimoku")
        self.linear_sizes = (100_000, 1_000_000, 4_000_000)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller sizes and fewer repeats")
    ap.add_argument("--sections", default=",".join(SECTIONS), help="comma-separated subset of " + ", ".join(SECTIONS))
    ap.add_argument("--out", default=str(HERE / "results"), help="folder for results.json, results.md, bench.png")
    args = ap.parse_args()
    cfg = Config(args.quick)
    wanted = [s.strip() for s in args.sections.split(",") if s.strip()]
    for s in wanted:
        if s not in SECTIONS:
            ap.error(f"unknown section {s!r}")

    results: dict = {"machine": machine_info(), "quick": args.quick}
    started = time.perf_counter()
    runners = {"indicators": run_indicators, "overhead": run_overhead, "threads": run_threads, "risk": run_risk,
               "memory": run_memory, "linearity": run_linearity}
    for section in SECTIONS:
        if section in wanted:
            t0 = time.perf_counter()
            log(f"== {section}")
            results[section] = runners[section](cfg)
            log(f"   {section}: {time.perf_counter() - t0:.0f} s")
    results["seconds"] = time.perf_counter() - started

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    text = report.markdown(results)
    (out / "results.md").write_text(text)
    print(text)
    if "indicators" in results:
        report.chart(results, out / "bench.png")
        log(f"chart: {out / 'bench.png'}")


if __name__ == "__main__":
    main()
