"""Thread stress: many threads computing at once, with the engines running outside the interpreter
lock, give exactly the single-threaded results, also while another thread keeps changing and
clearing the dictionaries that the calls read."""

import json
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import leakcheck
from kestova_daviv import errors
# Not conftest's: the scenarios below import this file in interpreters of their own, where importing
# conftest would point KESTOVA_HOME at a folder of its own and set CI.
from leakcheck import f64

THREADS = 8
ROUNDS = 3

ROWS = 300


def ohlcv(rows=ROWS, seed=7):
    rng = random.Random(seed)
    close, high, low, open_, volume = [], [], [], [], []
    price = 25000.0
    for i in range(rows):
        step = rng.choice([-150.0, -100.0, -50.0, 0.0, 50.0, 100.0, 150.0])
        o = price
        price = max(price + step, 1000.0)
        open_.append(o)
        close.append(price)
        high.append(max(o, price) + rng.choice([0.0, 50.0, 100.0]))
        low.append(min(o, price) - rng.choice([0.0, 50.0, 100.0]))
        volume.append(float(rng.randrange(1000, 500000, 100)))
    group = [float(i // 5) for i in range(rows)]
    return {"open": open_, "high": high, "low": low, "close": close, "volume": volume, "group": group}


class Series:
    """One seeded data set in the forms the calls take: columns, returns and a benchmark."""

    def __init__(self, rows):
        self.data = ohlcv(rows)
        self.columns = {k: f64(v) for k, v in self.data.items()}
        close, open_ = self.data["close"], self.data["open"]
        self.returns = f64([close[i + 1] / close[i] - 1 for i in range(rows - 1)])
        self.benchmark = f64([open_[i + 1] / open_[i] - 1 for i in range(rows - 1)])


SHORT = Series(ROWS)
# Long enough for ta_compute and risk_compute to release the interpreter lock (short calls keep
# it), so that the engines run while other threads compute and change the dictionaries.
LONG = Series(5_000)
RETURNS = SHORT.returns


def outcome(fn, *args):
    """A comparable record of a call: its value, or the class and text of its error."""
    try:
        return "ok", canonical(fn(*args))
    except errors.DavivError as exc:
        return "error", type(exc).__name__, exc.code, exc.message
    except Exception as exc:  # the host's own argument errors
        return "error", type(exc).__name__, str(exc)


def canonical(value):
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else struct.pack("<d", value)
    if isinstance(value, dict):
        return tuple((k, canonical(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return tuple(canonical(v) for v in value)
    if isinstance(value, bytearray):
        return bytes(value)
    return value


NP = "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY"
ANNUAL = {
    "periods": ["2021", "2022", "2023"],
    "items": {NP: f64([80, 100, 120]), "BS_EQUITY": f64([900, 1000, 1200]), "IS_NET_REVENUE": f64([800, 1000, 1200]),
              "BS_TOTAL_ASSETS": f64([2000, 2400, 2800]), "BS_CHARTER_CAPITAL": f64([1e6, 1e6, 1.2e6])},
}
QUARTERLY = {
    "periods": [f"{y}-Q{q}" for y in (2022, 2023) for q in (1, 2, 3, 4)],
    "items": {NP: f64([20, 25, 25, 30, 25, 30, 30, 40]), "BS_EQUITY": f64([920, 940, 960, 1000, 1050, 1100, 1150, 1210])},
}
MARKET = {"days": f64([19356, 19447, 19720, 19825]), "close": f64([18, 20, 25, 26]), "shares": f64([100, 100, 110, 120])}


def fa_jobs(native):
    if not hasattr(native, "fa_compute"):
        return []
    return [
        ("fa year vn", native.fa_compute, ("DN", ANNUAL, QUARTERLY, MARKET, "year", "vn", {}, None)),
        ("fa quarter cfa", native.fa_compute, ("dn", ANNUAL, QUARTERLY, MARKET, "quarter", "cfa", {}, None)),
        ("fa overrides", native.fa_compute,
         ("DN", ANNUAL, QUARTERLY, MARKET, "quarter", "vn", {"quarter_avg_points": 4, "snapshot_lag_days": 5}, None)),
        ("fa bank", native.fa_compute, ("bank", ANNUAL, QUARTERLY, None, "year", "vn", {}, None)),
        ("fa catalog", native.fa_catalog, ()),
        ("fa profiles", native.fa_profiles, ()),
    ]


def jobs(native, series=SHORT):
    """(label, function, args) of one call per indicator and per risk measure, the ratios and some
    portfolio functions."""
    out = fa_jobs(native)
    cols, r, m = series.columns, series.returns, series.benchmark
    for spec in json.loads(native.ta_catalog()):
        inputs = {name: cols[name] for name in spec["inputs"]}
        out.append((spec["name"], native.ta_compute, (spec["name"], inputs, {})))
    for spec in json.loads(native.risk_catalog()):
        out.append((spec["name"], native.risk_compute, (spec["name"], r, m, {})))
        out.append((spec["name"] + "/monthly", native.risk_compute, (spec["name"], r, m, {"periods": 12})))
    out.append(("unknown indicator", native.ta_compute, ("no_such", {"close": cols["close"]}, {})))
    out.append(("unknown measure", native.risk_compute, ("no_such", r, None, {})))
    out += portfolio_jobs(native)
    return out


# Portfolio calls that answer; the refused ones follow in PORTFOLIO_REFUSED.
def portfolio_jobs(native):
    out = [("portfolio catalog", native.portfolio_catalog, ())]
    for i, (p0, p1) in enumerate([(100, 110), (25000, 24850.5), (1e-300, 1e300), (3, 2)]):
        out.append((f"hpr {i}", native.portfolio_call, ("hpr", json.dumps({"p0": p0, "p1": p1, "income": i}))))
    for name, args in PORTFOLIO_ANSWERED:
        out.append((f"{name} {json.dumps(args)[:40]}", native.portfolio_call, (name, json.dumps(args))))
    for name, text in leakcheck.HOLDINGS_AND_RISK + leakcheck.RETURNS_AND_CONSTRUCT:
        out.append((name, native.portfolio_call, (name, text)))
    refused = PORTFOLIO_REFUSED + [(name, text) for name, text, _ in leakcheck.REFUSED]
    return out + [(f"portfolio refused {i}", native.portfolio_call, args) for i, args in enumerate(refused)]


PORTFOLIO_ANSWERED = [
    ("mean_return", {"returns": [0.01, -0.02, 0.03] * 50, "kind": "harmonic"}),
    ("annualize", {"r": 0.04, "days": 91}),
    ("twr", {"dates": list(range(0, 3650, 10)), "values": [100 + i % 7 for i in range(365)], "flows": [1] * 365}),
    ("irr", {"flows": [-1] * 200 + [300], "per_year": 12}),
    ("xirr", {"dates": list(range(0, 3000, 30)), "flows": [-100] * 99 + [15000]}),
    ("nav_return", {"nav": [10 + i % 3 for i in range(300)], "distributions": [0.1] * 300}),
    ("net_return_chain", {"gross": 0.12, "expense": 0.01, "debt_ratio": 0.4, "borrow_rate": 0.05}),
    ("fund_report", {"dates": list(range(17000, 19600, 30)), "nav": [10 + i % 11 for i in range(87)],
                     "aum": [1e9] * 87, "expenses": 2e7, "buys": 3e8, "sells": 2e8}),
    ("fund_investor", {"nav_dates": [18000, 18100, 18500, 18800], "nav": [10, 11, 12.5, 12],
                       "redemption_fee": [[0, 0.01], [365, 0]],
                       "trades": [{"date": 18000, "side": "buy", "amount": 1e6},
                                  {"date": 18050, "side": "buy", "amount": 5e5},
                                  {"date": 18500, "side": "sell", "units": 90000}]}),
    ("ddm", {"r": 0.12, "d0": 1.5, "stages": [[0.2, 5], [0.08, 3]]}),
    ("implied_return", {"price": 40, "g": 0.05, "d0": 2}),
    ("implied_growth", {"price": 40, "r": 0.1, "d0": 2}),
    ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "trailing"}),
    ("pe_implied", {"pe": 12, "payout": 0.4, "g": 0.05}),
]

PORTFOLIO_REFUSED = [
    ("no_such", "{}"),
    ("hpr", "[]"),
    ("hpr", '{"p0": 0, "p1": 1}'),
    ("hpr", '{"p0": 1e400, "p1": 1}'),
    ("hpr", '{"p0": 1, "p1": 1, "x": 1}'),
    ("ddm", '{"x": 1}'),
    ("hpr", "[" * 200),
    ("irr", '{"flows": [-100, 230, -132]}'),
    ("xirr", '{"dates": [1, 0], "flows": [-1, 2]}'),
    ("twr", '{"dates": [0, 1, 2], "values": [100, 0, 5]}'),
    ("lot_round", '{"weights": [0.5], "prices": [1], "capital": 100, "lot": 0.5}'),
    ("covariance", '{"returns": [[0.1], [0.2]], "method": "ewma", "lam": 1}'),
]


def run_threads(worker, count=THREADS):
    """Starts `count` threads at once on worker(index); re-raises the first failure."""
    barrier = threading.Barrier(count)
    failures = []

    def body(i):
        try:
            barrier.wait()
            worker(i)
        except BaseException as exc:  # noqa: BLE001 - reported below, in the main thread
            failures.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


@pytest.mark.parametrize("series", [SHORT, LONG], ids=["short", "long"])
def test_concurrent_calls_equal_single_threaded_results(native, series):
    work = jobs(native, series)
    expected = {label: outcome(fn, *args) for label, fn, args in work}
    # Every indicator and measure computes on these inputs; the two unknown names and the refused
    # portfolio calls fail.
    assert sum(1 for o in expected.values() if o[0] == "error") == 2 + len(PORTFOLIO_REFUSED) + len(leakcheck.REFUSED)

    def worker(i):
        order = list(work)
        random.Random(i).shuffle(order)
        for _ in range(ROUNDS):
            for label, fn, args in order:
                got = outcome(fn, *args)
                assert got == expected[label], label

    run_threads(worker)


# The computing families, by the prefix of their module functions (ta_compute, fa_compute and
# fa_catalog, risk_compute, portfolio_call and portfolio_catalog).
FAMILIES = ("ta", "fa", "risk", "portfolio")


def telemetry_state(fn, *args):
    """A status as far as it holds whatever the other threads do: `pending` and `last_sent_at` say
    whether a flush has written counts yet."""
    status = fn(*args)
    return status["lib"], status["state"], status["enabled"]


def telemetry_jobs(native, toggles=True):
    """Calls of the telemetry functions, answered and refused. With `toggles`, also the opt-out and
    its undoing, which would drop the counts of a process where telemetry is on."""
    out = [
        ("telemetry status", telemetry_state, (native.telemetry_status,)),
        ("telemetry consent needed", native.telemetry_consent_needed, ()),
        ("telemetry context", native.telemetry_set_context, ("lang", "vi")),
        ("telemetry context ignored", native.telemetry_set_context, ("runtime", "\ud800")),
        ("telemetry context refused", native.telemetry_set_context, ("lang", b"vi")),
        ("telemetry finish", native.telemetry_finish, ()),
        ("telemetry answer refused", native.telemetry_consent_answer, (1,)),
    ]
    if toggles:
        out += [
            ("telemetry enable", telemetry_state, (native.telemetry_enable,)),
            ("telemetry disable", telemetry_state, (native.telemetry_disable,)),
            ("telemetry answer yes", telemetry_state, (native.telemetry_consent_answer, True)),
            ("telemetry answer no", telemetry_state, (native.telemetry_consent_answer, False)),
        ]
    return out


def family_jobs(native, series=(SHORT, LONG), toggles=True):
    """The jobs of the data sets, grouped by family, and the telemetry calls as a group of their own."""
    groups = {family: [] for family in FAMILIES}
    for data in series:
        tag = "short" if data is SHORT else "long"
        for label, fn, args in jobs(native, data):
            groups[fn.__name__.split("_")[0]].append((f"{tag} {label}", fn, args))
    # Repeated to the length of the longest family, so that telemetry calls run all along.
    telemetry = telemetry_jobs(native, toggles)
    longest = max(len(group) for group in groups.values())
    groups["telemetry"] = (telemetry * -(-longest // len(telemetry)))[:longest]
    return groups


def interleaved(groups, seed):
    """One job of each family in turn, each family's jobs in a seeded order, so that every family
    is computing at once in some thread."""
    rng = random.Random(seed)
    queues = [rng.sample(jobs_, len(jobs_)) for jobs_ in groups.values()]
    start = seed % len(queues)
    queues = queues[start:] + queues[:start]
    out = []
    while any(queues):
        for queue in queues:
            if queue:
                out.append(queue.pop())
    return out


def test_sixteen_threads_mixing_every_family_equal_single_threaded_results(native):
    groups = family_jobs(native)
    assert all(groups[family] for family in FAMILIES)
    portfolio_names = {args[0] for _, fn, args in groups["portfolio"] if fn is native.portfolio_call}
    assert {spec["name"] for spec in json.loads(native.portfolio_catalog())} <= portfolio_names
    expected = {label: outcome(fn, *args) for group in groups.values() for label, fn, args in group}

    # In this process telemetry is off (CI), whatever the calls that switch it do.
    assert expected["telemetry status"] == ("ok", ("daviv", "env_off", False))
    assert expected["telemetry enable"] == expected["telemetry disable"] == expected["telemetry status"]

    def worker(i):
        for label, fn, args in interleaved(groups, i):
            assert outcome(fn, *args) == expected[label], label

    run_threads(worker, 16)


# A state the toggler passes through on its way between two others: enough keys to make the
# dictionary grow its storage, then shrink back when it is cleared.
BURST = {f"tmp{j}": b"" for j in range(40)}


class Toggler:
    """Runs on its own thread, switching shared dictionaries between states until stopped.

    Every change is one C-level dict operation (clear, update from a dict), so a call on another
    thread sees the dictionary empty, in the burst state or in one of the given states, never
    half-way through a change.
    """

    def __init__(self, states):
        self.states = states  # list of (dict, [contents...])
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        rng = random.Random(1)
        while not self.stop.is_set():
            for target, contents in self.states:
                # Fresh but equal objects each time: the old ones may be freed at once.
                fresh = {k: bytes(bytearray(v)) if isinstance(v, bytes) else v for k, v in rng.choice(contents).items()}
                target.clear()
                if rng.random() < 0.3:
                    target.update(BURST)
                    target.clear()
                target.update(fresh)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("series, iterations", [(SHORT, 1000), (LONG, 150)], ids=["short", "long"])
def test_inputs_changed_and_cleared_meanwhile_give_one_of_the_states_results(native, series, iterations):
    catalog = {spec["name"]: spec for spec in json.loads(native.ta_catalog())}
    close_only = {"close": series.columns["close"]}
    short = {"close": f64(series.data["close"][:20])}
    input_states = [dict(close_only), short, {"close": f64(series.data["close"][::-1])}]
    param_states = [{}, {"length": 5}, {"length": 0}]
    option_states = [{}, {"periods": 12.0}, {"level": 0.99, "rf": 0.05}, {"level": 2.0}]

    inputs, params, options = dict(input_states[0]), {}, {}
    indicator = "sma" if "sma" in catalog else "no_such"
    seen = [{}, BURST]
    expected_ta = {
        outcome(native.ta_compute, indicator, i, p) for i in input_states + seen for p in param_states + seen
    }
    returns = series.returns
    expected_risk = {outcome(native.risk_compute, "sharpe_ratio", returns, None, o) for o in option_states + seen}
    assert len(expected_risk) == len(option_states) + 1  # {} is the first state

    observed = set()
    # The calls go on past their count until they have met the options in two states: how often the
    # toggling thread gets the interpreter lock is the scheduler's choice, and on a busy machine it
    # can get it too seldom within the count.
    deadline = time.monotonic() + 60

    def worker(i):
        done = 0
        while done < iterations or (len(observed & expected_risk) < 2 and time.monotonic() < deadline):
            got = outcome(native.ta_compute, indicator, inputs, params)
            assert got in expected_ta, got
            observed.add(got)
            got = outcome(native.risk_compute, "sharpe_ratio", returns, None, options)
            assert got in expected_risk, got
            observed.add(got)
            done += 1

    with Toggler([(inputs, input_states), (params, param_states), (options, option_states)]):
        run_threads(worker)
    # The calls did meet the dictionaries in several states.
    assert len(observed & expected_risk) > 1


RACE = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, sys.argv[1])
    import test_stress as t
    from kestova_daviv import _native as native

    # Nothing has used the ratio registry yet in this process: the first calls build it.
    work = t.fa_jobs(native) + [("build info", native.build_info, ())]
    results = {}

    def worker(i):
        label, fn, args = work[i % len(work)]
        results[i] = (label, t.outcome(fn, *args))

    t.run_threads(worker, 24)
    for i, (label, got) in sorted(results.items()):
        fn, args = next((f, a) for l, f, a in work if l == label)
        assert got == t.outcome(fn, *args), label
        assert got[0] == "ok", (label, got)
    print("ok", len(results))
""")


def test_first_use_of_the_ratio_registry_from_many_threads(native):
    if not hasattr(native, "fa_compute"):
        pytest.skip("no ratio engine in this build")
    here = os.path.dirname(os.path.abspath(__file__))
    # A fresh interpreter, so that the registry is built by the raced calls; the environment
    # (the state folder, and under tools/sanitize.sh the preloaded runtime) carries over. The
    # time limit only keeps a deadlock from hanging the suite.
    proc = subprocess.run([sys.executable, "-c", RACE, here], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok 24"


def test_statements_changed_meanwhile_give_one_of_the_states_results(native):
    if not hasattr(native, "fa_compute"):
        pytest.skip("no ratio engine in this build")
    statement_states = [ANNUAL, {"periods": ANNUAL["periods"][:2], "items": {k: v[:16] for k, v in ANNUAL["items"].items()}},
                        {"periods": ["2023"], "items": {}}]
    market_states = [MARKET, {"days": MARKET["days"][:8], "close": MARKET["close"][:8], "shares": MARKET["shares"][:8]}]
    item_states = [QUARTERLY["items"], {k: v for k, v in list(QUARTERLY["items"].items())[:1]}]
    override_states = [{}, {"quarter_avg_points": 5}, {"snapshot_lag_days": 40, "q4_from_annual": False}]
    annual, market = dict(statement_states[0]), dict(market_states[0])
    # The items of the quarterly statement are changed in place, inside the statement dict.
    quarterly = {"periods": QUARTERLY["periods"], "items": dict(item_states[0])}
    overrides = {}
    # Every dictionary passes through {} and the burst state, where none of the keys read is
    # present (the burst's keys are no override knobs: those calls fail, as they should).
    expected = {
        outcome(native.fa_compute, "DN", a, {"periods": QUARTERLY["periods"], "items": i}, m, "quarter", "vn", o, None)
        for a in statement_states + [{}] for m in market_states + [{}] for i in item_states + [{}, BURST]
        for o in override_states + [BURST]
    }
    observed = set()

    def worker(i):
        for _ in range(150):
            got = outcome(native.fa_compute, "DN", annual, quarterly, market, "quarter", "vn", overrides, None)
            assert got in expected, got
            observed.add(got)

    with Toggler([(annual, statement_states), (market, market_states), (quarterly["items"], item_states),
                  (overrides, override_states)]):
        run_threads(worker)
    assert len(observed) > 1


def test_options_changed_by_their_own_conversion(native):
    """An option value whose conversion runs Python code that clears the options dictionary."""
    options = {}

    class Sneaky:
        def __float__(self):
            options.clear()
            options.update({f"k{i}": i for i in range(50)})  # forces the dict to resize
            return 12.0

    expected = native.risk_compute("sharpe_ratio", RETURNS, None, {"periods": 12.0})
    for _ in range(200):
        options.clear()
        options.update({"periods": Sneaky(), "rf": 0.0})
        # The keys read are those of the dictionary as it was when the call began.
        assert native.risk_compute("sharpe_ratio", RETURNS, None, options) == expected


@pytest.mark.parametrize("threads", [2, 16])
def test_errors_raised_from_many_threads_at_once(native, threads):
    """The error bridge imports and calls into the package from every thread at once."""

    def worker(i):
        for _ in range(300):
            with pytest.raises(errors.InvalidParameterError):
                native.risk_compute("beta", RETURNS, None, {"periods": -1.0})
            with pytest.raises(errors.UnknownIndicatorError):
                native.ta_compute("no_such", {}, {})
            with pytest.raises(errors.UnknownFunctionError):
                native.portfolio_call("no_such", "{}")
            with pytest.raises(errors.InvalidParameterError):
                native.portfolio_call("hpr", "{")

    run_threads(worker, threads)


# ---- Processes sharing one state folder, with telemetry on ----

PROCESSES = 4
PROCESS_THREADS = 4  # four processes of four threads: sixteen at once on one state folder

STATE_FOLDER_MIX = """
import sys
sys.path.insert(0, {here!r})
import test_stress as t
from kestova_daviv import _native as native

groups = t.family_jobs(native, series=(t.SHORT,), toggles=False)
assert native.telemetry_status()["state"] == "on"
# The single-threaded results first (counted like every other call), then the threads.
expected = {{label: t.outcome(fn, *args) for group in groups.values() for label, fn, args in group}}
if {threads}:
    print("ready", flush=True)
    sys.stdin.readline()

    def worker(i):
        for label, fn, args in t.interleaved(groups, i):
            assert t.outcome(fn, *args) == expected[label], label

    t.run_threads(worker, {threads})
"""


def counted_op(fn, args) -> str | None:
    """The operation a call counts under, or None: the catalogs count nothing, and neither does a
    portfolio call whose argument text is not JSON (it fails before the function is looked up)."""
    if getattr(fn, "__name__", "") == "portfolio_call":
        try:
            json.loads(args[1])
        except (ValueError, RecursionError):
            return None
    return {"ta_compute": "ta.compute", "risk_compute": "risk.compute", "fa_compute": "fa.compute",
            "portfolio_call": "portfolio.call"}.get(getattr(fn, "__name__", ""))


def telemetry_files_as_read(folder, build_mode) -> tuple[str, str]:
    """The status and counter documents as the telemetry driver of this build reads them."""
    from harness import cpp_tools

    tool = cpp_tools.driver("telemetry", build_mode)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(HOME=str(folder.fresh.home), KESTOVA_HOME=str(folder.state_home))
    out = [subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=60, check=True).stdout
           for args in (["read-status"], ["read-counters", "daviv"])]
    return out[0].rstrip("\n"), out[1].rstrip("\n")


def test_processes_sharing_a_state_folder_count_every_call_exactly(native, tmp_path, build_mode):
    from harness.fresh import Fresh
    from test_telemetry_state import Telemetry, run_together

    here = os.path.dirname(os.path.abspath(__file__))
    groups = family_jobs(native, series=(SHORT,), toggles=False)
    calls = {}
    for group in groups.values():
        for _, fn, args in group:
            op = counted_op(fn, args)
            if op:
                calls[op] = calls.get(op, 0) + 1

    # What one single-threaded pass counts, in a state folder of its own.
    reference = Telemetry(Fresh(tmp_path / "reference"), build_mode)
    reference.allow()
    reference.run(STATE_FOLDER_MIX.format(here=here, threads=0))
    once = reference.counters()
    assert once["sessions"]["n"] == 1  # however often telemetry_finish() was called in it
    per_op = {}
    for e in once["entries"].values():
        per_op[e["op"]] = per_op.get(e["op"], 0) + e["n"]
    assert per_op == calls  # every call of a computing function counted once, under its operation

    shared = Telemetry(Fresh(tmp_path / "shared"), build_mode)
    shared.allow()
    status_before = shared.read("telemetry-status")
    # All sixteen threads start together.
    run_together([shared.start(STATE_FOLDER_MIX.format(here=here, threads=PROCESS_THREADS)) for _ in range(PROCESSES)],
                 ready_timeout=120, exit_timeout=300)

    # Each process made one single-threaded pass and one per thread.
    passes = PROCESSES * (1 + PROCESS_THREADS)
    counters = shared.counters()
    assert counters["sessions"]["n"] == PROCESSES
    assert sorted(counters["entries"]) == sorted(once["entries"])
    for key, e in counters["entries"].items():
        one = once["entries"][key]
        assert (e["n"], e["ok"], e.get("out", {}), e["size"]) == (
            passes * one["n"], passes * one["ok"], {k: passes * v for k, v in one.get("out", {}).items()},
            [passes * v for v in one["size"]]), key
        assert sum(e["dur"]) == e["n"], key  # the buckets of the durations depend on the machine

    # The files are whole and read by the rules; the status file is as it was; nothing else was left.
    assert shared.read("telemetry-status") == status_before
    status_text, counter_text = telemetry_files_as_read(shared, build_mode)
    assert json.loads(status_text) == status_before
    assert json.loads(counter_text) == shared.read("telemetry-daviv")
    assert shared.names() == {"master.key", "telemetry.lock"} | {
        name + shared.extension for name in ("telemetry-status", "telemetry-daviv")}
