"""fa_compute end to end: hand-computed ratios of small fixture companies, one per statement
template, the reasons of cells without a value, the argument checks in their order, the
statement and market readers, and concurrent computations.

Every expected value below is worked out by hand from the ratio's formula, written as the same
floating-point operations in the same order, so that equality is exact.
"""

import json
import math
import struct
import threading
from datetime import date

import pytest

from conftest import f64, from_f64
from kestova_daviv import errors

NAN = float("nan")


def day(y, m, d):
    return (date(y, m, d) - date(1970, 1, 1)).days


def statement(rows):
    """{"period label": {item: value}} -> statement dictionary; cells not given are NaN and an
    item given for no period has no column."""
    labels = list(rows)
    items = {}
    for values in rows.values():
        for item in values:
            items.setdefault(item, None)
    return {
        "periods": labels,
        "items": {item: f64(rows[p].get(item, NAN) for p in labels) for item in items},
    }


def market(rows, as_of=None):
    """[(day, close, shares)] -> market dictionary."""
    out = {
        "days": f64(r[0] for r in rows),
        "close": f64(r[1] for r in rows),
        "shares": f64(r[2] for r in rows),
    }
    if as_of is not None:
        out["as_of"] = as_of
    return out


EMPTY = {"periods": [], "items": {}}


class Table:
    """The result of one fa_compute call, cell by cell."""

    def __init__(self, res):
        self.res = res
        self.periods = res["periods"]
        self.ids = res["ids"]
        values = from_f64(res["values"])
        n = len(self.periods)
        assert len(values) == len(self.ids) * n == len(res["reasons"])
        self.cells = {}
        for r, rid in enumerate(self.ids):
            for p, period in enumerate(self.periods):
                v, why = values[r * n + p], res["reasons"][r * n + p]
                # Every cell is a finite value without a reason, or NaN with one reason.
                assert (math.isfinite(v) and why is None) or (math.isnan(v) and isinstance(why, str))
                self.cells.setdefault((rid, period), (v, why))

    def __getitem__(self, key):
        return self.cells[key]


def compute(native, template, annual, quarterly, market_data, frequency, profile="vn", overrides=None, ids=None):
    res = native.fa_compute(template, annual, quarterly, market_data, frequency, profile, overrides or {}, ids)
    return Table(res)


def check(table, expected):
    for (rid, period), want in expected.items():
        v, why = table[rid, period]
        if isinstance(want, str):
            assert (math.isnan(v), why) == (True, want), (rid, period)
        else:
            assert (v, why) == (want, None), (rid, period)


# ---------------------------------------------------------------------------------------------
# Ordinary company (DN)

NP = "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY"

DN_ANNUAL = statement({
    # Given out of order: the output periods are sorted.
    "2023": {NP: 120, "IS_NET_PROFIT_AFTER_TAX": 130, "IS_NET_REVENUE": 1200, "IS_PROFIT_BEFORE_TAX": 160,
             "IS_CORPORATE_INCOME_TAX_EXPENSES": -32, "BS_EQUITY": 1200, "BS_MINORITY_INTEREST": 100,
             "BS_TOTAL_ASSETS": 2800, "BS_TOTAL_LIABILITIES": 1600, "BS_CHARTER_CAPITAL": 1.2e6,
             "BS_SHORT_TERM_ASSETS": 900, "BS_SHORT_TERM_LIABILITIES": 450, "BS_CASH_AND_PRECIOUS_METALS": 200,
             "BS_SHORT_TERM_BORROWINGS": 300, "BS_LONG_TERM_BORROWINGS": 100, "CF_DIVIDENDS_PAID": -60},
    "2021": {NP: 80, "IS_NET_PROFIT_AFTER_TAX": 90, "IS_NET_REVENUE": 800, "IS_PROFIT_BEFORE_TAX": 110,
             "IS_CORPORATE_INCOME_TAX_EXPENSES": -22, "BS_EQUITY": 900, "BS_MINORITY_INTEREST": 100,
             "BS_TOTAL_ASSETS": 2000, "BS_TOTAL_LIABILITIES": 1100, "BS_CHARTER_CAPITAL": 1e6,
             "BS_SHORT_TERM_ASSETS": 600, "BS_SHORT_TERM_LIABILITIES": 300, "BS_CASH_AND_PRECIOUS_METALS": 100,
             "BS_SHORT_TERM_BORROWINGS": 200, "BS_LONG_TERM_BORROWINGS": 100},
    "2022": {NP: 100, "IS_NET_PROFIT_AFTER_TAX": 110, "IS_NET_REVENUE": 1000, "IS_PROFIT_BEFORE_TAX": 140,
             "IS_CORPORATE_INCOME_TAX_EXPENSES": -28, "BS_EQUITY": 1000, "BS_MINORITY_INTEREST": 100,
             "BS_TOTAL_ASSETS": 2400, "BS_TOTAL_LIABILITIES": 1400, "BS_CHARTER_CAPITAL": 1e6,
             "BS_SHORT_TERM_ASSETS": 700, "BS_SHORT_TERM_LIABILITIES": 350, "BS_CASH_AND_PRECIOUS_METALS": 150,
             "BS_SHORT_TERM_BORROWINGS": 250, "BS_LONG_TERM_BORROWINGS": 100, "CF_DIVIDENDS_PAID": -40},
})

_DN_Q = [  # period, np, equity, short-term assets, short-term liabilities, inventories
    ("2022-Q1", 20, 920, 600, 300, 200),
    ("2022-Q2", 25, 940, 620, 310, 210),
    ("2022-Q3", 25, 960, 640, 320, 220),
    ("2022-Q4", 30, 1000, 700, 350, 230),
    ("2023-Q1", 25, 1050, 750, 360, 240),
    ("2023-Q2", 30, 1100, 800, 380, 245),
    ("2023-Q3", 30, 1150, 850, 400, 250),
    ("2023-Q4", 40, 1210, 910, 460, 260),  # the quarters of 2023 add up to 125, the audited year to 120
]
DN_QUARTERLY = statement({
    p: {NP: n, "BS_EQUITY": e, "BS_MINORITY_INTEREST": 100, "BS_SHORT_TERM_ASSETS": a,
        "BS_SHORT_TERM_LIABILITIES": l, "BS_INVENTORIES": inv}
    for p, n, e, a, l, inv in _DN_Q
})

DN_MARKET = market([
    (day(2023, 7, 20), 23, 100),  # rows need not come sorted
    (day(2022, 12, 30), 18, 100),
    (day(2023, 3, 31), 20, 100),
    (day(2023, 7, 14), 22, 100),
    (day(2023, 12, 29), 25, 110),
    (day(2024, 4, 12), 26, 120),
])

DN_IDS = ["RT_VALUE_PE", "RT_PRT_ROE", "RT_QUALITY_ACCRUALS_BS", "RT_LQD_QR", "RT_PRT_EFFECTIVE_TAX",
          "RT_VALUE_PAYOUT", "RT_GROWTH_SUSTAINABLE", "RT_BANK_NIM"]


def test_dn_year_vn(native):
    t = compute(native, "DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "year", "vn", ids=DN_IDS)
    assert t.periods == ["2021", "2022", "2023"]
    assert t.ids == DN_IDS
    check(t, {
        # valuation_cap: close on or before 31 December of the next year times charter capital / 10000.
        ("RT_VALUE_PE", "2021"): 18 * 1e6 / 10000.0 / 80,
        ("RT_VALUE_PE", "2022"): 25 * 1e6 / 10000.0 / 100,
        ("RT_VALUE_PE", "2023"): 26 * 1.2e6 / 10000.0 / 120,  # as_of (the last row) comes first
        # avg over the year and the year before, pushed down to each item of parent_equity.
        ("RT_PRT_ROE", "2021"): "INSUFFICIENT_HISTORY",
        ("RT_PRT_ROE", "2022"): 100 / ((1000 + 900) * 0.5 - (100 + 100) * 0.5),
        ("RT_PRT_ROE", "2023"): 120 / ((1200 + 1000) * 0.5 - (100 + 100) * 0.5),
        # noa = (assets - cash - opt(short-term investments)) - (liabilities - debt): 1100, 1200, 1400.
        ("RT_QUALITY_ACCRUALS_BS", "2021"): "INSUFFICIENT_HISTORY",
        ("RT_QUALITY_ACCRUALS_BS", "2022"): (1200 - 1100) / ((1200 + 1100) / 2),
        ("RT_QUALITY_ACCRUALS_BS", "2023"): (1400 - 1200) / ((1400 + 1200) / 2),
        # by_frequency takes the year form: (cash + opt(receivables)) / short-term liabilities.
        ("RT_LQD_QR", "2023"): (200 + 0.0) / 450,
        ("RT_PRT_EFFECTIVE_TAX", "2022"): 28 / 140,
        ("RT_VALUE_PAYOUT", "2021"): 0.0,  # opt of a NaN dividend cell
        ("RT_VALUE_PAYOUT", "2023"): 60 / 120,
        ("RT_GROWTH_SUSTAINABLE", "2021"): "INSUFFICIENT_HISTORY",  # from the ROE it refers to
        ("RT_GROWTH_SUSTAINABLE", "2022"): (1 - 40 / 100) * (100 / ((1000 + 900) * 0.5 - (100 + 100) * 0.5)),
        ("RT_BANK_NIM", "2022"): "NOT_APPLICABLE",
    })
    prof = json.loads(t.res["profile"])
    assert list(prof) == ["name", "description", "q4_from_annual", "quarter_avg_points", "snapshot",
                          "snapshot_lag_days", "year_valuation", "days_in_year"]
    assert (prof["name"], prof["quarter_avg_points"], prof["snapshot_lag_days"]) == ("vn", 4, 14)
    assert t.res["registry_version"] == "fa_v1"


def test_dn_year_cfa(native):
    t = compute(native, "DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "year", "cfa", ids=DN_IDS)
    check(t, {
        # market_cap at the period's last day.
        ("RT_VALUE_PE", "2021"): "MISSING_MARKET",
        ("RT_VALUE_PE", "2022"): 18 * 100 / 100,
        ("RT_VALUE_PE", "2023"): 25 * 110 / 120,
        ("RT_PRT_ROE", "2023"): 120 / ((1200 + 1000) * 0.5 - (100 + 100) * 0.5),
        # cfa's own quick ratio: (cash + opt(short-term investments) + opt(receivables)) / liabilities.
        ("RT_LQD_QR", "2023"): (200 + 0.0 + 0.0) / 450,
    })


def test_dn_quarter_vn(native):
    t = compute(native, "dn", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "quarter", "vn", ids=DN_IDS)
    assert t.periods == [p for p, *_ in _DN_Q]
    check(t, {
        # flow: the quarter and the three before it, newest first; avg: four quarter ends.
        ("RT_PRT_ROE", "2022-Q3"): "INSUFFICIENT_HISTORY",
        ("RT_PRT_ROE", "2022-Q4"): 100 / ((1000 + 900) * 0.5 - (100 + 100) * 0.5),  # from the annual 2022
        ("RT_PRT_ROE", "2023-Q1"): (25 + 30 + 25 + 25) / ((1050 + 1000 + 960 + 940) / 4 - (100 + 100 + 100 + 100) / 4),
        ("RT_PRT_ROE", "2023-Q3"): (30 + 30 + 25 + 30) / ((1150 + 1100 + 1050 + 1000) / 4 - (100 + 100 + 100 + 100) / 4),
        ("RT_PRT_ROE", "2023-Q4"): 120 / ((1200 + 1000) * 0.5 - (100 + 100) * 0.5),
        # Snapshot: the end of the next quarter plus 14 days, market_cap in quarter frequency.
        ("RT_VALUE_PE", "2023-Q1"): 22 * 100 / (25 + 30 + 25 + 25),      # 14 July 2023
        ("RT_VALUE_PE", "2023-Q2"): 23 * 100 / (30 + 25 + 30 + 25),      # 14 October 2023
        ("RT_VALUE_PE", "2023-Q3"): 25 * 110 / (30 + 30 + 25 + 30),      # 14 January 2024
        ("RT_VALUE_PE", "2023-Q4"): 26 * 120 / 120,                      # 14 April 2024, annual earnings
        # by_frequency takes the quarter form, also where the fourth quarter reads the annual table.
        ("RT_LQD_QR", "2023-Q3"): (850 - 250) / 400,
        ("RT_LQD_QR", "2023-Q4"): (900 - 0.0) / 450,
    })


def test_dn_quarter_without_q4_from_annual(native):
    t = compute(native, "DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "quarter", "vn",
                {"q4_from_annual": False}, ids=["RT_PRT_ROE", "RT_LQD_QR"])
    check(t, {
        ("RT_PRT_ROE", "2022-Q3"): "INSUFFICIENT_HISTORY",
        ("RT_PRT_ROE", "2022-Q4"): (30 + 25 + 25 + 20) / ((1000 + 960 + 940 + 920) / 4 - (100 + 100 + 100 + 100) / 4),
        ("RT_PRT_ROE", "2023-Q4"): (40 + 30 + 30 + 25) / ((1210 + 1150 + 1100 + 1050) / 4 - (100 + 100 + 100 + 100) / 4),
        ("RT_LQD_QR", "2023-Q4"): (910 - 260) / 460,
    })
    assert json.loads(t.res["profile"])["q4_from_annual"] is False
    # Without an annual row for 2023 the fourth quarter of 2023 reads the quarterly table, while the
    # fourth quarter of 2022 still reads the annual statements.
    annual = {"periods": DN_ANNUAL["periods"][1:], "items": {k: v[8:] for k, v in DN_ANNUAL["items"].items()}}
    assert annual["periods"] == ["2021", "2022"]
    t = compute(native, "DN", annual, DN_QUARTERLY, DN_MARKET, "quarter", "vn", ids=["RT_PRT_ROE"])
    check(t, {
        ("RT_PRT_ROE", "2022-Q4"): 100 / ((1000 + 900) * 0.5 - (100 + 100) * 0.5),
        ("RT_PRT_ROE", "2023-Q4"): (40 + 30 + 30 + 25) / ((1210 + 1150 + 1100 + 1050) / 4 - (100 + 100 + 100 + 100) / 4),
    })


def test_dn_quarter_cfa(native):
    t = compute(native, "DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "quarter", "cfa", ids=DN_IDS)
    check(t, {
        # Five quarter ends.
        ("RT_PRT_ROE", "2022-Q4"): 100 / ((1000 + 900) * 0.5 - (100 + 100) * 0.5),
        ("RT_PRT_ROE", "2023-Q1"): 105 / ((1050 + 1000 + 960 + 940 + 920) / 5 - (100 + 100 + 100 + 100 + 100) / 5),
        ("RT_PRT_ROE", "2023-Q3"): 115 / ((1150 + 1100 + 1050 + 1000 + 960) / 5 - (100 + 100 + 100 + 100 + 100) / 5),
        ("RT_VALUE_PE", "2022-Q4"): 18 * 100 / 100,   # 31 December 2022, annual earnings
        ("RT_VALUE_PE", "2023-Q1"): 20 * 100 / 105,   # 31 March 2023
        ("RT_VALUE_PE", "2023-Q2"): 20 * 100 / 110,   # 30 June 2023: the row of 14 July is later
    })


def test_dn_as_of_caps_the_market_day(native):
    capped = dict(DN_MARKET, as_of=day(2023, 8, 1))
    t = compute(native, "DN", DN_ANNUAL, EMPTY, capped, "year", "vn", ids=["RT_VALUE_PE"])
    check(t, {
        ("RT_VALUE_PE", "2021"): 18 * 1e6 / 10000.0 / 80,
        ("RT_VALUE_PE", "2022"): 23 * 1e6 / 10000.0 / 100,  # the last row on or before 1 August 2023
        ("RT_VALUE_PE", "2023"): 23 * 1.2e6 / 10000.0 / 120,
    })


@pytest.mark.parametrize("as_of, expected", [
    (2**31 - 1, None),  # the latest day there is: as if no as_of were given
    (-2**31, {("RT_VALUE_PE", y): "MISSING_MARKET" for y in ("2021", "2022", "2023")}),  # before every session
])
def test_as_of_takes_either_end_of_the_signed_32_bit_range(native, as_of, expected):
    # One past either end is the host's OverflowError (test_host_errors).
    t = compute(native, "DN", DN_ANNUAL, EMPTY, dict(DN_MARKET, as_of=as_of), "year", "vn", ids=["RT_VALUE_PE"])
    if expected is None:
        uncapped = compute(native, "DN", DN_ANNUAL, EMPTY, DN_MARKET, "year", "vn", ids=["RT_VALUE_PE"])
        assert None in uncapped.res["reasons"]
        assert (t.res["values"], t.res["reasons"]) == (uncapped.res["values"], uncapped.res["reasons"])
    else:
        check(t, expected)


def test_default_ids_are_the_template_ratios_in_registry_order(native):
    catalog = json.loads(native.fa_catalog())
    for template in ["DN", "TCTD", "CTCK", "DNPNT"]:
        for profile in ["vn", "cfa"]:
            t = native.fa_compute(template.lower(), EMPTY, EMPTY, None, "year", profile, {})
            assert t["ids"] == [r["id"] for r in catalog if template in r["templates"]]
            assert (t["periods"], t["values"], t["reasons"]) == ([], bytearray(), [])


def test_every_template_frequency_and_profile_gives_a_value_or_one_reason_per_cell(native):
    # Table checks every cell.
    for template in ["DN", "TCTD", "CTCK", "DNPNT"]:
        for frequency in ["year", "quarter"]:
            for profile in ["vn", "cfa"]:
                t = compute(native, template, DN_ANNUAL, DN_QUARTERLY, DN_MARKET, frequency, profile)
                assert len(t.ids) > 0 and len(t.periods) > 0
                assert any(why is None for _, why in t.cells.values())


# ---------------------------------------------------------------------------------------------
# Credit institution (TCTD)

BANK_ANNUAL = statement({
    "2022": {"IS_NET_INTEREST_INCOME": 300, "IS_TOTAL_OPERATING_INCOME": 400,
             "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 240, "BS_LOANS_TO_CUSTOMERS_GROSS": 8000,
             "BS_BALANCES_WITH_SBV": 500, "BS_INVESTMENT_SECURITIES": 1500, "BS_CUSTOMER_DEPOSITS": 9000,
             "NT_BS_SUBSTANDARD": 40, "NT_BS_DOUBTFUL": 30, "NT_BS_BAD": 50, "BS_EQUITY": 1000,
             "IS_NET_PROFIT_AFTER_TAX": 150, NP: 140},
    "2023": {"IS_NET_INTEREST_INCOME": 360, "IS_TOTAL_OPERATING_INCOME": 480,
             "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 300, "BS_LOANS_TO_CUSTOMERS_GROSS": 8800,
             "BS_BALANCES_WITH_SBV": 600, "BS_INVESTMENT_SECURITIES": 1600, "BS_CUSTOMER_DEPOSITS": 9900,
             "NT_BS_SUBSTANDARD": 44, "NT_BS_DOUBTFUL": 33, "NT_BS_BAD": 55, "BS_EQUITY": 1200,
             "IS_NET_PROFIT_AFTER_TAX": 180, NP: 170},
})
BANK_QUARTERLY = statement({
    "2023-Q1": {"IS_TOTAL_OPERATING_INCOME": 110, "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 60,
                "BS_LOANS_TO_CUSTOMERS_GROSS": 8200},
    "2023-Q2": {"IS_TOTAL_OPERATING_INCOME": 115, "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 70,
                "BS_LOANS_TO_CUSTOMERS_GROSS": 8300},
    "2023-Q3": {"IS_TOTAL_OPERATING_INCOME": 120, "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 75,
                "BS_LOANS_TO_CUSTOMERS_GROSS": 8500},
    "2023-Q4": {"IS_TOTAL_OPERATING_INCOME": 135, "IS_OPERATING_PROFIT_BEFORE_PROVISION_FOR_CREDIT_LOSSES": 95,
                "BS_LOANS_TO_CUSTOMERS_GROSS": 8800},
})
BANK_IDS = ["RT_BANK_LOAN_GROWTH", "RT_BANK_NIM", "RT_BANK_CIR", "RT_BANK_NPL", "RT_PRT_ROE", "RT_VALUE_EV"]


def test_bank_year(native):
    t = compute(native, "Bank", BANK_ANNUAL, BANK_QUARTERLY, None, "year", "vn", ids=BANK_IDS)
    check(t, {
        ("RT_BANK_LOAN_GROWTH", "2022"): "INSUFFICIENT_HISTORY",
        ("RT_BANK_LOAN_GROWTH", "2023"): 8800 / 8000 - 1,
        # earning assets: opt(SBV) + opt(placements, no column) + opt(securities) + loans, each averaged.
        ("RT_BANK_NIM", "2023"): 360 / ((600 + 500) * 0.5 + 0.0 + (1600 + 1500) * 0.5 + (8800 + 8000) * 0.5),
        ("RT_BANK_CIR", "2023"): -abs(480 - 300) / 480,
        ("RT_BANK_NPL", "2023"): (44 + 33 + 55) / 8800,
        # The TCTD variant in year frequency: net profit after tax over average equity.
        ("RT_PRT_ROE", "2023"): 180 / ((1200 + 1000) * 0.5),
        ("RT_VALUE_EV", "2023"): "NOT_APPLICABLE",
    })
    # cfa's own ROE comes before the TCTD variant: parent earnings over parent equity.
    t = compute(native, "TCTD", BANK_ANNUAL, BANK_QUARTERLY, None, "year", "cfa", ids=["RT_PRT_ROE"])
    check(t, {("RT_PRT_ROE", "2023"): 170 / ((1200 + 1000) * 0.5 - (0.0 + 0.0) * 0.5)})


def test_bank_quarter(native):
    t = compute(native, "banking", BANK_ANNUAL, BANK_QUARTERLY, None, "quarter", "vn", ids=BANK_IDS)
    check(t, {
        ("RT_BANK_LOAN_GROWTH", "2023-Q1"): "INSUFFICIENT_HISTORY",
        ("RT_BANK_LOAN_GROWTH", "2023-Q2"): 8300 / 8200 - 1,
        ("RT_BANK_LOAN_GROWTH", "2023-Q4"): 8800 / 8000 - 1,  # the annual statements, prior year 2022
        # single: the quarter's own figures, not twelve months.
        ("RT_BANK_CIR", "2023-Q2"): -abs(115 - 70) / 115,
        ("RT_BANK_CIR", "2023-Q4"): -abs(480 - 300) / 480,
        ("RT_BANK_NIM", "2023-Q3"): "MISSING_INPUT:IS_NET_INTEREST_INCOME",
    })


# ---------------------------------------------------------------------------------------------
# Securities company (CTCK) and insurer (DNPNT)

def test_securities_year(native):
    annual = statement({
        "2022": {"BS_SHORT_TERM_ASSETS": 500, "BS_SHORT_TERM_LIABILITIES": 250, "IS_NET_PROFIT_AFTER_TAX": 50,
                 "IS_NET_REVENUE": 400},
        "2023": {"BS_SHORT_TERM_ASSETS": 600, "BS_SHORT_TERM_LIABILITIES": 0, "IS_NET_PROFIT_AFTER_TAX": 60,
                 "IS_NET_REVENUE": 480},
    })
    t = compute(native, "securities", annual, EMPTY, None, "year", "vn",
                ids=["RT_LQD_CR", "RT_PRT_NET_MARGIN", "RT_VALUE_PS", "RT_BANK_CAR"])
    check(t, {
        ("RT_LQD_CR", "2022"): 500 / 250,
        ("RT_LQD_CR", "2023"): "ZERO_DENOMINATOR",
        ("RT_PRT_NET_MARGIN", "2023"): 60 / 480,
        ("RT_VALUE_PS", "2023"): "MISSING_MARKET",
        ("RT_BANK_CAR", "2023"): "NOT_APPLICABLE",
    })


def test_insurer_year(native):
    annual = statement({
        "2021": {"IS_PROFIT_BEFORE_TAX": -50, "IS_CORPORATE_INCOME_TAX_EXPENSES": -10, "BS_TOTAL_LIABILITIES": 300,
                 "BS_EQUITY": 200},
        "2022": {"IS_PROFIT_BEFORE_TAX": 0, "IS_CORPORATE_INCOME_TAX_EXPENSES": 0, "BS_TOTAL_LIABILITIES": 350,
                 "BS_EQUITY": 0},
        "2023": {"IS_PROFIT_BEFORE_TAX": 120, "IS_CORPORATE_INCOME_TAX_EXPENSES": -30,
                 "BS_TOTAL_LIABILITIES": 400},
    })
    t = compute(native, " Insurance ", annual, EMPTY, None, "year", "cfa",
                ids=["RT_PRT_EFFECTIVE_TAX", "RT_LEV_DE", "RT_VALUE_PS"])
    check(t, {
        ("RT_PRT_EFFECTIVE_TAX", "2021"): 0.0,  # a tax rate of -0.2 is held at 0
        ("RT_PRT_EFFECTIVE_TAX", "2022"): "ZERO_DENOMINATOR",
        ("RT_PRT_EFFECTIVE_TAX", "2023"): 30 / 120,
        ("RT_LEV_DE", "2021"): 300 / 200,
        ("RT_LEV_DE", "2022"): "ZERO_DENOMINATOR",
        ("RT_LEV_DE", "2023"): "MISSING_INPUT:BS_EQUITY",
        ("RT_VALUE_PS", "2023"): "NOT_APPLICABLE",
    })


# ---------------------------------------------------------------------------------------------
# Reasons where each is decided

CFO = "CF_NET_CASH_FLOWS_FROM_OPERATING_ACTIVITIES"


@pytest.mark.parametrize("rows, want", [
    # The twelve months of 2024-Q1 are 2024-Q1, 2023-Q4, 2023-Q3 and 2023-Q2, added newest first.
    ({"2023-Q2": 1.5, "2023-Q3": 2.25, "2023-Q4": 4, "2024-Q1": 8}, 8 + 4 + 2.25 + 1.5),
    ({"2023-Q2": 1.5, "2023-Q4": 4, "2024-Q1": 8}, "INSUFFICIENT_HISTORY"),
    ({"2023-Q2": 1.5, "2023-Q3": NAN, "2023-Q4": 4, "2024-Q1": 8}, f"MISSING_INPUT:{CFO}"),
    # Newest first: the NaN of 2023-Q3 is met before the missing row 2023-Q2.
    ({"2023-Q3": NAN, "2023-Q4": 4, "2024-Q1": 8}, f"MISSING_INPUT:{CFO}"),
    ({"2023-Q2": NAN, "2023-Q4": 4, "2024-Q1": 8}, "INSUFFICIENT_HISTORY"),
])
def test_flow_window_reasons(native, rows, want):
    quarterly = statement({p: {CFO: v} for p, v in rows.items()})
    t = compute(native, "DN", EMPTY, quarterly, None, "quarter", "cfa", ids=["RT_CF_FCF"])
    check(t, {("RT_CF_FCF", "2024-Q1"): want})


def test_missing_inputs_and_history(native):
    annual = statement({"2022": {"BS_EQUITY": 5}, "2023": {"BS_TOTAL_ASSETS": 7}})
    t = compute(native, "DN", annual, EMPTY, None, "year", "vn",
                ids=["RT_VALUE_EQUITY", "RT_LEV_EQUITY_TO_ASSETS", "RT_PRT_ROA", "RT_LQD_CR"])
    check(t, {
        ("RT_VALUE_EQUITY", "2022"): 5.0,
        ("RT_VALUE_EQUITY", "2023"): "MISSING_INPUT:BS_EQUITY",   # a NaN cell
        ("RT_LEV_EQUITY_TO_ASSETS", "2022"): "MISSING_INPUT:BS_TOTAL_ASSETS",
        ("RT_LQD_CR", "2023"): "MISSING_INPUT:BS_SHORT_TERM_ASSETS",  # no column at all
        # The numerator's reason comes first, though the average also lacks the year 2021.
        ("RT_PRT_ROA", "2022"): "MISSING_INPUT:IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY",
    })
    t = compute(native, "DN", annual, EMPTY, None, "year", "cfa", ids=["RT_PRT_ROA"])
    check(t, {("RT_PRT_ROA", "2022"): "MISSING_INPUT:IS_NET_PROFIT_AFTER_TAX"})
    annual = statement({"2022": {"IS_NET_PROFIT_AFTER_TAX": 1, "BS_TOTAL_ASSETS": 5}})
    t = compute(native, "DN", annual, EMPTY, None, "year", "cfa", ids=["RT_PRT_ROA"])
    check(t, {("RT_PRT_ROA", "2022"): "INSUFFICIENT_HISTORY"})


def test_non_finite_values_and_negative_zero(native):
    annual = statement({"2023": {"BS_EQUITY": -0.0, "BS_CHARTER_CAPITAL": 1e4}})
    mkt = market([(day(2023, 12, 31), 1e200, 1e200), (day(2024, 12, 31), 1e300, 1.0)])
    t = compute(native, "DN", annual, EMPTY, mkt, "year", "cfa",
                ids=["RT_VALUE_EQUITY", "RT_VALUE_MARKET_CAP", "RT_VALUE_EQUITY"])
    v, why = t["RT_VALUE_EQUITY", "2023"]
    assert (v, math.copysign(1, v), why) == (0.0, -1.0, None)
    check(t, {("RT_VALUE_MARKET_CAP", "2023"): "ZERO_DENOMINATOR"})  # an infinite product
    assert t.ids == ["RT_VALUE_EQUITY", "RT_VALUE_MARKET_CAP", "RT_VALUE_EQUITY"]
    assert t.res["reasons"] == [None, "ZERO_DENOMINATOR", None]


@pytest.mark.parametrize("mkt, want", [
    (None, "MISSING_MARKET"),
    (market([]), "MISSING_MARKET"),
    (market([(day(2024, 1, 2), 10, 5)]), "MISSING_MARKET"),   # rows only after 31 December 2023
    (market([(day(2023, 12, 1), 10, 5), (day(2023, 12, 29), NAN, 5)]), "MISSING_MARKET"),
    (market([(day(2023, 12, 1), 10, 5), (day(2023, 12, 29), 12, NAN)]), "MISSING_MARKET"),
    (market([(day(2023, 12, 1), 10, 5), (day(2023, 12, 29), 12, 6)]), 12.0 * 6),
    # Among rows of the same day the last one given counts.
    (market([(day(2023, 12, 31), 7, 5), (day(2023, 12, 31), 9, 5), (day(2023, 12, 30), 1, 1)]), 9.0 * 5),
    (market([(day(2023, 12, 1), 10, 5), (day(2023, 12, 29), 12, 6)], as_of=day(2023, 12, 28)), 10.0 * 5),
    # Market days are truncated toward zero: 19720.9 is 19720, 29 December 2023.
    (market([(day(2023, 12, 29) + 0.9, 3, 4), (day(2024, 1, 1) + 0.9, 5, 5)]), 3.0 * 4),
])
def test_market_snapshot(native, mkt, want):
    annual = statement({"2023": {"BS_EQUITY": 1}})
    t = compute(native, "DN", annual, EMPTY, mkt, "year", "cfa", ids=["RT_VALUE_MARKET_CAP"])
    check(t, {("RT_VALUE_MARKET_CAP", "2023"): want})


def test_valuation_cap_reasons(native):
    annual = statement({"2022": {NP: 10}, "2023": {NP: 10, "BS_CHARTER_CAPITAL": 2e4}})
    mkt = market([(day(2023, 12, 29), 30, 1), (day(2024, 6, 28), 40, 1)])
    t = compute(native, "DN", annual, EMPTY, mkt, "year", "vn", ids=["RT_VALUE_PE"])
    check(t, {
        ("RT_VALUE_PE", "2022"): "MISSING_INPUT:BS_CHARTER_CAPITAL",
        ("RT_VALUE_PE", "2023"): 40 * 2e4 / 10000.0 / 10,
    })
    # The close is looked up first: its reason wins over the missing charter capital.
    t = compute(native, "DN", annual, EMPTY, None, "year", "vn", ids=["RT_VALUE_PE"])
    check(t, {("RT_VALUE_PE", "2022"): "MISSING_MARKET"})
    # In quarter frequency, and with the snapshot valuation, it is the market capitalisation.
    t = compute(native, "DN", annual, EMPTY, mkt, "year", "vn", {"year_valuation": "snapshot"}, ids=["RT_VALUE_PE"])
    check(t, {("RT_VALUE_PE", "2022"): "MISSING_MARKET", ("RT_VALUE_PE", "2023"): 30 * 1 / 10})


def test_quarter_average_points_override(native):
    quarterly = statement({f"2023-Q{q}": {NP: 1, "BS_TOTAL_ASSETS": 4, "IS_NET_PROFIT_AFTER_TAX": 1}
                           for q in range(1, 5)})
    ids = ["RT_PRT_ROA"]
    # No points: the average is NaN, reported like every value that is not finite.
    t = compute(native, "DN", EMPTY, quarterly, None, "quarter", "cfa", {"quarter_avg_points": 0}, ids=ids)
    assert t.res["reasons"] == ["INSUFFICIENT_HISTORY"] * 3 + ["ZERO_DENOMINATOR"]
    # Far more points than rows: the window stops at the first missing row.
    t = compute(native, "DN", EMPTY, quarterly, None, "quarter", "cfa", {"quarter_avg_points": 2**63 - 1}, ids=ids)
    assert t.res["reasons"] == ["INSUFFICIENT_HISTORY"] * 4
    t = compute(native, "DN", EMPTY, quarterly, None, "quarter", "cfa", {"quarter_avg_points": 3}, ids=ids)
    check(t, {("RT_PRT_ROA", "2023-Q4"): (1 + 1 + 1 + 1) / ((4 + 4 + 4) / 3)})


def test_snapshot_overrides_and_lag(native):
    annual = statement({"2023": {"BS_EQUITY": 1}})
    mkt = market([(day(2023, 12, 31), 1, 1), (day(2024, 3, 31), 2, 1), (day(2024, 4, 14), 3, 1),
                  (day(2024, 4, 20), 4, 1)])
    ids = ["RT_VALUE_MARKET_CAP"]
    cases = [("vn", {}, 3.0), ("vn", {"snapshot_lag_days": 20}, 4.0), ("vn", {"snapshot_lag_days": -1}, 1.0),
             ("vn", {"snapshot": "period_end"}, 1.0), ("cfa", {"snapshot": "next_period_end"}, 2.0)]
    for profile, overrides, want in cases:
        t = compute(native, "DN", annual, EMPTY, mkt, "year", profile, overrides, ids=ids)
        check(t, {("RT_VALUE_MARKET_CAP", "2023"): want})


def test_days_in_year_override(native):
    annual = statement({str(y): {"BS_CASH_AND_PRECIOUS_METALS": 100, "IS_COST_OF_GOODS_SOLD": -730}
                        for y in (2022, 2023)})
    t = compute(native, "DN", annual, EMPTY, None, "year", "vn", {"days_in_year": 360},
                ids=["RT_LQD_DEFENSIVE_INTERVAL"])
    # cogs over the year, the three opt() terms absent, per day of a 360-day year.
    check(t, {("RT_LQD_DEFENSIVE_INTERVAL", "2023"): (100 + 0.0 + 0.0) / ((730 + 0.0 + 0.0 - 0.0) / 360.0)})


def test_year_rows_of_the_quarterly_table(native):
    # A year row among quarters is output before them and reads years: flow adds four years back.
    quarterly = statement({"2023": {CFO: 8}, "2023-Q1": {CFO: 1}, "2022": {CFO: 4}, "2021": {CFO: 2},
                           "2020": {CFO: 1}})
    t = compute(native, "DN", EMPTY, quarterly, None, "quarter", "vn", ids=["RT_CF_FCF"])
    assert t.periods == ["2020", "2021", "2022", "2023", "2023-Q1"]
    check(t, {("RT_CF_FCF", "2023"): 8.0 + 4 + 2 + 1, ("RT_CF_FCF", "2023-Q1"): "INSUFFICIENT_HISTORY"})


# ---------------------------------------------------------------------------------------------
# Argument checks, in their order

GOOD = dict(template="DN", annual=EMPTY, quarterly=EMPTY, market_data=None, frequency="year", profile="vn",
            overrides={})


def call(native, **changes):
    return native.fa_compute(**dict(GOOD, **changes))


def native_error(native, **changes):
    with pytest.raises(errors.DavivError) as ei:
        call(native, **changes)
    return ei.value.code, ei.value.message


@pytest.mark.parametrize("changes, code, message", [
    ({"template": "banks"}, "DAVIV_INVALID_PARAMETER", "template không hợp lệ `banks`; dùng dn, tctd, ctck, dnpnt"),
    ({"template": "", "frequency": "x"}, "DAVIV_INVALID_PARAMETER", "template không hợp lệ ``; dùng dn, tctd, ctck, dnpnt"),
    ({"frequency": "Year"}, "DAVIV_INVALID_PARAMETER", "period phải là `year` hoặc `quarter`, không phải `Year`"),
    ({"frequency": " quarter", "ids": ["RT_NOPE"]}, "DAVIV_INVALID_PARAMETER",
     "period phải là `year` hoặc `quarter`, không phải ` quarter`"),
    ({"ids": ["RT_VALUE_PE", "RT_NOPE", "RT_NADA"], "profile": "nope"}, "DAVIV_UNKNOWN_RATIO",
     "không có chỉ số `RT_NOPE`"),
    ({"ids": ("rt_value_pe",)}, "DAVIV_UNKNOWN_RATIO", "không có chỉ số `rt_value_pe`"),
    ({"profile": "VN"}, "DAVIV_INVALID_PARAMETER", "không có hồ sơ `VN`; có: cfa, vn"),
    ({"profile": "nope", "annual": {"periods": ["x"]}}, "DAVIV_INVALID_PARAMETER", "không có hồ sơ `nope`; có: cfa, vn"),
    ({"overrides": {"snapshot": 5, "foo": 1}}, "DAVIV_INVALID_PARAMETER", "không có nút `foo`"),
    ({"overrides": {"quarter_avg_points": True}}, "DAVIV_INVALID_PARAMETER",
     "giá trị nút không hợp lệ: invalid type: boolean `true`, expected usize"),
    ({"overrides": {"days_in_year": float("nan")}}, "DAVIV_INVALID_PARAMETER",
     "giá trị nút không hợp lệ: invalid type: null, expected f64"),
    ({"overrides": {"days_in_year": float("-inf")}}, "DAVIV_INVALID_PARAMETER",
     "giá trị nút không hợp lệ: invalid type: null, expected f64"),
    ({"annual": {"periods": ["2023", "+2023"]}}, "DAVIV_INPUT_DATA", "kỳ `2023` xuất hiện hai lần"),
    ({"quarterly": {"periods": ["2023-Q1"], "items": {"IS_A": f64([1, 2])}}}, "DAVIV_INPUT_DATA",
     "chỉ tiêu `IS_A` không đủ một giá trị cho mỗi kỳ"),
    ({"market_data": {"days": f64([1, 2, 3]), "close": f64([1, 2])}}, "DAVIV_INPUT_DATA",
     "giá và số cổ phiếu phải cùng độ dài với ngày"),
    # The annual statements are read before the quarterly ones, and both before the market.
    ({"annual": {"items": {"IS_A": f64([1])}}, "quarterly": {"periods": ["2023", "2023"]}}, "DAVIV_INPUT_DATA",
     "chỉ tiêu `IS_A` không đủ một giá trị cho mỗi kỳ"),
    ({"quarterly": {"periods": ["2023", "2023"]}, "market_data": {"days": f64([1])}}, "DAVIV_INPUT_DATA",
     "kỳ `2023` xuất hiện hai lần"),
])
def test_checks_and_their_order(native, changes, code, message):
    assert native_error(native, **changes) == (code, message)


def test_errors_go_through_the_bridge_with_category_input(native):
    with pytest.raises(errors.InvalidParameterError) as ei:
        call(native, frequency="month")
    assert (ei.value.category, ei.value.retryable, ei.value.action) == ("input", False, None)
    with pytest.raises(errors.UnknownRatioError):
        call(native, ids=["RT_X"])
    with pytest.raises(errors.InputDataError):
        call(native, annual={"periods": ["1", "01"]})


@pytest.mark.parametrize("changes, exc, message", [
    ({"template": 1}, TypeError, "argument 'template': 'int' object cannot be converted to 'PyString'"),
    ({"annual": [], "template": "nope"}, TypeError, "argument 'annual': 'list' object cannot be converted to 'PyDict'"),
    ({"quarterly": None}, TypeError, "argument 'quarterly': 'NoneType' object cannot be converted to 'PyDict'"),
    ({"market_data": 0}, TypeError, "argument 'market_data': 'int' object cannot be converted to 'PyDict'"),
    ({"frequency": b"year"}, TypeError, "argument 'frequency': 'bytes' object cannot be converted to 'PyString'"),
    ({"profile": None}, TypeError, "argument 'profile': 'NoneType' object cannot be converted to 'PyString'"),
    ({"overrides": None}, TypeError, "argument 'overrides': 'NoneType' object cannot be converted to 'PyDict'"),
    ({"ids": "RT_VALUE_PE"}, TypeError, "argument 'ids': 'str' object cannot be converted to 'Sequence'"),
    ({"ids": 5}, TypeError, "argument 'ids': 'int' object cannot be converted to 'Sequence'"),
    ({"ids": ["RT_VALUE_PE", 5], "template": "nope"}, TypeError,
     "argument 'ids': 'int' object cannot be converted to 'PyString'"),
    # Overrides: the key must be a str, the value one of four types; before the profile is looked at.
    ({"overrides": {1: 1}, "profile": "nope"}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"overrides": {"days_in_year": None}, "profile": "nope"}, RuntimeError,
     "giá trị nút phải là bool, int, float hoặc str"),
    ({"overrides": {"days_in_year": [1]}}, RuntimeError, "giá trị nút phải là bool, int, float hoặc str"),
    ({"overrides": {"snapshot_lag_days": 2**63}}, OverflowError, None),
    # Statement dictionaries.
    ({"annual": {"periods": "2023"}}, TypeError, "'str' object cannot be converted to 'Sequence'"),
    ({"annual": {"periods": [2023]}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"annual": {"periods": ["2023", "2023q1", "x"]}}, RuntimeError, "kỳ không hợp lệ `2023q1`"),
    ({"annual": {"periods": [" 2023-Q5 "]}}, RuntimeError, "kỳ không hợp lệ ` 2023-Q5 `"),
    ({"annual": {"periods": ["2023\x00"]}}, RuntimeError, "kỳ không hợp lệ `2023\x00`"),
    ({"annual": {"items": []}}, TypeError, "'list' object cannot be converted to 'PyDict'"),
    ({"annual": {"items": {"IS_A": bytearray(8)}}}, TypeError, "'bytearray' object cannot be converted to 'PyBytes'"),
    ({"annual": {"items": {1: b""}}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"annual": {"items": {1: None}}}, TypeError, "'NoneType' object cannot be converted to 'PyBytes'"),
    ({"annual": {"items": {"IS_A": b"\x00" * 7}}}, RuntimeError,
     "column buffer is not a whole number of float64 values"),
    # Labels are parsed before the items are read.
    ({"annual": {"periods": ["x"], "items": {"IS_A": 1}}}, RuntimeError, "kỳ không hợp lệ `x`"),
    # Market dictionary.
    ({"market_data": {"days": None}}, TypeError, "'NoneType' object cannot be converted to 'PyBytes'"),
    ({"market_data": {"close": b"\x00" * 9}}, RuntimeError, "column buffer is not a whole number of float64 values"),
    ({"market_data": {"as_of": None}}, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ({"market_data": {"as_of": 1.5}}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"market_data": {"as_of": 2**31}}, OverflowError, "number too large to fit in target type"),
    ({"market_data": {"as_of": -2**31 - 1}}, OverflowError, "number too small to fit in target type"),
    ({"market_data": {"as_of": 2**64}}, OverflowError, None),
    # The days are read before as_of, and as_of before the prices.
    ({"market_data": {"days": 1, "as_of": None}}, TypeError, "'int' object cannot be converted to 'PyBytes'"),
    ({"market_data": {"as_of": "1", "close": 1}}, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_host_errors(native, changes, exc, message):
    with pytest.raises(exc) as ei:
        call(native, **changes)
    assert not isinstance(ei.value, errors.DavivError)
    if message is not None:
        assert str(ei.value) == message


def test_argument_binding(native):
    args = ("DN", EMPTY, EMPTY, None, "year", "vn", {})
    assert native.fa_compute(*args)["ids"] == native.fa_compute(*args, None)["ids"]
    assert native.fa_compute(*args, ids=[])["ids"] == []
    with pytest.raises(TypeError):
        native.fa_compute("DN", EMPTY, EMPTY, frequency="year", profile="vn", overrides={})  # market_data left out
    with pytest.raises(TypeError):
        native.fa_compute(*args, None, None)
    assert native.fa_compute.__text_signature__ == (
        "(template, annual, quarterly, market_data, frequency, profile, overrides, ids=None)")


def test_result_layout(native):
    res = native.fa_compute("DN", DN_ANNUAL, EMPTY, DN_MARKET, "year", "cfa", {"snapshot_lag_days": -5},
                            ["RT_VALUE_EQUITY", "RT_VALUE_PE"])
    assert list(res) == ["periods", "ids", "values", "reasons", "profile", "registry_version"]
    assert type(res["values"]) is bytearray
    assert from_f64(res["values"])[:3] == [900.0, 1000.0, 1200.0]
    assert res["profile"] == (
        '{"name":"cfa","description":"Định nghĩa theo giáo trình CFA (Financial Statement Analysis), áp lên '
        'BCTC theo VAS","q4_from_annual":true,"quarter_avg_points":5,"snapshot":"period_end",'
        '"snapshot_lag_days":-5,"year_valuation":"snapshot","days_in_year":365.0}')


def test_readers_accept_empty_and_odd_shapes(native):
    # A dictionary with neither key (other keys ignored), labels as a tuple with white space around
    # them, an empty market dictionary, an empty column for a table without periods.
    t = compute(native, "DN", {"other": 1}, {"periods": ("2023-Q04", "\u30002022-Q+1 "), "items": {"IS_A": f64([1, 2])}},
                {}, "quarter", "vn", ids=["RT_VALUE_MARKET_CAP"])
    assert t.periods == ["2022-Q1", "2023-Q4"]
    assert t.res["reasons"] == ["MISSING_MARKET", "MISSING_MARKET"]
    t = compute(native, "DN", {"periods": [], "items": {"IS_A": b""}}, EMPTY, None, "year", "vn", ids=[])
    assert (t.periods, t.ids) == ([], [])


def test_market_days_saturate(native):
    # NaN is day 0, the infinities the ends of the range: the close on or before each snapshot.
    annual = statement({"1969": {"BS_EQUITY": 1}, "1970": {"BS_EQUITY": 1}})
    mkt = market([(NAN, 5, 1), (-math.inf, 3, 1), (math.inf, 9, 1), (-0.9, 7, 1)])
    t = compute(native, "DN", annual, EMPTY, mkt, "year", "cfa", ids=["RT_VALUE_MARKET_CAP"])
    # 1969 ends on day -1: only the row of -inf; 1970 ends on day 364: days 0 and 0 (NaN, -0.9), the last.
    check(t, {("RT_VALUE_MARKET_CAP", "1969"): 3.0, ("RT_VALUE_MARKET_CAP", "1970"): 7.0})


# ---------------------------------------------------------------------------------------------
# Concurrency

def test_four_threads_give_identical_results(native):
    jobs = [("DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "quarter", "vn", {}),
            ("DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "year", "cfa", {}),
            ("TCTD", BANK_ANNUAL, BANK_QUARTERLY, None, "quarter", "cfa", {"quarter_avg_points": 4}),
            ("DN", DN_ANNUAL, DN_QUARTERLY, DN_MARKET, "quarter", "cfa", {})]
    expected = [native.fa_compute(*job) for job in jobs]
    results = [[None] * 25 for _ in range(4)]
    barrier = threading.Barrier(4)

    def work(k):
        barrier.wait()
        for i in range(25):
            results[k][i] = native.fa_compute(*jobs[(k + i) % 4])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for k in range(4):
        for i in range(25):
            assert results[k][i] == expected[(k + i) % 4]
