"""A first look at kestova_daviv's native core.

Builds a small deterministic sample of daily OHLCV data for one HOSE-listed share, then computes
a few technical indicators and risk measures over it and prints them as a table.

Run: python examples/quickstart.py
"""

from __future__ import annotations

import json
import random
import struct

from kestova_daviv import _native


def hose_tick(price: float) -> float:
    """HOSE price step in VND for a share at this price."""
    if price < 10_000:
        return 10.0
    if price < 50_000:
        return 50.0
    return 100.0


def sample_ohlcv(days: int = 60, seed: int = 7) -> dict[str, list[float]]:
    rng = random.Random(seed)
    close = 25_000.0
    cols: dict[str, list[float]] = {k: [] for k in ("open", "high", "low", "close", "volume")}
    for _ in range(days):
        prev = close
        # Daily moves stay inside HOSE's ±7% price band and land on the price step.
        move = max(-0.069, min(0.069, rng.gauss(0.0005, 0.018)))
        tick = hose_tick(prev)
        close = round(prev * (1 + move) / tick) * tick
        open_ = round((prev + rng.uniform(-0.3, 0.3) * abs(close - prev)) / tick) * tick
        high = max(open_, close) + tick * rng.randint(0, 4)
        low = min(open_, close) - tick * rng.randint(0, 4)
        cols["open"].append(open_)
        cols["high"].append(high)
        cols["low"].append(low)
        cols["close"].append(close)
        cols["volume"].append(float(rng.randrange(200, 5_000) * 100))
    return cols


def to_bytes(values: list[float]) -> bytes:
    return struct.pack(f"<{len(values)}d", *values)


def from_bytes(buf: bytearray) -> list[float]:
    return list(struct.unpack(f"<{len(buf) // 8}d", bytes(buf)))


def main() -> None:
    data = sample_ohlcv()
    inputs = {name: to_bytes(values) for name, values in data.items()}
    catalog = json.loads(_native.ta_catalog())
    print(f"kestova_daviv._native {_native.__version__}: {len(catalog)} indicators\n")

    table: dict[str, list[float]] = {"close": data["close"]}
    for name, params in [("sma", {"length": 10}), ("ema", {"length": 10}), ("rsi", {}),
                         ("bbands", {"length": 20}), ("atr", {})]:
        result = _native.ta_compute(name, inputs, params)
        if result is None:
            print(f"{name}: not enough rows")
            continue
        for col_name, dtype, buf in result["columns"]:
            if dtype == "float64" and not col_name.startswith(("BBB", "BBP")):
                table[col_name] = from_bytes(buf)

    names = list(table)
    print("  ".join(f"{n:>12}" for n in ["day"] + names))
    for i in range(len(data["close"]) - 10, len(data["close"])):
        cells = [f"{i:>12}"] + [f"{table[n][i]:>12,.1f}" for n in names]
        print("  ".join(cells))

    closes = inputs["close"]
    returns = _native.risk_returns(closes)
    print("\nRisk over the sample (daily returns, 252 periods a year):")
    for measure in ("annual_return", "annual_volatility", "sharpe_ratio", "max_drawdown",
                    "var_historical", "limit_hit_ratio"):
        value = _native.risk_compute(measure, bytes(returns), None, {})
        print(f"  {measure:<20} {value:>10.4f}")


if __name__ == "__main__":
    main()
