"""Financial ratios of one listed company.

Puts the statements of a small manufacturer (template DN, amounts in VND) and its daily market
data into the dictionaries that fa_compute reads, computes the ratios per year and per quarter,
reads the result into a (ratio x period) numpy table and shows why the empty cells are empty.

Run: python examples/ratios.py           # the computation
     python examples/ratios.py --items   # the statement items each template's ratios read
"""

from __future__ import annotations

import collections
import datetime
import json
import sys

import numpy as np

from kestova_daviv import _native

BN = 1e9  # amounts below are in billions of VND

# Year-end balances and whole-year flows, 2021 to 2023.
ANNUAL = {
    "IS_NET_REVENUE": [4_100, 4_650, 5_020],
    "IS_COST_OF_GOODS_SOLD": [-3_280, -3_690, -3_950],
    "IS_GROSS_PROFIT": [820, 960, 1_070],
    "IS_SELLING_EXPENSES": [-150, -170, -185],
    "IS_GENERAL_AND_ADMINISTRATIVE_EXPENSES": [-120, -135, -140],
    "IS_INTEREST_EXPENSES": [-60, -72, -65],
    "IS_PROFIT_BEFORE_TAX": [480, 570, 660],
    "IS_CORPORATE_INCOME_TAX_EXPENSES": [-96, -114, -132],
    "IS_NET_PROFIT_AFTER_TAX": [384, 456, 528],
    "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY": [370, 440, 510],
    "BS_CASH_AND_PRECIOUS_METALS": [310, 280, 350],
    "BS_SHORT_TERM_ASSETS": [1_900, 2_100, 2_300],
    "BS_TRADE_RECEIVABLES": [520, 580, 610],
    "BS_INVENTORIES": [700, 760, 800],
    "BS_INVENTORIES_GROSS": [720, 790, 830],
    "BS_FIXED_ASSETS": [1_500, 1_620, 1_700],
    "BS_TOTAL_ASSETS": [3_900, 4_250, 4_600],
    "BS_SHORT_TERM_LIABILITIES": [1_200, 1_300, 1_350],
    "BS_SHORT_TERM_BORROWINGS": [500, 560, 520],
    "BS_LONG_TERM_BORROWINGS": [300, 280, 260],
    "BS_TRADE_ACCOUNTS_PAYABLE": [410, 450, 470],
    "BS_TOTAL_LIABILITIES": [1_700, 1_800, 1_850],
    "BS_EQUITY": [2_200, 2_450, 2_750],
    "BS_MINORITY_INTEREST": [90, 100, 110],
    "BS_CHARTER_CAPITAL": [1_000, 1_000, 1_100],
    "CF_NET_CASH_FLOWS_FROM_OPERATING_ACTIVITIES": [420, 390, 610],
    "CF_DEPRECIATION_AND_AMORTISATION": [140, 150, 160],
    "CF_PAYMENTS_FOR_FIXED_ASSETS": [-220, -270, -240],
    "CF_DIVIDENDS_PAID": [-150, -150, -165],
}

# Quarterly flows of 2022 and 2023 (flows are read over the trailing four quarters) and the
# quarter-end equity.
QUARTERLY = {
    "IS_NET_REVENUE": [1_080, 1_150, 1_170, 1_250, 1_180, 1_240, 1_260, 1_340],
    "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY": [100, 108, 112, 120, 118, 125, 130, 137],
    "IS_NET_PROFIT_AFTER_TAX": [104, 112, 116, 124, 122, 130, 134, 142],
    "BS_EQUITY": [2_250, 2_310, 2_380, 2_450, 2_520, 2_590, 2_660, 2_750],
    "BS_MINORITY_INTEREST": [92, 94, 97, 100, 103, 105, 108, 110],
    "BS_TOTAL_ASSETS": [4_000, 4_080, 4_160, 4_250, 4_330, 4_420, 4_500, 4_600],
}


def column(values) -> bytes:
    return np.ascontiguousarray(values, dtype="<f8").tobytes()


def statement(periods: list[str], items: dict[str, list[float]]) -> dict:
    return {"periods": periods, "items": {item: column(np.asarray(v) * BN) for item, v in items.items()}}


def day_number(d: datetime.date) -> int:
    return (d - datetime.date(1970, 1, 1)).days


def market(first: datetime.date, last: datetime.date, seed: int = 3) -> dict:
    """Weekday sessions with a random-walk close and 110 million shares outstanding."""
    days = np.arange(day_number(first), day_number(last) + 1)
    days = days[(days + 3) % 7 < 5]  # 1970-01-01 was a Thursday: keep Monday to Friday
    rng = np.random.default_rng(seed)
    close = np.round(48_000 * np.cumprod(1 + rng.normal(0.0003, 0.015, len(days))) / 100) * 100
    return {"days": column(days), "close": column(close), "shares": column(np.full(len(days), 110e6))}


def table(result: dict) -> np.ndarray:
    """values as a (ratio x period) array; the bytearray is ratio-major."""
    return np.frombuffer(result["values"], dtype="<f8").reshape(len(result["ids"]), len(result["periods"]))


def show(result: dict, ids: list[str]) -> None:
    values = table(result)
    print(f"{'':<22}" + "".join(f"{p:>10}" for p in result["periods"]))
    for rid in ids:
        row = result["ids"].index(rid)
        print(f"{rid:<22}" + "".join(f"{v:>10.3f}" for v in values[row]))


def needed_items(template: str) -> list[str]:
    """The statement items that the template's ratios read without a fallback, found the way a
    user can: compute with what is there and add every id that a MISSING_INPUT reason names."""
    annual = ["2020", "2021", "2022", "2023"]
    quarters = [f"{y}-Q{q}" for y in range(2020, 2024) for q in range(1, 5)]
    mkt = market(datetime.date(2020, 1, 1), datetime.date(2024, 12, 31))
    found: dict[str, float] = {}
    while True:
        named = set()
        for frequency in ("year", "quarter"):
            for profile in ("vn", "cfa"):
                # Distinct values per item, so that no difference of two items is zero.
                a = {"periods": annual, "items": {k: column(v + np.arange(4)) for k, v in found.items()}}
                q = {"periods": quarters, "items": {k: column(v + np.arange(16)) for k, v in found.items()}}
                res = _native.fa_compute(template, a, q, mkt, frequency, profile, {})
                named |= {r.split(":", 1)[1] for r in res["reasons"] if r and r.startswith("MISSING_INPUT:")}
        named -= set(found)
        if not named:
            return sorted(found)
        for item in sorted(named):
            found[item] = 1000.0 + 37.0 * len(found)


def main() -> None:
    annual = statement(["2021", "2022", "2023"], ANNUAL)
    quarterly = statement([f"{y}-Q{q}" for y in (2022, 2023) for q in (1, 2, 3, 4)], QUARTERLY)
    prices = market(datetime.date(2021, 1, 4), datetime.date(2024, 6, 28))
    template = _native.fa_detect_template(list(ANNUAL))
    print(f"template {template}; registry {json.loads(_native.fa_profiles())['registry_version']}")

    # Every ratio that applies to DN, per year, with the vn profile.
    yearly = _native.fa_compute(template, annual, quarterly, prices, "year", "vn", {})
    values = table(yearly)
    assert values.shape == (len(yearly["ids"]), 3) and yearly["periods"] == ["2021", "2022", "2023"]
    # A cell is a finite number without a reason, or NaN with one.
    assert all((r is None) == np.isfinite(v) for r, v in zip(yearly["reasons"], values.ravel()))
    roe_2023 = values[yearly["ids"].index("RT_PRT_ROE"), 2]
    assert np.isclose(roe_2023, 510 / (((2_750 - 110) + (2_450 - 100)) / 2))
    show(yearly, ["RT_VALUE_PE", "RT_VALUE_PB", "RT_PRT_ROE", "RT_PRT_NET_MARGIN", "RT_LEV_DE", "RT_LQD_CR"])

    reasons = collections.Counter(r for r in yearly["reasons"] if r is not None)
    print(f"{len(yearly['ids'])} ratios x 3 years; empty cells by reason:")
    for reason, count in reasons.most_common(4):
        print(f"  {count:>3} {reason}")

    # Per quarter (trailing twelve months), chosen ratios, cfa profile with one knob changed.
    quarter = _native.fa_compute(template, annual, quarterly, prices, "quarter", "cfa",
                                 {"quarter_avg_points": 4}, ["RT_PRT_ROE", "RT_VALUE_EPS", "RT_VALUE_PE"])
    assert json.loads(quarter["profile"])["quarter_avg_points"] == 4
    show(quarter, quarter["ids"])
    print("first reasons:", quarter["reasons"][:4])


if __name__ == "__main__":
    if sys.argv[1:] == ["--items"]:
        for t in ("DN", "TCTD", "CTCK", "DNPNT"):
            print(f"{t}: {', '.join(needed_items(t))}")
    else:
        main()
