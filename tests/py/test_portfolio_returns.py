"""The return functions through portfolio_call: mean_return, annualize, twr, nav_return,
net_return_chain, fund_report, and irr and xirr with their root finder. Worked examples are
compared bit for bit with the arithmetic written out in the same order; the oracles' results
(numpy-financial, pyxirr, numpy and scipy) come from tests/fixtures/portfolio_returns, written by
tools/make_fixtures_portfolio_returns.py."""

import calendar
import datetime as dt
import json
import math
import struct
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from irr_flows import single_sign_change_flows
from kestova_daviv import errors

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "portfolio_returns"
EPOCH = dt.date(1970, 1, 1)
MIN_DAY = -(2**63)
MAX_DAY = 2**63 - 1

SIGNS = "dòng tiền cần có cả dòng âm (bỏ tiền) và dòng dương (nhận về)"
NO_ROOT = "không có lợi suất làm NPV bằng 0 (kiểm tra dấu dòng tiền: bỏ tiền âm, nhận về dương)"
SEVERAL = "dòng tiền có nhiều IRR: {}; MWR không xác định duy nhất"

INVALID = errors.InvalidParameterError
DATA = errors.InputDataError


def call(native, name, args):
    return json.loads(native.portfolio_call(name, json.dumps(args)))


def call_error(native, name, args):
    """`args` is an object or, for literals that Python does not write, the JSON text itself."""
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, args if isinstance(args, str) else json.dumps(args))
    exc = info.value
    assert exc.category == "input"
    return exc


def check_errors(native, name, args, cls, message):
    exc = call_error(native, name, args)
    assert (type(exc), exc.message) == (cls, message)
    assert exc.code == {INVALID: "DAVIV_INVALID_PARAMETER", DATA: "DAVIV_INPUT_DATA"}[cls]


def bits(value):
    """Doubles compared bit for bit (and -0.0 told from 0.0); None stands for JSON null."""
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [bits(v) for v in value]
    return None if value is None else struct.pack("<d", value)


def finite_or_none(x):
    return x if math.isfinite(x) else None


def load(name):
    return json.loads((FIXTURES / name).read_text())


def day(text):
    return (dt.date.fromisoformat(text) - EPOCH).days


# --- mean_return ---------------------------------------------------------------------------------


def geometric(returns):
    s = 0.0
    for r in returns:
        s += math.log(1.0 + r)
    return math.exp(s / len(returns)) - 1.0


def harmonic(returns):
    s = 0.0
    for r in returns:
        s += 1.0 / (1.0 + r)
    return len(returns) / s - 1.0


@pytest.mark.parametrize(
    "args, want",
    [
        ({"returns": [0.1, -0.1], "kind": "arithmetic"}, 0.0),
        ({"returns": [0.1, -0.1]}, geometric([0.1, -0.1])),
        ({"returns": [0.1, -0.1], "kind": None}, geometric([0.1, -0.1])),
        ({"returns": [0.1, -0.1], "kind": "harmonic"}, harmonic([0.1, -0.1])),
        # -100 % is a return like any other for the arithmetic mean.
        ({"returns": [-1.0, 0.5], "kind": "arithmetic"}, -0.25),
        ({"returns": [0.05], "kind": "harmonic"}, harmonic([0.05])),
        ({"returns": [-0.999999, 3.0, 0.25]}, geometric([-0.999999, 3.0, 0.25])),
    ],
)
def test_mean_return_worked_examples(native, args, want):
    got = call(native, "mean_return", args)
    assert bits(got) == bits({"value": want})
    if args["returns"] == [0.1, -0.1] and args.get("kind") is None:
        assert got["value"] == pytest.approx(-0.005012562893380035, abs=1e-15)


def test_mean_return_against_numpy_and_scipy(native):
    fixture = load("mean_return.json")
    for i, case in enumerate(fixture["cases"]):
        for kind in ("arithmetic", "geometric", "harmonic"):
            got = call(native, "mean_return", {"returns": case["returns"], "kind": kind})["value"]
            assert got == pytest.approx(case[kind], rel=0, abs=fixture["atol"]), (i, kind)


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({}, INVALID, "thiếu tham số `returns`"),
        ({"returns": []}, DATA, "`returns` rỗng"),
        # The empty list is reported before the kind is read.
        ({"returns": [], "kind": "median"}, DATA, "`returns` rỗng"),
        ({"returns": [], "kind": 5}, DATA, "`returns` rỗng"),
        ({"returns": [0.1, None]}, DATA, "`returns` có phần tử không phải số hữu hạn (NaN, rỗng)"),
        ({"returns": [0.1], "kind": 5}, INVALID, "`kind` phải là chuỗi"),
        *[({"returns": [0.1], "kind": k}, INVALID,
           f"kind phải là arithmetic, geometric hoặc harmonic, không phải `{k}`")
          for k in ("Geometric", "geometric ", "", "median")],
        # The kind is judged before the returns it would refuse.
        ({"returns": [-1.0], "kind": "median"}, INVALID,
         "kind phải là arithmetic, geometric hoặc harmonic, không phải `median`"),
        ({"returns": [0.1, -1.0]}, DATA, "trung bình nhân cần mọi lợi suất > −100%"),
        ({"returns": [0.1, -1.5], "kind": "geometric"}, DATA, "trung bình nhân cần mọi lợi suất > −100%"),
        ({"returns": [-1.0, 0.1], "kind": "harmonic"}, DATA, "trung bình điều hoà cần mọi lợi suất > −100%"),
    ],
)
def test_mean_return_errors(native, args, cls, message):
    check_errors(native, "mean_return", args, cls, message)


# --- annualize -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, exponent",
    [
        ({"r": 0.01, "days": 30}, 365 / 30),
        ({"r": 0.01, "days": 30, "per_year": None}, 365 / 30),
        ({"r": 0.01, "days": None, "per_year": 12}, 12.0),
        ({"r": 0.02, "per_year": 4}, 4.0),
        ({"r": 0.5, "days": 730}, 0.5),
        ({"r": -1, "days": 365}, 1.0),
    ],
)
def test_annualize(native, args, exponent):
    got = call(native, "annualize", args)
    assert list(got) == ["value", "exponent"]
    assert bits(got) == bits({"value": math.pow(1.0 + args["r"], exponent) - 1.0, "exponent": exponent})


def test_annualize_writes_a_power_that_has_no_value_as_null(native):
    assert native.portfolio_call("annualize", '{"r": -2, "days": 730}') == '{"value":null,"exponent":0.5}'
    assert native.portfolio_call("annualize", '{"r": 1e300, "per_year": 52}') == '{"value":null,"exponent":52.0}'


ONE_OF = "truyền đúng một trong `days` (> 0) hoặc `per_year` (> 0)"


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"days": 30}, INVALID, "thiếu tham số `r`"),
        ({"r": "0.01", "days": "x"}, INVALID, "`r` phải là số"),
        ({"r": 0.01, "days": "30", "per_year": "x"}, INVALID, "`days` phải là số"),
        ({"r": 0.01, "days": 30, "per_year": "x"}, INVALID, "`per_year` phải là số"),
        ('{"r": 0.01, "days": 1e400}', INVALID, "`days` phải là số hữu hạn"),
        ({"r": 0.01}, INVALID, ONE_OF),
        ({"r": 0.01, "days": None, "per_year": None}, INVALID, ONE_OF),
        ({"r": 0.01, "days": 30, "per_year": 12}, INVALID, ONE_OF),
        ({"r": 0.01, "days": -1, "per_year": 12}, INVALID, ONE_OF),
        ({"r": 0.01, "days": 0}, INVALID, ONE_OF),
        ({"r": 0.01, "days": -0.0}, INVALID, ONE_OF),
        ({"r": 0.01, "per_year": -12}, INVALID, ONE_OF),
    ],
)
def test_annualize_errors(native, args, cls, message):
    check_errors(native, "annualize", args, cls, message)


# --- twr -----------------------------------------------------------------------------------------


def twr_expected(values, flows, days, annualized):
    sub = [values[k] / (values[k - 1] + flows[k - 1]) - 1.0 for k in range(1, len(values))]
    growth = 1.0
    for r in sub:
        growth *= 1.0 + r
    twr = growth - 1.0
    ann = finite_or_none(math.pow(1.0 + twr, 365 / days) - 1.0) if annualized else None
    return {"twr": twr, "annualized": ann, "days": float(days), "subperiod_returns": sub}


def test_twr_one_year(native):
    assert native.portfolio_call("twr", '{"dates": [0, 365], "values": [100, 110]}') == (
        '{"twr":0.10000000000000009,"annualized":0.10000000000000009,"days":365.0,'
        '"subperiod_returns":[0.10000000000000009]}')


@pytest.mark.parametrize(
    "args, annualized",
    [
        ({"dates": [0, 364], "values": [100, 110]}, False),
        ({"dates": [0, 364], "values": [100, 110], "annualize": "auto"}, False),
        ({"dates": [0, 364], "values": [100, 110], "annualize": "always"}, True),
        ({"dates": [0, 365], "values": [100, 110], "annualize": "never"}, False),
        ({"dates": [0, 365], "values": [100, 110], "annualize": None}, True),
        # Dates are rounded before the days are counted: 0 and 365.
        ({"dates": [0.4, 364.6], "values": [100, 90]}, True),
        # Each sub-period starts from the value before the flow plus the flow; the last day's flow
        # is never used.
        ({"dates": [19000, 19031, 19059, 19090], "values": [1000, 1060, 1500, 1480], "flows": [0, 400, -100, 999],
          "annualize": "always"}, True),
        ({"dates": [19000, 19031, 19500], "values": [1000, 1060, 1500], "flows": [-500, 0, 0]}, True),
        # Days far apart: the count is exact and nothing overflows.
        ({"dates": [-1e300, 1e300], "values": [100, 110]}, True),
        ({"dates": [-1e300, 0, 1e300], "values": [100, 200, 110], "flows": [0, -100, 0]}, True),
    ],
)
def test_twr(native, args, annualized):
    got = call(native, "twr", args)
    dates = [round(d) if abs(d) < 1e18 else (MAX_DAY if d > 0 else MIN_DAY) for d in args["dates"]]
    # Python's round() halves to even; these dates have no halves.
    flows = args.get("flows") or [0.0] * len(dates)
    want = twr_expected(args["values"], flows, dates[-1] - dates[0], annualized)
    assert list(got) == ["twr", "annualized", "days", "subperiod_returns"]
    assert bits(got) == bits(want)


def test_twr_writes_days_as_a_float(native):
    text = native.portfolio_call("twr", '{"dates": [-1e300, 1e300], "values": [100, 110]}')
    assert '"days":1.8446744073709552e+19' in text


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"values": "x"}, INVALID, "thiếu tham số `dates`"),
        ({"dates": [0, 1]}, INVALID, "thiếu tham số `values`"),
        ({"dates": [0, 0], "values": "x"}, DATA, "`dates` phải tăng dần, không trùng ngày"),
        ({"dates": [0.6, 1.4], "values": [1, 2]}, DATA, "`dates` phải tăng dần, không trùng ngày"),
        ({"dates": [0], "values": [1]}, DATA, "`dates` và `values` cần cùng độ dài, ít nhất 2 ngày"),
        ({"dates": [], "values": []}, DATA, "`dates` và `values` cần cùng độ dài, ít nhất 2 ngày"),
        ({"dates": [0, 1], "values": [1, 2, 3]}, DATA, "`dates` và `values` cần cùng độ dài, ít nhất 2 ngày"),
        ({"dates": [0, 1], "values": [1, 2], "flows": [0]}, DATA, "`flows` có 1 phần tử, cần 2"),
        ({"dates": [0, 1], "values": [100, 110], "flows": [-100, 0]}, DATA,
         "giá trị đầu kỳ con thứ 1 (giá trị trước dòng tiền + dòng tiền) phải dương"),
        ({"dates": [0, 1, 2], "values": [100, 0, 5]}, DATA,
         "giá trị đầu kỳ con thứ 2 (giá trị trước dòng tiền + dòng tiền) phải dương"),
        ({"dates": [0, 1, 2], "values": [100, 50, 5], "flows": [0, -50.5, 0]}, DATA,
         "giá trị đầu kỳ con thứ 2 (giá trị trước dòng tiền + dòng tiền) phải dương"),
        # The sub-periods are checked before the choice of annualisation is read.
        ({"dates": [0, 1], "values": [0, 1], "annualize": "yearly"}, DATA,
         "giá trị đầu kỳ con thứ 1 (giá trị trước dòng tiền + dòng tiền) phải dương"),
        ({"dates": [0, 1], "values": [1, 2], "annualize": "yearly"}, INVALID,
         "annualize phải là auto, always hoặc never, không phải `yearly`"),
        ({"dates": [0, 400], "values": [1, 2], "annualize": "Auto"}, INVALID,
         "annualize phải là auto, always hoặc never, không phải `Auto`"),
        ({"dates": [0, 1], "values": [1, 2], "annualize": True}, INVALID, "`annualize` phải là chuỗi"),
    ],
)
def test_twr_errors(native, args, cls, message):
    check_errors(native, "twr", args, cls, message)


# --- nav_return ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "nav, dist",
    [
        ([10, 11], [0, 1]),
        ([10, 11], None),
        # The first date's distribution falls before the first period.
        ([10, 11, 10.5, 12], [9, 0, 0.5, 0.25]),
        ([25000.5, 24100.25, 26010.0], [0, 1200, 0]),
    ],
)
def test_nav_return(native, nav, dist):
    args = {"nav": nav} if dist is None else {"nav": nav, "distributions": dist}
    got = call(native, "nav_return", args)
    dist = dist or [0] * len(nav)
    total = [(nav[i] + dist[i]) / nav[i - 1] - 1.0 for i in range(1, len(nav))]
    growth = 1.0
    for r in total:
        growth *= 1.0 + r
    want = {
        "returns": total,
        "price_returns": [nav[i] / nav[i - 1] - 1.0 for i in range(1, len(nav))],
        "income_returns": [dist[i] / nav[i - 1] for i in range(1, len(nav))],
        "total_return": growth - 1.0,
        "price_return": nav[-1] / nav[0] - 1.0,
    }
    assert list(got) == list(want)
    assert bits(got) == bits(want)


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"distributions": [0, 1]}, INVALID, "thiếu tham số `nav`"),
        ({"nav": [10]}, DATA, "`nav` cần ít nhất 2 giá trị"),
        ({"nav": [0]}, DATA, "`nav` cần ít nhất 2 giá trị"),
        ({"nav": [10, 11], "distributions": [1]}, DATA, "`distributions` có 1 phần tử, cần 2"),
        ({"nav": [10, -11], "distributions": [1]}, DATA, "`distributions` có 1 phần tử, cần 2"),
        ({"nav": [10, 0], "distributions": [0, 1]}, DATA, "`nav` phải dương"),
        ({"nav": [-10, 11]}, DATA, "`nav` phải dương"),
    ],
)
def test_nav_return_errors(native, args, cls, message):
    check_errors(native, "nav_return", args, cls, message)


# --- net_return_chain ----------------------------------------------------------------------------


def chain(gross, expense=0.0, debt_ratio=0.0, borrow_rate=0.0, tax=0.0, inflation=0.0):
    net = gross - expense
    levered = (net - borrow_rate) * (debt_ratio / (1.0 - debt_ratio)) + net
    after_tax = levered * (1.0 - tax)
    real = (after_tax + 1.0) / (inflation + 1.0) - 1.0 if inflation != -1.0 else None
    return {"gross": gross, "net": net, "levered": levered, "after_tax": after_tax,
            "real": real}


@pytest.mark.parametrize(
    "args",
    [
        {"gross": 0.1},
        {"gross": 0.12, "expense": 0.015, "debt_ratio": 0.3, "borrow_rate": 0.06, "tax": 0.2, "inflation": 0.035},
        {"gross": -0.08, "expense": 0.02, "debt_ratio": 0.5, "borrow_rate": 0.09, "tax": 0.0, "inflation": -0.01},
        {"gross": 0.1, "debt_ratio": None, "tax": 0.25},
        # Real returns with prices falling by 100 % have no value.
        {"gross": 0.1, "inflation": -1},
    ],
)
def test_net_return_chain(native, args):
    got = call(native, "net_return_chain", args)
    want = chain(**{k: v for k, v in args.items() if v is not None})
    assert list(got) == ["gross", "net", "levered", "after_tax", "real"]
    assert bits(got) == bits(want)
    if args == {"gross": 0.1}:
        assert got == {"gross": 0.1, "net": 0.1, "levered": 0.1, "after_tax": 0.1, "real": (0.1 + 1) / 1 - 1}


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"debt_ratio": 2}, INVALID, "thiếu tham số `gross`"),
        ({"gross": 0.1, "debt_ratio": "0.5"}, INVALID, "`debt_ratio` phải là số"),
        *[({"gross": 0.1, "debt_ratio": d}, INVALID, "`debt_ratio` phải trong [0, 1)")
          for d in (1, 1.5, -0.01, -1e-300)],
        # The debt ratio is judged before the arguments after it are read.
        ({"gross": 0.1, "debt_ratio": 1, "expense": "x"}, INVALID, "`debt_ratio` phải trong [0, 1)"),
        ({"gross": 0.1, "expense": "x", "tax": "y"}, INVALID, "`expense` phải là số"),
        ({"gross": 0.1, "borrow_rate": [0.05]}, INVALID, "`borrow_rate` phải là số"),
        ({"gross": 0.1, "tax": "y", "inflation": "z"}, INVALID, "`tax` phải là số"),
        ('{"gross": 0.1, "inflation": -1e400}', INVALID, "`inflation` phải là số hữu hạn"),
    ],
)
def test_net_return_chain_errors(native, args, cls, message):
    check_errors(native, "net_return_chain", args, cls, message)


def test_net_return_chain_takes_a_debt_ratio_of_zero_and_just_below_one(native):
    assert call(native, "net_return_chain", {"gross": 0.1, "debt_ratio": -0.0})["levered"] == 0.1
    got = call(native, "net_return_chain", {"gross": 0.1, "debt_ratio": 0.9999999999999999})
    assert bits(got) == bits(chain(0.1, debt_ratio=0.9999999999999999))


# --- fund_report ---------------------------------------------------------------------------------


def add_months(day_number, months):
    d = EPOCH + dt.timedelta(days=day_number)
    year, month = divmod(d.year * 12 + d.month - 1 + months, 12)
    dom = min(d.day, calendar.monthrange(year, month + 1)[1])
    return (dt.date(year, month + 1, dom) - EPOCH).days


def report_window(dates, nav, dist, s, annualise, exponent):
    last = len(dates) - 1
    growth = 1.0
    for i in range(s, last):
        growth *= 1.0 + ((nav[i + 1] + dist[i + 1]) / nav[i] - 1.0)
    total = growth - 1.0
    capital = nav[last] / nav[s] - 1.0
    return {"start": dates[s], "end": dates[last], "total_return": total, "capital_return": capital,
            "income_return": total - capital,
            "average_annual_total_return": math.pow(1.0 + total, exponent) - 1.0 if annualise else None}


def report_expected(dates, nav, dist):
    out = {}
    for months, exponent in ((12, 1.0), (36, 1 / 3), (60, 0.2)):
        target = add_months(dates[-1], -months)
        starts = [s for s in range(len(dates)) if dates[s] <= target]
        out[f"m{months}"] = report_window(dates, nav, dist, starts[-1], True, exponent) if starts else None
    days = dates[-1] - dates[0]
    out["since_inception"] = report_window(dates, nav, dist, 0, days >= 365, 365 / days)
    return out


def month_ends(first_year, first_month, count):
    out = []
    for i in range(count):
        year, month = divmod(first_year * 12 + first_month - 1 + i, 12)
        out.append(day(f"{year:04d}-{month + 1:02d}-{calendar.monthrange(year, month + 1)[1]:02d}"))
    return out


def wavy(count, start=10.0):
    # A NAV path with rises and falls, and a distribution every sixth month.
    nav, dist = [], []
    for i in range(count):
        nav.append(start + (i % 7) * 0.35 - (i % 5) * 0.2 + i * 0.04)
        dist.append(0.15 if i % 6 == 5 else 0.0)
    return nav, dist


REPORT_SERIES = {
    # 62 month ends from 2019-01-31 to 2024-02-29: every window starts on a month end.
    "five years": (month_ends(2019, 1, 62), *wavy(62)),
    # The year before 2024-02-29 reaches back to 2023-02-28, which is missing: the window starts on
    # the last date before it.
    "short month": ([day("2022-06-30"), day("2023-02-27"), day("2023-03-01"), day("2024-02-29")],
                    [10.0, 10.4, 10.5, 11.2], [0.0, 0.0, 0.3, 0.1]),
    # Exactly 365 days: since inception is annualised with exponent 1, the 12 months window too.
    "one year": ([day("2023-01-15"), day("2023-07-15"), day("2024-01-15")], [10.0, 9.0, 11.0], [0.0, 0.5, 0.0]),
}


@pytest.mark.parametrize("label", list(REPORT_SERIES))
def test_fund_report_windows(native, label):
    dates, nav, dist = REPORT_SERIES[label]
    got = call(native, "fund_report", {"dates": dates, "nav": nav, "distributions": dist})
    want = report_expected(dates, nav, dist)
    assert list(got) == ["m12", "m36", "m60", "since_inception"]
    assert bits(got) == bits(want)
    if label == "short month":
        assert got["m12"]["start"] == day("2023-02-27")
    if label == "five years":
        assert [got[k]["start"] for k in ("m12", "m36", "m60")] == [
            day("2023-02-28"), day("2021-02-28"), day("2019-02-28")]


def test_fund_report_under_a_year(native):
    got = call(native, "fund_report", {"dates": [19000, 19100, 19300], "nav": [10, 10.5, 10.2]})
    assert (got["m12"], got["m36"], got["m60"]) == (None, None, None)
    since = got["since_inception"]
    assert since["average_annual_total_return"] is None
    assert (since["start"], since["end"]) == (19000, 19300)
    assert bits(since["total_return"]) == bits(((10.5 / 10 - 1) + 1) * ((10.2 / 10.5 - 1) + 1) - 1)


def test_fund_report_dates_at_the_ends_of_their_range(native):
    got = call(native, "fund_report", {"dates": [-1e300, 0, 1e300], "nav": [1, 2, 3]})
    text = native.portfolio_call("fund_report", json.dumps({"dates": [-1e300, 0, 1e300], "nav": [1, 2, 3]}))
    assert '"start":-9223372036854775808,"end":9223372036854775807' in text
    # A year, three and five years before the last day all reach back past day 0.
    assert [got[k]["start"] for k in ("m12", "m36", "m60")] == [0, 0, 0]
    since = got["since_inception"]
    assert since["total_return"] == 2.0 and since["capital_return"] == 2.0
    assert bits(since["average_annual_total_return"]) == bits(math.pow(3.0, 365 / 2.0**64) - 1.0)


COST_DATES = [19000, 19180, 19365, 19500]
COST_NAV = [10.0, 10.3, 10.1, 10.9]


@pytest.mark.parametrize(
    "extra, keys",
    [
        ({}, []),
        # Without the fund's size, the cost figures are not read at all.
        ({"expenses": "x", "buys": [1], "sells": None}, []),
        ({"aum": [100, 120, 110, 130]}, ["average_aum"]),
        ({"aum": [100, 120, 110, 130], "expenses": 2.5, "buys": 40}, ["expense_ratio", "average_aum"]),
        ({"aum": [100, 120, 110, 130], "buys": 40, "sells": 35.5}, ["turnover", "average_aum"]),
        ({"aum": [100, 120, 110, 130], "expenses": 2.5, "buys": 40, "sells": 35.5},
         ["expense_ratio", "turnover", "average_aum"]),
    ],
)
def test_fund_report_cost_figures(native, extra, keys):
    got = call(native, "fund_report", {"dates": COST_DATES, "nav": COST_NAV, **extra})
    assert list(got) == ["m12", "m36", "m60", "since_inception"] + keys
    if keys:
        average = (((100.0 + 120.0) + 110.0) + 130.0) / 4
        days = COST_DATES[-1] - COST_DATES[0]
        want = {"expense_ratio": extra.get("expenses", 0) / average * 365 / days,
                "turnover": (extra.get("buys", 0) + extra.get("sells", 0)) / (average + average),
                "average_aum": average}
        assert bits({k: got[k] for k in keys}) == bits({k: want[k] for k in keys})


AUM = "`aum` cần cùng độ dài với `nav`, giá trị dương"


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"nav": [1, 2]}, INVALID, "thiếu tham số `dates`"),
        ({"dates": [0, 1]}, INVALID, "thiếu tham số `nav`"),
        ({"dates": [1, 0], "nav": "x"}, DATA, "`dates` phải tăng dần, không trùng ngày"),
        ({"dates": [0], "nav": [1]}, DATA, "`dates` và `nav` cần cùng độ dài, ít nhất 2"),
        ({"dates": [0, 1, 2], "nav": [1, 2]}, DATA, "`dates` và `nav` cần cùng độ dài, ít nhất 2"),
        ({"dates": [0, 1], "nav": [1, 2], "distributions": [0, 0, 0]}, DATA, "`distributions` có 3 phần tử, cần 2"),
        ({"dates": [0, 1], "nav": [1, 0]}, DATA, "`nav` phải dương"),
        ({"dates": [0, 1], "nav": [1, 0], "aum": [0, 0]}, DATA, "`nav` phải dương"),
        ({"dates": [0, 1], "nav": [1, 2], "aum": 5}, INVALID, "`aum` phải là mảng số"),
        ({"dates": [0, 1], "nav": [1, 2], "aum": [1]}, DATA, AUM),
        ({"dates": [0, 1], "nav": [1, 2], "aum": [1, 0]}, DATA, AUM),
        ({"dates": [0, 1], "nav": [1, 2], "aum": [-1, 1], "expenses": "x"}, DATA, AUM),
        ({"dates": [0, 1], "nav": [1, 2], "aum": [1, 1], "expenses": "x"}, INVALID, "`expenses` phải là số"),
        ({"dates": [0, 1], "nav": [1, 2], "aum": [1, 1], "buys": "x", "sells": "y"}, INVALID, "`buys` phải là số"),
        # Sells are read even when buys are absent.
        ({"dates": [0, 1], "nav": [1, 2], "aum": [1, 1], "sells": "y"}, INVALID, "`sells` phải là số"),
    ],
)
def test_fund_report_errors(native, args, cls, message):
    check_errors(native, "fund_report", args, cls, message)


# --- irr -----------------------------------------------------------------------------------------


def test_irr_of_one_period(native):
    got = call(native, "irr", {"flows": [-100, 110]})
    assert list(got) == ["irr", "annualized"] and got["annualized"] is None
    assert got["irr"] == pytest.approx(0.1, abs=1e-15)
    got = call(native, "irr", {"flows": [-100, 110], "per_year": 12})
    assert bits(got["annualized"]) == bits(math.pow(got["irr"] + 1.0, 12.0) - 1.0)


def test_irr_of_a_long_monthly_plan(native):
    # 200 payments and one receipt: at the low end of the grid the late terms divide by powers
    # that underflow to zero and the net present value is NaN there. NaN has no sign, so it does
    # not count as a second root next to the one real rate.
    want = 0.0038037999747168364  # bisection to 60 digits
    assert call(native, "irr", {"flows": [-1] * 200 + [300]})["irr"] == pytest.approx(want, rel=0, abs=1e-15)
    # The same plan seen from the other side.
    assert call(native, "irr", {"flows": [1] * 200 + [-300]})["irr"] == pytest.approx(want, rel=0, abs=1e-15)
    # Longer plans, where the NaN region reaches further up the grid.
    for n, receipt in ((600, 900), (2000, 2100)):
        rate = call(native, "irr", {"flows": [-1] * n + [receipt]})["irr"]
        npv = -sum((1 + rate) ** -t for t in range(n)) + receipt * (1 + rate) ** -n
        assert abs(npv) < 1e-9 * receipt, n


def test_irr_at_a_grid_point_is_exact(native):
    # At log-growth 1 (a grid point) the net present value of these flows is exactly zero: the
    # answer is that grid point's rate, not a bisection near it.
    base = (math.exp(1.0) - 1.0) + 1.0
    assert bits(call(native, "irr", {"flows": [-1, base]})["irr"]) == bits(math.exp(1.0) - 1.0)
    assert bits(call(native, "irr", {"flows": [-3, 3]})["irr"]) == bits(0.0)


def test_irr_against_numpy_financial_examples(native):
    fixture = load("irr_examples.json")
    for case in fixture["one_root"]:
        got = call(native, "irr", {"flows": case["flows"]})["irr"]
        assert got == pytest.approx(case["irr"], rel=0, abs=fixture["atol"]), case["flows"][:5]


def test_irr_refuses_flows_with_several_roots_and_lists_them(native):
    # numpy-financial returns the root nearest zero; every root found by np.roots is listed here.
    fixture = load("irr_examples.json")
    for case in fixture["several_roots"]:
        listed = ", ".join(f"{100 * r:.4f}%" for r in case["rates"])
        check_errors(native, "irr", {"flows": case["flows"]}, DATA, SEVERAL.format(listed))
    check_errors(native, "irr", {"flows": [-100, 230, -132]}, DATA, SEVERAL.format("10.0000%, 20.0000%"))


def test_irr_against_numpy_financial_on_random_flows(native):
    fixture = load("irr_random.json")
    lists = single_sign_change_flows(fixture["count"], fixture["seed"])
    assert [(len(f), math.fsum(f)) for f in lists] == [(c["n"], c["sum"]) for c in fixture["cases"]]

    def solve(flows):
        return json.loads(native.portfolio_call("irr", json.dumps({"flows": flows})))["irr"]

    # The solver runs with the interpreter lock released.
    with ThreadPoolExecutor(4) as pool:
        rates = list(pool.map(solve, lists))
    compared = 0
    for i, (rate, case) in enumerate(zip(rates, fixture["cases"])):
        assert rate is not None and rate > -1, i
        if case["irr"] is not None:
            assert rate == pytest.approx(case["irr"], rel=0, abs=fixture["atol"]), i
            compared += 1
    assert compared >= 900


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"per_year": 12}, INVALID, "thiếu tham số `flows`"),
        ({"flows": 5}, INVALID, "`flows` phải là mảng số"),
        ({"flows": [-1, "2"]}, DATA, "`flows` có phần tử không phải số hữu hạn (NaN, rỗng)"),
        *[({"flows": f}, DATA, SIGNS) for f in ([], [0], [100, 110], [-100, -1], [0, -1, 0], [-0.0, 0.0, 5])],
        # The flows are judged before the number of periods a year is read.
        ({"flows": [100, 110], "per_year": 0}, DATA, SIGNS),
        ({"flows": [-100, 230, -132], "per_year": "x"}, DATA, SEVERAL.format("10.0000%, 20.0000%")),
        *[({"flows": [-100, 110], "per_year": p}, INVALID, "`per_year` phải dương") for p in (0, -0.0, -12)],
        ({"flows": [-100, 110], "per_year": "12"}, INVALID, "`per_year` phải là số"),
        # Roots beyond the grid: above e^5 - 1 (about 14741 %) and below e^-5 - 1 (about -99.3 %).
        ({"flows": [-1, 1, 1e9]}, DATA, NO_ROOT),
        ({"flows": [-1, 200]}, DATA, NO_ROOT),
        ({"flows": [-100, 0.5]}, DATA, NO_ROOT),
        # Both signs, yet the value stays positive at every rate.
        ({"flows": [1, -2, 1.5]}, DATA, NO_ROOT),
    ],
)
def test_irr_errors(native, args, cls, message):
    check_errors(native, "irr", args, cls, message)


def test_irr_null_per_year_is_absent(native):
    assert call(native, "irr", {"flows": [-100, 110], "per_year": None})["annualized"] is None


# --- xirr ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dates, flows",
    [
        ([0, 365], [-100, 110]),
        # Several flows on one day; dates that round to the same day.
        ([0, 0, 365], [-50, -50, 110]),
        ([0.4, 0.2, 365], [-50, -50, 110]),
        ([19000, 19365], [-100, 110]),
    ],
)
def test_xirr_of_one_year(native, dates, flows):
    got = call(native, "xirr", {"dates": dates, "flows": flows})
    assert list(got) == ["xirr"]
    assert got["xirr"] == pytest.approx(0.1, abs=1e-15)


def test_xirr_against_pyxirr(native):
    fixture = load("xirr.json")
    for i, case in enumerate(fixture["cases"]):
        got = call(native, "xirr", {"dates": case["dates"], "flows": case["flows"]})["xirr"]
        assert got == pytest.approx(case["xirr"], rel=0, abs=fixture["atol"]), i


def test_xirr_with_dates_at_the_ends_of_their_range(native):
    # 2^64 - 1 days apart: the rate that doubles the money is indistinguishable from zero, and
    # nothing overflows on the way.
    rate = call(native, "xirr", {"dates": [-1e300, 1e300], "flows": [-1, 2]})["xirr"]
    assert 0.0 <= rate < 1e-15
    rate = call(native, "xirr", {"dates": [0, 1e300], "flows": [-1, 2]})["xirr"]
    assert 0.0 <= rate < 1e-15


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"dates": [0, 1]}, INVALID, "thiếu tham số `flows`"),
        # The flows are read before the dates.
        ({"dates": "x", "flows": 5}, INVALID, "`flows` phải là mảng số"),
        ({"flows": [-1, 2]}, INVALID, "thiếu tham số `dates`"),
        ({"dates": [0, None], "flows": [-1, 2]}, DATA, "`dates` có phần tử không phải số hữu hạn (NaN, rỗng)"),
        ({"dates": [0, 1], "flows": [-1, 2, 3]}, DATA, "`dates` và `flows` cần cùng độ dài, ít nhất 2"),
        ({"dates": [0], "flows": [-1]}, DATA, "`dates` và `flows` cần cùng độ dài, ít nhất 2"),
        ({"dates": [], "flows": []}, DATA, "`dates` và `flows` cần cùng độ dài, ít nhất 2"),
        ({"dates": [1, 0], "flows": [-1, 2]}, DATA, "`dates` phải tăng dần (có thể trùng ngày)"),
        ({"dates": [0, 10, 9.4], "flows": [-1, 2, 3]}, DATA, "`dates` phải tăng dần (có thể trùng ngày)"),
        ({"dates": [1e300, -1e300], "flows": [-1, 2]}, DATA, "`dates` phải tăng dần (có thể trùng ngày)"),
        ({"dates": [0, 365], "flows": [100, 110]}, DATA, SIGNS),
        ({"dates": [0, 365, 730], "flows": [-100, 230, -132]}, DATA, SEVERAL.format("10.0000%, 20.0000%")),
        ({"dates": [0, 365], "flows": [-1, 1e9]}, DATA, NO_ROOT),
    ],
)
def test_xirr_errors(native, args, cls, message):
    check_errors(native, "xirr", args, cls, message)
