"""Compares two builds of the module bit for bit over every indicator and every portfolio function.

    .venv/bin/python bench/compare_builds.py /path/to/reference/_native.abi3.so
    .venv/bin/python bench/compare_builds.py REF_SO --families portfolio
    .venv/bin/python bench/compare_builds.py /path/to/reference/_native.abi3.so --speed
    .venv/bin/python bench/compare_builds.py REF_SO --speed --rounds 3 --sizes 2000,100000,1000000
    .venv/bin/python bench/compare_builds.py REF_SO --speed --single 150 --names willr,stdev

Speed work must not change a single result bit. Build the module from the commit before the
change (for example `git archive <commit> | tar -x -C /tmp/ref && cmake -S /tmp/ref -B /tmp/ref/b
-G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/ref/b`) and run this against it: every
indicator with its defaults and with short and long windows, over realistic, monotone, flat and
NaN-laced data, short series, and series holding infinities and signed zeros, must give the same
result bytes (or the same error) in both builds. Exits 1 when any differs.

The portfolio functions are called through portfolio_call with argument texts made from the test
fixtures' cases and, for every function of the catalog, from its argument schema (every argument,
the required ones only, each optional one left out, values of the wrong kind); each document is
written several ways (spaced, compact, indented, ASCII escapes, a repeated key, exponent forms)
and spoilt several ways (cut short, trailing text, a byte order mark, a NUL byte, a number beyond
a double or a 64-bit integer, the integer -0, nesting past the limit). Both builds must give the
same result text byte for byte, or the same error type and message.

With --speed it times both builds on every indicator with its defaults instead (realistic data,
1e5 and 1e6 rows unless --sizes says otherwise, the two builds interleaved) and prints a markdown
table of the speed-ups; --names limits it to some indicators. On a busy machine --rounds N times
the whole table N times, one round after the other, the builds taking turns at going first, and
keeps each call's best: a burst of other work then spoils one round of a cell, not the cell (use
an even N). --single N times N single calls of each build
instead of batches, the builds taking turns at going first, and keeps each build's fastest call:
the least disturbed by other work on a loaded machine, and the same order for both.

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


def compare_portfolio(ref, new) -> tuple[int, list[str]]:
    catalog = json.loads(new.portfolio_catalog())
    if json.loads(ref.portfolio_catalog()) != catalog:
        sys.exit("the two builds have different portfolio catalogs")
    differences = []
    checked = answered = 0
    functions = set()
    for k, (name, args) in enumerate(fixture_documents() + schema_documents(catalog)):
        for t, text in enumerate(texts_of(args)):
            got = portfolio_call(new, name, text)
            checked += 1
            if got[0] == "ok":
                answered += 1
                functions.add(name)
            if got != portfolio_call(ref, name, text):
                differences.append(f"portfolio document {k} ({name}), text {t}")
    print(f"portfolio: {checked} calls compared ({answered} answered, by {len(functions)} of the "
          f"{len(catalog)} functions; the others refused), {len(differences)} differences")
    return checked, differences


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


def speed(ref, new, sizes: tuple[int, ...], rounds: int, names: set[str] | None, single: int) -> None:
    from timing import best_times

    rows = [row for row in json.loads(new.ta_catalog()) if names is None or row["name"] in names]
    inputs_by_size = {}
    for n in sizes:
        cols = data.make_ohlcv(n)
        inputs_by_size[n] = {k: np.ascontiguousarray(v, dtype="<f8").tobytes() for k, v in cols.items()}
    table: dict[str, dict[int, tuple[float, float]]] = {}
    for round_no in range(rounds):
        for n in sizes:
            for row in rows:
                ins = {k: inputs_by_size[n][k] for k in row["inputs"]}
                name = row["name"]
                before = lambda: ref.ta_compute(name, ins, {})  # noqa: E731
                after = lambda: new.ta_compute(name, ins, {})  # noqa: E731
                if single:
                    t = single_calls(before, after, single)
                else:
                    # The build timed second in a batch pair can gain or lose by what the first left
                    # behind (at 1e6 rows the same indicator came out 15% slower for either build
                    # when second): the builds take turns at going first, round by round.
                    pair = {"before": before, "after": after}
                    if round_no % 2 == 1:
                        pair = {"after": after, "before": before}
                    t = best_times(pair, 0.04, 5)
                b, a = table.setdefault(name, {}).get(n, (t["before"], t["after"]))
                table[name][n] = (min(b, t["before"]), min(a, t["after"]))
    print("| indicator | " + " | ".join(f"before / after at {n:,} (ms) | speed-up" for n in sizes) + " |")
    print("|---|" + "---:|---:|" * len(sizes))
    for name, per in table.items():
        cells = []
        for n in sizes:
            b, a = per[n]
            cells += [f"{b * 1e3:.3f} / {a * 1e3:.3f}" if n < 10_000 else f"{b * 1e3:.2f} / {a * 1e3:.2f}",
                      f"{b / a:.2f}"]
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    for n in sizes:
        ratios = {name: per[n][0] / per[n][1] for name, per in table.items()}
        mean = float(np.exp(np.mean(np.log(list(ratios.values())))))
        low = min(ratios, key=ratios.get)
        high = max(ratios, key=ratios.get)
        print(f"{n:,} rows: speed-up geometric mean {mean:.3f}, lowest {ratios[low]:.2f} ({low}), "
              f"highest {ratios[high]:.2f} ({high}); best of {rounds} round(s)"
              + (f" of {single} single calls" if single else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description="Compares two builds of the module bit for bit.")
    parser.add_argument("reference", help="the other build's _native.abi3.so")
    parser.add_argument("--speed", action="store_true", help="time the two builds instead")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of --speed; each call's best counts")
    parser.add_argument("--sizes", default="100000,1000000", help="rows of --speed, comma-separated")
    parser.add_argument("--names", help="indicators of --speed, comma-separated (default: all)")
    parser.add_argument("--single", type=int, default=0, metavar="N",
                        help="time --speed by N single calls per build, taking turns, instead of batches")
    parser.add_argument("--after", help="a build to compare instead of the installed package")
    parser.add_argument("--families", default="ta,portfolio",
                        help="what the comparison covers, comma-separated: ta (the indicators), portfolio")
    args = parser.parse_args()
    ref = load_reference(args.reference)
    new = load_reference(args.after) if args.after else _native
    if args.speed:
        names = set(args.names.split(",")) if args.names else None
        speed(ref, new, tuple(int(n) for n in args.sizes.split(",")), max(1, args.rounds), names, args.single)
        return
    families = set(args.families.split(","))
    differences = []
    checked = 0
    if "portfolio" in families:
        checked, differences = compare_portfolio(ref, new)
    rows = json.loads(new.ta_catalog()) if "ta" in families else []
    if rows and json.loads(ref.ta_catalog()) != rows:
        sys.exit("the two builds have different catalogs")
    for set_name, cols in data_sets().items() if rows else ():
        inputs = {k: np.ascontiguousarray(v, dtype="<f8").tobytes() for k, v in cols.items()}
        for row in rows:
            ins = {k: inputs[k] for k in row["inputs"]}
            for params in param_sets(row):
                a = call(new, row["name"], ins, params)
                b = call(ref, row["name"], ins, params)
                checked += 1
                if a != b:
                    differences.append(f"{set_name} {row['name']} {params}")
    print(f"{checked} calls compared, {len(differences)} differences")
    for d in differences[:50]:
        print("  ", d)
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
