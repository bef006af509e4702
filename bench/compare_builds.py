"""Compares two builds of the module bit for bit over every indicator, risk measure and portfolio
function.

    .venv/bin/python bench/compare_builds.py /path/to/reference/_native.abi3.so
    .venv/bin/python bench/compare_builds.py REF_SO --families portfolio
    .venv/bin/python bench/compare_builds.py /path/to/reference/_native.abi3.so --speed
    .venv/bin/python bench/compare_builds.py REF_SO --speed --rounds 3 --sizes 2000,100000,1000000
    .venv/bin/python bench/compare_builds.py REF_SO --speed --single 150 --names willr,stdev
    .venv/bin/python bench/compare_builds.py REF_SO --speed --families portfolio --rounds 4

Speed work must not change a single result bit. Build the module from the commit before the
change with the CMake of .venv (tools/requirements-dev.txt; the build needs CMake 3.26 or later,
and Debian 12's own is 3.25), for example

    mkdir -p /tmp/ref && git archive <commit> | tar -x -C /tmp/ref
    .venv/bin/cmake -S /tmp/ref -B /tmp/ref/b -G Ninja -DCMAKE_BUILD_TYPE=Release
    .venv/bin/cmake --build /tmp/ref/b        # makes /tmp/ref/b/_native.abi3.so

and run this against it: every indicator with its defaults and with short and long windows, over
realistic, monotone, flat and NaN-laced data, short series, and series holding infinities and
signed zeros, must give the same result bytes (or the same error) in both builds; so must every
risk measure at several levels over daily returns of 2 to 25,200 sessions, tied and signed-zero
returns and series that are refused; and every portfolio function, whose result text must be the
same byte for byte (or the error the same type and message). --families ta,risk,portfolio (the
default) says which of the three are compared. Exits 1 when any differs.

The portfolio comparisons (and --speed --families portfolio) need cvxpy and PyPortfolioOpt:
bench/portfolio_calls.py makes its markets with the market model of
tools/make_fixtures_portfolio_construct.py, which imports both. Neither is in
tools/requirements-dev.txt; PyPortfolioOpt is in tools/requirements-oracles.txt and brings cvxpy
(`bash tools/setup.sh --oracles`, or `.venv/bin/python -m pip install PyPortfolioOpt` alone).
Without them it says at the start which module is missing and what installs it, and leaves the
portfolio functions out: the indicators and risk measures are still compared (with --speed, the
indicators still timed), the report's portfolio line says "not compared", and it exits 2 where it
would have exited 0 (1 still when anything compared differs).

The portfolio functions are called through portfolio_call with argument documents from three
sources: the test fixtures' cases; for every function of the catalog, documents made from its
argument schema (every argument, the required ones only, each optional one left out, values of
the wrong kind); and the plausible call of every function of bench/portfolio_calls.py at 3, 8 and
25 assets, two seeds. Each of those documents is written several ways (spaced, compact, indented,
ASCII escapes, a repeated key, exponent forms) and spoilt several ways (cut short, trailing text, a
byte order mark, a NUL byte, a number beyond a double or a 64-bit integer, the integer -0, nesting
past the limit). The plausible calls are also run, as json.dumps writes them, with their optional
arguments left out, with their choices varied and with each argument at odd values.

With --speed it times both builds on every indicator with its defaults instead (realistic data,
1e5 and 1e6 rows unless --sizes says otherwise, the two builds interleaved) and prints a markdown
table of the speed-ups; --names limits it to some indicators. On a busy machine --rounds N times
the whole table N times, one round after the other, the builds taking turns at going first, and
keeps each call's best: a burst of other work then spoils one round of a cell, not the cell (use
an even N). --single N times N single calls of each build
instead of batches, the builds taking turns at going first, and keeps each build's fastest call:
the least disturbed by other work on a loaded machine, and the same order for both.

--speed --families portfolio times the portfolio functions instead (--families ta,portfolio: both
tables), the plausible call of each at 8 and 50 assets (--assets says otherwise), with --names,
--rounds and --single as above.

--after SO compares the reference with another build instead of the installed package (for
example two builds made with the same extra compiler flags).
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import json
import math
import pathlib
import re
import struct
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402

from kestova_daviv import _native  # noqa: E402


def load_reference(path: str):
    loader = importlib.machinery.ExtensionFileLoader("_native", path)
    spec = importlib.util.spec_from_file_location("_native", path, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def call(mod, name, inputs, params):
    try:
        return ("ok", mod.ta_compute(name, inputs, params))
    except Exception as exc:  # the error itself is part of what must agree
        return ("error", type(exc).__name__, str(exc))


def risk_call(mod, name, returns, benchmark, options):
    try:
        return ("ok", struct.pack("<d", mod.risk_compute(name, returns, benchmark, options)))
    except Exception as exc:
        return ("error", type(exc).__name__, str(exc))


def risk_sets() -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Returns and a benchmark of the same length: realistic at lengths on both sides of the sizes
    where the computations change method, and series of ties, signed zeros and refused values."""
    sets = {f"returns-{n}": data.returns_pair(n, seed=21) for n in (2, 3, 5, 21, 250, 1_023, 1_024, 2_520, 25_200)}
    rng = np.random.default_rng(22)
    ticks = rng.integers(-7, 8, 3_000) * 0.01
    sets["ticks"] = (np.where(ticks == 0, np.where(rng.random(3_000) < 0.5, -0.0, 0.0), ticks), ticks[::-1].copy())
    sets["signed-zeros"] = (np.where(np.arange(1_500) % 3 == 0, -0.0, 0.0), np.linspace(-0.01, 0.01, 1_500))
    mostly = np.where(rng.random(4_000) < 0.9, 0.0, rng.normal(0.0, 0.01, 4_000))
    sets["mostly-zero"] = (mostly, rng.normal(0.0, 0.01, 4_000))
    sets["ascending"] = (np.linspace(-0.05, 0.05, 2_000), np.linspace(0.05, -0.05, 2_000))
    r, m = data.returns_pair(1_200, seed=23)
    for label, value in (("nan", np.nan), ("inf", np.inf), ("minus-inf", -np.inf)):
        bad = r.copy()
        bad[700] = value
        sets[f"returns-{label}"] = (bad, m)
        sets[f"benchmark-{label}"] = (r, np.where(np.arange(1_200) == 30, value, m))
    return sets


RISK_OPTIONS = ({}, {"level": 0.5}, {"level": 0.75}, {"level": 0.9}, {"level": 0.99},
                {"level": math.nextafter(1.0, 0.0)}, {"rf": 0.05, "mar": 0.02, "downside_ddof": 0})


def compare_risk(ref, new) -> tuple[int, list[str]]:
    rows = json.loads(new.risk_catalog())
    if json.loads(ref.risk_catalog()) != rows:
        sys.exit("the two builds have different risk catalogs")
    differences = []
    checked = 0
    for set_name, (r, m) in risk_sets().items():
        rb = np.ascontiguousarray(r, dtype="<f8").tobytes()
        mb = np.ascontiguousarray(m, dtype="<f8").tobytes()
        for row in rows:
            for options in RISK_OPTIONS:
                a = risk_call(new, row["name"], rb, mb, options)
                b = risk_call(ref, row["name"], rb, mb, options)
                checked += 1
                if a != b:
                    differences.append(f"{set_name} {row['name']} {options}")
    return checked, differences


def data_sets() -> dict[str, dict[str, np.ndarray]]:
    sets = {shape: data.make_shape(shape, 700, seed=11) for shape in data.SHAPES}
    # Long enough for the result columns to be written in place in the returned bytearrays.
    sets.update({f"{shape}-long": data.make_shape(shape, 20_000, seed=12) for shape in data.SHAPES})
    sets["short-1"] = data.make_ohlcv(1, seed=3)
    sets["short-3"] = data.make_ohlcv(3, seed=3)
    sets["short-30"] = data.make_ohlcv(30, seed=3)
    odd = data.make_ohlcv(400, seed=5)
    rng = np.random.default_rng(5)
    for k in ("open", "high", "low", "close", "volume"):
        col = odd[k].copy()
        col[rng.integers(0, 400, 6)] = np.inf
        col[rng.integers(0, 400, 6)] = -np.inf
        col[rng.integers(0, 400, 12)] = 0.0
        col[rng.integers(0, 400, 12)] = -0.0
        col[rng.integers(0, 400, 8)] = np.nan
        odd[k] = col
    sets["inf-zeros"] = odd
    zeros = data.make_ohlcv(300, seed=6)
    for k in ("open", "high", "low", "close"):
        zeros[k] = np.where(np.arange(300) % 7 < 3, -0.0, 0.0)
    sets["signed-zeros"] = zeros
    lead = data.make_ohlcv(300, seed=7)
    for k in ("open", "high", "low", "close", "volume"):
        lead[k][:40] = np.nan
    sets["leading-nan"] = lead
    # Periods that come back, go down, carry NaN or differ only in the sign of a zero.
    for name, groups in (("groups-periodic", np.arange(300) % 7.0),
                         ("groups-descending", np.floor(np.arange(300, 0, -1) / 4.0)),
                         ("groups-signed-zero", np.where(np.arange(300) % 10 < 5, 0.0, -0.0)),
                         ("groups-nan", np.where(np.arange(300) % 9 == 0, np.nan, np.floor(np.arange(300) / 6.0)))):
        cols = data.make_ohlcv(300, seed=8)
        cols["group"] = groups
        sets[name] = cols
    return sets


def param_sets(row) -> list[dict]:
    out = [{}]
    ints = [p for p in row["params"] if p["annotation"] == "int"]
    if ints:
        for v in (1, 2, 3, 7, 40):
            out.append({p["name"]: v for p in ints})
        # Parameters set one at a time, the others at their defaults.
        for p in ints:
            out.append({p["name"]: 2})
            out.append({p["name"]: int(p["default"]) * 3 + 1})
    return out


# --- portfolio functions -------------------------------------------------------------------------

FIXTURES = HERE.parent / "tests" / "fixtures"


def fixture_documents() -> list[tuple[str, dict]]:
    """(function, args) of the oracle fixtures' cases."""
    def load(*parts):
        return json.loads(FIXTURES.joinpath(*parts).read_text())

    out = []
    risk = load("portfolio", "risk.json")
    for case in risk["cases"]:
        args = dict(case["args"])
        if isinstance(args.get("returns"), str):
            args["returns"] = risk["matrices"][args["returns"]]
        out.append((case["function"], args))
    optimisers = load("portfolio_construct", "optimisers.json")
    for case in optimisers["cases"]:
        data = optimisers["datasets"][case["dataset"]]
        out.append((case["function"], dict(case["args"], cov=data["cov"], mu=data["mu"])))
    out += [("black_litterman", case["args"]) for case in load("portfolio_construct", "black_litterman.json")["cases"]]
    out += [("fund_investor", case["args"]) for case in load("portfolio", "fund_investor.json")]
    returns = load("portfolio_returns", "mean_return.json")["cases"]
    out += [("mean_return", {"returns": c["returns"], "kind": kind}) for c in returns[:10]
            for kind in ("arithmetic", "geometric", "harmonic")]
    irr = load("portfolio_returns", "irr_examples.json")
    out += [("irr", {"flows": c["flows"]}) for c in irr["one_root"] + irr["several_roots"]]
    out += [("xirr", {"dates": c["dates"], "flows": c["flows"]}) for c in load("portfolio_returns", "xirr.json")["cases"][:40]]
    return out


def schema_value(name: str, prop: dict, rng: np.random.Generator, n: int):
    """A plausible value for an argument of the catalog's schema, for n assets."""
    kinds = prop.get("oneOf", [prop])
    kind = kinds[0].get("type")
    if kind == "number":
        return {"capital": 1e9, "lot": 100}.get(name, round(float(rng.uniform(0.01, 0.2)), 4))
    if kind == "string":
        if "default" in prop and isinstance(prop["default"], str):
            return prop["default"]
        return prop.get("description", "x").split(" | ")[0]
    items = kinds[0].get("items", {})
    if items.get("type") == "array":  # a matrix: a covariance for the square names, else returns
        if name in ("cov", "sigma", "crisis_corr", "corr", "current_cov"):
            r = rng.normal(0.0, 0.02, (60, n))
            return np.cov(r, rowvar=False).tolist()
        return rng.normal(0.0005, 0.02, (60, n)).tolist()
    if items.get("type") == "object":
        return [{"date": 19000 + 30 * k, "amount": 1000.0 * (k + 1)} for k in range(3)]
    if "date" in name:
        return [19000 + 7 * k for k in range(n)]
    if name in ("weights", "budget", "market_weights"):
        w = rng.uniform(0.1, 1.0, n)
        return (w / w.sum()).tolist()
    if name in ("nav", "values", "prices", "aum", "adv"):  # levels, positive
        return rng.uniform(50.0, 150.0, n).round(2).tolist()
    return rng.normal(0.01, 0.05, n).tolist()


def schema_documents(catalog: list[dict]) -> list[tuple[str, dict]]:
    """For every function: every argument given, the required ones only, each optional one left
    out, and each argument in turn null, a string and an empty list."""
    rng = np.random.default_rng(33)
    out = []
    for entry in catalog:
        props = entry["parameters"]["properties"]
        required = entry["parameters"]["required"]
        for n in (4, 12):
            full = {name: schema_value(name, prop, rng, n) for name, prop in props.items()}
            out.append((entry["name"], full))
            out.append((entry["name"], {k: v for k, v in full.items() if k in required}))
            for name in props:
                if name not in required:
                    out.append((entry["name"], {k: v for k, v in full.items() if k != name}))
        for name in props:
            for bad in (None, "x", [], -1, 0):
                out.append((entry["name"], dict(full, **{name: bad})))
        out.append((entry["name"], dict(full, extra=1)))
        out.append(("no_such_function", full))
    return out


NUMBER = re.compile(r"(?<![\w\.\"])-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?")


def texts_of(args: dict) -> list[str]:
    """The document written several ways, then spoilt several ways."""
    spaced = json.dumps(args)
    compact = json.dumps(args, separators=(",", ":"))
    written = [
        spaced,
        compact,
        json.dumps(args, indent=2),
        json.dumps(dict(args, ghi_chú="ă\tb")),  # a key outside ASCII, an escape in a string
        json.dumps(dict(args, ghi_chú="ă\tb"), ensure_ascii=True),
        NUMBER.sub(lambda m: f"{float(m.group()):.17e}", compact, count=200),
        NUMBER.sub(lambda m: m.group() + ".0" if "." not in m.group() and "e" not in m.group() else m.group(), compact),
    ]
    if args:  # the first key given twice, its first value a string
        first = next(iter(args))
        written.append("{" + json.dumps(first) + ': "first", ' + spaced[1:])
    spoilt = [
        spaced[: len(spaced) // 3],
        spaced[:-1],
        spaced + " x",
        spaced + " \n\t\r ",
        "\ufeff" + spaced,
        spaced[: len(spaced) // 2] + "\0" + spaced[len(spaced) // 2:],
        NUMBER.sub("1e400", compact, count=1),
        NUMBER.sub("-1e999", compact, count=1),
        NUMBER.sub("18446744073709551616", compact, count=1),
        NUMBER.sub("-0", compact, count=1),
        NUMBER.sub("-0", compact),
        "[" * 128 + compact + "]" * 128,
        "[" * 127 + compact + "]" * 127,
    ]
    return written + spoilt


def portfolio_call(mod, name: str, text: str):
    try:
        return ("ok", mod.portfolio_call(name, text))
    except Exception as exc:  # the error itself is part of what must agree
        return ("error", type(exc).__name__, str(exc), getattr(exc, "code", None))


def portfolio_calls():
    """bench/portfolio_calls.py, imported only by the portfolio comparisons: its markets come from
    the construction fixtures' generator, which imports the optimisation oracles (cvxpy), so the
    indicator and risk comparisons (and lock_crossover.py, which borrows load_reference) start
    without them."""
    import portfolio_calls as module

    return module


def portfolio_unavailable() -> str | None:
    """Why the portfolio functions cannot be compared or timed with this interpreter (a package
    missing, and what installs it), or None when they can."""
    try:
        portfolio_calls()
    except ModuleNotFoundError as exc:
        return (f"portfolio functions left out: no module named {exc.name!r}.\n"
                "  bench/portfolio_calls.py makes its markets with tools/make_fixtures_portfolio_construct.py,\n"
                "  which imports cvxpy and PyPortfolioOpt (module pypfopt). Installing PyPortfolioOpt brings cvxpy:\n"
                f"    {sys.executable} -m pip install PyPortfolioOpt\n"
                "  or bash tools/setup.sh --oracles, which installs it with the other reference libraries of\n"
                "  tools/requirements-oracles.txt.")
    return None


def portfolio_markets() -> tuple[tuple[int, int], ...]:
    """The markets of bench/portfolio_calls.py the comparison runs on: (seed, assets)."""
    seed = portfolio_calls().SEED
    return tuple((s, assets) for s in (seed, seed + 1) for assets in (3, 8, 25))


def portfolio_documents(catalog: list[dict]) -> list[tuple[str, str, dict]]:
    """(source, function, args) of the documents that are written every way of texts_of: the
    fixtures' cases, the schema's documents and the plausible call of every function at each size
    and seed of portfolio_markets()."""
    out = [("fixture", name, args) for name, args in fixture_documents()]
    out += [("schema", name, args) for name, args in schema_documents(catalog)]
    for seed, assets in portfolio_markets():
        out += [(f"{assets} assets, seed {seed}", name, args)
                for name, args in portfolio_calls().calls(assets, seed).items()]
    return out


def compare_portfolio(ref, new) -> tuple[int, int, int, list[str]]:
    """Calls compared, calls answered, functions that answered and the differences, over every
    portfolio function: each document of portfolio_documents written every way of texts_of, and
    each variant of the plausible calls (bench/portfolio_calls.py) as json.dumps writes it."""
    catalog = json.loads(new.portfolio_catalog())
    if json.loads(ref.portfolio_catalog()) != catalog:
        sys.exit("the two builds have different portfolio catalogs")

    def cases():  # (label, function, text), made as they are run
        for k, (source, name, args) in enumerate(portfolio_documents(catalog)):
            for t, text in enumerate(texts_of(args)):
                yield f"{source} document {k} ({name}), text {t}", name, text
        for seed, assets in portfolio_markets():
            for name, text in portfolio_calls().variants(catalog, assets, seed, given=False):
                yield f"{name} {assets} assets, seed {seed}: {text[:80]}", name, text

    differences = []
    checked = answered = 0
    functions = set()
    for label, name, text in cases():
        got = portfolio_call(new, name, text)
        checked += 1
        if got[0] == "ok":
            answered += 1
            functions.add(name)
        if got != portfolio_call(ref, name, text):
            differences.append(label)
    return checked, answered, len(functions), differences


def single_calls(before, after, calls: int) -> dict[str, float]:
    """The fastest of `calls` single calls of each, the two taking turns at going first."""
    best = {"before": math.inf, "after": math.inf}
    for k in range(calls):
        for key in (("before", "after") if k % 2 == 0 else ("after", "before")):
            fn = before if key == "before" else after
            t0 = time.perf_counter()
            fn()
            best[key] = min(best[key], time.perf_counter() - t0)
    return best


def timed_cells(cells, rounds: int, single: int, min_time: float) -> dict[str, dict[int, tuple[float, float]]]:
    """{row: {column: (before, after)}} in seconds per call, each the best over the rounds, of cells
    given as (row, column, call of the reference build, call of the new build)."""
    from timing import best_times

    table: dict[str, dict[int, tuple[float, float]]] = {}
    for round_no in range(rounds):
        for row, column, before, after in cells:
            if single:
                t = single_calls(before, after, single)
            else:
                # The build timed second in a batch pair can gain or lose by what the first left
                # behind (at 1e6 rows the same indicator came out 15% slower for either build
                # when second): the builds take turns at going first, round by round.
                pair = {"before": before, "after": after}
                if round_no % 2 == 1:
                    pair = {"after": after, "before": before}
                t = best_times(pair, min_time, 5)
            b, a = table.setdefault(row, {}).get(column, (t["before"], t["after"]))
            table[row][column] = (min(b, t["before"]), min(a, t["after"]))
    return table


def print_speed(table, columns, heading: str, unit: str, scale: float, digits, label, rounds: int,
                single: int) -> None:
    """The markdown table of before / after times and speed-ups, then a summary line per column."""
    print(f"| {heading} | " + " | ".join(f"before / after at {label(c)} ({unit}) | speed-up" for c in columns) + " |")
    print("|---|" + "---:|---:|" * len(columns))
    for name, per in table.items():
        cells = []
        for c in columns:
            b, a = per[c]
            cells += [f"{b * scale:.{digits(c)}f} / {a * scale:.{digits(c)}f}", f"{b / a:.2f}"]
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    for c in columns:
        ratios = {name: per[c][0] / per[c][1] for name, per in table.items()}
        mean = float(np.exp(np.mean(np.log(list(ratios.values())))))
        low = min(ratios, key=ratios.get)
        high = max(ratios, key=ratios.get)
        print(f"{label(c)}: speed-up geometric mean {mean:.3f}, lowest {ratios[low]:.2f} ({low}), "
              f"highest {ratios[high]:.2f} ({high}); best of {rounds} round(s)"
              + (f" of {single} single calls" if single else ""))


def speed(ref, new, sizes: tuple[int, ...], rounds: int, names: set[str] | None, single: int) -> None:
    rows = [row for row in json.loads(new.ta_catalog()) if names is None or row["name"] in names]
    inputs_by_size = {}
    for n in sizes:
        cols = data.make_ohlcv(n)
        inputs_by_size[n] = {k: np.ascontiguousarray(v, dtype="<f8").tobytes() for k, v in cols.items()}
    cells = []
    for n in sizes:
        for row in rows:
            ins = {k: inputs_by_size[n][k] for k in row["inputs"]}
            name = row["name"]
            cells.append((name, n, lambda name=name, ins=ins: ref.ta_compute(name, ins, {}),
                          lambda name=name, ins=ins: new.ta_compute(name, ins, {})))
    table = timed_cells(cells, rounds, single, 0.04)
    print_speed(table, sizes, "indicator", "ms", 1e3, lambda n: 3 if n < 10_000 else 2, lambda n: f"{n:,} rows",
                rounds, single)


def speed_portfolio(ref, new, assets: tuple[int, ...], rounds: int, names: set[str] | None, single: int) -> None:
    rows = [e["name"] for e in json.loads(new.portfolio_catalog()) if names is None or e["name"] in names]
    cells = []
    for n in assets:
        texts = {k: json.dumps(v) for k, v in portfolio_calls().calls(n).items()}
        for name in rows:
            text = texts[name]
            cells.append((name, n, lambda name=name, text=text: ref.portfolio_call(name, text),
                          lambda name=name, text=text: new.portfolio_call(name, text)))
    table = timed_cells(cells, rounds, single, 0.02)
    print_speed(table, assets, "function", "µs", 1e6, lambda n: 1, lambda n: f"{n} assets", rounds, single)


FAMILIES = ("ta", "risk", "portfolio")
SPEED_FAMILIES = ("ta", "portfolio")


def report(title: str, checked: int, differences: list[str], detail: str = "") -> None:
    print(f"{title}: {checked} calls compared{detail}, {len(differences)} differences")
    for d in differences[:50]:
        print("  ", d)


def main() -> None:
    parser = argparse.ArgumentParser(description="Compares two builds of the module bit for bit.")
    parser.add_argument("reference", help="the other build's _native.abi3.so")
    parser.add_argument("--families",
                        help="what is compared, comma-separated: ta (the indicators), risk, portfolio "
                             "(default: all three; with --speed, ta)")
    parser.add_argument("--speed", action="store_true", help="time the two builds instead (families ta, portfolio)")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of --speed; each call's best counts")
    parser.add_argument("--sizes", default="100000,1000000", help="rows of --speed on the indicators, comma-separated")
    parser.add_argument("--assets", default="8,50",
                        help="assets of --speed on the portfolio functions, comma-separated")
    parser.add_argument("--names", help="indicators or portfolio functions of --speed, comma-separated")
    parser.add_argument("--single", type=int, default=0, metavar="N",
                        help="time --speed by N single calls per build, taking turns, instead of batches")
    parser.add_argument("--after", help="a build to compare instead of the installed package")
    args = parser.parse_args()
    allowed = SPEED_FAMILIES if args.speed else FAMILIES
    families = (args.families or ("ta" if args.speed else ",".join(FAMILIES))).split(",")
    if not set(families) <= set(allowed):
        parser.error(f"--families takes {', '.join(allowed)}" + (" with --speed" if args.speed else ""))
    ref = load_reference(args.reference)
    new = load_reference(args.after) if args.after else _native
    # Told before the other families' minutes of work, not after them.
    unavailable = portfolio_unavailable() if "portfolio" in families else None
    if unavailable:
        print(unavailable, file=sys.stderr, flush=True)
    if args.speed:
        names = set(args.names.split(",")) if args.names else None
        rounds = max(1, args.rounds)
        if "ta" in families:
            speed(ref, new, tuple(int(n) for n in args.sizes.split(",")), rounds, names, args.single)
        if "portfolio" in families and not unavailable:
            speed_portfolio(ref, new, tuple(int(n) for n in args.assets.split(",")), rounds, names, args.single)
        sys.exit(2 if unavailable else 0)
    failed = False
    if "ta" in families:
        rows = json.loads(new.ta_catalog())
        if json.loads(ref.ta_catalog()) != rows:
            sys.exit("the two builds have different catalogs")
        differences = []
        checked = 0
        for set_name, cols in data_sets().items():
            inputs = {k: np.ascontiguousarray(v, dtype="<f8").tobytes() for k, v in cols.items()}
            for row in rows:
                ins = {k: inputs[k] for k in row["inputs"]}
                for params in param_sets(row):
                    a = call(new, row["name"], ins, params)
                    b = call(ref, row["name"], ins, params)
                    checked += 1
                    if a != b:
                        differences.append(f"{set_name} {row['name']} {params}")
        report("indicators", checked, differences)
        failed = failed or bool(differences)
    if "risk" in families:
        checked, differences = compare_risk(ref, new)
        report("risk measures", checked, differences)
        failed = failed or bool(differences)
    if "portfolio" in families and unavailable:
        print("portfolio functions: not compared (a package is missing, see the message at the start)")
    elif "portfolio" in families:
        checked, answered, functions, differences = compare_portfolio(ref, new)
        report("portfolio functions", checked, differences,
               f" ({answered} answered, by {functions} functions; the others refused)")
        failed = failed or bool(differences)
    sys.exit(1 if failed else 2 if unavailable else 0)


if __name__ == "__main__":
    main()
