"""fund_investor: purchases after the subscription fee, first-in first-out sales with redemption fee
steps and the sale tax waived after whole months, the valuation of what is left, and the checks in
reading order."""

import datetime
import json
import pathlib

import pytest

from kestova_daviv import errors

INVALID = errors.InvalidParameterError
INPUT = errors.InputDataError
EPOCH = datetime.date(1970, 1, 1)
BIG = 9223372036854775807  # the largest day number: dates at or past 2^63 saturate to it


def day(y, m, d):
    return (datetime.date(y, m, d) - EPOCH).days


def fund(native, **args):
    return json.loads(native.portfolio_call("fund_investor", json.dumps(args)))


def fund_error(native, **args):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call("fund_investor", json.dumps(args))
    return info.value


def buy(date, amount):
    return {"date": date, "side": "buy", "amount": amount}


def sell(date, units):
    return {"date": date, "side": "sell", "units": units}


RESULT_KEYS = ["units_held", "valuation_date", "market_value", "liquidation_value", "liquidation_fee",
               "liquidation_tax", "invested", "received", "fees_paid", "taxes_paid", "profit", "mwr", "sells", "flows"]


def test_no_orders(native):
    text = native.portfolio_call("fund_investor", '{"nav_dates": [10, 20], "nav": [1, 2], "trades": []}')
    assert text == ('{"units_held":-0.0,"valuation_date":20,"market_value":-0.0,"liquidation_value":0.0,'
                    '"liquidation_fee":0.0,"liquidation_tax":0.0,"invested":0.0,"received":0.0,"fees_paid":0.0,'
                    '"taxes_paid":0.0,"profit":0.0,"mwr":null,"sells":[],"flows":[]}')


def test_purchase_after_subscription_fee(native):
    got = fund(native, nav_dates=[0, 30], nav=[10, 10], trades=[buy(0, 1_000_000)], subscription_fee=0.01,
               sale_tax=0)
    assert list(got) == RESULT_KEYS
    assert got["units_held"] == 99_000
    assert (got["invested"], got["fees_paid"], got["market_value"], got["liquidation_value"]) == \
        (1_000_000, 10_000, 990_000, 990_000)
    assert got["profit"] == -10_000
    assert got["flows"] == [{"date": 0, "amount": -1_000_000}, {"date": 30, "amount": 990_000}]


def test_orders_execute_at_the_next_dealing_day_in_date_then_input_order(native):
    # Dealing days 10, 20, 30; an order on day 11 executes on day 20. A sale listed first but dated
    # later runs after the purchase; orders of one date keep their input order.
    trades = [sell(25, 10), buy(11, 100), buy(20, 300), sell(20, 5)]
    got = fund(native, nav_dates=[10, 20, 30], nav=[1, 2, 4], trades=trades, sale_tax=0)
    assert got["flows"] == [{"date": 20, "amount": -100}, {"date": 20, "amount": -300}, {"date": 20, "amount": 10},
                            {"date": 30, "amount": 40}, {"date": 30, "amount": 740}]
    assert [(s["date"], s["units"], s["nav"]) for s in got["sells"]] == [(20, 5, 2), (30, 10, 4)]
    assert got["units_held"] == 185


@pytest.mark.parametrize(
    "trades, message",
    [
        ([buy(31, 100)], "lệnh 0: không có NAV từ ngày đặt lệnh trở đi"),
        ([buy(1, 100), buy(1e300, 100)], "lệnh 1: không có NAV từ ngày đặt lệnh trở đi"),
        # Same date: the sale listed first runs before the purchase, with nothing held.
        ([sell(10, 1), buy(10, 100)], "lệnh 0: bán 1 đơn vị nhưng chỉ nắm giữ -0"),
        ([buy(10, 100), sell(20, 100.5)], "lệnh 1: bán 100.5 đơn vị nhưng chỉ nắm giữ 100"),
        ([buy(10, 100), sell(20, 100 * (1 + 1e-11))], "lệnh 1: bán 100.000000001 đơn vị nhưng chỉ nắm giữ 100"),
        ([buy(10, 100), sell(20, 60), sell(30, 41)], "lệnh 2: bán 41 đơn vị nhưng chỉ nắm giữ 40"),
    ],
)
def test_orders_that_cannot_execute(native, trades, message):
    exc = fund_error(native, nav_dates=[10, 20, 30], nav=[1, 1, 1], trades=trades)
    assert type(exc) is INPUT and exc.message == message


def test_sale_of_everything_within_the_tolerance_empties_the_lots(native):
    for units in (30.0, 30.0 * (1 + 1e-13)):
        got = fund(native, nav_dates=[0, 1, 2], nav=[3, 3, 3], trades=[buy(0, 30), buy(1, 60), sell(2, units)],
                   sale_tax=0)
        assert got["units_held"] == -0.0 and got["sells"][0]["gross"] == 90
        assert got["flows"][-1] == {"date": 2, "amount": 90}
    # A sale of no more than 1e-12 units takes nothing.
    got = fund(native, nav_dates=[0, 1], nav=[2, 2], trades=[buy(0, 2), sell(1, 1e-12)])
    assert got["sells"] == [{"date": 1, "units": 1e-12, "nav": 2, "gross": 0, "fee": 0, "tax": 0, "net": 0}]
    assert got["units_held"] == 1


def test_sale_across_lots_charges_each_lot_by_its_own_holding(native):
    tiers = [[0, 0.02], [365, 0.01]]
    nav_dates = [0, 100, 400]
    got = fund(native, nav_dates=nav_dates, nav=[1, 2, 4], trades=[buy(0, 100), buy(100, 100), sell(400, 120)],
               redemption_fee=tiers, sale_tax=0.001)
    # 100 units held 400 days at 1%, 20 of the 50 units held 300 days at 2%.
    gross = 100 * 4 + 20 * 4
    fee = 0.01 * 400 + 0.02 * 80
    tax = 0.001 * 400 + 0.001 * 80
    row = got["sells"][0]
    assert (row["gross"], row["fee"], row["tax"]) == (gross, fee, pytest.approx(tax, rel=1e-15))
    assert row["net"] == pytest.approx(gross - fee - tax, rel=1e-15)
    assert got["units_held"] == 30
    # The 30 left are valued with their own 300 days: 2% fee.
    assert got["liquidation_fee"] == pytest.approx(0.02 * 120, rel=1e-15)
    assert got["taxes_paid"] == row["tax"] and got["fees_paid"] == row["fee"]


STEPS = [[0, 0.02], [365, 0.01], [730, 0]]


@pytest.mark.parametrize(
    "tiers, held, rate",
    [
        *[(STEPS, held, rate) for held, rate in
          [(0, 0.02), (1, 0.02), (364, 0.02), (365, 0.01), (366, 0.01), (729, 0.01), (730, 0), (731, 0)]],
        # Any order: the steps are sorted by their minimum.
        *[([[730, 0], [0, 0.02], [365, 0.01]], held, rate) for held, rate in [(364, 0.02), (365, 0.01), (730, 0)]],
        # Of equal minima the one given later applies; -0 sorts before 0.
        ([[365, 0.01], [0, 0.03], [365, 0.015]], 365, 0.015),
        ([[365, 0.015], [365, 0.01]], 365, 0.01),
        ([[0, 0.03], [-0.0, 0.04]], 0, 0.03),
        ([[-0.0, 0.04], [0, 0.03]], 0, 0.03),
        # No step reached: no fee.
        ([[30, 0.05]], 29, 0),
        ([[30, 0.05]], 30, 0.05),
        ([[0.5, 0.05]], 0, 0),
        ([], 10, 0),
    ],
)
def test_redemption_fee_steps_at_and_around_each_boundary(native, tiers, held, rate):
    got = fund(native, nav_dates=[1000, 1000 + held] if held else [1000], nav=[10, 10] if held else [10],
               trades=[buy(1000, 1000), sell(1000 + held, 40)], redemption_fee=tiers, sale_tax=0)
    assert got["sells"][0]["fee"] == rate * 400
    assert got["liquidation_fee"] == rate * 600


@pytest.mark.parametrize(
    "bought, sold, years, taxed",
    [
        # The defaults: waived for lots held two years, counted in calendar months.
        (day(2020, 1, 15), day(2021, 12, 15), None, True),
        (day(2020, 1, 15), day(2022, 1, 14), None, True),
        (day(2020, 1, 15), day(2022, 1, 15), None, False),
        # A month end clamps: two years after 29 February is 28 February.
        (day(2020, 2, 29), day(2022, 2, 27), None, True),
        (day(2020, 2, 29), day(2022, 2, 28), None, False),
        (day(2021, 8, 31), day(2023, 2, 27), 1.5, True),
        (day(2021, 8, 31), day(2023, 2, 28), 1.5, False),
        # Years become whole months, rounded half away from zero: 0.04 years is 0 months (never
        # waived), 0.05 years one month.
        (day(2020, 1, 15), day(2060, 1, 15), 0, True),
        (day(2020, 1, 15), day(2060, 1, 15), 0.04, True),
        (day(2020, 1, 15), day(2020, 2, 14), 0.05, True),
        (day(2020, 1, 15), day(2020, 2, 15), 0.05, False),
    ],
)
def test_sale_tax_waiver_in_months(native, bought, sold, years, taxed):
    extra = {} if years is None else {"tax_exempt_years": years}
    got = fund(native, nav_dates=[bought, sold], nav=[5, 5], trades=[buy(bought, 500), sell(sold, 60)], **extra)
    assert got["sells"][0]["tax"] == (0.001 * 300 if taxed else 0)
    assert got["liquidation_tax"] == (0.001 * 200 if taxed else 0)


@pytest.mark.parametrize("years", [1e300, 1e18, 768614336404564650, 768614336404564608.0, 7.7e17, 1e16])
def test_a_huge_waiver_saturates_instead_of_wrapping(native, years):
    # Sales on ordinary dates stay taxed. The waiver's end saturates at the largest day number
    # (or lies before it), so only a valuation on that day itself is tax-free.
    got = fund(native, nav_dates=[0, day(9999, 12, 31), 1e300], nav=[1, 1, 1],
               trades=[buy(0, 1000), sell(day(9999, 12, 31), 100)], tax_exempt_years=years)
    assert got["sells"][0]["tax"] == 0.1
    assert got["valuation_date"] == BIG and got["liquidation_tax"] == 0
    got = fund(native, nav_dates=[0, day(9999, 12, 31), 1e300], nav=[1, 1, 1], trades=[buy(0, 1000)],
               tax_exempt_years=years, valuation_date=day(9999, 12, 31))
    assert got["liquidation_tax"] == 1


def test_saturated_dates_hold_their_lots_for_the_whole_range(native):
    # Bought on the smallest day number, valued on the largest: about 1.8e19 days held, with no
    # overflow in the days or the months.
    got = fund(native, nav_dates=[-1e300, 0, 1e300], nav=[1, 2, 4], trades=[buy(-1e300, 100)],
               redemption_fee=[[0, 0.5], [1.8e19, 0.25], [1.9e19, 0.125]])
    assert got["valuation_date"] == BIG
    assert got["liquidation_fee"] == 100 and got["liquidation_tax"] == 0
    got = fund(native, nav_dates=[-1e300, 0, 1e300], nav=[1, 2, 4], trades=[buy(-1e300, 100)], valuation_date=0)
    assert (got["valuation_date"], got["liquidation_tax"]) == (0, 0)
    assert got["flows"] == [{"date": -BIG - 1, "amount": -100}, {"date": 0, "amount": 200}]


def test_valuation_date_picks_the_last_dealing_day_on_or_before_it(native):
    args = dict(nav_dates=[10, 20, 30], nav=[1, 2, 4], trades=[buy(10, 100)], sale_tax=0)
    assert fund(native, **args, valuation_date=25)["valuation_date"] == 20
    assert fund(native, **args, valuation_date=29.5)["valuation_date"] == 30
    assert fund(native, **args, valuation_date=1e300)["market_value"] == 400
    got = fund(native, **args, valuation_date=10.4)
    assert (got["valuation_date"], got["market_value"]) == (10, 100)


def test_valuation_before_the_last_execution_still_counts_every_lot(native):
    got = fund(native, nav_dates=[10, 20, 30], nav=[1, 2, 4], trades=[buy(10, 100), buy(30, 400)],
               valuation_date=20, sale_tax=0)
    assert got["units_held"] == 200 and got["market_value"] == 400
    # The final flow comes before an earlier one: no money-weighted return.
    assert [f["date"] for f in got["flows"]] == [10, 30, 20]
    assert got["mwr"] is None


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"nav": [1], "trades": []}, INVALID, "thiếu tham số `nav_dates`"),
        ({"nav_dates": [1], "trades": []}, INVALID, "thiếu tham số `nav`"),
        ({"nav_dates": [2, 1], "nav": [1, 1], "trades": []}, INPUT, "`nav_dates` phải tăng dần, không trùng ngày"),
        *[({"nav_dates": d, "nav": n, "trades": []}, INPUT, "`nav_dates` và `nav` cần cùng độ dài, NAV dương")
          for d, n in [([], []), ([1, 2], [1]), ([1], [0]), ([1, 2], [1, -1])]],
        # Read in order: the lengths before the fees, the fees before the trades.
        ({"nav_dates": [1], "nav": [], "subscription_fee": "x"}, INPUT, "`nav_dates` và `nav` cần cùng độ dài, NAV dương"),
        ({"nav_dates": [1], "nav": [1], "subscription_fee": "x"}, INVALID, "`subscription_fee` phải là số"),
        ({"nav_dates": [1], "nav": [1], "redemption_fee": 1}, INVALID, "`redemption_fee` phải là ma trận (mảng các hàng)"),
        ({"nav_dates": [1], "nav": [1], "redemption_fee": [[1, 2], [3]]}, INPUT,
         "các hàng của `redemption_fee` phải cùng độ dài, khác rỗng"),
        *[({"nav_dates": [1], "nav": [1], "redemption_fee": rows}, INVALID,
           "mỗi bậc `redemption_fee` là [số ngày nắm giữ tối thiểu, phí trong [0, 1)]")
          for rows in ([[30]], [[30, 0.1, 1]], [[-1, 0.1]], [[30, 1]], [[30, -0.01]], [[0, 0], [10, 1.5]])],
        ({"nav_dates": [1], "nav": [1], "redemption_fee": [[1, 2]], "tax_exempt_years": "x"}, INVALID,
         "mỗi bậc `redemption_fee` là [số ngày nắm giữ tối thiểu, phí trong [0, 1)]"),
        ({"nav_dates": [1], "nav": [1], "tax_exempt_years": "x", "sale_tax": "y"}, INVALID,
         "`tax_exempt_years` phải là số"),
        ({"nav_dates": [1], "nav": [1], "sale_tax": "y"}, INVALID, "`sale_tax` phải là số"),
        *[({"nav_dates": [1], "nav": [1], **bad, "trades": 1}, INVALID,
           "phí mua, thuế trong [0, 1); số năm miễn thuế không âm")
          for bad in ({"subscription_fee": 1}, {"subscription_fee": -0.1}, {"sale_tax": 1}, {"sale_tax": -1e-9},
                      {"tax_exempt_years": -1e-300})],
        ({"nav_dates": [1], "nav": [1]}, INVALID, "thiếu tham số `trades`"),
        ({"nav_dates": [1], "nav": [1], "trades": None}, INVALID, "thiếu tham số `trades`"),
        *[({"nav_dates": [1], "nav": [1], "trades": t}, INVALID, "`trades` phải là mảng đối tượng")
          for t in ({}, "x", 1)],
    ],
)
def test_argument_errors_in_reading_order(native, args, cls, message):
    exc = fund_error(native, **args)
    assert type(exc) is cls and exc.message == message


@pytest.mark.parametrize(
    "order, message",
    [
        (1, "thiếu `date`"),
        ([], "thiếu `date`"),
        ({"side": "buy", "amount": 1}, "thiếu `date`"),
        ({"date": None, "side": "buy", "amount": 1}, "thiếu `date`"),
        ({"date": "1", "side": "buy", "amount": 1}, "thiếu `date`"),
        ({"date": 1, "amount": 1}, "`side` phải là buy hoặc sell"),
        *[({"date": 1, "side": s, "amount": 1}, "`side` phải là buy hoặc sell") for s in ("Buy", "SELL", "", 1, None)],
        *[({"date": 1, "side": "buy", **v}, "lệnh mua cần `amount` > 0, lệnh bán cần `units` > 0")
          for v in ({}, {"units": 1}, {"amount": 0}, {"amount": -1}, {"amount": "5"}, {"amount": None})],
        *[({"date": 1, "side": "sell", **v}, "lệnh mua cần `amount` > 0, lệnh bán cần `units` > 0")
          for v in ({}, {"amount": 1}, {"units": -0.0}, {"units": [1]})],
    ],
)
def test_order_errors_name_the_order(native, order, message):
    # Every order is read before any executes: the bad second order is reported although the
    # first cannot execute.
    exc = fund_error(native, nav_dates=[0], nav=[1], trades=[buy(5, 1), order])
    assert type(exc) is INPUT and exc.message == "lệnh 1: " + message


def test_orders_ignore_other_keys_and_round_their_dates(native):
    trades = [{"date": 9.5, "side": "buy", "amount": 10, "note": "x", "units": -1}]
    got = fund(native, nav_dates=[9, 10], nav=[1, 2], trades=trades, sale_tax=0)
    assert got["flows"][0] == {"date": 10, "amount": -10}


def test_order_values_beyond_a_double_are_refused(native):
    text = '{"nav_dates": [1], "nav": [1], "trades": [{"date": 1, "side": "buy", "amount": 1e400}]}'
    with pytest.raises(INPUT) as info:
        native.portfolio_call("fund_investor", text)
    assert info.value.message == "lệnh 0: lệnh mua cần `amount` > 0, lệnh bán cần `units` > 0"


def test_valuation_date_errors_come_after_the_orders(native):
    exc = fund_error(native, nav_dates=[10], nav=[1], trades=[buy(11, 1)], valuation_date="x")
    assert exc.message == "lệnh 0: không có NAV từ ngày đặt lệnh trở đi"
    exc = fund_error(native, nav_dates=[10], nav=[1], trades=[buy(10, 1)], valuation_date="x")
    assert type(exc) is INVALID and exc.message == "`valuation_date` phải là số"
    exc = fund_error(native, nav_dates=[10], nav=[1], trades=[buy(10, 1)], valuation_date=9.4)
    assert type(exc) is INPUT and exc.message == "không có NAV tại hoặc trước `valuation_date`"


FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "portfolio" / "fund_investor.json"
CASES = json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_reference_investors(native, case):
    # Flows, fees and taxes as worked out order by order in the fixture script; the money-weighted
    # return as pyxirr's xirr over those flows.
    got = fund(native, **case["args"])
    want = case["expected"]
    assert {k: got[k] for k in want if k != "mwr"} == {k: v for k, v in want.items() if k != "mwr"}
    assert got["mwr"] == pytest.approx(want["mwr"], abs=1e-9)


def xirr_of(native, flows):
    dates = [f["date"] for f in flows]
    amounts = [f["amount"] for f in flows]
    return json.loads(native.portfolio_call("xirr", json.dumps({"dates": dates, "flows": amounts})))["xirr"]


@pytest.mark.parametrize(
    "args, mwr",
    [
        # Bought at 10, valued at 11 a year later: 10% a year, from the purchase and the liquidation.
        ({"nav_dates": [0, 365], "nav": [10, 11], "trades": [buy(0, 1000)], "sale_tax": 0}, 0.1),
        # Two purchases executing on the same dealing day give two flows of one date.
        ({"nav_dates": [0, 365], "nav": [10, 11], "trades": [buy(-3, 600), buy(0, 400)], "sale_tax": 0}, 0.1),
        # Everything sold after two years at 12.1: no final flow, the return from the sale alone.
        ({"nav_dates": [0, 730, 800], "nav": [10, 12.1, 20], "trades": [buy(0, 1000), sell(700, 100)],
          "sale_tax": 0}, 0.1),
        # The fees and the tax are part of the flows: a 1% fee on the purchase and the 0.1% default
        # tax (the lot is sold before the two-year waiver).
        ({"nav_dates": [0, 365], "nav": [10, 11], "trades": [buy(0, 1000)], "subscription_fee": 0.01},
         0.99 * 1.1 * 0.999 - 1),
    ],
)
def test_money_weighted_return_is_the_rate_of_the_reported_flows(native, args, mwr):
    got = fund(native, **args)
    assert got["mwr"] == pytest.approx(mwr, abs=1e-12)
    # The same dated-flow solver as xirr, over the flows the result reports.
    assert got["mwr"] == xirr_of(native, got["flows"])


@pytest.mark.parametrize(
    "args, reason",
    [
        # The NAV all but vanishes: the rate lies below the solver's range (about -99.3% a year).
        ({"nav_dates": [0, 365], "nav": [1, 1e-12], "trades": [buy(0, 100)]},
         "không có lợi suất làm NPV bằng 0 (kiểm tra dấu dòng tiền: bỏ tiền âm, nhận về dương)"),
        # -100, then +230 a year later, then a net -66 the year after (132 paid for units whose
        # liquidation on that day loses the 50% early redemption fee): two rates, no single return.
        ({"nav_dates": [0, 365, 730], "nav": [1, 2.3, 1], "redemption_fee": [[0, 0.5], [1, 0]], "sale_tax": 0,
          "trades": [buy(0, 100), sell(365, 100), buy(730, 132)]},
         "dòng tiền có nhiều IRR: -66.3941%, 96.3941%; MWR không xác định duy nhất"),
        # Fee and tax together take more than the value sold: no money ever comes back, and the
        # solver is not asked.
        ({"nav_dates": [0, 10], "nav": [1, 1], "redemption_fee": [[0, 0.6]], "sale_tax": 0.5,
          "trades": [buy(0, 100)]},
         "dòng tiền cần có cả dòng âm (bỏ tiền) và dòng dương (nhận về)"),
    ],
)
def test_money_weighted_return_is_null_without_a_single_rate(native, args, reason):
    # The solver's refusal is dropped: the result holds null, and xirr over the same flows says why.
    got = fund(native, **args)
    assert got["mwr"] is None
    with pytest.raises(INPUT) as info:
        xirr_of(native, got["flows"])
    assert info.value.message == reason
