"""Which calls let other Python threads run while they compute.

A long computation releases the interpreter lock, so that other threads run meanwhile; a short
one keeps it, because handing the lock over would cost more than the call. What counts is the
work a call will do, not its rows alone: rows × the cost figure of the indicator or measure must
reach the crossover (README.md, "Threads"). A second thread counts while the main thread calls:
with the forced switch interval out of the way, it can count only while the call has released
the lock.
"""

import json
import re
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import f64

# Rows (and returns) from which the calls below release the lock: the crossover of 15 µs of
# engine time over the cost figure of the row (mad 6,200 and wma 1,900 picoseconds per row,
# dimson_beta 21,500 per return), rounded up.
MAD_ROWS = 2_420
WMA_ROWS = 7_895
DIMSON_RETURNS = 698
# How long a call that releases the lock is repeated until the counting thread got to run in one.
RELEASE_PATIENCE = 10.0


def other_thread_ran(call, patience):
    """Whether a counting thread advanced during a call of `call`, called once and then again
    until the counter moved or `patience` seconds have passed.

    The switch interval is set far beyond any call, so the main thread never has to hand the lock
    over: the counter moves during a call only when the call itself released the lock. A call
    that releases it may still finish before the counter's thread is scheduled, more so on a busy
    machine and for calls of a fraction of a millisecond, hence the calls again for a while.
    """
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # gives the lock back at once when the main thread wants it

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    counter = threading.Thread(target=spin)
    try:
        counter.start()
        while count[0] == 0:
            time.sleep(0.001)
        deadline = time.monotonic() + patience
        while True:
            before = count[0]
            call()
            if count[0] != before:
                return True
            if time.monotonic() >= deadline:
                return False
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)


def close_column(rows):
    return f64(25_000 + np.cumsum(np.random.default_rng(rows).normal(0, 100, rows)))


# The calls are weighed by their defaults, so a long window makes a call that keeps the lock last
# long enough for the counter to run if it were released: mad over a window of half the series,
# wma over 2,000 rows, add about rows × window values, from a fifth of a millisecond to about
# one on either side of each boundary. wma costs a third of mad per row: at 4,096 rows it keeps
# the lock where mad releases.
@pytest.mark.parametrize(
    "name, rows, released",
    [
        ("mad", MAD_ROWS - 1, False),
        ("mad", MAD_ROWS, True),
        ("mad", 4 * MAD_ROWS, True),
        ("wma", 4_096, False),
        ("wma", WMA_ROWS - 1, False),
        ("wma", WMA_ROWS, True),
    ],
)
def test_indicator_releases_the_lock_from_its_boundary(native, name, rows, released):
    inputs = {"close": close_column(rows)}
    params = {"length": rows // 2} if name == "mad" else {"length": 2_000}
    call = lambda: native.ta_compute(name, inputs, params)  # noqa: E731
    assert other_thread_ran(call, patience=0 if not released else RELEASE_PATIENCE) == released


# dimson_beta with 30 leads and lags solves normal equations of 61 columns built over every row,
# but is weighed by its default of one lead and lag.
@pytest.mark.parametrize(
    "returns, released", [(DIMSON_RETURNS - 1, False), (DIMSON_RETURNS, True), (1_000, True)]
)
def test_risk_measure_releases_the_lock_from_its_boundary(native, returns, released):
    rng = np.random.default_rng(3)
    market = rng.normal(0.0004, 0.011, returns)
    r, m = f64(1.1 * market + rng.normal(0, 0.01, returns)), f64(market)
    call = lambda: native.risk_compute("dimson_beta", r, m, {"dimson_lags": 30})  # noqa: E731
    assert other_thread_ran(call, patience=0 if not released else RELEASE_PATIENCE) == released


def test_ratio_computation_of_a_company_releases_the_lock(native):
    years = list(range(1985, 2025))
    items = ["IS_NET_REVENUE", "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY", "BS_EQUITY",
             "BS_TOTAL_ASSETS", "BS_TOTAL_LIABILITIES"]
    rng = np.random.default_rng(4)
    quarterly = {"periods": [f"{y}-Q{q}" for y in years for q in range(1, 5)],
                 "items": {i: f64(rng.uniform(1e11, 1e12, 4 * len(years))) for i in items}}
    call = lambda: native.fa_compute("DN", {}, quarterly, None, "quarter", "vn", {})  # noqa: E731
    assert other_thread_ran(call, patience=RELEASE_PATIENCE)


def test_readme_says_from_which_size_every_indicator_and_measure_releases_the_lock(native):
    # The table of "Threads" in README.md: one row per band of sizes, indicators then measures.
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("### Threads\n") : readme.index("### Errors\n")]
    rows = re.findall(r"^\s*\| [\d,]+ to [\d,]+(?: rows)? \| (.*?) \| (.*?) \|$", section, flags=re.M)
    listed = [[n.strip() for cell in column for n in cell.split(",")] for column in zip(*rows)]
    assert sorted(listed[0]) == sorted(e["name"] for e in json.loads(native.ta_catalog()))
    assert sorted(listed[1]) == sorted(e["name"] for e in json.loads(native.risk_catalog()))
