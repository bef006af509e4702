"""Benchmark data: seeded daily OHLCV series of one Ho Chi Minh City share, of any length.

The ideas are those of tools/ta_fixture_data.py (VND prices on the exchange's tick grid, a +/-7%
daily band, volumes in board lots of 100, limit-locked sessions) in vectorised form, so that ten
million rows take a second rather than minutes, plus stretches of thin trading where the price
does not move. Besides that realistic shape, `make_shape` gives the awkward ones the linearity
check runs on: a monotone series, a flat series and a NaN-laced one.

All generation happens before any timing starts; the timed calls only see finished columns.
"""

from __future__ import annotations

import numpy as np

SEED = 20240901
START_PRICE = 24_350.0
DAILY_BAND = 0.07  # Ho Chi Minh City exchange, ordinary shares
BOARD_LOT = 100.0
COLUMNS = ("open", "high", "low", "close", "volume", "group")
SHAPES = ("realistic", "monotone", "flat", "nan-laced")


def tick_size(price: np.ndarray) -> np.ndarray:
    """Tick of an ordinary share (VND): 10 below 10,000, 50 up to 49,950, 100 from 50,000."""
    return np.where(price < 10_000, 10.0, np.where(price < 50_000, 50.0, 100.0))


def to_tick(price: np.ndarray, mode: str = "nearest") -> np.ndarray:
    tick = tick_size(price)
    q = price / tick
    if mode == "down":
        q = np.floor(q + 1e-9)
    elif mode == "up":
        q = np.ceil(q - 1e-9)
    else:
        q = np.floor(q + 0.5)
    return q * tick


def _ar1(x: np.ndarray, phi: float, mean: float) -> np.ndarray:
    """y[t] = mean + phi * (y[t-1] - mean) + x[t], y[-1] = mean, without a Python loop where scipy
    is installed; without it (an environment of the package and numpy alone), the same recursion in
    a loop, which rounds every step as lfilter does (x[t] + phi * d[t-1]): the same bits, slower."""
    try:
        from scipy.signal import lfilter
    except ImportError:
        d = np.empty_like(x)
        prev = 0.0
        for t, v in enumerate(x.tolist()):
            prev = v + phi * prev
            d[t] = prev
        return mean + d
    return mean + lfilter([1.0], [1.0, -phi], x)


def make_ohlcv(n: int, seed: int = SEED) -> dict[str, np.ndarray]:
    """n sessions of realistic OHLCV data plus a `group` column numbering weeks of 5 sessions."""
    rng = np.random.default_rng(seed)
    # Volatility clusters around 1.8% a day; the log price reverts slowly to its start so that
    # millions of sessions stay within a plausible range.
    vol = np.clip(_ar1(0.004 * rng.standard_normal(n), 0.9, 0.018), 0.008, 0.045)
    shocks = vol * rng.standard_normal(n) + 0.0012 * np.sin(np.arange(n) / 37.0)
    # Room below the band for the slow reversion, the tick rounding and the sessions below.
    shocks = np.clip(shocks, -0.05, 0.05)
    # Thin trading: runs of 3 to 20 sessions in which the price does not move.
    flat = np.zeros(n, dtype=bool)
    starts = np.flatnonzero(rng.random(n) < 0.004)
    for s, length in zip(starts, rng.integers(3, 21, size=starts.size)):
        flat[s + 1 : s + 1 + length] = True
    # Limit-locked sessions (every trade at the ceiling or the floor), never two in a row.
    locked = (rng.random(n) < 0.012) & ~flat
    locked[1:] &= ~locked[:-1]
    up = rng.random(n) < 0.6
    shocks[flat] = 0.0
    shocks[locked] = np.where(up[locked], 0.065, -0.065)
    close = to_tick(START_PRICE * np.exp(_ar1(shocks, 0.999, 0.0)))
    idx = np.where(flat, 0, np.arange(n))
    np.maximum.accumulate(idx, out=idx)
    close = close[idx]
    ref = np.concatenate(([START_PRICE], close[:-1]))
    ceiling = to_tick(ref * (1 + DAILY_BAND), "down")
    floor_ = to_tick(ref * (1 - DAILY_BAND), "up")
    close = np.where(locked, np.where(up, ceiling, floor_), close)
    ref = np.concatenate(([START_PRICE], close[:-1]))
    ceiling = to_tick(ref * (1 + DAILY_BAND), "down")
    floor_ = to_tick(ref * (1 - DAILY_BAND), "up")
    close = np.clip(close, floor_, ceiling)

    opn = np.clip(to_tick(ref * (1 + 0.35 * vol * rng.standard_normal(n))), floor_, ceiling)
    high = np.minimum(to_tick(np.maximum(opn, close) * (1 + np.abs(0.6 * vol * rng.standard_normal(n))), "up"),
                      ceiling)
    low = np.maximum(to_tick(np.minimum(opn, close) * (1 - np.abs(0.6 * vol * rng.standard_normal(n))), "down"),
                     floor_)
    still = locked | flat
    opn = np.where(still, close, opn)
    high = np.where(still, close, high)
    low = np.where(still, close, low)

    base = 1_200_000 * (1 + 25 * np.abs(close / ref - 1)) * np.exp(0.45 * rng.standard_normal(n))
    lots = np.maximum(1.0, np.floor(base / BOARD_LOT * np.where(still, 0.05, 1.0)))
    volume = lots * BOARD_LOT
    group = np.floor(np.arange(n) / 5.0)
    return {"open": opn, "high": high, "low": low, "close": close, "volume": volume, "group": group}


def make_shape(shape: str, n: int, seed: int = SEED) -> dict[str, np.ndarray]:
    """Columns of one data shape: realistic, monotone, flat or nan-laced."""
    if shape == "realistic":
        return make_ohlcv(n, seed)
    if shape == "monotone":
        close = 10_000.0 + 10.0 * np.arange(n)
        return {"open": close - 10.0, "high": close + 10.0, "low": close - 20.0, "close": close,
                "volume": 1000.0 + np.arange(n, dtype=float), "group": np.floor(np.arange(n) / 5.0)}
    if shape == "flat":
        close = np.full(n, 25_000.0)
        return {"open": close, "high": close, "low": close, "close": close, "volume": np.full(n, 1000.0),
                "group": np.floor(np.arange(n) / 5.0)}
    if shape == "nan-laced":
        cols = make_ohlcv(n, seed)
        rng = np.random.default_rng(seed + 1)
        holes = rng.random(n) < 0.05
        # A few long gaps as well as single missing sessions.
        for s in np.flatnonzero(rng.random(n) < 0.0005):
            holes[s : s + 50] = True
        for k in ("open", "high", "low", "close", "volume"):
            cols[k] = np.where(holes, np.nan, cols[k])
        return cols
    raise ValueError(shape)


def as_bytes(cols: dict[str, np.ndarray], names) -> dict[str, bytes]:
    """The `inputs` dict of ta_compute for the given column names."""
    return {k: np.ascontiguousarray(cols[k], dtype="<f8").tobytes() for k in names}


def returns_pair(n: int = 2520, seed: int = SEED) -> tuple[np.ndarray, np.ndarray]:
    """n daily returns of a share and of its market, the share reacting to the market with a lag
    (thin trading), both on the tick grid and within the band."""
    rng = np.random.default_rng(seed)
    market = 0.0003 + 0.011 * rng.standard_t(5, size=n) / np.sqrt(5 / 3)
    lagged = np.concatenate(([0.0], market[:-1]))
    move = 0.0001 + 1.15 * market + 0.35 * lagged + 0.012 * rng.standard_t(4, size=n)
    move = np.clip(move, -DAILY_BAND + 0.006, DAILY_BAND - 0.006)
    prices = to_tick(23_850.0 * np.exp(np.cumsum(np.log1p(move))))
    prices = np.concatenate(([23_850.0], prices))
    r = prices[1:] / prices[:-1] - 1.0
    if r[0] <= 0:  # max_drawdown agrees with empyrical's only when the first period is a gain
        r[0] = 0.01
    return r, market


# The statement items that the ratios of an ordinary company (template DN) read without a
# fallback (README.md, "Ratios").
COMPANY_ITEMS = (
    "BS_CASH_AND_PRECIOUS_METALS", "BS_CHARTER_CAPITAL", "BS_EQUITY", "BS_FIXED_ASSETS", "BS_INVENTORIES",
    "BS_INVENTORIES_GROSS", "BS_SHORT_TERM_ASSETS", "BS_SHORT_TERM_LIABILITIES", "BS_TOTAL_ASSETS",
    "BS_TOTAL_LIABILITIES", "CF_DEPRECIATION_AND_AMORTISATION", "CF_DIVIDENDS_PAID",
    "CF_NET_CASH_FLOWS_FROM_INVESTING_ACTIVITIES", "CF_NET_CASH_FLOWS_FROM_OPERATING_ACTIVITIES",
    "CF_PAYMENTS_FOR_FIXED_ASSETS", "CF_REPAYMENT_OF_BORROWINGS", "IS_COST_OF_GOODS_SOLD", "IS_GROSS_PROFIT",
    "IS_INTEREST_EXPENSES", "IS_NET_PROFIT_AFTER_TAX", "IS_NET_REVENUE",
    "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY", "IS_PROFIT_BEFORE_TAX",
)


def company(years: int, seed: int = SEED) -> tuple[dict, dict]:
    """fa_compute's `annual` and `market_data` for one company: `years` annual statements ending
    2024 (amounts of 100 bn to 1,000 bn VND) and weekday closes from two years before the first."""
    rng = np.random.default_rng(seed)
    periods = [str(2024 - years + 1 + k) for k in range(years)]
    items = {item: rng.uniform(1e11, 1e12, years).tobytes() for item in COMPANY_ITEMS}
    first_day = (2024 - years - 1 - 1970) * 365
    days = np.arange(first_day, 20_100, dtype=float)
    days = days[(days + 3) % 7 < 5]  # 1970-01-01 was a Thursday
    close = to_tick(24_350.0 * np.cumprod(1 + rng.normal(0.0003, 0.015, len(days))))
    market = {"days": days.tobytes(), "close": close.tobytes(), "shares": np.full(len(days), 1.1e8).tobytes()}
    return {"periods": periods, "items": items}, market
