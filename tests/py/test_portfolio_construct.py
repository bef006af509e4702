"""Portfolio construction through portfolio_call: the mean-variance optimisers, risk parity,
Black–Litterman and the capital allocation line; worked examples, checks and their messages,
and the reference results of PyPortfolioOpt (tests/fixtures/portfolio_construct/)."""

import json
import math
import pathlib
import threading

import pytest

from kestova_daviv import errors

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "portfolio_construct"

DIAG = [[1, 0], [0, 4]]
MU = [0.1, 0.2]
DEGENERATE = "bài toán suy biến: không còn biến tự do thoả ràng buộc đẳng thức"
NOT_SEMIDEFINITE = "`cov` phải nửa xác định dương: có tổ hợp tỷ trọng cho phương sai âm"
QP_KEYS = ["weights", "expected_return", "volatility", "status", "kkt_residual", "iterations"]


def call(native, name, **args):
    return json.loads(native.portfolio_call(name, json.dumps(args)))


def call_error(native, name, **args):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, json.dumps(args))
    return info.value


def assert_error(native, name, args, cls, message):
    exc = call_error(native, name, **args)
    assert type(exc) is cls
    assert exc.message == message


def load(name):
    return json.loads((FIXTURES / name).read_text())


# --- worked examples -----------------------------------------------------------------------------


def test_min_variance_worked_examples(native):
    r = call(native, "min_variance", cov=DIAG)
    assert list(r) == QP_KEYS
    assert r["weights"] == pytest.approx([0.8, 0.2], abs=1e-12)
    assert r["volatility"] == pytest.approx(math.sqrt(0.8), abs=1e-15)
    assert (r["status"], r["iterations"], r["expected_return"]) == ("optimal", 2, None)
    assert r["kkt_residual"] < 1e-15

    capped = call(native, "min_variance", cov=DIAG, upper=0.7)
    assert capped["weights"] == pytest.approx([0.7, 0.3], abs=1e-12)
    assert capped["volatility"] == pytest.approx(math.sqrt(0.85), abs=1e-15)
    assert capped["status"] == "optimal"

    with_mu = call(native, "min_variance", cov=DIAG, mu=MU)
    assert with_mu["weights"] == r["weights"]
    assert with_mu["expected_return"] == pytest.approx(0.12, abs=1e-15)
    # mu given as null is absent.
    assert call(native, "min_variance", cov=DIAG, mu=None) == r


def test_efficient_return_worked_examples(native):
    r = call(native, "efficient_return", mu=MU, cov=DIAG, target_return=0.15)
    assert r["weights"] == pytest.approx([0.5, 0.5], abs=1e-12)
    assert r["volatility"] == pytest.approx(math.sqrt(1.25), abs=1e-15)
    assert r["expected_return"] == pytest.approx(0.15, abs=1e-15)
    assert r["status"] == "optimal"
    # Targets below the minimum-variance return are accepted down to the lowest attainable one.
    low = call(native, "efficient_return", mu=MU, cov=DIAG, target_return=0.1)
    assert low["weights"] == pytest.approx([1, 0], abs=1e-12)
    assert_error(native, "efficient_return", dict(mu=MU, cov=DIAG, target_return=0.25), errors.InputDataError,
                 "lợi suất mục tiêu 0.25 ngoài khoảng đạt được [0.1, 0.2] với cận tỷ trọng đã cho")
    assert_error(native, "efficient_return", dict(mu=MU, cov=DIAG, target_return=0.05), errors.InputDataError,
                 "lợi suất mục tiêu 0.05 ngoài khoảng đạt được [0.1, 0.2] với cận tỷ trọng đã cho")


def test_efficient_risk_worked_examples(native):
    sigma_min = call(native, "min_variance", cov=DIAG, mu=MU)["volatility"]
    assert_error(native, "efficient_risk", dict(mu=MU, cov=DIAG, target_volatility=0.5), errors.InputDataError,
                 f"biến động mục tiêu 0.5 thấp hơn danh mục phương sai nhỏ nhất {sigma_min!r}")
    for target in (2, 3.5):
        r = call(native, "efficient_risk", mu=MU, cov=DIAG, target_volatility=target)
        assert r["weights"] == [0, 1]
        assert r["volatility"] == 2.0
    # In between, the highest return whose volatility stays within the target.
    mid = call(native, "efficient_risk", mu=MU, cov=DIAG, target_volatility=1.5)
    assert mid["volatility"] <= 1.5
    assert mid["volatility"] == pytest.approx(1.5, abs=1e-12)
    # w1 = (1 + √(1.5² · 5 - 4)) / 5 on this frontier.
    w1 = (1 + math.sqrt(1.5**2 * 5 - 4)) / 5
    assert mid["weights"] == pytest.approx([1 - w1, w1], abs=1e-12)


def test_max_sharpe_worked_examples(native):
    r = call(native, "max_sharpe", mu=MU, cov=DIAG)
    assert list(r) == QP_KEYS + ["sharpe"]
    assert r["weights"] == pytest.approx([2 / 3, 1 / 3], abs=1e-12)
    assert r["sharpe"] == pytest.approx(0.1414214, abs=1e-7)
    assert r["status"] == "optimal"
    assert_error(native, "max_sharpe", dict(mu=MU, cov=DIAG, rf=0.2), errors.InputDataError,
                 "mọi danh mục đạt được có lợi suất kỳ vọng ≤ rf; Sharpe tối đa không xác định")


def test_max_sharpe_stays_within_a_positive_lower_bound(native):
    # The tangency portfolio (2/3, 1/3) violates lower[1] = 0.4: the answer is on that bound.
    r = call(native, "max_sharpe", mu=MU, cov=DIAG, lower=[0, 0.4])
    assert r["weights"][1] >= 0.4 - 1e-12
    assert r["weights"] == pytest.approx([0.6, 0.4], abs=1e-9)
    assert r["sharpe"] == pytest.approx(0.14 / math.sqrt(0.36 + 0.64), abs=1e-9)


def test_frontier_worked_examples(native):
    r = call(native, "frontier", mu=MU, cov=DIAG)
    assert list(r) == ["expected_return", "volatility", "weights"]
    assert len(r["expected_return"]) == len(r["volatility"]) == len(r["weights"]) == 20
    mv = call(native, "min_variance", cov=DIAG, mu=MU)
    assert r["expected_return"][0] == mv["expected_return"]
    assert r["expected_return"][-1] == pytest.approx(0.2, abs=1e-15)
    assert r["weights"][0] == pytest.approx(mv["weights"], abs=1e-12)
    assert r["weights"][-1] == pytest.approx([0, 1], abs=1e-12)
    assert r["volatility"] == sorted(r["volatility"])
    assert len(call(native, "frontier", mu=MU, cov=DIAG, points=2.9)["weights"]) == 2
    assert len(call(native, "frontier", mu=MU, cov=DIAG, points=500)["weights"]) == 500
    for points in (1, 501, 1.99, -3, 1e30):
        assert_error(native, "frontier", dict(mu=MU, cov=DIAG, points=points), errors.InvalidParameterError,
                     "`points` trong [2, 500]")


def test_risk_parity_worked_examples(native):
    r = call(native, "risk_parity", cov=DIAG)
    assert list(r) == ["weights", "risk_share", "volatility", "status", "max_budget_deviation",
                       "gradient_norm", "iterations"]
    assert r["weights"] == pytest.approx([2 / 3, 1 / 3], abs=1e-15)
    assert r["risk_share"] == pytest.approx([0.5, 0.5], abs=1e-15)
    assert r["volatility"] == pytest.approx(math.sqrt(8 / 9), abs=1e-15)
    assert (r["status"], r["iterations"]) == ("optimal", 1)

    b = call(native, "risk_parity", cov=DIAG, budget=[1, 3])
    w0 = 0.5 / (0.5 + math.sqrt(0.75) / 2)  # proportional to √b_i / σ_i
    assert b["weights"] == pytest.approx([w0, 1 - w0], abs=1e-12)
    assert b["risk_share"] == pytest.approx([0.25, 0.75], abs=1e-15)
    assert b["status"] == "optimal"

    c = call(native, "risk_parity", cov=[[1, 0.5], [0.5, 1]])
    assert c["weights"] == pytest.approx([0.5, 0.5], abs=1e-15)
    assert c["volatility"] == pytest.approx(math.sqrt(0.75), abs=1e-15)


def test_black_litterman_worked_examples(native):
    base = dict(cov=[[0.04]], pi=[0.05], P=[[1]], Q=[0.1])
    r = call(native, "black_litterman", **base)
    assert list(r) == ["prior", "posterior", "posterior_cov", "omega"]
    assert r["prior"] == [0.05]
    assert r["omega"] == [[pytest.approx(0.002, abs=1e-17)]]
    assert r["posterior"] == [pytest.approx(0.075, abs=1e-15)]
    assert r["posterior_cov"] == [[pytest.approx(0.041, abs=1e-15)]]

    w = call(native, "black_litterman", **base, delta=2.5)
    assert list(w)[-1] == "unconstrained_weights"
    assert w["unconstrained_weights"] == [pytest.approx(0.075 / 0.041 / 2.5, abs=1e-12)]

    certain = call(native, "black_litterman", **base, confidences=[1])
    assert certain["omega"] == [[0]]
    assert certain["posterior"] == [pytest.approx(0.1, abs=1e-15)]
    assert certain["posterior_cov"] == [[pytest.approx(0.04, abs=1e-15)]]


def test_capital_allocation_worked_example(native):
    r = call(native, "capital_allocation", rf=0.03, mu=0.1, sigma=0.2, borrow_rate=0.05,
             risky_weight=[0, 0.5, 1, 1.5, -0.5])
    assert list(r) == ["expected_return", "volatility", "slope_lending", "slope_borrowing"]
    assert r["expected_return"] == pytest.approx([0.03, 0.065, 0.1, 0.125, -0.005], abs=1e-15)
    assert r["volatility"] == pytest.approx([0, 0.1, 0.2, 0.3, 0.1], abs=1e-15)
    assert r["slope_lending"] == pytest.approx(0.35, abs=1e-15)
    assert r["slope_borrowing"] == pytest.approx(0.25, abs=1e-15)
    same = call(native, "capital_allocation", rf=0.03, mu=0.1, sigma=0.2, risky_weight=[1.5])
    assert same["slope_lending"] == same["slope_borrowing"]
    assert same["expected_return"] == [pytest.approx(0.135, abs=1e-15)]


# --- shared inputs and their checks --------------------------------------------------------------

SUM_1 = "không có tỷ trọng nào tổng bằng 1 trong cận cho trước"
I3 = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
I4 = [[1 if i == j else 0 for j in range(4)] for i in range(4)]


@pytest.mark.parametrize(
    "args, cls, message",
    [
        (dict(cov=I3, lower=0.5), errors.InputDataError, SUM_1),
        (dict(cov=I4, upper=0.2), errors.InputDataError, SUM_1),
        (dict(cov=DIAG, lower=[-0.1, 0.5]), errors.InvalidParameterError,
         "`lower` âm nghĩa là bán khống, thị trường cổ phiếu Việt Nam không cho phép; đặt lower ≥ 0"),
        # A negative lower bound is judged only after the other two bound checks.
        (dict(cov=DIAG, lower=[-0.1, 1.2], upper=[1, 2]), errors.InputDataError, SUM_1),
        (dict(cov=DIAG, lower=[0.6, 0], upper=[0.5, 1]), errors.InputDataError, "`lower` phải ≤ `upper`"),
        (dict(cov=DIAG, lower=[0.1, 0.2, 0.3]), errors.InputDataError, "`lower` có 3 phần tử, cần 2"),
        (dict(cov=DIAG, upper="0.5"), errors.InvalidParameterError, "`upper` phải là mảng số"),
        (dict(cov=DIAG, upper=[0.5, None]), errors.InputDataError,
         "`upper` có phần tử không phải số hữu hạn (NaN, rỗng)"),
        (dict(cov=[[1, 0.5], [0.4, 1]]), errors.InputDataError, "`cov` phải đối xứng"),
        (dict(cov=[[1, 0], [0, 1], [0, 0]]), errors.InputDataError, "`cov` phải là ma trận vuông"),
        (dict(cov=[]), errors.InputDataError, "`cov` phải là ma trận vuông"),
        (dict(cov=[[1, 0], [0]]), errors.InputDataError, "các hàng của `cov` phải cùng độ dài, khác rỗng"),
        (dict(), errors.InvalidParameterError, "thiếu tham số `cov`"),
        (dict(cov=DIAG, mu=[0.1]), errors.InputDataError, "`mu` phải cùng số tài sản với `cov`"),
        (dict(cov=[[1, 2], [2, 1]], mu=[0.1]), errors.InputDataError, NOT_SEMIDEFINITE),
        (dict(cov=DIAG, lower=0.5, upper=0.5), errors.InputDataError, DEGENERATE),
    ],
)
def test_min_variance_input_checks(native, args, cls, message):
    assert_error(native, "min_variance", args, cls, message)


def test_bounds_as_numbers_and_arrays(native):
    # Four assets capped at 0.25: the only portfolio is the equal one, reached from its start point.
    r = call(native, "min_variance", cov=[[1, 0.2, 0, 0], [0.2, 2, 0, 0], [0, 0, 3, 0], [0, 0, 0, 4]], upper=0.25)
    assert r["weights"] == [0.25] * 4
    assert r["status"] == "optimal"
    # A number applies to every asset; an array gives each its own bound.
    assert call(native, "min_variance", cov=DIAG, upper=0.7) == call(native, "min_variance", cov=DIAG, upper=[0.7, 0.7])
    assert call(native, "min_variance", cov=DIAG, lower=None, upper=None) == call(native, "min_variance", cov=DIAG)
    r = call(native, "min_variance", cov=DIAG, lower=[0, 0.5], upper=[1, 0.9])
    assert r["weights"] == pytest.approx([0.5, 0.5], abs=1e-12)
    # The symmetry test allows a relative 1e-12.
    assert call(native, "min_variance", cov=[[1, 0.5], [0.5000000000001, 1]])["status"] == "optimal"


def test_a_bound_given_as_a_number_must_be_finite(native):
    # A literal beyond the largest double reads as an infinity, which no bound may be.
    with pytest.raises(errors.InvalidParameterError) as info:
        native.portfolio_call("min_variance", '{"cov": [[1, 0], [0, 4]], "upper": 1e400}')
    assert info.value.message == "`upper` phải là số hữu hạn"


def test_a_weight_fixed_by_equal_bounds_is_optimal(native):
    # Weight 0 is held at 0.1 although it would rather be larger: both its bounds are active, and
    # that is an optimum, not a failure to converge.
    r = call(native, "min_variance", cov=I3, lower=[0.1, 0, 0], upper=[0.1, 1, 1])
    assert r["weights"] == pytest.approx([0.1, 0.45, 0.45], abs=1e-15)
    assert r["status"] == "optimal"
    assert r["kkt_residual"] < 1e-12


@pytest.mark.parametrize(
    "name, args, cls, message",
    [
        # Shared inputs come before the function's own scalar.
        ("efficient_return", dict(mu=MU, cov=[[1, 0.5], [0.4, 1]]), errors.InputDataError, "`cov` phải đối xứng"),
        ("efficient_return", dict(mu=MU, cov=DIAG), errors.InvalidParameterError, "thiếu tham số `target_return`"),
        ("efficient_return", dict(cov=DIAG, target_return=0.1), errors.InvalidParameterError, "thiếu tham số `mu`"),
        ("efficient_return", dict(mu=MU, cov=DIAG, target_return="0.1"), errors.InvalidParameterError,
         "`target_return` phải là số"),
        ("efficient_risk", dict(mu=MU, cov=DIAG, upper=0.2), errors.InputDataError, SUM_1),
        ("efficient_risk", dict(mu=MU, cov=DIAG), errors.InvalidParameterError, "thiếu tham số `target_volatility`"),
        ("max_sharpe", dict(mu=MU, cov=DIAG, rf="0"), errors.InvalidParameterError, "`rf` phải là số"),
        ("max_sharpe", dict(mu=[0.1, 0.2, 0.3], cov=DIAG), errors.InputDataError,
         "`mu` phải cùng số tài sản với `cov`"),
        ("frontier", dict(mu=MU, cov=DIAG, points=None, lower=[0.1]), errors.InputDataError,
         "`lower` có 1 phần tử, cần 2"),
        ("frontier", dict(mu=MU, cov=DIAG, points="20"), errors.InvalidParameterError, "`points` phải là số"),
        # Equal expected returns make the two equality rows dependent.
        ("efficient_return", dict(mu=[0.1, 0.1], cov=DIAG, target_return=0.1), errors.InputDataError, DEGENERATE),
    ],
)
def test_optimiser_argument_errors(native, name, args, cls, message):
    assert_error(native, name, args, cls, message)


# --- covariances that are not positive semidefinite ----------------------------------------------


@pytest.mark.parametrize(
    "name, args",
    [
        ("min_variance", dict(cov=[[1, 2], [2, 1]])),
        ("efficient_return", dict(mu=MU, cov=[[1, 2], [2, 1]], target_return=0.15)),
        ("efficient_risk", dict(mu=MU, cov=[[1, 2], [2, 1]], target_volatility=1)),
        ("max_sharpe", dict(mu=MU, cov=[[1, 2], [2, 1]])),
        ("frontier", dict(mu=MU, cov=[[1, 2], [2, 1]])),
        ("risk_parity", dict(cov=[[1, -2], [-2, 1]])),
        # Asymmetric: judged by its symmetric part [[1, -2], [-2, 1]].
        ("risk_parity", dict(cov=[[1, -1], [-3, 1]])),
        ("black_litterman", dict(cov=[[1, 2], [2, 1]], pi=[0.1, 0.1], P=[[1, 0]], Q=[0.1], delta=2)),
        ("min_variance", dict(cov=[[1, 0, 0], [0, 1, 0.999], [0, 0.999, -0.5]])),
    ],
)
def test_covariance_that_is_not_semidefinite_is_refused(native, name, args):
    assert_error(native, name, args, errors.InputDataError, NOT_SEMIDEFINITE)


def test_singular_semidefinite_covariances_stay_accepted(native):
    # The solver then finds no free weight: its own degenerate-problem error.
    assert_error(native, "min_variance", dict(cov=[[1, 1], [1, 1]]), errors.InputDataError, DEGENERATE)
    # Risk parity on a singular matrix and on an asymmetric one with a semidefinite symmetric part.
    assert call(native, "risk_parity", cov=[[1, 1], [1, 1]])["weights"] == pytest.approx([0.5, 0.5], abs=1e-12)
    # An asymmetric matrix is accepted; Newton's method on it need not meet the budget, and the
    # status says so.
    asym = call(native, "risk_parity", cov=[[1, 0.8], [0.2, 1]])
    assert asym["status"] == ("optimal" if asym["max_budget_deviation"] < 1e-10 else "not_converged")
    assert sum(asym["weights"]) == pytest.approx(1, abs=1e-15)
    # Black–Litterman without delta solves nothing with Σ and reads any square matrix.
    bl = call(native, "black_litterman", cov=[[1, 2], [2, 1]], pi=[0.1, 0.1], P=[[1, 0]], Q=[0.1])
    assert list(bl) == ["prior", "posterior", "posterior_cov", "omega"]


# --- risk parity, Black–Litterman and the capital allocation line: checks ------------------------


@pytest.mark.parametrize(
    "args, cls, message",
    [
        (dict(cov=DIAG, budget=[1, 0]), errors.InvalidParameterError, "`budget` phải dương"),
        (dict(cov=DIAG, budget=[1, -1]), errors.InvalidParameterError, "`budget` phải dương"),
        (dict(cov=DIAG, budget=[1, 1, 1]), errors.InputDataError, "`budget` có 3 phần tử, cần 2"),
        (dict(cov=[[1, 0], [0, 0]]), errors.InputDataError, "`cov` phải vuông, phương sai dương"),
        (dict(cov=[[1, 0], [0, -1]]), errors.InputDataError, "`cov` phải vuông, phương sai dương"),
        (dict(cov=[[1, 0]]), errors.InputDataError, "`cov` phải vuông, phương sai dương"),
        (dict(cov=[]), errors.InputDataError, "`cov` phải vuông, phương sai dương"),
        (dict(budget=[1]), errors.InvalidParameterError, "thiếu tham số `cov`"),
    ],
)
def test_risk_parity_checks(native, args, cls, message):
    assert_error(native, "risk_parity", args, cls, message)


def test_risk_parity_budget_is_normalised(native):
    assert call(native, "risk_parity", cov=DIAG, budget=[2, 6]) == call(native, "risk_parity", cov=DIAG, budget=[1, 3])
    assert call(native, "risk_parity", cov=DIAG, budget=None) == call(native, "risk_parity", cov=DIAG)


BL = dict(cov=[[0.04]], pi=[0.05], P=[[1]], Q=[0.1])
EITHER = "truyền đúng một trong `pi` (lợi suất vượt tiên nghiệm) hoặc `market_weights` + `delta`"


@pytest.mark.parametrize(
    "args, cls, message",
    [
        (dict(BL, cov=[[0.04, 0]]), errors.InputDataError, "`cov` phải vuông"),
        (dict(BL, tau=0), errors.InvalidParameterError, "`tau` phải dương"),
        (dict(BL, tau=-0.1), errors.InvalidParameterError, "`tau` phải dương"),
        (dict(BL, market_weights=[1], delta=2), errors.InvalidParameterError, EITHER),
        (dict(cov=[[0.04]], P=[[1]], Q=[0.1]), errors.InvalidParameterError, EITHER),
        (dict(cov=[[0.04]], market_weights=[1, 2], P=[[1]], Q=[0.1]), errors.InvalidParameterError,
         "cần `delta` (hệ số ngại rủi ro) khi suy lợi suất cân bằng từ `market_weights`"),
        (dict(cov=[[0.04]], market_weights=[1, 2], delta=2, P=[[1]], Q=[0.1]), errors.InputDataError,
         "`market_weights` phải cùng số tài sản với `cov`"),
        (dict(BL, pi=[0.05, 0.01]), errors.InputDataError, "`pi` phải cùng số tài sản với `cov`"),
        (dict(BL, P=[]), errors.InputDataError, "`P` là ma trận k × n, `Q` có k phần tử"),
        (dict(BL, Q=[0.1, 0.2]), errors.InputDataError, "`P` là ma trận k × n, `Q` có k phần tử"),
        (dict(BL, P=[[1, 0]]), errors.InputDataError, "`P` là ma trận k × n, `Q` có k phần tử"),
        (dict(BL, omega=[[1]], confidences=[0.5]), errors.InvalidParameterError,
         "truyền `omega` hoặc `confidences`, không cả hai"),
        (dict(BL, omega=[[1, 0]]), errors.InputDataError, "`omega` phải là ma trận k × k"),
        (dict(BL, omega=[]), errors.InputDataError, "`omega` phải là ma trận k × k"),
        (dict(BL, confidences=[0]), errors.InvalidParameterError, "`confidences` có k phần tử trong (0, 1]"),
        (dict(BL, confidences=[1.5]), errors.InvalidParameterError, "`confidences` có k phần tử trong (0, 1]"),
        (dict(BL, confidences=[0.5, 0.5]), errors.InvalidParameterError, "`confidences` có k phần tử trong (0, 1]"),
        (dict(cov=[[0.04, 0], [0, 0.09]], pi=[0.05, 0.06], P=[[1, 0], [1, 0]], Q=[0.1, 0.1], confidences=[1, 1]),
         errors.InputDataError, "PτΣPᵀ + Ω suy biến: các quan điểm phụ thuộc tuyến tính với độ chắc chắn 100%"),
        (dict(BL, delta=-1), errors.InvalidParameterError, "`delta` phải dương"),
        (dict(BL, delta=0), errors.InvalidParameterError, "`delta` phải dương"),
        (dict(cov=[[0.04]], market_weights=[1], delta=-1, P=[[1]], Q=[0.1]), errors.InvalidParameterError,
         "`delta` phải dương"),
        (dict(cov=[[1, 1], [1, 1]], pi=[0.1, 0.1], P=[[1, 0]], Q=[0.1], confidences=[1], delta=2),
         errors.InputDataError, "Σ hậu nghiệm suy biến"),
        (dict(BL, P=None), errors.InvalidParameterError, "thiếu tham số `P`"),
    ],
)
def test_black_litterman_checks(native, args, cls, message):
    assert_error(native, "black_litterman", args, cls, message)


def test_black_litterman_prior_from_market_weights(native):
    cov = [[0.04, 0.01], [0.01, 0.09]]
    r = call(native, "black_litterman", cov=cov, market_weights=[0.6, 0.4], delta=2.5, P=[[1, -1]], Q=[0.02])
    assert r["prior"] == [(0.04 * 0.6 + 0.01 * 0.4) * 2.5, (0.01 * 0.6 + 0.09 * 0.4) * 2.5]
    assert "unconstrained_weights" in r


@pytest.mark.parametrize(
    "args, cls, message",
    [
        (dict(rf=0.03, mu=0.1, sigma=0, risky_weight=[1]), errors.InvalidParameterError,
         "`sigma` phải dương; lãi vay không thấp hơn lãi cho vay"),
        (dict(rf=0.03, mu=0.1, sigma=0.2, borrow_rate=0.02, risky_weight=[1]), errors.InvalidParameterError,
         "`sigma` phải dương; lãi vay không thấp hơn lãi cho vay"),
        (dict(mu=0.1, sigma=0.2, risky_weight=[1]), errors.InvalidParameterError, "thiếu tham số `rf`"),
        (dict(rf=0.03, mu=0.1, sigma=0.2), errors.InvalidParameterError, "thiếu tham số `risky_weight`"),
        (dict(rf=0.03, mu=0.1, sigma=-1, risky_weight=5), errors.InvalidParameterError,
         "`risky_weight` phải là mảng số"),
    ],
)
def test_capital_allocation_checks(native, args, cls, message):
    assert_error(native, "capital_allocation", args, cls, message)


def test_calls_on_several_threads_give_the_single_thread_results(native):
    calls = [
        ("min_variance", json.dumps(dict(cov=DIAG, upper=0.7))),
        ("max_sharpe", json.dumps(dict(mu=MU, cov=DIAG))),
        ("efficient_risk", json.dumps(dict(mu=MU, cov=DIAG, target_volatility=1.5))),
        ("frontier", json.dumps(dict(mu=MU, cov=DIAG, points=7))),
        ("risk_parity", json.dumps(dict(cov=DIAG, budget=[1, 3]))),
        ("black_litterman", json.dumps(dict(BL, delta=2.5))),
    ]
    expected = [native.portfolio_call(name, text) for name, text in calls]
    failures = []

    def worker(offset):
        for round_ in range(30):
            for i in range(len(calls)):
                name, text = calls[(i + offset + round_) % len(calls)]
                if native.portfolio_call(name, text) != expected[(i + offset + round_) % len(calls)]:
                    failures.append(name)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- reference results ---------------------------------------------------------------------------

OPTIMISERS = load("optimisers.json")


@pytest.mark.parametrize("case", OPTIMISERS["cases"], ids=lambda c: f'{c["dataset"]}-{c["function"]}')
def test_optimisers_match_pyportfolioopt(native, case):
    data = OPTIMISERS["datasets"][case["dataset"]]
    args = dict(case["args"], cov=data["cov"], mu=data["mu"])
    r = call(native, case["function"], **args)
    assert r["status"] == "optimal"
    assert r["weights"] == pytest.approx(case["weights"], abs=1e-6)
    assert sum(r["weights"]) == pytest.approx(1, abs=1e-12)
    lower = args["lower"] if isinstance(args["lower"], list) else [args["lower"]] * len(r["weights"])
    upper = args["upper"] if isinstance(args["upper"], list) else [args["upper"]] * len(r["weights"])
    assert all(lo - 1e-12 <= w <= hi + 1e-12 for w, lo, hi in zip(r["weights"], lower, upper))
    if case["function"] == "efficient_return":
        assert r["expected_return"] == pytest.approx(args["target_return"], abs=1e-12)
    if case["function"] == "efficient_risk":
        assert r["volatility"] <= args["target_volatility"]


BLACK_LITTERMAN = load("black_litterman.json")


@pytest.mark.parametrize("case", BLACK_LITTERMAN["cases"], ids=range(len(BLACK_LITTERMAN["cases"])))
def test_black_litterman_matches_pyportfolioopt(native, case):
    r = call(native, "black_litterman", **case["args"])
    for key in ("prior", "posterior", "unconstrained_weights"):
        if key in case:
            assert r[key] == pytest.approx(case[key], abs=1e-12, rel=0)
    for key in ("posterior_cov", "omega"):
        for got, want in zip(r[key], case[key], strict=True):
            assert got == pytest.approx(want, abs=1e-12, rel=0)
    assert ("unconstrained_weights" in r) == ("unconstrained_weights" in case)
