"""Risk and performance measures of a share against the market.

Builds seeded daily closes of a share and of the market index, turns them into returns, computes
measures with annual rates for the risk-free rate and the minimum acceptable return, and shows
how a monthly series is measured, how a NaN is refused, and the series helpers.

Run: python examples/risk.py
"""

from __future__ import annotations

import json

import numpy as np

from kestova_daviv import InputDataError, _native


def column(values) -> bytes:
    return np.ascontiguousarray(values, dtype="<f8").tobytes()


def prices(sessions: int, seed: int, drift: float, vol: float, start: float) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return start * np.cumprod(1 + rng.normal(drift, vol, sessions))


def main() -> None:
    catalog = {entry["name"]: entry for entry in json.loads(_native.risk_catalog())}
    sessions = 3 * 252
    market_close = prices(sessions + 1, seed=3, drift=0.0004, vol=0.011, start=1_200.0)
    market = np.diff(market_close) / market_close[:-1]
    rng = np.random.default_rng(2)
    share_close = 30_000 * np.cumprod(np.concatenate(([1.0], 1 + 1.2 * market + rng.normal(0.0002, 0.012, sessions))))

    # Simple returns p[i+1] / p[i] - 1: one fewer than the prices.
    returns = np.frombuffer(_native.risk_returns(column(share_close)), dtype="<f8")
    assert len(returns) == sessions
    r, m = column(returns), column(market)

    # rf and mar are annual rates; each measure turns them into per-period rates with `periods`.
    options = {"rf": 0.045, "mar": 0.06}
    print(f"{len(returns)} daily returns; options {options}")
    for name in ("annual_return", "annual_volatility", "sharpe_ratio", "sortino_ratio", "max_drawdown",
                 "var_historical", "cvar_historical", "beta", "alpha", "information_ratio", "limit_hit_ratio"):
        benchmark = m if catalog[name]["benchmark"] else None
        value = _native.risk_compute(name, r, benchmark, options)
        print(f"  {name:<18} {value:>9.4f}  ({catalog[name]['unit']})")

    # The Sharpe ratio by hand: the annual 4.5% becomes (1.045)^(1/252) - 1 per session.
    rf_p = 1.045 ** (1 / 252) - 1
    excess = returns - rf_p
    by_hand = excess.mean() / excess.std(ddof=1) * np.sqrt(252)
    assert np.isclose(_native.risk_compute("sharpe_ratio", r, None, {"rf": 0.045}), by_hand)

    # Monthly returns: compound the daily ones by month and say that a year has 12 periods.
    month = np.arange(len(returns)) // 21  # 21 sessions to a month in this sample
    monthly = np.frombuffer(_native.risk_compound_groups(r, column(month)), dtype="<f8")
    vol_monthly = _native.risk_compute("annual_volatility", column(monthly), None, {"periods": 12})
    print(f"annual volatility from {len(monthly)} monthly returns: {vol_monthly:.4f}")

    # One NaN anywhere refuses the whole series: drop or fill missing sessions first.
    holed = returns.copy()
    holed[100] = np.nan
    try:
        _native.risk_compute("annual_volatility", column(holed), None, {})
    except InputDataError as exc:
        print(f"a NaN return: {type(exc).__name__}: {exc}")
    kept = holed[~np.isnan(holed)]
    print(f"without it: {_native.risk_compute('annual_volatility', column(kept), None, {}):.4f}")

    # Drawdown series and Amihud illiquidity (traded value in VND per session).
    drawdowns = np.frombuffer(_native.risk_drawdowns(r), dtype="<f8")
    assert np.isclose(drawdowns.min(), _native.risk_compute("max_drawdown", r, None, {}))
    value = share_close[1:] * rng.integers(1_000, 50_000, len(returns)) * 100
    amihud = np.frombuffer(_native.risk_amihud(r, column(value), 1e9, None, 20), dtype="<f8")
    print(f"deepest drawdown {drawdowns.min():.4f} at session {int(drawdowns.argmin())}; "
          f"Amihud (per VND bn) {amihud[0]:.6f}")


if __name__ == "__main__":
    main()
