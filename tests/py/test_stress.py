"""Thread stress: many threads computing at once, with the engines running outside the interpreter
lock, give exactly the single-threaded results, also while another thread keeps changing and
clearing the dictionaries that the calls read."""

import json
import math
import random
import struct
import threading

import pytest
from conftest import f64

from kestova_daviv import errors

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


DATA = ohlcv()
COLUMNS = {k: f64(v) for k, v in DATA.items()}
RETURNS = f64([DATA["close"][i + 1] / DATA["close"][i] - 1 for i in range(ROWS - 1)])
BENCHMARK = f64([DATA["open"][i + 1] / DATA["open"][i] - 1 for i in range(ROWS - 1)])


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


def jobs(native):
    """(label, function, args) of one call per indicator and per risk measure."""
    out = []
    for spec in json.loads(native.ta_catalog()):
        inputs = {name: COLUMNS[name] for name in spec["inputs"]}
        out.append((spec["name"], native.ta_compute, (spec["name"], inputs, {})))
    for spec in json.loads(native.risk_catalog()):
        out.append((spec["name"], native.risk_compute, (spec["name"], RETURNS, BENCHMARK, {})))
        out.append((spec["name"] + "/monthly", native.risk_compute, (spec["name"], RETURNS, BENCHMARK, {"periods": 12})))
    out.append(("unknown indicator", native.ta_compute, ("no_such", {"close": COLUMNS["close"]}, {})))
    out.append(("unknown measure", native.risk_compute, ("no_such", RETURNS, None, {})))
    return out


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


def test_concurrent_calls_equal_single_threaded_results(native):
    work = jobs(native)
    expected = {label: outcome(fn, *args) for label, fn, args in work}
    # Every indicator and measure computes on these inputs; the two unknown names fail.
    assert sum(1 for o in expected.values() if o[0] == "error") == 2

    def worker(i):
        order = list(work)
        random.Random(i).shuffle(order)
        for _ in range(ROUNDS):
            for label, fn, args in order:
                got = outcome(fn, *args)
                assert got == expected[label], label

    run_threads(worker)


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


def test_inputs_changed_and_cleared_meanwhile_give_one_of_the_states_results(native):
    catalog = {spec["name"]: spec for spec in json.loads(native.ta_catalog())}
    close_only = {"close": COLUMNS["close"]}
    short = {"close": f64(DATA["close"][:20])}
    input_states = [dict(close_only), short, {"close": f64(DATA["close"][::-1])}]
    param_states = [{}, {"length": 5}, {"length": 0}]
    option_states = [{}, {"periods": 12.0}, {"level": 0.99, "rf": 0.05}, {"level": 2.0}]

    inputs, params, options = dict(input_states[0]), {}, {}
    indicator = "sma" if "sma" in catalog else "no_such"
    seen = [{}, BURST]
    expected_ta = {
        outcome(native.ta_compute, indicator, i, p) for i in input_states + seen for p in param_states + seen
    }
    expected_risk = {outcome(native.risk_compute, "sharpe_ratio", RETURNS, None, o) for o in option_states + seen}
    assert len(expected_risk) == len(option_states) + 1  # {} is the first state

    observed = set()

    def worker(i):
        for _ in range(1000):
            got = outcome(native.ta_compute, indicator, inputs, params)
            assert got in expected_ta, got
            observed.add(got)
            got = outcome(native.risk_compute, "sharpe_ratio", RETURNS, None, options)
            assert got in expected_risk, got
            observed.add(got)

    with Toggler([(inputs, input_states), (params, param_states), (options, option_states)]):
        run_threads(worker)
    # The calls did meet the dictionaries in several states.
    assert len(observed & expected_risk) > 1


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

    run_threads(worker, threads)
