"""Tables (markdown) and the chart of one benchmark run, with every target checked."""

from __future__ import annotations

import math

from oracles import ONE_PASS

TALIB_LIMIT = 1.25  # within 1.25x of TA-Lib's time at 1e5 and 1e6 rows
PANDAS_TA_SPEEDUP = 50.0  # at least 50x faster than pandas-ta-classic at 10,000 rows
OVERHEAD_LIMIT = 2.0  # per-call overhead within 2x of TA-Lib's wrapper
THREAD_EFFICIENCY = 0.8  # 4 threads give 0.8 * min(4, cores) the single-thread throughput
GROWTH_LIMIT = 40.0  # t(1e6) / t(1e5): linear is 10, up to ~3x more from leaving the caches; quadratic 100
# t(n3) / t(n2), both beyond the caches: linear k = n3 / n2, quadratic k * k; the limit is their
# geometric mean, k ** 1.5 (8 for 1e6 -> 4e6).
def growth_limit_large(n2: int, n3: int) -> float:
    return (n3 / n2) ** 1.5
MEMORY_MULTIPLE = 3.0  # peak during a call / (input + output bytes)
QUANTILE_LIMIT = 0.8  # the quantile measures within 0.8x of numpy's percentile at 2,520 and 25,200 returns


def _n(n: int) -> str:
    return f"{n:.0e}".replace("e+0", "e")


def _ok(flag: bool | None) -> str:
    return "" if flag is None else ("✓" if flag else "✗ MISSED")


def _fmt(x: float | None, digits: int = 2) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "—"
    if x >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def talib_ratio(entry: dict, n: int) -> float | None:
    t = entry["times"].get(str(n), {})
    if t.get("ours") is None or t.get("talib") is None:
        return None
    return t["ours"] / t["talib"]


def speedup(entry: dict, n: int, lib: str) -> float | None:
    t = entry["times"].get(str(n), {})
    if t.get("ours") is None or t.get(lib) is None:
        return None
    return t[lib] / t["ours"]


def talib_target(name: str, entry: dict, n: int) -> bool | None:
    if n < 100_000 or not entry["talib_target"]:
        return None
    r = talib_ratio(entry, n)
    if r is None:
        return None
    return r <= (1.0 if name in ONE_PASS else TALIB_LIMIT)


def _thread_rows(seconds: dict[str, float], calls: int, target_at: str, need: float, label: str,
                 missed: list[str]) -> list[str]:
    """Rows of a table of throughput by thread count; the row of `target_at` threads is held to
    `need` times the throughput of one thread."""
    rows = ["| threads | seconds | calls/s | speedup | target |", "|---:|---:|---:|---:|---|"]
    for k, t in seconds.items():
        sp = seconds["1"] / t
        ok = None if k != target_at else sp >= need
        if ok is False:
            missed.append(label)
        rows.append(f"| {k} | {t:.3f} | {calls / t:,.1f} | {sp:.2f} | {'' if ok is None else f'≥ {need:.1f} ' + _ok(ok)} |")
    return rows


def _quantile_rows(qt: dict, missed: list[str]) -> list[str]:
    """The quantile measures against numpy's percentile at each length, held to QUANTILE_LIMIT."""
    rows = ["### Quantile measures against numpy\n",
            f"Our time / numpy's time (below 1: we are faster). Target at every length: ≤ {QUANTILE_LIMIT}. numpy's "
            "side of var_historical and cvar_historical takes the 5% quantile at 0.05, ours at 1 − 0.95 (just "
            "above it), so their values differ in the last digits.\n",
            "| measure | numpy | returns | ours (µs) | numpy (µs) | ratio | ours | numpy | target |",
            "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for name, e in qt["rows"].items():
        for n, c in e["sizes"].items():
            t = c["times"]
            ratio = t["ours"] / t["numpy"]
            ok = ratio <= QUANTILE_LIMIT
            if not ok:
                missed.append(f"quantile ratio: {name} at {int(n):,}")
            rows.append(f"| {name} | {e['oracle']} | {int(n):,} | {t['ours'] * 1e6:.2f} | {t['numpy'] * 1e6:.2f} | "
                        f"{ratio:.2f} | {c['ours_value']:.10g} | {c['oracle_value']:.10g} | {_ok(ok)} |")
    rows.append("")
    return rows


def markdown(res: dict) -> str:
    out: list[str] = []
    m = res["machine"]
    out.append("## Machine\n")
    details = ", ".join(f"{k} {v}" for k, v in m.get("cpu_details", {}).items())
    out.append(f"- CPU: {m['cpu']} ({m['machine']}{', ' + details if details else ''}), nproc {m['nproc']}, "
               f"usable cores {m['affinity']}")
    out.append(f"- Python {m['python']}; " + ", ".join(f"{k} {v}" for k, v in m["versions"].items()))
    if m.get("blas"):
        out.append("- BLAS: " + "; ".join(f"{b.get('internal_api')} {b.get('version')} {b.get('architecture')} "
                                            f"threads {b.get('num_threads')}" for b in m["blas"]))
    out.append(f"- Environment: {m['env'] or 'no OPENBLAS_* / OMP_* variables set'}")
    out.append(f"- Run: {m['date']}, {'quick' if res.get('quick') else 'full'} mode, {res.get('seconds', 0):.0f} s\n")

    missed: list[str] = []

    if "indicators" in res:
        ind = res["indicators"]
        sizes = ind["sizes"]
        out.append("## Indicators against TA-Lib\n")
        out.append("Our time / TA-Lib's time (below 1: we are faster). Target at 1e5 and 1e6 rows: ≤ 1.25, and "
                   "≤ 1.0 for the one-pass indicators (" + ", ".join(ONE_PASS) + ").\n")
        out.append("| indicator | TA-Lib calls | " + " | ".join(_n(n) for n in sizes) + " | ours at "
                   f"{_n(sizes[-1])} (ms) | target |")
        out.append("|---|---|" + "---:|" * len(sizes) + "---:|---|")
        for name, e in ind["rows"].items():
            if not e["talib"]:
                continue
            flags = [talib_target(name, e, n) for n in sizes]
            flags = [f for f in flags if f is not None]
            verdict = ("info only: another formula" if not e["talib_target"]
                       else _ok(all(flags)) if flags else "")
            if e["talib_target"] and flags and not all(flags):
                missed.append(f"TA-Lib ratio: {name}")
            t_last = e["times"].get(str(sizes[-1]), {}).get("ours")
            out.append(f"| {name} | {e['talib']} | " + " | ".join(_fmt(talib_ratio(e, n)) for n in sizes) +
                       f" | {_fmt(None if t_last is None else t_last * 1e3, 3)} | {verdict} |")
        out.append("")

        out.append("## Indicators against pandas-ta-classic and ta\n")
        out.append("Their time / our time (how many times faster we are); — where the library has no such "
                   "indicator or one call would take far longer than the time budget. Target: ≥ 50 against "
                   "pandas-ta-classic at 1e4 rows.\n")
        head = " | ".join(f"pandas-ta {_n(n)}" for n in sizes) + " | " + " | ".join(f"ta {_n(n)}" for n in sizes)
        out.append(f"| indicator | {head} | target |")
        out.append("|---|" + "---:|" * (2 * len(sizes)) + "---|")
        for name, e in ind["rows"].items():
            s = speedup(e, 10_000, "pandas_ta")
            ok = None if s is None else s >= PANDAS_TA_SPEEDUP
            if ok is False:
                missed.append(f"pandas-ta speedup: {name}")
            cells = [_fmt(speedup(e, n, "pandas_ta"), 1) for n in sizes] + [_fmt(speedup(e, n, "ta"), 1) for n in sizes]
            out.append(f"| {name} | " + " | ".join(cells) + f" | {_ok(ok)} |")
        out.append("")

    if "overhead" in res:
        o = res["overhead"]
        t = o["times"]
        ratio = t["ours"] / t["talib"]
        ok = ratio <= OVERHEAD_LIMIT
        if not ok:
            missed.append("per-call overhead")
        out.append("## Per-call overhead\n")
        out.append(f"`sma` over {o['rows']} rows: ours {t['ours'] * 1e6:.2f} µs, TA-Lib {t['talib'] * 1e6:.2f} µs per "
                   f"call; ratio {ratio:.2f} (target ≤ {OVERHEAD_LIMIT}) {_ok(ok)}\n")

    if "threads" in res:
        th = res["threads"]
        cores = res["machine"]["affinity"]
        out.append("## Threads\n")
        d = th["daily"]
        s = d["seconds"]
        out.append(f"Daily data of many shares: every indicator of {d['symbols']} shares over {d['rows']:,} rows "
                   f"({d['calls']:,} calls) shared by the threads; throughput relative to one thread. Target: "
                   "8 threads no slower than one.\n")
        out += _thread_rows(s, d["calls"], "8", 1.0, "threads on daily data", missed)
        ref = d.get("reference_seconds")
        if ref:
            out.append(f"\nFor reference, as many calls of `math.fsum` over 2,000 floats (the interpreter's own "
                       f"function, which keeps the lock throughout): {ref['1']:.3f} s on one thread, "
                       f"{ref['8']:.3f} s on eight ({ref['1'] / ref['8']:.2f} times one): the cost of handing the "
                       "lock between threads on this machine.")
        out.append("")
        lg = th["long"]
        s = lg["seconds"]
        need = THREAD_EFFICIENCY * min(4, cores)
        out.append(f"Long series: {lg['calls']} calls over {lg['rows']:,} rows ({', '.join(lg['indicators'])}), "
                   f"shared by the threads. Target: 4 threads ≥ {THREAD_EFFICIENCY} × min(4, cores) = {need:.1f} "
                   "times one.\n")
        out += _thread_rows(s, lg["calls"], "4", need, "thread scaling", missed)
        out.append("")
        out.append("Around the sizes from which calls release the interpreter lock (src/py/gil.hpp): 8 threads "
                   "against one.\n")
        out.append("| family | size | calls | 1 thread (s) | 8 threads (s) | speedup |")
        out.append("|---|---|---:|---:|---:|---:|")
        for e in th["sizes"]:
            s = e["seconds"]
            out.append(f"| {e['family']} | {e['size']} | {e['calls']:,} | {s['1']:.3f} | {s['8']:.3f} | "
                       f"{s['1'] / s['8']:.2f} |")
        out.append("")

    if "risk" in res:
        rk = res["risk"]
        out.append("## Risk measures\n")
        out.append(f"{rk['returns']:,} daily returns. Their time / our time; both values shown (the references "
                   "follow our definitions where the libraries differ, see bench/oracles.py).\n")
        out.append("| measure | reference | ours (µs) | reference (µs) | speedup | ours | reference |")
        out.append("|---|---|---:|---:|---:|---:|---:|")
        for name, e in rk["rows"].items():
            t = e["times"]
            sp = None if t.get("oracle") is None else t["oracle"] / t["ours"]
            ref = "—" if e["oracle_value"] is None else f"{e['oracle_value']:.10g}"
            t_ref = None if t.get("oracle") is None else t["oracle"] * 1e6
            out.append(f"| {name} | {e['oracle'] or '—'} | {t['ours'] * 1e6:.2f} | {_fmt(t_ref)} | {_fmt(sp, 1)} | "
                       f"{e['ours_value']:.10g} | {ref} |")
        out.append("")
        if "quantiles" in rk:
            out += _quantile_rows(rk["quantiles"], missed)

    if "memory" in res:
        mm = res["memory"]
        out.append("## Memory\n")
        out.append(f"Peak resident memory of one call over {mm['rows']:,} rows in a fresh process, counted from before "
                   f"the inputs were read, as a multiple of input + output bytes (target ≤ {MEMORY_MULTIPLE}).\n")
        out.append("| indicator | input MB | output MB | peak MB | multiple | target |")
        out.append("|---|---:|---:|---:|---:|---|")
        for name, e in mm["results"].items():
            if "error" in e:
                out.append(f"| {name} | — | — | — | — | error: {e['error']} |")
                missed.append(f"memory: {name}")
                continue
            peak = e["peak"] - e["base"]
            mult = peak / (e["input_bytes"] + e["output_bytes"])
            ok = mult <= MEMORY_MULTIPLE
            if not ok:
                missed.append(f"memory: {name}")
            out.append(f"| {name} | {e['input_bytes'] / 1e6:.0f} | {e['output_bytes'] / 1e6:.0f} | {peak / 1e6:.0f} | "
                       f"{mult:.2f} | {_ok(ok)} |")
        out.append("")

    if "linearity" in res:
        lin = res["linearity"]
        n1, n2, n3 = lin["sizes"]
        k = n3 / n2
        limit_large = growth_limit_large(n2, n3)
        shapes = list(lin["shapes"])
        out.append("## Growth on awkward data\n")
        out.append(f"Every indicator with its defaults on four data shapes. First figure: time at {n2:,} rows / time "
                   f"at {n1:,} rows (linear: 10; at {n1:,} rows a column of 0.8 MB stays in the caches, at {n2:,} "
                   f"rows it does not, which alone can add a factor of 2; quadratic: 100). Second: time at {n3:,} / "
                   f"time at {n2:,} rows, both beyond the caches (linear: {k:g}, quadratic: {k * k:g}). Target: first ≤ "
                   f"{GROWTH_LIMIT:.0f} and second ≤ {limit_large:.1f}. Third: our time at {n2:,} rows in ms.\n")
        out.append("| indicator | " + " | ".join(f"{s}" for s in shapes) + " | target |")
        out.append("|---|" + "---:|" * len(shapes) + "---|")
        names = list(next(iter(lin["shapes"].values())))
        for name in names:
            cells, good = [], True
            for s in shapes:
                t = lin["shapes"][s][name]["times"]
                a, b, c = (t.get(str(n)) for n in (n1, n2, n3))
                if None in (a, b, c):
                    good = False
                    cells.append("did not finish")
                    continue
                g1, g2 = b / a, c / b
                good = good and g1 <= GROWTH_LIMIT and g2 <= limit_large
                cells.append(f"{g1:.1f} / {g2:.2f} / {b * 1e3:.2f}")
            if not good:
                missed.append(f"growth: {name}")
            out.append(f"| {name} | " + " | ".join(cells) + f" | {_ok(good)} |")
        out.append("")

    out.append("## Targets missed\n")
    groups: dict[str, list[str]] = {}
    for m in missed:
        kind, _, name = m.partition(": ")
        groups.setdefault(kind, []).append(name or kind)
    out.append("\n".join(f"- {kind} ({len(names)}): {', '.join(names)}" for kind, names in groups.items())
               if groups else "None.")
    out.append("")
    return "\n".join(out)


def chart(res: dict, path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ind = res["indicators"]
    sizes = ind["sizes"]
    big = sizes[-1]
    rows = [(name, e) for name, e in ind["rows"].items() if e["talib"]]
    fig, axes = plt.subplots(2, 1, figsize=(13, 9.5))

    ax = axes[0]
    names = [n for n, _ in rows]
    x = range(len(rows))
    width = 0.4
    for k, n in enumerate([s for s in sizes if s >= 100_000]):
        vals = [talib_ratio(e, n) or 0.0 for _, e in rows]
        colors = ["#999999" if not e["talib_target"] else "#2b7bba" if k == 0 else "#1a4f7a" for _, e in rows]
        ax.bar([i + (k - 0.5) * width for i in x], vals, width, color=colors, label=f"{n:,} rows")
    ax.axhline(1.0, color="green", lw=1, ls="--", label="1.0 (one-pass target)")
    ax.axhline(TALIB_LIMIT, color="red", lw=1, ls="--", label=f"{TALIB_LIMIT} (target)")
    ax.set_xticks(list(x))
    ax.set_xticklabels(names, rotation=60, ha="right", fontsize=8)
    ax.set_ylabel("our time / TA-Lib time")
    ax.set_title("ta_compute against TA-Lib (lower is faster; grey: a different formula, not a target)")
    ax.legend(fontsize=8, loc="upper left")

    ax = axes[1]
    prow = [(name, speedup(e, 10_000, "pandas_ta"), speedup(e, 10_000, "ta")) for name, e in ind["rows"].items()]
    x = range(len(prow))
    ax.bar([i - 0.2 for i in x], [p or 0 for _, p, _ in prow], 0.4, color="#d9822b", label="pandas-ta-classic")
    ax.bar([i + 0.2 for i in x], [t or 0 for _, _, t in prow], 0.4, color="#7a5195", label="ta")
    ax.axhline(PANDAS_TA_SPEEDUP, color="red", lw=1, ls="--", label=f"{PANDAS_TA_SPEEDUP:.0f}x (target)")
    ax.set_yscale("log")
    ax.set_xticks(list(x))
    ax.set_xticklabels([n for n, _, _ in prow], rotation=60, ha="right", fontsize=8)
    ax.set_ylabel("their time / our time")
    ax.set_title("Speed-up over pandas-ta-classic (talib=False) and ta at 10,000 rows (higher is faster)")
    ax.legend(fontsize=8, loc="upper left")

    m = res["machine"]
    fig.suptitle(f"kestova_daviv benchmarks — {m['cpu']}, {m['nproc']} cores, {m['date']}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
