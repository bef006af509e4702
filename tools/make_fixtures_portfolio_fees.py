"""Writes the reference results of fund_investor to tests/fixtures/portfolio/fund_investor.json.

Run after `bash tools/setup.sh --oracles` (pyxirr):

    .venv/bin/python tools/make_fixtures_portfolio_fees.py

Each case holds the arguments of one fund_investor call and what the investor ends with: the dated
cash flows, the units and the fees and taxes, worked out here order by order in plain Python
(purchases after the subscription fee at the NAV of the next dealing day, sales first in first out
with the redemption fee step of each lot's days held and the sale tax waived once a lot has been
held the given number of calendar months, then the liquidation of what is left), and `mwr`, the
money-weighted return that pyxirr's `xirr` gives over those flows (Actual/365, as ours).

The cases are simulated from a fixed seed: NAV paths on the dealing days of a fund that deals on
some weekdays, orders on any calendar day, several fee schedules and tax waivers. A second group
sells lots held exactly one day before, on and one day after each boundary of a fee schedule, and
around the end of the tax waiver.

Where pyxirr's answer is not ours: pyxirr answers with some root when the flows have several, and
fund_investor gives no return then; the script keeps only flows whose net present value changes
sign once on the solver's rate range (the script checks this on a fine grid).
"""

from __future__ import annotations

import calendar
import datetime
import json
import math
import pathlib
import random

import pyxirr

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "fixtures" / "portfolio"
SEED = 20250306
EPOCH = datetime.date(1970, 1, 1)

SCHEDULES = [
    [],
    [[0, 0.02], [180, 0.01], [365, 0.005], [730, 0]],
    [[365, 0], [0, 0.01]],
    [[0, 0.03], [30, 0.015], [90, 0.01], [90, 0.008], [365, 0]],
]


def to_date(day):
    return EPOCH + datetime.timedelta(days=day)


def to_day(date):
    return (date - EPOCH).days


def add_months(day, months):
    date = to_date(day)
    count = date.year * 12 + date.month - 1 + months
    year, month = divmod(count, 12)
    month += 1
    return to_day(datetime.date(year, month, min(date.day, calendar.monthrange(year, month)[1])))


def whole_months(years):
    return int(math.copysign(math.floor(abs(years * 12) + 0.5), years))


def charges(units, nav, tiers, sale_tax, exempt_months, bought, sold):
    gross = units * nav
    rate = 0.0
    for min_days, fee in tiers:
        if min_days <= sold - bought:
            rate = fee
    exempt = exempt_months > 0 and sold >= add_months(bought, exempt_months)
    return gross, rate * gross, 0.0 if exempt else sale_tax * gross


def investor(args):
    """What fund_investor reports for `args`, but for `mwr`."""
    nav_dates, navs = args["nav_dates"], args["nav"]
    sub_fee = args.get("subscription_fee", 0.0)
    tiers = sorted(args.get("redemption_fee", []), key=lambda t: t[0])  # stable: equal minima keep their order
    sale_tax = args.get("sale_tax", 0.001)
    exempt_months = whole_months(args.get("tax_exempt_years", 2.0))
    orders = sorted(enumerate(args["trades"]), key=lambda p: (p[1]["date"], p[0]))
    lots, flows, sells = [], [], []
    fees_paid = taxes_paid = received = invested = 0.0
    for _, order in orders:
        k = next(i for i, d in enumerate(nav_dates) if d >= order["date"])
        date, nav = nav_dates[k], navs[k]
        if order["side"] == "buy":
            amount = order["amount"]
            lots.append([date, amount * (1.0 - sub_fee) / nav])
            flows.append((date, -amount))
            fees_paid += sub_fee * amount
            invested += amount
            continue
        asked = order["units"]
        held = -0.0
        for lot in lots:
            held += lot[1]
        assert asked <= held * 1.000000000001
        gross = fee = tax = 0.0
        left = asked
        while left > 1e-12 and lots:
            take = min(left, lots[0][1])
            g, f, t = charges(take, nav, tiers, sale_tax, exempt_months, lots[0][0], date)
            gross += g
            fee += f
            tax += t
            lots[0][1] -= take
            if lots[0][1] <= 1e-12:
                lots.pop(0)
            left -= take
        net = gross - fee - tax
        flows.append((date, net))
        sells.append({"date": date, "units": asked, "nav": nav, "gross": gross, "fee": fee, "tax": tax, "net": net})
        taxes_paid += tax
        received += net
        fees_paid += fee
    wanted = args.get("valuation_date", nav_dates[-1])
    k = max(i for i, d in enumerate(nav_dates) if d <= wanted)
    value_date, value_nav = nav_dates[k], navs[k]
    units_held = -0.0
    for lot in lots:
        units_held += lot[1]
    liquidation_value = liquidation_fee = liquidation_tax = 0.0
    for bought, units in lots:
        g, f, t = charges(units, value_nav, tiers, sale_tax, exempt_months, bought, value_date)
        liquidation_value += g - f - t
        liquidation_fee += f
        liquidation_tax += t
    if units_held > 0:
        flows.append((value_date, liquidation_value))
    return {
        "units_held": units_held, "valuation_date": value_date, "liquidation_value": liquidation_value,
        "liquidation_fee": liquidation_fee, "liquidation_tax": liquidation_tax, "invested": invested,
        "received": received, "fees_paid": fees_paid, "taxes_paid": taxes_paid, "sells": sells,
        "flows": [{"date": d, "amount": a} for d, a in flows],
    }


def sign_changes_once(flows):
    """Whether the NPV of the flows changes sign exactly once over rates e^-5 - 1 .. e^5 - 1."""
    d0 = flows[0]["date"]

    def npv(x):
        base = math.exp(x)
        return sum(f["amount"] / base ** ((f["date"] - d0) / 365.0) for f in flows)

    values = [npv(-5 + 10 * k / 20000) for k in range(20001)]
    return sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0)) == 1


def mwr(flows):
    return pyxirr.xirr([to_date(f["date"]) for f in flows], [f["amount"] for f in flows])


def dealing_days(rng, start, years):
    weekdays = sorted(rng.sample(range(5), rng.choice([1, 1, 2, 5])))
    day, out = start, []
    while day < start + int(365.25 * years):
        if to_date(day).weekday() in weekdays:
            out.append(day)
        day += 1
    return out


def nav_path(rng, n):
    nav, out = rng.uniform(8000, 15000), []
    for _ in range(n):
        nav *= math.exp(rng.gauss(0.0004, 0.012))
        out.append(round(nav, 2))
    return out


def simulated_case(rng, index):
    start = to_day(datetime.date(2017, 1, 1)) + rng.randrange(900)
    nav_dates = dealing_days(rng, start, rng.uniform(1.5, 3.5))
    args = {"nav_dates": nav_dates, "nav": nav_path(rng, len(nav_dates)), "trades": []}
    if rng.random() < 0.7:
        args["subscription_fee"] = rng.choice([0.0, 0.003, 0.005, 0.01])
    args["redemption_fee"] = rng.choice(SCHEDULES)
    if rng.random() < 0.5:
        args["tax_exempt_years"] = rng.choice([0, 0.5, 1, 2, 3])
    last = nav_dates[-1]
    order_days = sorted(rng.sample(range(nav_dates[0] - 10, last + 1), rng.randrange(2, 12)))
    held = 0.0
    for n, day in enumerate(order_days):
        # A sale needs units > 0; what a full sale leaves behind (a rounding residue of the lots)
        # is too little to sell a rounded part of, so the investor buys instead.
        if n == 0 or held < 1.0 or rng.random() < 0.55:
            args["trades"].append({"date": day, "side": "buy", "amount": float(rng.randrange(1000, 100000) * 1000)})
            held = investor(args)["units_held"]
        else:
            units = held if rng.random() < 0.15 else round(held * rng.uniform(0.05, 0.8), 4)
            args["trades"].append({"date": day, "side": "sell", "units": units})
            held = investor(args)["units_held"]
    rng.shuffle(args["trades"])  # the handler sorts them by date
    if index % 5 == 0 and investor(args)["units_held"] > 0:
        # Everything sold on the last dealing day: no final flow.
        args["trades"].append({"date": last, "side": "sell", "units": investor(args)["units_held"]})
    elif index % 5 == 1:
        args["valuation_date"] = last + rng.randrange(0, 40)
    return args


def boundary_cases():
    """Sales of lots held one day before, on and one day after each step of a schedule, and
    around the end of the two-year tax waiver."""
    out = []
    bought = to_day(datetime.date(2019, 3, 31))  # the waiver ends 731 days later
    schedule = [[0, 0.02], [180, 0.01], [365, 0.005], [730, 0]]
    waiver_end = add_months(bought, 24)
    for held in sorted({h + s for h, _ in schedule if h > 0 for s in (-1, 0, 1)} |
                       {waiver_end - bought + s for s in (-1, 0, 1)}):
        sold = bought + held
        nav_dates = [bought, bought + 90, sold, sold + 45]
        out.append({
            "nav_dates": nav_dates, "nav": [10000.0, 10250.5, 11020.25, 10980.0], "redemption_fee": schedule,
            "subscription_fee": 0.005,
            "trades": [{"date": bought, "side": "buy", "amount": 50_000_000.0},
                       {"date": bought + 60, "side": "buy", "amount": 20_000_000.0},
                       {"date": sold, "side": "sell", "units": 6000.0}],
        })
    return out


def main():
    rng = random.Random(SEED)
    cases = []
    for args in boundary_cases():
        cases.append(("boundary", args))
    index = 0
    while len(cases) < 60:
        args = simulated_case(rng, index)
        index += 1
        expected = investor(args)
        if expected["flows"] and sign_changes_once(expected["flows"]):
            cases.append(("simulated", args))
    out = []
    for n, (kind, args) in enumerate(cases):
        expected = investor(args)
        assert sign_changes_once(expected["flows"]), n
        expected["mwr"] = mwr(expected["flows"])
        assert math.isfinite(expected["mwr"]), n
        out.append({"name": f"{kind} {n}", "args": args, "expected": expected})
    OUT.mkdir(parents=True, exist_ok=True)
    # One case a line.
    lines = ",\n".join(json.dumps(case, separators=(",", ":")) for case in out)
    (OUT / "fund_investor.json").write_text("[\n" + lines + "\n]\n")
    print(f"{len(out)} cases")


if __name__ == "__main__":
    main()
