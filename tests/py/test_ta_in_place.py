"""Long inputs, whose result columns are written straight into the bytearrays the call returns:
the values are those of the copying path for short inputs, every column is its own writable
bytearray, and threads computing at once each get their own buffers."""

import json
import struct
import threading

import pytest
from conftest import f64, from_f64
from test_stress import ohlcv

from kestova_daviv import _native

LONG = 20_000  # 160 KB columns: above the size from which results are written in place
SHORT = 6_000  # 48 KB columns: below it, so results are copied from engine arrays

CATALOG = json.loads(_native.ta_catalog())
DATA = ohlcv(LONG, seed=31)
LONG_INPUTS = {k: f64(v) for k, v in DATA.items()}
SHORT_INPUTS = {k: f64(v[:SHORT]) for k, v in DATA.items()}

# Indicators whose row i depends only on rows 0..i, so the short call's rows are a prefix of the
# long call's (ichimoku's lagging line looks ahead; vp bins the whole series).
CAUSAL = [row["name"] for row in CATALOG if row["name"] not in ("ichimoku", "vp")]


def inputs_for(name, cols):
    row = next(r for r in CATALOG if r["name"] == name)
    return {k: cols[k] for k in row["inputs"]}


@pytest.mark.parametrize("name", CAUSAL)
def test_long_result_starts_with_the_short_result(name):
    long_res = _native.ta_compute(name, inputs_for(name, LONG_INPUTS), {})
    short_res = _native.ta_compute(name, inputs_for(name, SHORT_INPUTS), {})
    assert [c[:2] for c in long_res["columns"]] == [c[:2] for c in short_res["columns"]]
    for (col, _, long_buf), (_, _, short_buf) in zip(long_res["columns"], short_res["columns"]):
        assert len(long_buf) == LONG * 8, col
        assert bytes(long_buf[: SHORT * 8]) == bytes(short_buf), col


def test_sma_values_in_the_stated_order():
    # The running sum from +0.0, oldest value first, divided by the window at every row.
    close = DATA["close"]
    w = 14
    want = [float("nan")] * (w - 1)
    s = 0.0
    for i in range(w - 1):
        s = s + close[i]
    for i in range(w - 1, LONG):
        s = s + close[i]
        want.append(s / w)
        s = s - close[i - w + 1]
    got = from_f64(_native.ta_compute("sma", {"close": LONG_INPUTS["close"]}, {})["columns"][0][2])
    assert struct.pack(f"<{LONG}d", *got) == struct.pack(f"<{LONG}d", *want)


@pytest.mark.parametrize("name", ["squeeze_pro", "pivots", "ichimoku", "bbands", "psar"])
def test_columns_are_separate_writable_bytearrays(name):
    ins = inputs_for(name, LONG_INPUTS)
    first = _native.ta_compute(name, ins, {})
    again = _native.ta_compute(name, ins, {})
    bufs = [c[2] for c in first["columns"] + first["span"]]
    assert all(type(b) is bytearray for b in bufs)
    assert len({id(b) for b in bufs}) == len(bufs)
    kept = [bytes(b) for b in bufs]
    bufs[0][:8] = b"\xff" * 8
    assert [bytes(b) for b in bufs[1:]] == kept[1:]
    assert [bytes(c[2]) for c in again["columns"] + again["span"]] == kept


def test_threads_get_their_own_buffers():
    names = ["sma", "macd", "bbands", "adx", "squeeze_pro", "stoch", "mfi", "pivots"]
    want = {n: [bytes(c[2]) for c in _native.ta_compute(n, inputs_for(n, LONG_INPUTS), {})["columns"]]
            for n in names}
    failures = []

    def work(offset):
        for k in range(3 * len(names)):
            n = names[(k + offset) % len(names)]
            got = [bytes(c[2]) for c in _native.ta_compute(n, inputs_for(n, LONG_INPUTS), {})["columns"]]
            if got != want[n]:
                failures.append(n)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
