"""Holdings functions through portfolio_call: portfolio returns with drift, rebalancing and costs,
contributions linked over periods, tactical allocation and rounding to board lots."""

import itertools
import json
import math
import subprocess
import sys
import textwrap

import pytest

from kestova_daviv import errors


def call(native, name, **args):
    return json.loads(native.portfolio_call(name, json.dumps(args)))


def call_error(native, name, args):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, json.dumps(args) if isinstance(args, dict) else args)
    return info.value


def close(a, b, tol=1e-15):
    if isinstance(a, list):
        return len(a) == len(b) and all(close(x, y, tol) for x, y in zip(a, b))
    return abs(a - b) <= tol


INPUT = errors.InputDataError
PARAM = errors.InvalidParameterError

# --- portfolio_returns ---------------------------------------------------------------------------

KEYS = ["returns", "cumulative_return", "weights_bop", "weights_eop", "rebalanced", "turnover", "cost"]


def test_weights_drift_without_rebalancing(native):
    out = call(native, "portfolio_returns", returns=[[0.1, -0.1], [0, 0.1]], weights=[0.5, 0.5])
    assert list(out) == KEYS
    # After the first period the weights have drifted to 0.55 / 0.45.
    assert close(out["returns"], [0.0, 0.045])
    assert close(out["weights_bop"], [[0.5, 0.5], [0.55, 0.45]])
    assert close(out["weights_eop"], [[0.55, 0.45], [0.55 / 1.045, 0.45 * 1.1 / 1.045]])
    assert close(out["cumulative_return"], 0.045)
    assert out["rebalanced"] == [0, 0] and out["turnover"] == [0, 0] and out["cost"] == [0, 0]


def test_one_period_is_the_weighted_sum_of_its_row(native):
    out = call(native, "portfolio_returns", returns=[[0.02, -0.01, 0.04]], weights=[0.2, 0.3, 0.5],
               rebalance="corridor", band=1e-9)
    # Net of (no) costs: (1 - 0) * (1 + g) - 1.
    assert out["returns"] == [(1 + (0.2 * 0.02 + 0.3 * -0.01 + 0.5 * 0.04)) - 1]
    assert out["rebalanced"] == [0] and out["turnover"] == [0] and out["cost"] == [0]


def test_flags_rebalance_to_target_with_costs(native):
    # A flag on the first period is ignored: the portfolio starts at target.
    out = call(native, "portfolio_returns", returns=[[0.5, -0.5], [0.1, 0.2], [0.0, 0.0]], weights=[0.5, 0.5],
               rebalance="flags", flags=[1, 1, 0], buy_cost=0.001, sell_cost=0.003)
    assert out["rebalanced"] == [0, 1, 0]
    # Drifted to 0.75 / 0.25: sell 0.25 of the first, buy 0.25 of the second.
    assert out["weights_bop"][1] == [0.5, 0.5]
    assert out["turnover"] == [0, 0.25, 0]
    cost = 0.25 * 0.003 + 0.25 * 0.001
    assert out["cost"] == [0, cost, 0]
    gross = 0.5 * 0.1 + 0.5 * 0.2
    assert out["returns"][1] == (1 - cost) * (1 + gross) - 1
    # Costs do not move the weights: the drift follows the gross return.
    assert out["weights_eop"][1] == [1.1 * 0.5 / (gross + 1), 1.2 * 0.5 / (gross + 1)]


@pytest.mark.parametrize("band, rebalanced", [(0.25, [0, 0]), (0.2499999, [0, 1])])
def test_corridor_rebalances_only_beyond_the_band(native, band, rebalanced):
    # The first period moves the weights from 0.5 / 0.5 to exactly 0.75 / 0.25.
    out = call(native, "portfolio_returns", returns=[[0.5, -0.5], [0.0, 0.0]], weights=[0.5, 0.5],
               rebalance="corridor", band=band)
    assert out["rebalanced"] == rebalanced
    assert out["weights_bop"][1] == ([0.75, 0.25] if rebalanced[1] == 0 else [0.5, 0.5])


def test_cumulative_return_compounds_net_returns(native):
    returns = [[0.01, 0.03, -0.02], [-0.04, 0.02, 0.01], [0.05, -0.01, 0.0], [0.02, 0.02, 0.02]]
    out = call(native, "portfolio_returns", returns=returns, weights=[0.3, 0.3, 0.4], rebalance="flags",
               flags=[0, 1, 0, 1], buy_cost=0.0015, sell_cost=0.0025)
    growth = 1.0
    for r in out["returns"]:
        growth *= 1 + r
    assert out["cumulative_return"] == growth - 1
    for row in out["weights_eop"]:
        assert abs(sum(row) - 1) < 1e-15


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"returns": [], "weights": []}, INPUT, "`returns` rỗng"),
        ({"returns": [[0.1, 0.2]], "weights": [1]}, INPUT, "`weights` có 1 phần tử, cần 2 (số tài sản)"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.501]}, INPUT,
         "tổng `weights` phải bằng 1 (thêm cột tiền mặt nếu còn tiền chưa đầu tư)"),
        ({"returns": [[0.1, 0.2]], "weights": [1.2, -0.2]}, INPUT,
         "`weights` không được âm (thị trường cổ phiếu Việt Nam không cho bán khống)"),
        # The weights are judged before the rule is read.
        ({"returns": [[0.1, 0.2]], "weights": [1.2, -0.2], "rebalance": 1}, INPUT,
         "`weights` không được âm (thị trường cổ phiếu Việt Nam không cho bán khống)"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "rebalance": 1}, PARAM, "`rebalance` phải là chuỗi"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "rebalance": "Flags"}, PARAM,
         "rebalance phải là none, flags hoặc corridor, không phải `Flags`"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "rebalance": "flags"}, PARAM, "rebalance = flags cần `flags`"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "rebalance": "flags", "flags": None}, PARAM,
         "rebalance = flags cần `flags`"),
        ({"returns": [[0.1, 0.2], [0, 0]], "weights": [0.5, 0.5], "rebalance": "flags", "flags": [0]}, INPUT,
         "`flags` có 1 phần tử, cần 2"),
        # `flags` is read only under its own rule.
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "flags": "x", "band": 0}, PARAM,
         "`band` phải dương; chi phí không được âm"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "sell_cost": -0.001}, PARAM,
         "`band` phải dương; chi phí không được âm"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "rebalance": "corridor", "buy_cost": -1e-300}, PARAM,
         "`band` phải dương; chi phí không được âm"),
        ({"returns": [[0.1, 0.2]], "weights": [0.5, 0.5], "band": "0.1"}, PARAM, "`band` phải là số"),
        # Losing everything: a gross return of exactly -1, counted from 0.
        ({"returns": [[0.0, 0.0], [-1, -1]], "weights": [0.5, 0.5]}, INPUT,
         "kỳ 1: danh mục mất trắng, không tính tiếp được"),
        ({"returns": [[-3, 1]], "weights": [0.5, 0.5]}, INPUT, "kỳ 0: danh mục mất trắng, không tính tiếp được"),
    ],
)
def test_portfolio_returns_errors(native, args, cls, message):
    exc = call_error(native, "portfolio_returns", args)
    assert type(exc) is cls and exc.message == message


@pytest.mark.parametrize("weights", [[0.5, 0.5 + 1e-7], [1 + 1e-6, 0.0], [-0.0, 1.0]])
def test_weights_at_the_edge_of_the_checks_pass(native, weights):
    out = call(native, "portfolio_returns", returns=[[0.1, 0.2]], weights=weights)
    assert out["returns"] == [(1 + (weights[0] * 0.1 + weights[1] * 0.2)) - 1]


# --- contribution --------------------------------------------------------------------------------


def test_contributions_link_to_the_cumulative_return(native):
    weights = [[0.6, 0.4], [0.5, 0.5], [0.7, 0.3]]
    returns = [[0.05, -0.02], [-0.10, 0.04], [0.03, 0.08]]
    out = call(native, "contribution", weights=weights, returns=returns)
    assert list(out) == ["contributions", "portfolio_returns", "linked", "cumulative_return"]
    assert out["contributions"] == [[w * r for w, r in zip(wr, rr)] for wr, rr in zip(weights, returns)]
    periods = [sum(row) for row in out["contributions"]]
    assert out["portfolio_returns"] == periods
    growth = 1.0
    for r in periods:
        growth *= 1 + r
    assert out["cumulative_return"] == growth - 1
    assert abs(sum(out["linked"]) - out["cumulative_return"]) < 1e-16
    # Cariño: each period's contribution scaled by ln(1 + R_t) / R_t over ln(1 + R) / R.
    k = [math.log(1 + r) / r for r in periods]
    big_k = math.log(growth) / (growth - 1)
    assert close(out["linked"], [sum(c[i] * kt for c, kt in zip(out["contributions"], k)) / big_k
                                 for i in range(2)])


def test_contribution_of_zero_returns_is_zero(native):
    out = call(native, "contribution", weights=[[0.5, 0.5], [0.3, 0.7]], returns=[[0, 0], [0, 0]])
    assert out == {"contributions": [[0, 0], [0, 0]], "portfolio_returns": [0, 0], "linked": [0, 0],
                   "cumulative_return": 0}


def test_contribution_allows_losses_short_of_total(native):
    out = call(native, "contribution", weights=[[1.0]], returns=[[-0.999]])
    assert close(out["linked"], [-0.999], 1e-15) and close(out["cumulative_return"], -0.999)


@pytest.mark.parametrize(
    "weights, returns, message",
    [
        ([[0.5, 0.5]], [[0.1, 0.1], [0.1, 0.1]], "`weights` và `returns` phải cùng kích thước T × N"),
        ([[0.5, 0.5]], [[0.1, 0.1, 0.1]], "`weights` và `returns` phải cùng kích thước T × N"),
        ([], [], "`weights` và `returns` phải cùng kích thước T × N"),
        ([[0.5, 0.5], [1, 1]], [[0.1, 0.1], [-0.5, -0.5]], "có kỳ lợi suất danh mục ≤ −100%"),
        ([[2.0]], [[-0.75]], "có kỳ lợi suất danh mục ≤ −100%"),
    ],
)
def test_contribution_errors(native, weights, returns, message):
    exc = call_error(native, "contribution", {"weights": weights, "returns": returns})
    assert type(exc) is INPUT and exc.message == message


def test_contribution_reads_weights_first(native):
    exc = call_error(native, "contribution", {"returns": 1, "weights": [[1], [1, 2]]})
    assert exc.message == "các hàng của `weights` phải cùng độ dài, khác rỗng"


# --- taa_contribution ----------------------------------------------------------------------------


def test_tactical_contribution_is_the_difference_of_the_two_returns(native):
    out = call(native, "taa_contribution", actual=[0.7, 0.2, 0.1], policy=[0.6, 0.3, 0.1],
               returns=[0.08, 0.03, 0.01])
    assert list(out) == ["by_asset", "total", "actual_return", "policy_return"]
    assert out["by_asset"] == [(0.7 - 0.6) * 0.08, (0.2 - 0.3) * 0.03, 0.0]
    assert out["total"] == sum(out["by_asset"])
    assert out["actual_return"] == 0.7 * 0.08 + 0.2 * 0.03 + 0.1 * 0.01
    assert out["policy_return"] == 0.6 * 0.08 + 0.3 * 0.03 + 0.1 * 0.01
    assert abs(out["total"] - (out["actual_return"] - out["policy_return"])) < 1e-16


def test_tactical_contribution_of_nothing_is_negative_zero(native):
    assert native.portfolio_call("taa_contribution", '{"actual": [], "policy": [], "returns": []}') == (
        '{"by_asset":[],"total":-0.0,"actual_return":-0.0,"policy_return":-0.0}')


@pytest.mark.parametrize("args", [{"actual": [1], "policy": [1, 0], "returns": [0.1]},
                                  {"actual": [1], "policy": [1], "returns": []}])
def test_tactical_contribution_lengths(native, args):
    exc = call_error(native, "taa_contribution", args)
    assert type(exc) is INPUT and exc.message == "`actual`, `policy`, `returns` phải cùng độ dài"


# --- lot_round -----------------------------------------------------------------------------------

LOT_KEYS = ["shares", "weights", "cash", "cash_weight"]


@pytest.mark.parametrize(
    "args, shares, cash",
    [
        # Floors of 2131.9, 719.4 and 1619.4 lots of 100 leave 1 805 000 đồng: the first two assets
        # cost more per lot than that, so the third takes one more lot although its deficit is smallest.
        ({"weights": [0.5, 0.3, 0.2], "prices": [23450, 41700, 12350], "capital": 1e8},
         [2100, 700, 1700], 570000.0),
        # Capital below one lot of every asset: nothing is bought.
        ({"weights": [0.5, 0.5], "prices": [50000, 80000], "capital": 4e6}, [0, 0], 4e6),
        # Equal deficits: the later asset takes the lot.
        ({"weights": [0.5, 0.5], "prices": [1, 1], "capital": 300}, [100, 200], 0.0),
        # A negative weight gets nothing, even with cash left and the cheapest price.
        ({"weights": [-0.5, 0.4, 0.3], "prices": [0.5, 1, 1], "capital": 1000}, [0, 400, 300], 300.0),
        # Lots of single shares.
        ({"weights": [0.5, 0.5], "prices": [30, 70], "capital": 1000, "lot": 1}, [17, 7], 0.0),
        ({"weights": [0.5, 0.5], "prices": [30, 70], "capital": 1000, "lot": None}, [0, 0], 1000.0),
    ],
)
def test_lot_round(native, args, shares, cash):
    out = call(native, "lot_round", **args)
    assert list(out) == LOT_KEYS
    assert out["shares"] == shares and out["cash"] == cash
    capital = args["capital"]
    assert out["weights"] == [p * s / capital for p, s in zip(args["prices"], shares)]
    assert out["cash_weight"] == cash / capital


@pytest.mark.parametrize(
    "args",
    [
        {"weights": [0.5], "prices": [1, 2], "capital": 100},
        {"weights": [0.5, 0.5], "prices": [1, 0], "capital": 100},
        {"weights": [0.5, 0.5], "prices": [1, -0.0], "capital": 100},
        {"weights": [0.5], "prices": [1], "capital": 0},
        {"weights": [0.5], "prices": [1], "capital": -100},
        {"weights": [0.5], "prices": [1], "capital": 100, "lot": 0.5},
        {"weights": [0.5], "prices": [1], "capital": 100, "lot": 0},
        {"weights": [0.5], "prices": [1], "capital": 100, "lot": 0.9999999999999999},
    ],
)
def test_lot_round_refuses(native, args):
    exc = call_error(native, "lot_round", args)
    assert type(exc) is INPUT and exc.message == "`weights` và `prices` cùng độ dài; giá, vốn, lô phải dương"


def test_lot_round_reads_before_it_checks(native):
    assert call_error(native, "lot_round", {"weights": [1], "prices": [0]}).message == "thiếu tham số `capital`"
    assert call_error(native, "lot_round", {"weights": [1], "prices": [0], "capital": 1, "lot": "100"}).message == (
        "`lot` phải là số")


# The sweep runs in a child process so that a call which never returns fails the test instead of
# stopping the suite.
LOT_SWEEP = textwrap.dedent(
    """
    import json, sys
    import kestova_daviv._native as native

    cases = json.loads(sys.stdin.read())
    out = []
    for args in cases:
        try:
            out.append(json.loads(native.portfolio_call("lot_round", json.dumps(args))))
        except Exception as exc:
            out.append({"error": getattr(exc, "message", repr(exc))})
    print(json.dumps(out))
    """
)


def run_lot_round_isolated(cases):
    done = subprocess.run([sys.executable, "-c", LOT_SWEEP], input=json.dumps(cases), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Holdings so large that one more lot is lost in their rounding, their deficit left above zero by
# that rounding. In the first the cash is as large: neither shares nor cash change. In the second
# the cash (about 1.4e15) is small enough to change by 1 while the shares do not.
ABSORBED = [
    {"weights": [0.4956166885350512, 0.07366419147143499], "prices": [1, 1], "capital": 3.408974641165834e17,
     "lot": 1},
    {"weights": [0.4245148114564577, 0.19099212782352865, 0.32081296579466273], "prices": [1, 1, 1],
     "capital": 2.2184849710012204e16, "lot": 1},
]


def test_lot_round_stops_when_a_lot_is_lost_in_rounding(native):
    for args, out in zip(ABSORBED, run_lot_round_isolated(ABSORBED)):
        assert "error" not in out, out
        capital = args["capital"]
        # Whole lots, at least what the floor gave, and no cash spent on a lot that was not added.
        floors = [math.floor(w * capital / p) for w, p in zip(args["weights"], args["prices"])]
        assert out["shares"] == [float(f) for f in floors]
        spent = -0.0
        for s, p in zip(out["shares"], args["prices"]):
            spent += s * p
        assert out["cash"] == capital - spent


def test_lot_round_returns_for_extreme_magnitudes():
    magnitudes = [1e-300, 1e-150, 1e-9, 0.3, 1.0, 7.0, 1e3, 1e9, 1e15, 3.4e17, 1e150, 1e300]
    weight_sets = [[0.4956166885350512, 0.07366419147143499], [0.3, 0.3, 0.4], [1.0], [-0.1, 0.5, 0.6, 1e-300]]
    cases = []
    for capital, price, lot in itertools.product(magnitudes, magnitudes, [1.0, 100.0, 1e3, 1e17, 1e150, 1e300]):
        for weights in weight_sets:
            cases.append({"weights": weights, "prices": [price * (1 + i / 7) for i in range(len(weights))],
                          "capital": capital, "lot": lot})
    results = run_lot_round_isolated(cases)
    assert len(results) == len(cases)
    for args, out in zip(cases, results):
        assert "error" not in out, (args, out)
        lot = args["lot"]
        for s in out["shares"]:
            # Whole lots up to rounding; null where the count of lots overflowed.
            assert s is None or (s >= 0 and abs(s / lot - round(s / lot)) <= 1e-9 * max(1.0, s / lot)), (args, out)
        # Nothing is spent beyond the capital.
        assert out["cash"] is None or out["cash"] <= args["capital"], (args, out)
