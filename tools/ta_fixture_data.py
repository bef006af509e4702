"""Shared sample data and fixture writing for the indicator golden files.

The sample is a seeded, realistic daily price history of one share listed on the Ho Chi Minh City
exchange: prices in VND on the exchange's tick grid, a +/-7% daily band, volumes in board lots of
100 shares, a few limit-locked sessions (open = high = low = close) and weeks of five sessions.
It is written once to tests/fixtures/ta/ohlcv.json and every make_fixtures_ta_*.py script reads it
back with `load_sample()`, so all indicator fixtures are computed from the same committed numbers.

Run this file to (re)write the sample:  .venv/bin/python tools/ta_fixture_data.py

Fixture files (tests/fixtures/ta/<name>.json) written by `write_fixture` look like:

    {"indicator": "sma", "source": "TA-Lib SMA", "notes": [...],
     "cases": [{"params": {"length": 14},
                "inputs": {"ref": "ohlcv.json", "start": 0, "stop": 300, "columns": ["close"]},
                "result": "SMA_14",
                "columns": [{"name": "SMA_14", "values": [null, ..., 25123.5]}],
                "rtol": 1e-12, "atol": 0.0}]}

`inputs` either references rows [start, stop) of the sample or carries the columns inline
({"inline": {"close": [...]}}). NaN is written as null, infinities as the strings "inf"/"-inf".
A test compares every expected column with an identical NaN mask and
|ours - expected| <= atol + rtol * (largest |expected| of the column).
"""

from __future__ import annotations

import datetime as _dt
import json
import math
import pathlib
from typing import Iterable, Mapping, Sequence

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURE_DIR = ROOT / "tests" / "fixtures" / "ta"
SAMPLE_FILE = "ohlcv.json"

SEED = 20240517
ROWS = 320
FIRST_SESSION = _dt.date(2023, 1, 3)
START_PRICE = 24_350.0
# Daily price band of the Ho Chi Minh City exchange for ordinary shares: +/-7% of the reference.
DAILY_BAND = 0.07
BOARD_LOT = 100


def tick_size(price: float) -> float:
    """Tick of an ordinary share on the Ho Chi Minh City exchange (VND): 10 below 10,000, 50 from
    10,000 up to 49,950 and 100 from 50,000 on."""
    if price < 10_000:
        return 10.0
    if price < 50_000:
        return 50.0
    return 100.0


def to_tick(price: float, mode: str = "nearest") -> float:
    tick = tick_size(price)
    q = price / tick
    if mode == "down":
        q = math.floor(q + 1e-9)
    elif mode == "up":
        q = math.ceil(q - 1e-9)
    else:
        q = math.floor(q + 0.5)
    return float(q * tick)


def _sessions(count: int) -> list[_dt.date]:
    out = []
    day = FIRST_SESSION
    while len(out) < count:
        if day.weekday() < 5:
            out.append(day)
        day += _dt.timedelta(days=1)
    return out


def make_sample(rows: int = ROWS, seed: int = SEED) -> dict:
    """Builds the sample deterministically (numpy's PCG64 stream is stable across versions)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    dates = _sessions(rows)
    ref = START_PRICE
    vol = 0.018
    cols = {k: [] for k in ("open", "high", "low", "close", "volume", "group")}
    first_monday = FIRST_SESSION - _dt.timedelta(days=FIRST_SESSION.weekday())
    for i, day in enumerate(dates):
        # Volatility clustering and a slow drift, so trends, ranges and quiet stretches all occur.
        vol = min(0.045, max(0.008, 0.9 * vol + 0.1 * 0.018 + 0.004 * rng.standard_normal()))
        drift = 0.0012 * math.sin(i / 37.0)
        ceiling = to_tick(ref * (1 + DAILY_BAND), "down")
        floor_ = to_tick(ref * (1 - DAILY_BAND), "up")
        locked = rng.random() < 0.012
        if locked:
            # A limit-locked session: every trade at the ceiling (or floor), one price all day.
            price = ceiling if rng.random() < 0.6 else floor_
            o = h = lo = c = price
        else:
            o = to_tick(ref * (1 + 0.35 * vol * rng.standard_normal()))
            c = to_tick(ref * math.exp(drift + vol * rng.standard_normal()))
            o = min(max(o, floor_), ceiling)
            c = min(max(c, floor_), ceiling)
            h = to_tick(max(o, c) * (1 + abs(0.6 * vol * rng.standard_normal())), "up")
            lo = to_tick(min(o, c) * (1 - abs(0.6 * vol * rng.standard_normal())), "down")
            h = min(h, ceiling)
            lo = max(lo, floor_)
        base = 1_200_000 * (1 + 25 * abs(c / ref - 1)) * math.exp(0.45 * rng.standard_normal())
        lots = max(1, int(base / BOARD_LOT * (0.3 if locked else 1.0)))
        cols["open"].append(o)
        cols["high"].append(h)
        cols["low"].append(lo)
        cols["close"].append(c)
        cols["volume"].append(float(lots * BOARD_LOT))
        # One anchor period per ISO week, numbered from the first week of the sample.
        monday = day - _dt.timedelta(days=day.weekday())
        cols["group"].append(float((monday - first_monday).days // 7))
        ref = c
    return {
        "description": "Seeded daily OHLCV of one Ho Chi Minh City share: VND on the exchange tick grid, "
        "+/-7% band, volumes in lots of 100, group = ISO-week number from the first session.",
        "seed": seed,
        "dates": [d.isoformat() for d in dates],
        "columns": cols,
    }


def write_sample() -> pathlib.Path:
    FIXTURE_DIR.mkdir(parents=True, exist_ok=True)
    path = FIXTURE_DIR / SAMPLE_FILE
    path.write_text(json.dumps(make_sample(), separators=(",", ":")) + "\n", encoding="utf-8")
    return path


def load_sample() -> dict[str, list[float]]:
    """The committed sample's columns (open, high, low, close, volume, group) as float lists."""
    doc = json.loads((FIXTURE_DIR / SAMPLE_FILE).read_text(encoding="utf-8"))
    return {k: [float(v) for v in vals] for k, vals in doc["columns"].items()}


def load_sample_dates() -> list[str]:
    """The sessions of the committed sample, ISO dates in row order."""
    doc = json.loads((FIXTURE_DIR / SAMPLE_FILE).read_text(encoding="utf-8"))
    return list(doc["dates"])


def _cell(v) -> object:
    v = float(v)
    if math.isnan(v):
        return None
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def column(name: str, values: Iterable[float]) -> dict:
    return {"name": name, "values": [_cell(v) for v in values]}


def sample_inputs(columns: Sequence[str], start: int = 0, stop: int | None = None) -> dict:
    """An inputs reference to rows [start, stop) of the committed sample."""
    n = len(load_sample()["close"])
    return {"ref": SAMPLE_FILE, "start": start, "stop": n if stop is None else stop, "columns": list(columns)}


def inline_inputs(columns: Mapping[str, Iterable[float]]) -> dict:
    return {"inline": {k: [_cell(v) for v in vals] for k, vals in columns.items()}}


def case(params: Mapping, inputs: dict, result: str, columns: Sequence[dict], rtol: float = 1e-12,
         atol: float = 0.0) -> dict:
    return {"params": dict(params), "inputs": inputs, "result": result, "columns": list(columns),
            "rtol": rtol, "atol": atol}


def write_fixture(indicator: str, source: str, cases: Sequence[dict], notes: Sequence[str] = ()) -> pathlib.Path:
    """Writes tests/fixtures/ta/<indicator>.json with the given cases."""
    FIXTURE_DIR.mkdir(parents=True, exist_ok=True)
    doc = {"indicator": indicator, "source": source, "notes": list(notes), "cases": list(cases)}
    path = FIXTURE_DIR / f"{indicator}.json"
    path.write_text(json.dumps(doc, separators=(",", ":"), allow_nan=False) + "\n", encoding="utf-8")
    return path


if __name__ == "__main__":
    print(write_sample())
