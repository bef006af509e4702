"""Technical indicators from numpy arrays.

Builds a seeded year of daily OHLCV data for one share, computes a few indicators with their
catalog defaults and with parameters of our own, reads the results back as numpy arrays without
a copy, and then computes every indicator for a basket of shares on a pool of threads.

Run: python examples/indicators.py
"""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from kestova_daviv import InputDataError, _native


def column(values) -> bytes:
    """The one input form: little-endian float64 bytes. Any dtype is converted first, since the
    bytes of a float32 or int64 array would be read as other float64 values without an error."""
    return np.ascontiguousarray(values, dtype="<f8").tobytes()


def arrays(result: dict) -> dict[str, np.ndarray]:
    """The result's columns as numpy arrays over the returned bytearrays (no copy)."""
    dtypes = {"float64": "<f8", "int64": "<i8"}
    return {name: np.frombuffer(buf, dtype=dtypes[dtype]) for name, dtype, buf in result["columns"]}


def daily_ohlcv(sessions: int, seed: int) -> dict[str, np.ndarray]:
    """A random walk of closes on the 50-VND price step with highs, lows and board-lot volumes."""
    rng = np.random.default_rng(seed)
    close = np.round(25_000 * np.cumprod(1 + rng.normal(0.0004, 0.017, sessions)) / 50) * 50
    open_ = np.concatenate(([close[0]], close[:-1]))
    spread = rng.integers(0, 5, sessions) * 50.0
    return {
        "open": open_,
        "high": np.maximum(open_, close) + spread,
        "low": np.minimum(open_, close) - spread,
        "close": close,
        "volume": rng.integers(2, 500, sessions) * 100.0,
    }


def main() -> None:
    catalog = {entry["name"]: entry for entry in json.loads(_native.ta_catalog())}
    data = daily_ohlcv(250, seed=7)
    inputs = {name: column(values) for name, values in data.items()}

    # Defaults are the catalog's: sma has length 14, bbands length 14 and std 2.0.
    defaults = {p["name"]: p["default"] for p in catalog["bbands"]["params"]}
    print(f"{len(catalog)} indicators; bbands defaults {defaults}")

    sma = _native.ta_compute("sma", {"close": inputs["close"]}, {})
    values = arrays(sma)["SMA_14"]
    assert sma["name"] == "SMA_14" and np.isnan(values[:13]).all() and not np.isnan(values[13:]).any()
    assert np.isclose(values[-1], data["close"][-14:].mean())
    print(f"{sma['name']}: last {values[-1]:,.1f}")

    bands = arrays(_native.ta_compute("bbands", {"close": inputs["close"]}, {"length": 20, "std": 2.5}))
    print("bbands(20, 2.5):", ", ".join(f"{name} {col[-1]:,.1f}" for name, col in bands.items()))

    macd = _native.ta_compute("macd", {"close": inputs["close"]}, {})
    print(f"{macd['name']} ({macd['shape']}): columns {[name for name, _, _ in macd['columns']]}")

    rising = arrays(_native.ta_compute("increasing", {"close": inputs["close"]}, {"length": 5}))["INC_5"]
    assert rising.dtype == np.int64
    print(f"INC_5: {int(rising.sum())} of {len(rising)} sessions closed above the close 5 sessions before")

    # Too few rows for the window is no error: the answer is None.
    short = {"close": column(data["close"][:10])}
    assert _native.ta_compute("sma", short, {}) is None
    print("sma over 10 rows: None")

    # Errors on bad input are the package's classes.
    try:
        _native.ta_compute("atr", {"close": inputs["close"]}, {})
    except InputDataError as exc:
        print(f"atr without high and low: {type(exc).__name__} {exc.code}")

    # Many shares at once: every call is independent, so a thread pool can run them.
    basket = {f"S{i:02d}": daily_ohlcv(250, seed=100 + i) for i in range(24)}

    def compute_all(symbol: str) -> dict[str, dict | None]:
        cols = {name: column(values) for name, values in basket[symbol].items()}
        cols["group"] = column(np.arange(250) // 5)  # week numbers, vwap's anchor periods
        return {name: _native.ta_compute(name, {k: cols[k] for k in entry["inputs"]}, {})
                for name, entry in catalog.items()}

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = dict(zip(basket, pool.map(compute_all, basket)))
    assert results["S05"]["rsi"]["columns"] == compute_all("S05")["rsi"]["columns"]
    computed = sum(r is not None for per_symbol in results.values() for r in per_symbol.values())
    print(f"{len(basket)} shares x {len(catalog)} indicators on 4 threads: {computed} results")


if __name__ == "__main__":
    main()
