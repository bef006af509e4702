"""Digests of every indicator's result bytes over long, awkward series.

The indicator code may be reorganised and sped up, but not one result bit may change. This module
makes the calls that pin that down: every indicator of the catalog with its defaults, with short
windows and with windows past every block size the kernels use (64, 128, 256 and 512 cells), over
20,000 rows of three kinds of data:

- "plain": a price walk with no NaN, infinity or zero (the fast paths);
- "awkward": the same walk with NaN, +inf, -inf, +0.0 and -0.0 sprinkled into every column,
  stretches of motionless bars, zero volumes, and groups that come back, go down, are NaN or
  differ only in the sign of a zero;
- "leading-nan": every column NaN for its first 777 rows, then the walk.

Each call's outcome (the result's name, shape, category, every column's name, dtype and bytes,
the span columns too; or the error's class and message; or "no result") goes into one SHA-256 per
indicator and data set. tests/fixtures/ta/digest.json holds the digests the committed code gives
(tools/make_ta_digest.py writes it); test_ta_digest.py checks the module against them.

One allowance, in the "awkward" set only: the sign of a NaN cell is left out. There an infinity
minus an infinity (a NaN with the sign bit set) meets a NaN of the input (sign bit clear), and
which of two NaNs an addition keeps follows the order of its operands, which the compiler picks
differently for the AVX2 clones, the baseline loops and clang's build. Every other bit counts; the
exact bits of that set are compared between two builds of one compiler by bench/compare_builds.py.

The data come from Python's Mersenne Twister through getrandbits and integer arithmetic only, so
they are the same bytes on every machine and Python version.
"""

from __future__ import annotations

import hashlib
import json
import math
import random
import struct
from pathlib import Path

import numpy as np

FIXTURE = Path(__file__).resolve().parent.parent / "fixtures" / "ta" / "digest.json"

ROWS = 20_000
SEED = 26_2024
DATA_SETS = ("plain", "awkward", "leading-nan")
COLUMNS = ("open", "high", "low", "close", "volume", "group")

# Windows for every integer parameter at once: the smallest ones, one past the positions found by
# doubling (64), past the runs of the extremes (128) and the blocks of the regression (256) and of
# uo and mfi (512).
ALL_INT_VALUES = (1, 2, 3, 65, 130, 600)
PIVOT_METHODS = ("traditional", "fibonacci", "woodie", "classic", "demark", "camarilla")


def _walk(rng: random.Random, n: int) -> dict[str, list[float]]:
    """Prices on a grid of 1/16 (exact doubles), pulled back toward 25,000."""
    cols: dict[str, list[float]] = {k: [] for k in COLUMNS}
    close16 = 25_000 * 16
    for i in range(n):
        open16 = close16 + (rng.getrandbits(6) - 32) * 4
        step = (rng.getrandbits(10) - 512) * 8 - (close16 - 25_000 * 16) // 64
        close16 = max(16, close16 + step)
        high16 = max(open16, close16) + rng.getrandbits(7) * 2
        low16 = max(1, min(open16, close16) - rng.getrandbits(7) * 2)
        cols["open"].append(open16 / 16)
        cols["high"].append(high16 / 16)
        cols["low"].append(low16 / 16)
        cols["close"].append(close16 / 16)
        cols["volume"].append(float(100 * (rng.getrandbits(12) + 1)))
        cols["group"].append(float(i // 390))
    return cols


def _awkward(rng: random.Random, cols: dict[str, list[float]]) -> None:
    n = len(cols["close"])
    specials = (math.nan, math.inf, -math.inf, 0.0, -0.0)
    for k in ("open", "high", "low", "close", "volume"):
        col = cols[k]
        for value in specials:
            for _ in range(24):
                col[rng.randrange(n)] = value
    # Motionless stretches: every price equal for a while (flat ranges, no true range).
    for start in range(1_000, n, 2_500):
        p = cols["close"][start]
        for i in range(start, min(n, start + 40 + start % 70)):
            for k in ("open", "high", "low", "close"):
                cols[k][i] = p
    # Zero volumes, alone and in a run.
    for i in range(5_000, 5_030):
        cols["volume"][i] = 0.0
    for _ in range(50):
        cols["volume"][rng.randrange(n)] = 0.0
    # Groups: periods that come back, a stretch going down, NaN groups and signed zeros.
    group = cols["group"]
    for i in range(n):
        if i < 4_000:
            group[i] = float(i % 7)
        elif i < 8_000:
            group[i] = float((8_000 - i) // 13)
        elif i < 9_000:
            group[i] = 0.0 if i % 10 < 5 else -0.0
        elif i % 97 == 0:
            group[i] = math.nan


def data_sets() -> dict[str, dict[str, bytes]]:
    """The three data sets as little-endian float64 column bytes."""
    rng = random.Random(SEED)
    plain = _walk(rng, ROWS)
    awkward = {k: list(v) for k, v in plain.items()}
    _awkward(rng, awkward)
    lead = {k: [math.nan] * 777 + v[777:] for k, v in plain.items()}
    out = {}
    for name, cols in (("plain", plain), ("awkward", awkward), ("leading-nan", lead)):
        out[name] = {k: struct.pack(f"<{len(v)}d", *v) for k, v in cols.items()}
    return out


def param_sets(row: dict) -> list[dict]:
    """Parameter sets of one catalog row: the defaults, every integer at once at each of
    ALL_INT_VALUES, each integer alone at 2 and past its default, each float alone at 0.5 and at
    the int 3, and every text value the indicator names differently."""
    params = row["params"]
    ints = [p["name"] for p in params if p["annotation"] == "int"]
    floats = [p for p in params if p["annotation"] == "float"]
    texts = [p["name"] for p in params if p["annotation"] == "str"]
    out: list[dict] = [{}]
    if ints:
        out += [{name: v for name in ints} for v in ALL_INT_VALUES]
        for p in params:
            if p["annotation"] == "int":
                out += [{p["name"]: 2}, {p["name"]: int(p["default"]) * 3 + 1}]
    for p in floats:
        out += [{p["name"]: 0.5}, {p["name"]: 3}]
    if row["name"] == "pivots":
        out += [{"method": m} for m in PIVOT_METHODS]
    elif texts:
        out += [{name: "W"} for name in texts]
    return out


_SIGN = 0x8000_0000_0000_0000
_EXPONENT = 0x7FF0_0000_0000_0000
_FRACTION = 0x000F_FFFF_FFFF_FFFF


def _without_nan_signs(values: bytes) -> bytes:
    cells = np.frombuffer(values, dtype="<u8").copy()
    nan = ((cells & _EXPONENT) == _EXPONENT) & ((cells & _FRACTION) != 0)
    cells[nan] &= ~np.uint64(_SIGN)
    return cells.tobytes()


def _outcome_bytes(native, name: str, inputs: dict, params: dict, nan_signs: bool = True) -> bytes:
    try:
        res = native.ta_compute(name, inputs, params)
    except Exception as exc:  # the error is part of the outcome
        return f"error {type(exc).__name__} {exc}".encode()
    if res is None:
        return b"no result"
    parts = [f"{res['name']}|{res['shape']}|{res['category']}".encode()]
    for key in ("columns", "span"):
        for col_name, dtype, values in res[key]:
            parts.append(f"|{key}|{col_name}|{dtype}|{len(values)}|".encode())
            parts.append(bytes(values) if nan_signs or dtype != "float64" else _without_nan_signs(values))
    return b"".join(parts)


def digests(native) -> dict[str, str]:
    """'<indicator> <data set>' -> SHA-256 of the outcomes of every parameter set, in order."""
    rows = json.loads(native.ta_catalog())
    sets = data_sets()
    out = {}
    for row in rows:
        cases = param_sets(row)
        for set_name in DATA_SETS:
            inputs = {k: sets[set_name][k] for k in row["inputs"]}
            h = hashlib.sha256()
            for params in cases:
                blob = _outcome_bytes(native, row["name"], inputs, params, set_name != "awkward")
                h.update(json.dumps(params, sort_keys=True).encode())
                h.update(len(blob).to_bytes(8, "little"))
                h.update(blob)
            out[f"{row['name']} {set_name}"] = h.hexdigest()
    return out


def load_fixture() -> dict[str, str]:
    return json.loads(FIXTURE.read_text(encoding="utf-8"))["digests"]
