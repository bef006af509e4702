"""portfolio_call's argument text: plain JSON is read by the fast reader, and a text with an escape
in a string, a byte order mark, a NUL byte, an overflowing literal or the integer -0 by the
complete one; the same document must give the same answer, byte for byte, either way."""

import json
import random
import struct

import pytest

from kestova_daviv import errors

# Doubles where decimal reading goes wrong first: the ends of the range, subnormals, halfway
# points written out, signed zeros, values with 17 significant digits.
HARD = [0.0, -0.0, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 0.1,
        0.30000000000000004, 9007199254740993.0, 1e-7, 123456789.12345679, 1e22, 1e23, -2.5e-310]


def random_doubles(rng, count):
    out = []
    while len(out) < count:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if v == v and abs(v) != float("inf"):
            out.append(v)
    return out


def same_document_two_ways(args):
    """The document as json.dumps writes it, and the same document with an escape in a string
    value (which only the complete reader reads)."""
    plain = json.dumps(args)
    escaped = json.dumps(args).replace('"sample"', '"s\\u0061mple"')
    assert escaped != plain
    return plain, escaped


@pytest.mark.parametrize("seed", range(4))
def test_covariance_reads_every_number_alike_on_both_readers(native, seed):
    rng = random.Random(seed)
    periods, assets = 40, 6
    values = HARD + random_doubles(rng, 40) + [rng.gauss(0.0, 0.02) for _ in range(periods * assets)]
    rng.shuffle(values)
    returns = [values[i * assets:(i + 1) * assets] for i in range(periods)]
    # Integers of both kinds among the doubles.
    returns[0][0], returns[1][1], returns[2][2] = 0, -3, 18446744073709551615
    plain, escaped = same_document_two_ways({"returns": returns, "method": "sample"})
    assert native.portfolio_call("covariance", plain) == native.portfolio_call("covariance", escaped)


def test_portfolio_risk_at_size_reads_alike_on_both_readers(native):
    rng = random.Random(35)
    n = 150
    cov = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            cov[i][j] = cov[j][i] = (1e-4 if i == j else 0.0) + rng.uniform(0.0, 2e-6)
    weights = [rng.random() for _ in range(n)]
    args = {"weights": weights, "cov": cov}
    plain = json.dumps(args)
    # An escaped key reads as the same key.
    escaped = plain.replace('"weights"', '"w\\u0065ights"')
    assert native.portfolio_call("portfolio_risk", plain) == native.portfolio_call("portfolio_risk", escaped)


@pytest.mark.parametrize("escape", [False, True])
def test_a_repeated_key_keeps_its_first_place_and_its_last_value(native, escape):
    key = '"p\\u0030"' if escape else '"p0"'
    text = '{' + key + ': "x", "p1": 110, "p0": 100}'
    assert native.portfolio_call("hpr", text) == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'
    # A repeated key that the function does not take is named once, where it first stood.
    exc = pytest.raises(errors.DavivError, native.portfolio_call, "hpr",
                        '{"p0": 100, "zz": 1, "p1": 110, "zz": 2, "yy": 3}').value
    assert exc.message == pytest.raises(errors.DavivError, native.portfolio_call, "hpr",
                                        '{"p0": 100, "zz": 2, "p1": 110, "yy": 3}').value.message
