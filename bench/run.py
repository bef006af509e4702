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


def run_threads(cfg) -> dict:
    n = cfg.thread_rows
    inp = Inputs(data.make_ohlcv(n), with_pandas=False)
    rows = {r["name"]: r for r in catalog()}
    calls = [(name, {k: inp.bytes[k] for k in rows[name]["inputs"]}) for name in THREAD_BATCH] * cfg.thread_rounds
    for name, bts in calls[: len(THREAD_BATCH)]:
        _native.ta_compute(name, bts, {})  # warm up

    def run(threads: int) -> float:
        counter = itertools.count()
        barrier = threading.Barrier(threads + 1)

        def work():
            barrier.wait()
            while True:
                i = next(counter)
                if i >= len(calls):
                    return
                name, bts = calls[i]
                _native.ta_compute(name, bts, {})

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        barrier.wait()
        t0 = time.perf_counter()
        for w in workers:
            w.join()
        return time.perf_counter() - t0

    result = {"rows": n, "calls": len(calls), "indicators": list(THREAD_BATCH), "seconds": {}}
    best: dict[int, float] = {}
    for _ in range(cfg.repeats + 2):
        for threads in (1, 2, 4):
            t = run(threads)
            best[threads] = min(best.get(threads, float("inf")), t)
    for threads, t in best.items():
        result["seconds"][str(threads)] = t
    return result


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
