"""Portfolio risk functions through portfolio_call: covariance estimates against numpy, scikit-learn
and pandas, the measures on a covariance matrix against numpy and scipy, and the functions on
return series and weights."""

import json
import math
import pathlib

import pytest

from kestova_daviv import errors

FIXTURE = json.loads(
    (pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "portfolio" / "risk.json").read_text())

INPUT = errors.InputDataError
PARAM = errors.InvalidParameterError


def call(native, name, **args):
    return json.loads(native.portfolio_call(name, json.dumps(args)))


def call_error(native, name, args):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, json.dumps(args))
    return info.value


def flat(value):
    if isinstance(value, list):
        for v in value:
            yield from flat(v)
    else:
        yield value


def near(got, want, rel=1e-13):
    """Equal shapes, nulls in the same places, numbers within `rel` of the largest expected one."""
    g, w = list(flat(got)), list(flat(want))
    if len(g) != len(w) or any((a is None) != (b is None) for a, b in zip(g, w)):
        return False
    scale = max([abs(b) for b in w if b is not None] + [1.0 if all(b == 0 for b in w if b is not None) else 0.0])
    return all(a is None or abs(a - b) <= rel * scale for a, b in zip(g, w))


# --- against the oracles -------------------------------------------------------------------------


@pytest.mark.parametrize("case", FIXTURE["cases"], ids=[c["name"] for c in FIXTURE["cases"]])
def test_against_the_reference_libraries(native, case):
    args = dict(case["args"])
    if isinstance(args.get("returns"), str):
        args["returns"] = FIXTURE["matrices"][args["returns"]]
    got = call(native, case["function"], **args)
    assert list(got) == list(case["expected"])
    for key, want in case["expected"].items():
        assert near(got[key], want), (key, got[key], want)
    if case["function"] == "portfolio_risk":
        # Euler contributions add up to the volatility, their shares to 1.
        assert abs(sum(got["component"]) - got["volatility"]) <= 1e-15 * got["volatility"] * 10
        assert abs(sum(got["percent"]) - 1) <= 1e-14
    if case["function"] == "parametric_var":
        assert abs(sum(got["component"]) - got["var"]) <= 1e-14 * abs(got["var"])


def ewma_in_order(rows, lam, last_first):
    """The weighted sum of products with rows taken last to first (or first to last)."""
    t, n = len(rows), len(rows[0])
    lam_t = 1.0
    for _ in range(t):
        lam_t *= lam
    steps, lam_b = [], 1.0
    for b in range(t):
        steps.append((rows[t - 1 - b], lam_b * (1 - lam) / (1 - lam_t)))
        lam_b *= lam
    if not last_first:
        steps.reverse()
    c = [[0.0] * n for _ in range(n)]
    for row, w in steps:
        for i in range(n):
            for j in range(i + 1):
                c[i][j] = c[i][j] + w * row[i] * row[j]
    return [[c[max(i, j)][min(i, j)] for j in range(n)] for i in range(n)]


def test_ewma_adds_the_rows_from_the_last_to_the_first(native):
    rows = [[0.0019, 0.025], [-0.0186, 0.0198], [-0.0052, -0.0052], [0.038, 0.0032]]
    last_first = ewma_in_order(rows, 0.94, True)
    # On these rows the two orders round differently.
    assert last_first != ewma_in_order(rows, 0.94, False)
    assert call(native, "covariance", returns=rows, method="ewma") == {"cov": last_first, "lam": 0.94}


def test_ewma_of_two_periods_weighs_the_last_twice_the_first(native):
    out = call(native, "covariance", returns=[[1, 0], [0, 1]], method="ewma", lam=0.5)
    assert out == {"cov": [[1 / 3, 0], [0, 2 / 3]], "lam": 0.5}


def test_ledoit_wolf_of_zero_returns(native):
    out = call(native, "covariance", returns=[[0, 0], [0, 0], [0, 0]], method="ledoit_wolf")
    assert out == {"cov": [[0, 0], [0, 0]], "shrinkage": 0}


def test_lam_is_read_only_for_ewma(native):
    rows = [[0.01, 0.02], [0.03, -0.01]]
    assert call(native, "covariance", returns=rows, lam=7) == call(native, "covariance", returns=rows)
    assert "shrinkage" in call(native, "covariance", returns=rows, method="ledoit_wolf", lam="x")


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({}, PARAM, "thiếu tham số `returns`"),
        ({"returns": []}, INPUT, "`returns` cần ít nhất 2 kỳ"),
        ({"returns": [[0.1, 0.2]], "method": "nope"}, INPUT, "`returns` cần ít nhất 2 kỳ"),
        ({"returns": [[1], [2]], "method": "EWMA"}, PARAM,
         "method phải là sample, ledoit_wolf hoặc ewma, không phải `EWMA`"),
        ({"returns": [[1], [2]], "method": ""}, PARAM, "method phải là sample, ledoit_wolf hoặc ewma, không phải ``"),
        ({"returns": [[1], [2]], "method": ["ewma"]}, PARAM, "`method` phải là chuỗi"),
        *[({"returns": [[1], [2]], "method": "ewma", "lam": lam}, PARAM, "`lam` phải trong (0, 1)")
          for lam in (1, 0, -0.0, -0.5, 1.5)],
        ({"returns": [[1], [2]], "method": "ewma", "lam": "0.9"}, PARAM, "`lam` phải là số"),
    ],
)
def test_covariance_errors(native, args, cls, message):
    exc = call_error(native, "covariance", args)
    assert type(exc) is cls and exc.message == message


# --- the covariance matrix test, through the functions that take one -----------------------------

ASYMMETRIC = "`cov` phải đối xứng"
NEGATIVE = "`cov` có phương sai âm trên đường chéo"


@pytest.mark.parametrize("name, key", [("portfolio_risk", "weights"), ("ex_ante_tracking_error", "active_weights"),
                                       ("parametric_var", "weights")])
@pytest.mark.parametrize(
    "weights, cov, cls, message",
    [
        (None, [[1]], PARAM, "thiếu tham số `{key}`"),
        ([1], None, PARAM, "thiếu tham số `cov`"),
        ([1], 1, PARAM, "`cov` phải là ma trận (mảng các hàng)"),
        ([0.3, 0.3, 0.4], [[1, 0], [0, 1]], INPUT, "`cov` phải là ma trận vuông 3 × 3"),
        ([0.5, 0.5], [[1, 0], [0, 1], [0, 0]], INPUT, "`cov` phải là ma trận vuông 2 × 2"),
        ([1], [], INPUT, "`cov` phải là ma trận vuông 1 × 1"),
        ([0.5, 0.5], [[2, 1], [1 + 1e-11, 2]], INPUT, ASYMMETRIC),
        ([0.5, 0.5], [[1, 0], [0, -1e-300]], INPUT, NEGATIVE),
        # Row by row, the diagonal before the entries left of it.
        ([0.5, 0.5], [[1, 0.5], [0.4, -1]], INPUT, NEGATIVE),
        ([0.2, 0.3, 0.5], [[1, 0.5, 0], [0.4, 1, 0], [0, 0, -1]], INPUT, ASYMMETRIC),
    ],
)
def test_covariance_matrix_checks(native, name, key, weights, cov, cls, message):
    args = {k: v for k, v in ((key, weights), ("cov", cov)) if v is not None}
    exc = call_error(native, name, args)
    assert type(exc) is cls and exc.message == message.format(key=key)


def test_asymmetry_within_tolerance_passes(native):
    # 1e-13 apart on entries near 1 is within (|c| + 1) x 1e-12.
    out = call(native, "portfolio_risk", weights=[0.5, 0.5], cov=[[2, 1], [1 + 1e-13, 2]])
    assert abs(out["variance"] - 1.5) < 1e-12


# --- portfolio_risk, ex_ante_tracking_error, parametric_var --------------------------------------


@pytest.mark.parametrize("weights, cov", [([0, 0], [[0.04, 0.01], [0.01, 0.09]]), ([], []),
                                          ([1, 1], [[1, -1], [-1, 1]])])
def test_portfolio_risk_without_variance(native, weights, cov):
    exc = call_error(native, "portfolio_risk", {"weights": weights, "cov": cov})
    assert type(exc) is INPUT and exc.message == "phương sai danh mục bằng 0; không tính được đóng góp rủi ro"


@pytest.mark.parametrize(
    "active, cov, te",
    [
        ([], [], 0.0),
        # A quadratic form below zero (an indefinite matrix) counts as zero.
        ([1, -1], [[1, 2], [2, 1]], 0.0),
        ([0.1, -0.1], [[0.04, 0.0], [0.0, 0.09]], math.sqrt(0.1 * 0.1 * 0.04 + 0.1 * 0.1 * 0.09)),
    ],
)
def test_tracking_error(native, active, cov, te):
    text = native.portfolio_call("ex_ante_tracking_error", json.dumps({"active_weights": active, "cov": cov}))
    assert abs(json.loads(text)["tracking_error"] - te) <= 1e-17
    assert "-0.0" not in text


def test_var_at_level_one_half_is_minus_the_mean(native):
    out = call(native, "parametric_var", weights=[0.5, 0.5], cov=[[0.04, 0], [0, 0.09]], mean=[0.01, 0.02],
               level=0.5)
    assert list(out) == ["var", "amount", "marginal", "component", "z", "volatility"]
    assert out["z"] == 0 and out["amount"] is None
    assert out["var"] == -(0.5 * 0.01 + 0.5 * 0.02)
    assert out["marginal"] == [-0.01, -0.02]
    assert out["volatility"] == math.sqrt(0.5 * 0.02 + 0.5 * 0.045)


def test_var_of_a_negative_variance_is_written_as_null(native):
    out = call(native, "parametric_var", weights=[1, -1], cov=[[1, 2], [2, 1]], value=1e9)
    assert out["var"] is None and out["amount"] is None and out["volatility"] is None
    assert out["marginal"] == [None, None] and out["component"] == [None, None]
    assert abs(out["z"] - 1.6448536269514722) < 1e-15


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"weights": [1], "cov": [[1]], "mean": [0, 0]}, INPUT, "`mean` có 2 phần tử, cần 1"),
        *[({"weights": [1], "cov": [[1]], "level": level}, PARAM, "`level` phải trong [0.5, 1), ví dụ 0.95")
          for level in (1, 0.4999999999999999, 0, -0.95, 95)],
        # The level is judged before the variance, the value read after it.
        ({"weights": [], "cov": [], "level": 1}, PARAM, "`level` phải trong [0.5, 1), ví dụ 0.95"),
        ({"weights": [], "cov": []}, INPUT, "phương sai danh mục bằng 0"),
        ({"weights": [0, 0], "cov": [[1, 0], [0, 1]], "value": "x"}, INPUT, "phương sai danh mục bằng 0"),
        ({"weights": [1], "cov": [[1]], "value": "x"}, PARAM, "`value` phải là số"),
    ],
)
def test_parametric_var_errors(native, args, cls, message):
    exc = call_error(native, "parametric_var", args)
    assert type(exc) is cls and exc.message == message


# --- crisis_covariance ---------------------------------------------------------------------------

COV2 = [[0.04, 0.006], [0.006, 0.09]]
CRISIS = "`crisis_corr` phải có đường chéo bằng 1 và phần tử trong [−1, 1]"


@pytest.mark.parametrize(
    "corr",
    [[[1, 0.8], [0.8, 1]], [[1, -0.3], [-0.3, 0.9999999999]], [[1, 1.000000000001], [1.000000000001, 1]]],
)
def test_crisis_covariance_keeps_the_volatilities(native, corr):
    out = call(native, "crisis_covariance", cov=COV2, crisis_corr=corr)
    s = [math.sqrt(COV2[0][0]), math.sqrt(COV2[1][1])]
    assert out == {"cov": [[s[j] * s[i] * corr[i][j] for j in range(2)] for i in range(2)]}


@pytest.mark.parametrize(
    "cov, corr, message",
    [
        (COV2, [[1, 0.8], [0.8, 0.999]], CRISIS),
        (COV2, [[1, 1.00000000001], [1.00000000001, 1]], CRISIS),
        (COV2, [[1, -1.1], [-1.1, 1]], CRISIS),
        # The correlation matrix goes through the covariance test first, under the name `cov`.
        (COV2, [[1, 0.8, 0], [0.8, 1, 0], [0, 0, 1]], "`cov` phải là ma trận vuông 2 × 2"),
        (COV2, [[1, 0.8], [0.7, 1]], ASYMMETRIC),
        (COV2, [[1, 0.8], [0.8, -1]], NEGATIVE),
        ([[0.04, 0.006], [0.0061, 0.09]], [[1, 0.8], [0.7, 1]], ASYMMETRIC),
    ],
)
def test_crisis_covariance_errors(native, cov, corr, message):
    exc = call_error(native, "crisis_covariance", {"cov": cov, "crisis_corr": corr})
    assert type(exc) is INPUT and exc.message == message


def test_crisis_covariance_of_no_assets(native):
    assert call(native, "crisis_covariance", cov=[], crisis_corr=[]) == {"cov": []}


# --- risk_decomposition --------------------------------------------------------------------------


def sample_sd(x):
    m = sum(x) / len(x)
    return math.sqrt(sum((v - m) ** 2 for v in x) / (len(x) - 1))


@pytest.mark.parametrize(
    "r, m",
    [
        ([0.01, 0.03, -0.02, 0.04], [0.005, 0.015, -0.01, 0.02]),
        ([0.012, -0.004, 0.021, -0.015, 0.008, 0.0], [0.01, -0.002, 0.015, -0.012, 0.004, 0.001]),
    ],
)
def test_risk_decomposition(native, r, m):
    out = call(native, "risk_decomposition", returns=r, benchmark=m)
    assert list(out) == ["beta", "total_variance", "systematic_variance", "idiosyncratic_variance",
                         "systematic_share"]
    mr, mm = sum(r) / len(r), sum(m) / len(m)
    var_r, var_m = sample_sd(r) ** 2, sample_sd(m) ** 2
    beta = sum((a - mr) * (b - mm) for a, b in zip(r, m)) / (len(r) - 1) / var_m
    assert abs(out["beta"] - beta) < 1e-13 and abs(out["total_variance"] - var_r) < 1e-18
    assert abs(out["systematic_variance"] - var_m * beta * beta) < 1e-18
    assert out["idiosyncratic_variance"] == out["total_variance"] - out["systematic_variance"]
    assert out["systematic_share"] == out["systematic_variance"] / out["total_variance"]


@pytest.mark.parametrize(
    "r, m, message",
    [
        ([0.01, 0.02], [0.01, 0.02], "`returns` và `benchmark` cần cùng độ dài, ít nhất 3 kỳ"),
        ([0.01, 0.02, 0.03], [0.01, 0.02], "`returns` và `benchmark` cần cùng độ dài, ít nhất 3 kỳ"),
        ([0.01, 0.02, 0.03], [0.5, 0.5, 0.5], "chuỗi lợi suất không đổi; phương sai bằng 0"),
        ([0.25, 0.25, 0.25], [0.01, 0.02, 0.03], "chuỗi lợi suất không đổi; phương sai bằng 0"),
    ],
)
def test_risk_decomposition_errors(native, r, m, message):
    exc = call_error(native, "risk_decomposition", {"returns": r, "benchmark": m})
    assert type(exc) is INPUT and exc.message == message


# --- stress, scenario_replay ---------------------------------------------------------------------


def test_stress(native):
    out = call(native, "stress", weights=[0.6, 0.4], shocks=[-0.1, 0.05])
    assert out == {"portfolio_return": 0.6 * -0.1 + 0.4 * 0.05, "contributions": [0.6 * -0.1, 0.4 * 0.05]}
    assert abs(out["portfolio_return"] + 0.04) < 1e-17
    exc = call_error(native, "stress", {"weights": [0.6, 0.4], "shocks": [-0.1]})
    assert type(exc) is INPUT and exc.message == "`weights` và `shocks` phải cùng độ dài"


@pytest.mark.parametrize(
    "weights, returns, period_returns, path, max_drawdown",
    [
        # The weights drift to 0.55 / 0.45 after the first period.
        ([0.5, 0.5], [[0.1, -0.1], [0, 0.1]], [0, 0.045], [0, 0.045], 0),
        ([1], [[-0.1], [0.05], [-0.2]], [-0.1, 0.05, -0.2], [-0.1, -0.055, -0.244], -0.244),
        # Half the wealth is left out of the weights and kept as it is.
        ([0.5], [[0.1], [0.1]], [0.05, 0.055 / 1.05], [0.05, 0.105], 0),
        ([0.5, 0.5], [[0.2, 0.2], [-0.05, -0.05], [0.1, 0.1]], [0.2, -0.05, 0.1], [0.2, 0.14, 0.254], -0.05),
    ],
)
def test_scenario_replay(native, weights, returns, period_returns, path, max_drawdown):
    out = call(native, "scenario_replay", weights=weights, returns=returns)
    assert list(out) == ["cumulative_return", "max_drawdown", "path", "returns"]
    assert near(out["returns"], period_returns, 1e-14) and near(out["path"], path, 1e-14)
    assert out["cumulative_return"] == out["path"][-1]
    assert abs(out["max_drawdown"] - max_drawdown) < 1e-15


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({"weights": [1]}, PARAM, "thiếu tham số `returns`"),
        ({"returns": [], "weights": [1]}, INPUT, "`returns` cần ít nhất 1 kỳ"),
        ({"returns": [[0.1, 0.2]]}, PARAM, "thiếu tham số `weights`"),
        ({"returns": [[0.1, 0.2]], "weights": [1]}, INPUT, "`weights` phải có số phần tử bằng số cột của `returns`"),
        ({"returns": [[0.1], [-1]], "weights": [1]}, INPUT, "danh mục mất trắng trong kịch bản"),
        ({"returns": [[-3, 1]], "weights": [0.5, 0.5]}, INPUT, "danh mục mất trắng trong kịch bản"),
    ],
)
def test_scenario_replay_errors(native, args, cls, message):
    exc = call_error(native, "scenario_replay", args)
    assert type(exc) is cls and exc.message == message


# --- diversification_ratio_cfa, concentration, liquidity_days ------------------------------------


def test_diversification_ratio(native):
    same = call(native, "diversification_ratio_cfa", returns=[[0.01, 0.01], [0.03, 0.03], [-0.02, -0.02]])
    assert abs(same["ratio"] - 1) < 1e-15
    # Opposite columns: the equal-weight portfolio never moves.
    hedged = call(native, "diversification_ratio_cfa", returns=[[0.01, -0.01], [0.02, -0.02], [-0.01, 0.01]])
    assert hedged["ratio"] == 0 and hedged["equal_weight_sd"] == 0
    assert hedged["average_sd"] == sample_sd([0.01, 0.02, -0.01])
    rows = [[0.01, 0.02, -0.01], [0.03, -0.01, 0.0], [-0.02, 0.01, 0.02], [0.0, 0.015, -0.005]]
    out = call(native, "diversification_ratio_cfa", returns=rows)
    assert list(out) == ["ratio", "equal_weight_sd", "average_sd"]
    assert out["equal_weight_sd"] == sample_sd([sum(r) / 3 for r in rows])
    assert abs(out["average_sd"] - sum(sample_sd([r[i] for r in rows]) for i in range(3)) / 3) < 1e-18
    assert out["ratio"] == out["equal_weight_sd"] / out["average_sd"]
    # Constant columns: 0 / 0.
    assert call(native, "diversification_ratio_cfa", returns=[[0.01, 0.02]] * 3)["ratio"] is None
    exc = call_error(native, "diversification_ratio_cfa", {"returns": [[0.01, 0.02], [0.02, 0.01]]})
    assert type(exc) is INPUT and exc.message == "`returns` cần ít nhất 3 kỳ"


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([0.5, 0.3, 0.2], {"hhi": 0.5 * 0.5 + 0.3 * 0.3 + 0.2 * 0.2, "effective_n": 1 / (0.25 + 0.09 + 0.04),
                           "max_weight": 0.5, "top5_weight": 1.0}),
        ([0, 0, 0], {"hhi": 0, "effective_n": None, "max_weight": 0, "top5_weight": 0}),
        # The five largest, added largest first.
        ([0.05, 0.3, 0.1, 0.2, 0.05, 0.15, 0.15],
         {"hhi": None, "effective_n": None, "max_weight": 0.3, "top5_weight": 0.3 + 0.2 + 0.15 + 0.15 + 0.1}),
    ],
)
def test_concentration(native, weights, expected):
    out = call(native, "concentration", weights=weights)
    assert list(out) == ["hhi", "effective_n", "max_weight", "top5_weight"]
    if expected["hhi"] is None:
        expected = dict(expected, hhi=out["hhi"], effective_n=1 / out["hhi"])
    assert out == expected


def test_concentration_sorts_positive_zero_first(native):
    assert native.portfolio_call("concentration", '{"weights": [-0.0, 0.0]}') == (
        '{"hhi":0.0,"effective_n":null,"max_weight":0.0,"top5_weight":0.0}')


@pytest.mark.parametrize("weights", [[], [0.5, -0.1, 0.6]])
def test_concentration_errors(native, weights):
    exc = call_error(native, "concentration", {"weights": weights})
    assert type(exc) is INPUT and exc.message == "`weights` không rỗng, không âm"


def test_liquidity_days(native):
    out = call(native, "liquidity_days", weights=[0.1], capital=1e9, prices=[20000], adv=[50000])
    assert out == {"days": [0.5], "max_days": 0.5}
    out = call(native, "liquidity_days", weights=[0.4, -0.1, 0.7], capital=2e9, prices=[25000, 10000, 40000],
               adv=[1e6, 2e5, 5e4], participation=1)
    days = [2e9 * 0.4 / 25000 / 1e6, 2e9 * -0.1 / 10000 / 2e5, 2e9 * 0.7 / 40000 / 5e4]
    assert out == {"days": days, "max_days": days[2]}
    # Negative weights give negative days; the largest starts from 0.
    assert call(native, "liquidity_days", weights=[-0.1], capital=1e9, prices=[1e4], adv=[1e3])["max_days"] == 0
    assert call(native, "liquidity_days", weights=[], capital=1e9, prices=[], adv=[]) == {"days": [], "max_days": 0}


LIQUIDITY_PARAM = "`participation` trong (0, 1]; vốn, giá, khối lượng phải dương"


@pytest.mark.parametrize(
    "args, cls, message",
    [
        # Read in the order weights, prices, adv, capital, participation.
        ({"weights": [0.1], "capital": 1e9}, PARAM, "thiếu tham số `prices`"),
        ({"weights": [0.1], "prices": [1], "capital": 1e9}, PARAM, "thiếu tham số `adv`"),
        ({"weights": [0.1], "prices": [1], "adv": [1], "participation": 2}, PARAM, "thiếu tham số `capital`"),
        ({"weights": [0.1], "prices": [1, 2], "adv": [1], "capital": 0}, INPUT,
         "`weights`, `prices`, `adv` phải cùng độ dài"),
        *[({"weights": [0.1], "prices": p, "adv": a, "capital": c, "participation": q}, PARAM, LIQUIDITY_PARAM)
          for p, a, c, q in [([1], [1], 1, 1.5), ([1], [1], 1, 0), ([1], [1], 1, -0.2), ([1], [1], 0, 0.2),
                             ([0], [1], 1, 0.2), ([1], [-0.0], 1, 0.2), ([1], [1], -1e9, 0.2)]],
    ],
)
def test_liquidity_days_errors(native, args, cls, message):
    exc = call_error(native, "liquidity_days", args)
    assert type(exc) is cls and exc.message == message
