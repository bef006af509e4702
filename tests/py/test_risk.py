import json
import math
import pathlib

import pytest
from conftest import f64, from_f64

from kestova_daviv import errors

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "risk"
MEASURES = json.loads((FIXTURES / "measures.json").read_text())
SERIES = json.loads((FIXTURES / "series.json").read_text())

NAN = float("nan")
INF = float("inf")

# The expected catalog, in table order, as its JSON.
CATALOG = json.loads((FIXTURES / "catalog.json").read_text(encoding="utf-8"))
BENCHMARK_MEASURES = [row["name"] for row in CATALOG if row["benchmark"]]

DAILY = MEASURES["series"]["daily"]
R = f64(DAILY["returns"])
M = f64(DAILY["benchmark"])


def close(got, expected, rel=1e-12, abs_=1e-15):
    return math.isclose(got, expected, rel_tol=rel, abs_tol=abs_)


def compute(native, name, returns, benchmark=None, **options):
    values = f64(returns) if isinstance(returns, list) else returns
    bench = f64(benchmark) if isinstance(benchmark, list) else benchmark
    return native.risk_compute(name, values, bench, options)


def raises_native(cls, code, message, fn):
    with pytest.raises(cls) as info:
        fn()
    exc = info.value
    assert (exc.code, exc.category, exc.message, exc.retryable, exc.action) == (code, "input", message, False, None)


# --- catalog -------------------------------------------------------------------------------------


def test_catalog_is_the_measure_table_as_compact_json(native):
    text = native.risk_catalog()
    assert text == json.dumps(CATALOG, ensure_ascii=False, separators=(",", ":"))
    assert native.risk_catalog() == text
    assert [list(entry) for entry in json.loads(text)] == [["name", "benchmark", "unit", "describe", "standard"]] * 33


def test_every_catalog_measure_is_computed(native):
    names = [entry["name"] for entry in json.loads(native.risk_catalog())]
    for name in names:
        assert math.isfinite(native.risk_compute(name, R, M, {})), name


# --- measures against the oracles ----------------------------------------------------------------


def _case_id(case):
    opts = ",".join(f"{k}={v}" for k, v in case["options"].items())
    return f"{case['series']}-{case['measure']}" + (f"-{opts}" if opts else "")


@pytest.mark.parametrize("case", MEASURES["cases"], ids=_case_id)
def test_measure_matches_oracle(native, case):
    series = MEASURES["series"][case["series"]]
    got = native.risk_compute(case["measure"], f64(series["returns"]), f64(series["benchmark"]), case["options"])
    assert close(got, case["expected"]), (got, case["expected"], case["oracle"])


# --- the measures' own rules ---------------------------------------------------------------------


def test_three_returns_worked_example(native):
    r = [0.01, -0.02, 0.03]
    assert compute(native, "cumulative_return", r) == 1.01 * 0.98 * 1.03 - 1
    # The peak 1.01 is reached at the first period.
    assert close(compute(native, "max_drawdown", r), 0.9898 / 1.01 - 1)
    assert close(compute(native, "max_drawdown", r), -0.02)


def test_initial_capital_is_a_peak(native):
    assert close(compute(native, "max_drawdown", [-0.05, 0.01, 0.02]), -0.05)
    assert compute(native, "max_drawdown", [0.01, 0.02, 0.0]) == 0.0


def test_ulcer_index_divides_by_n(native):
    # Drawdowns 0, -0.1, -0.1: sqrt(0.02 / 3), where dividing by n - 1 would give 0.1.
    assert compute(native, "ulcer_index", [0.1, -0.1, 0.0]) == pytest.approx(math.sqrt(0.02 / 3), rel=1e-14)


@pytest.mark.parametrize(
    "measure, returns, expected",
    [
        ("limit_hit_ratio", [0.065, -0.065, 0.0649], 2 / 3),
        ("zero_return_ratio", [0.0, -0.0, 0.01, -0.02], 0.5),
        ("zero_return_ratio", [1e-300, 0.01], 0.0),
    ],
)
def test_counting_ratios(native, measure, returns, expected):
    assert compute(native, measure, returns) == expected


def test_limit_hit_ratio_follows_the_limit_option(native):
    # The HNX band of 10%: hit from 9.5% on.
    assert compute(native, "limit_hit_ratio", [0.095, -0.0949, 0.1, 0.07], limit=0.1) == 0.5


def test_historical_var_interpolates_linearly(native):
    five = [0.03, -0.04, 0.01, -0.01, 0.02]
    # level 0.75 on 5 values: h = 0.25 * 4 = 1 exactly, the second smallest value.
    assert compute(native, "var_historical", five, level=0.75) == 0.01
    # level 0.95 on 21 values: alpha = 1 - 0.95 lies just above 0.05, so h lies just above 1
    # and the result moves a tiny step from the second smallest value toward the third.
    values = [i / 100 for i in range(-10, 11)]  # -0.10 .. 0.10
    got = compute(native, "var_historical", values, level=0.95)
    h = (1 - 0.95) * 20
    assert h > 1
    assert got == -((values[2] - values[1]) * (h - 1) + values[1])
    assert 0.08 < got < 0.09


def test_historical_cvar_averages_the_tail_at_or_below_the_quantile(native):
    five = [0.03, -0.04, 0.01, -0.01, 0.02]
    # Quantile at 0.25 is -0.01; the tail holds -0.04 and -0.01 (the quantile itself included).
    assert compute(native, "cvar_historical", five, level=0.75) == pytest.approx(0.025, rel=1e-15)


def test_level_one_half_is_accepted(native):
    # z = 0 at level 0.5: the normal VaR is minus the mean.
    r = [0.01, -0.03, 0.05, 0.01]
    assert compute(native, "var_normal", r, level=0.5) == pytest.approx(-0.01, rel=1e-15)


def test_downside_ddof_zero_divides_by_n(native):
    r = [0.02, -0.01, 0.03, -0.02]
    root = math.sqrt(252)
    assert compute(native, "downside_deviation", r, downside_ddof=0) == pytest.approx(
        math.sqrt((0.01**2 + 0.02**2) / 4) * root, rel=1e-14)
    assert compute(native, "downside_deviation", r) == pytest.approx(
        math.sqrt((0.01**2 + 0.02**2) / 3) * root, rel=1e-14)


@pytest.mark.parametrize(
    "measure, returns, error",
    [
        # 41 sessions: h = 0.05 * 40 = 2 lands on the third smallest value, a zero.
        ("tail_ratio", [-0.02, -0.01] + [0.0] * 10 + [0.01, 0.02] * 14 + [0.03],
         "phân vị 5% bằng 0 (nhiều phiên đứng giá); tail ratio không xác định"),
        ("omega_ratio", [0.0, 0.01, 0.02], "không có kỳ nào dưới ngưỡng; Omega không xác định"),
    ],
)
def test_undefined_ratios_are_errors(native, measure, returns, error):
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", error, lambda: compute(native, measure, returns))


def test_omega_uses_mar_as_its_threshold(native):
    r = [0.0, 0.01, 0.02]
    # With mar 0 nothing lies below the threshold, whatever rf is; an annual mar of 50% puts the
    # zero return below its per-period rate.
    mar_p = 1.5 ** (1 / 252) - 1
    assert close(compute(native, "omega_ratio", r, mar=0.5), ((0.01 - mar_p) + (0.02 - mar_p)) / mar_p)
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", "không có kỳ nào dưới ngưỡng; Omega không xác định",
                  lambda: compute(native, "omega_ratio", r, rf=0.5))


@pytest.mark.parametrize(
    "measure, returns, options, check",
    [
        ("sharpe_ratio", [0.5, 0.5, 0.5], {}, lambda v: v == INF),
        ("sharpe_ratio", [0.0, 0.0], {}, math.isnan),
        ("calmar_ratio", [0.01, 0.02, 0.0], {}, lambda v: v == INF),
        ("skew", [0.25] * 5, {}, math.isnan),
        ("kurtosis", [0.25] * 5, {}, math.isnan),
        ("sortino_ratio", [0.01, 0.02, 0.03], {}, lambda v: v == INF),
        # A wealth below zero raised to the non-integer power 252 / 5.
        ("annual_return", [-1.5, 0.1, 0.1, 0.1, 0.1], {}, math.isnan),
        ("sharpe_ratio", [0.01, 0.02], {"rf": -2.0}, math.isnan),
    ],
)
def test_degenerate_inputs_give_non_finite_values_not_errors(native, measure, returns, options, check):
    assert check(compute(native, measure, returns, **options))


# --- benchmark-relative measures -----------------------------------------------------------------


def test_benchmark_twice_the_returns(native):
    r = DAILY["returns"][:50]
    m = [2 * x for x in r]
    assert close(compute(native, "beta", r, m), 0.5)
    assert close(compute(native, "r_squared", r, m), 1.0)
    assert close(compute(native, "dimson_beta", r, m, dimson_lags=0), 0.5, rel=1e-10)


def test_tracking_itself(native):
    r = DAILY["returns"][:50]
    assert compute(native, "tracking_error", r, r) == 0.0
    assert math.isnan(compute(native, "information_ratio", r, r))


def test_m2_adds_the_annual_rf(native):
    # m2 = rf + Sharpe x the benchmark's annual volatility: the rf added is the annual option.
    sharpe = native.risk_compute("sharpe_ratio", R, None, {"rf": 0.05})
    market_vol = native.risk_compute("annual_volatility", M, None, {})
    m2 = native.risk_compute("m2", R, M, {"rf": 0.05})
    assert close(m2 - sharpe * market_vol, 0.05, rel=1e-12)
    m2_alpha = native.risk_compute("m2_alpha", R, M, {"rf": 0.05})
    assert close(m2 - m2_alpha, 252 * sum(DAILY["benchmark"]) / len(DAILY["benchmark"]), rel=1e-12)


def test_side_betas_need_three_periods_of_their_sign(native):
    r = [0.01, 0.02, -0.01, 0.03, 0.0, -0.02]
    m = [0.01, 0.02, -0.01, 0.0, 0.0, -0.02]  # two up, two down, two exactly zero
    message = "quá ít kỳ chuẩn so sánh cùng chiều để tính beta"
    for measure in ("up_beta", "down_beta"):
        raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", message, lambda: compute(native, measure, r, m))
    # A third up period is enough; the zero periods never count.
    assert close(compute(native, "up_beta", r + [0.015], m + [0.03]),
                 compute(native, "beta", [0.01, 0.02, 0.015], [0.01, 0.02, 0.03]))
    # Three up periods with the same benchmark value have no spread.
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", message,
                  lambda: compute(native, "up_beta", [0.01, 0.02, 0.03], [0.01, 0.01, 0.01]))


def test_dimson_needs_2l_plus_3_rows(native):
    r, m = DAILY["returns"], DAILY["benchmark"]
    short = "chuỗi quá ngắn cho beta Dimson"
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", short, lambda: compute(native, "dimson_beta", r[:6], m[:6]))
    assert math.isfinite(compute(native, "dimson_beta", r[:7], m[:7]))
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", short,
                  lambda: compute(native, "dimson_beta", r[:2], m[:2], dimson_lags=0))
    assert math.isfinite(compute(native, "dimson_beta", r[:3], m[:3], dimson_lags=0))
    # Lags beyond any length do not wrap around.
    for lags in (200, 2**63, 2**64 - 1):
        raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", short,
                      lambda: compute(native, "dimson_beta", r, m, dimson_lags=lags))


def test_dimson_without_lags_is_beta(native):
    assert close(native.risk_compute("dimson_beta", R, M, {"dimson_lags": 0}),
                 native.risk_compute("beta", R, M, {}), rel=1e-12)


def test_dimson_singular_regression(native):
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", "ma trận hồi quy suy biến",
                  lambda: compute(native, "dimson_beta", DAILY["returns"][:30], [0.0] * 30))


@pytest.mark.huge_allocation
def test_dimson_system_too_large_for_memory_raises_memory_error(native):
    # 2L + 3 rows need n >= 4L + 3 returns; with L = 2.5 million the normal equations would need
    # (2L + 2) x (2L + 3) doubles, beyond any address space.
    lags = 2_500_000
    n = 4 * lags + 3
    zeros = bytes(8 * n)
    with pytest.raises(MemoryError):
        native.risk_compute("dimson_beta", zeros, zeros, {"dimson_lags": lags})


# --- validation order and messages ---------------------------------------------------------------

INVALID = errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER"
INPUT = errors.InputDataError, "DAVIV_INPUT_DATA"
UNKNOWN = errors.UnknownIndicatorError, "DAVIV_UNKNOWN_INDICATOR"
OK3 = [0.01, -0.02, 0.03]


@pytest.mark.parametrize(
    "name, returns, benchmark, options, kind, message",
    [
        # The name is looked up before any option.
        ("sharpe", OK3, None, {"periods": 0}, UNKNOWN, "không có thước đo `sharpe`"),
        ("Beta", OK3, None, {}, UNKNOWN, "không có thước đo `Beta`"),
        ("", [], None, {}, UNKNOWN, "không có thước đo ``"),
        ("sharpe_ratio", OK3, None, {"periods": 0, "level": 2.0}, INVALID, "periods phải dương"),
        ("sharpe_ratio", OK3, None, {"periods": -252}, INVALID, "periods phải dương"),
        ("sharpe_ratio", OK3, None, {"periods": NAN}, INVALID, "periods phải dương"),
        ("sharpe_ratio", OK3, None, {"level": 1.0, "downside_ddof": 5}, INVALID, "level phải trong [0,5; 1)"),
        ("sharpe_ratio", OK3, None, {"level": 0.4999999}, INVALID, "level phải trong [0,5; 1)"),
        ("sharpe_ratio", OK3, None, {"level": NAN}, INVALID, "level phải trong [0,5; 1)"),
        ("sharpe_ratio", [], None, {"downside_ddof": 2}, INVALID, "downside_ddof là 0 hoặc 1"),
        ("skew", [0.01, 0.02], None, {}, INPUT, "cần ít nhất 3 kỳ lợi suất, có 2"),
        ("kurtosis", OK3, None, {}, INPUT, "cần ít nhất 4 kỳ lợi suất, có 3"),
        ("sharpe_ratio", [NAN], None, {}, INPUT, "cần ít nhất 2 kỳ lợi suất, có 1"),
        ("beta", [], None, {}, INPUT, "cần ít nhất 2 kỳ lợi suất, có 0"),
        ("sharpe_ratio", [0.01, NAN], None, {}, INPUT, "chuỗi lợi suất có NaN hoặc vô cực"),
        ("cumulative_return", [0.01, -INF], None, {}, INPUT, "chuỗi lợi suất có NaN hoặc vô cực"),
        ("beta", [0.01, INF], None, {}, INPUT, "chuỗi lợi suất có NaN hoặc vô cực"),
        ("beta", OK3, None, {}, INVALID, "`beta` cần chuỗi chuẩn so sánh (benchmark)"),
        ("up_beta", OK3, None, {}, INVALID, "`up_beta` cần chuỗi chuẩn so sánh (benchmark)"),
        ("beta", OK3, [0.01, NAN], {}, INPUT, "lợi suất và chuẩn so sánh phải cùng độ dài, đã căn ngày"),
        ("alpha", OK3, [0.01, 0.02, NAN], {}, INPUT, "chuỗi chuẩn so sánh có NaN hoặc vô cực"),
        ("m2", OK3, [INF, 0.02, 0.01], {}, INPUT, "chuỗi chuẩn so sánh có NaN hoặc vô cực"),
    ],
)
def test_validation_order_and_messages(native, name, returns, benchmark, options, kind, message):
    cls, code = kind
    raises_native(cls, code, message, lambda: native.risk_compute(
        name, f64(returns), None if benchmark is None else f64(benchmark), options))


@pytest.mark.parametrize("benchmark", [[0.01], [NAN, INF, NAN, 0.0]])
def test_benchmark_of_a_measure_without_one_is_ignored(native, benchmark):
    assert native.risk_compute("sharpe_ratio", f64(OK3), f64(benchmark), {}) == \
        native.risk_compute("sharpe_ratio", f64(OK3), None, {})


@pytest.mark.parametrize("measure", BENCHMARK_MEASURES)
def test_every_benchmark_measure_requires_the_benchmark(native, measure):
    raises_native(errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                  f"`{measure}` cần chuỗi chuẩn so sánh (benchmark)",
                  lambda: native.risk_compute(measure, R, None, {}))


def test_options_without_range_tests(native):
    # rf, mar, limit and dimson_lags are taken as given.
    r = DAILY["returns"]
    assert math.isnan(compute(native, "sharpe_ratio", r, rf=NAN))
    assert compute(native, "limit_hit_ratio", r, limit=-1.0) == 1.0
    assert math.isnan(compute(native, "omega_ratio", r, mar=-2.0))


# --- options dict ------------------------------------------------------------------------------


class Rate:
    def __float__(self):
        return 0.05


class Lags:
    def __index__(self):
        return 2


def test_option_conversions_follow_the_host(native):
    base = native.risk_compute("annual_return", R, None, {"periods": 12.0})
    assert native.risk_compute("annual_return", R, None, {"periods": 12}) == base
    assert native.risk_compute("sharpe_ratio", R, None, {"rf": Rate()}) == \
        native.risk_compute("sharpe_ratio", R, None, {"rf": 0.05})
    assert native.risk_compute("downside_deviation", R, None, {"downside_ddof": False}) == \
        native.risk_compute("downside_deviation", R, None, {"downside_ddof": 0})
    assert native.risk_compute("dimson_beta", R, M, {"dimson_lags": Lags()}) == \
        native.risk_compute("dimson_beta", R, M, {"dimson_lags": 2})
    assert native.risk_compute("sharpe_ratio", R, None, {}) == native.risk_compute(
        "sharpe_ratio", R, None,
        {"periods": 252.0, "rf": 0.0, "mar": 0.0, "level": 0.95, "downside_ddof": 1, "limit": 0.07,
         "dimson_lags": 1})


@pytest.mark.parametrize(
    "options, exc, message",
    [
        ({"level": "0.95"}, TypeError, "must be real number, not str"),
        ({"rf": None}, TypeError, "must be real number, not NoneType"),
        ({"periods": 2**2000}, OverflowError, "int too large to convert to float"),
        ({"downside_ddof": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"dimson_lags": 2**64}, OverflowError, "int too big to convert"),
        ({"downside_ddof": 1.0}, TypeError, "'float' object cannot be interpreted as an integer"),
        ({1: 0.1}, TypeError, "'int' object cannot be converted to 'PyString'"),
        # The first failure in the dict's order wins.
        ({"rf": "x", "bogus": 1}, TypeError, "must be real number, not str"),
    ],
)
def test_option_errors_are_the_hosts(native, options, exc, message):
    with pytest.raises(exc) as info:
        native.risk_compute("sharpe_ratio", R, None, options)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("key", ["Periods", "period", "ddof", "benchmark"])
def test_unknown_option_is_refused_through_the_bridge(native, key):
    raises_native(errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER", f"tham số lạ `{key}`",
                  lambda: native.risk_compute("sharpe_ratio", R, None, {"rf": 0.01, key: 1, "level": "x"}))


def test_options_are_read_before_the_columns(native):
    with pytest.raises(TypeError):
        native.risk_compute("sharpe_ratio", b"\0" * 12, None, {"level": "x"})
    with pytest.raises(errors.InvalidParameterError):
        native.risk_compute("sharpe_ratio", b"\0" * 12, None, {"x": 1})


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1, R, None, {}), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (("beta", bytearray(R), None, {}), TypeError,
         "argument 'returns': 'bytearray' object cannot be converted to 'PyBytes'"),
        (("beta", R, [0.1], {}), TypeError, "argument 'benchmark': 'list' object cannot be converted to 'PyBytes'"),
        (("beta", R, M, None), TypeError, "argument 'options': 'NoneType' object cannot be converted to 'PyDict'"),
        (("beta", R), TypeError, "risk_compute() missing 2 required positional arguments: 'benchmark' and 'options'"),
        (("beta", b"\0" * 12, None, {}), RuntimeError, "column buffer is not a whole number of float64 values"),
        (("sharpe_ratio", R, b"\0" * 12, {}), RuntimeError, "column buffer is not a whole number of float64 values"),
    ],
)
def test_risk_compute_argument_errors(native, args, exc, message):
    with pytest.raises(exc) as info:
        native.risk_compute(*args)
    assert str(info.value) == message


def test_risk_compute_keywords_and_bytes_subclass(native):
    class Column(bytes):
        pass

    got = native.risk_compute(options={}, benchmark=Column(M), returns=Column(R), name="beta")
    assert got == native.risk_compute("beta", R, M, {})


def test_unaligned_columns_give_the_same_result(native):
    shifted = (b"\0" + R)[1:]  # a fresh bytes object; its storage may start anywhere
    assert native.risk_compute("kurtosis", shifted, None, {}) == native.risk_compute("kurtosis", R, None, {})


# --- return-series functions ---------------------------------------------------------------------


def _nan_list(values):
    return [NAN if v is None else v for v in values]


def _same(got, expected, rel=0.0):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if math.isnan(e):
            assert math.isnan(g)
        else:
            assert math.isclose(g, e, rel_tol=rel, abs_tol=0.0 if rel == 0.0 else 1e-18), (g, e)


@pytest.mark.parametrize(
    "prices, expected",
    [
        ([], []),
        ([10.0], []),
        ([10.0, 0.0, 5.0], [-1.0, NAN]),
        ([10.0, NAN, 5.0], [NAN, NAN]),
        ([-2.0, 4.0], [NAN]),
        ([INF, 4.0, INF, 2.0], [NAN, NAN, NAN]),
        ([4.0, -2.0], [-1.5]),
        ([4.0, 5.0], [0.25]),
    ],
)
def test_risk_returns_examples(native, prices, expected):
    out = native.risk_returns(f64(prices))
    assert type(out) is bytearray
    _same(from_f64(out), expected)


def test_risk_returns_matches_numpy(native):
    _same(from_f64(native.risk_returns(f64(_nan_list(SERIES["prices"])))), _nan_list(SERIES["returns"]))


@pytest.mark.parametrize(
    "returns, expected",
    [
        ([], []),
        ([0.1, -0.2, NAN, 0.5], [0.0, 0.88 / 1.1 - 1, NAN, NAN]),
        ([-0.05], [-0.05]),
        ([0.1, -1.0, 0.5, 0.2], [0.0, -1.0, -1.0, -1.0]),
        ([-1.5, 0.1], [-1.5, -0.5 * 1.1 - 1]),
    ],
)
def test_risk_drawdowns_examples(native, returns, expected):
    _same(from_f64(native.risk_drawdowns(f64(returns))), expected, rel=1e-15)


def test_risk_drawdowns_matches_numpy(native):
    _same(from_f64(native.risk_drawdowns(f64(SERIES["clean_returns"]))), SERIES["drawdowns"], rel=1e-13)


@pytest.mark.parametrize(
    "returns, groups, expected",
    [
        ([], [], []),
        ([0.1, 0.1, 0.05], [1, 1, 2], [1.1 * 1.1 - 1, 0.05]),
        ([0.1, 0.1, -0.5], [1, 2, 1], [0.1, 0.1, -0.5]),
        ([0.1, 0.2], [NAN, NAN], [0.1, 0.2]),
        ([0.1, 0.2], [0.0, -0.0], [1.2 * 1.1 - 1]),
        ([0.1, NAN, 0.2], [1, 1, 2], [NAN, 0.2]),
    ],
)
def test_risk_compound_groups_examples(native, returns, groups, expected):
    _same(from_f64(native.risk_compound_groups(f64(returns), f64(groups))), expected, rel=1e-15)


def test_risk_compound_groups_matches_pandas(native):
    got = from_f64(native.risk_compound_groups(f64(SERIES["clean_returns"]), f64(SERIES["months"])))
    _same(got, SERIES["compounded"], rel=1e-13)


def test_risk_compound_groups_lengths_must_match(native):
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", "lợi suất và nhóm phải cùng độ dài",
                  lambda: native.risk_compound_groups(f64([0.1, 0.2, 0.3]), f64([1, 2])))


@pytest.mark.parametrize("window, min_obs", [(20, 15), (5, 5), (60, 1)])
def test_risk_amihud_rolling_matches_pandas(native, window, min_obs):
    out = native.risk_amihud(f64(SERIES["clean_returns"]), f64(SERIES["value"]), SERIES["amihud_scale"], window,
                             min_obs)
    _same(from_f64(out), _nan_list(SERIES["amihud_rolling"][f"{window}/{min_obs}"]), rel=1e-12)


def test_risk_amihud_single_value_matches_numpy(native):
    out = native.risk_amihud(f64(SERIES["clean_returns"]), f64(SERIES["value"]), SERIES["amihud_scale"], None, 1)
    assert len(out) == 8
    assert math.isclose(from_f64(out)[0], SERIES["amihud_all"], rel_tol=1e-13)


def test_risk_amihud_sessions_without_trades(native):
    r = [0.01, -0.02, 0.03, 0.0, -0.01]
    v = [1e9, -0.0, 2e9, 5e8, 1e9]  # -0.0 is a session without trades
    got = from_f64(native.risk_amihud(f64(r), f64(v), 1e9, 3, 1))
    a = [0.01 / 1e9 * 1e9, None, 0.03 / 2e9 * 1e9, 0.0, 0.01 / 1e9 * 1e9]
    assert math.isnan(got[0]) and math.isnan(got[1])
    assert got[2:] == [(a[0] + a[2]) / 2, (a[2] + a[3]) / 2, (a[2] + a[3] + a[4]) / 3]
    # Every value zero: no value without a window, and NaN throughout with one.
    zero = f64([0.0] * 5)
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", "cần ít nhất 1 phiên có giao dịch",
                  lambda: native.risk_amihud(f64(r), zero, 1.0, None, 1))
    assert all(math.isnan(x) for x in from_f64(native.risk_amihud(f64(r), zero, 1.0, 2, 1)))
    raises_native(errors.InputDataError, "DAVIV_INPUT_DATA", "cần ít nhất 5 phiên có giao dịch",
                  lambda: native.risk_amihud(f64(r), f64(v), 1.0, None, 5))
    # A window longer than the series gives NaN everywhere.
    assert all(math.isnan(x) for x in from_f64(native.risk_amihud(f64(r), f64(v), 1.0, 2**64 - 1, 1)))


BAD_DATA = "lợi suất có NaN, hoặc giá trị giao dịch âm hay NaN"
BAD_PARAMS = "scale phải dương, min_obs ≥ 1"


@pytest.mark.parametrize(
    "returns, value, scale, window, min_obs, kind, message",
    [
        ([0.01, 0.02], [1.0], NAN, 0, 0, INPUT, "lợi suất và giá trị giao dịch phải cùng độ dài, đã căn ngày"),
        ([0.01, NAN], [1.0, 1.0], 0.0, 0, 0, INPUT, BAD_DATA),
        ([0.01, INF], [1.0, 1.0], 1.0, None, 1, INPUT, BAD_DATA),
        ([0.01, 0.02], [1.0, -1.0], 1.0, None, 1, INPUT, BAD_DATA),
        ([0.01, 0.02], [NAN, 1.0], 1.0, None, 1, INPUT, BAD_DATA),
        ([0.01, 0.02], [INF, 1.0], 1.0, None, 1, INPUT, BAD_DATA),
        ([0.01, 0.02], [1.0, 1.0], 0.0, 0, 1, INVALID, BAD_PARAMS),
        ([0.01, 0.02], [1.0, 1.0], -1.0, None, 1, INVALID, BAD_PARAMS),
        # NaN is not greater than zero: refused rather than turning every value into NaN.
        ([0.01, 0.02], [1.0, 1.0], NAN, None, 1, INVALID, BAD_PARAMS),
        ([0.01, 0.02], [1.0, 1.0], 1.0, 0, 0, INVALID, BAD_PARAMS),
        ([0.01, 0.02], [1.0, 1.0], 1.0, 0, 1, INVALID, "window phải ≥ 1"),
    ],
)
def test_risk_amihud_checks_in_order(native, returns, value, scale, window, min_obs, kind, message):
    cls, code = kind
    raises_native(cls, code, message, lambda: native.risk_amihud(f64(returns), f64(value), scale, window, min_obs))


def test_risk_amihud_scale_accepts_what_the_host_turns_into_a_float(native):
    r, v = f64([0.01, 0.02]), f64([1.0, 2.0])
    assert from_f64(native.risk_amihud(r, v, 2, None, True)) == from_f64(native.risk_amihud(r, v, 2.0, None, 1))
    _same(from_f64(native.risk_amihud(r, v, Rate(), 2, 1)), [NAN, (0.01 * 0.05 + 0.01 * 0.05) / 2])


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((R, R, "1", None, 1), TypeError, "argument 'scale': must be real number, not str"),
        ((R, R, 1.0, -1, 1), OverflowError, "argument 'window': can't convert negative int to unsigned"),
        ((R, R, 1.0, 2.0, 1), TypeError, "argument 'window': 'float' object cannot be interpreted as an integer"),
        ((R, R, 1.0, None, 2**64), OverflowError, "argument 'min_obs': int too big to convert"),
        # Conversions come before the columns are read.
        ((b"\0" * 12, R, 1.0, None, -1), OverflowError, "argument 'min_obs': can't convert negative int to unsigned"),
        ((R, bytearray(R), 1.0, None, 1), TypeError,
         "argument 'value': 'bytearray' object cannot be converted to 'PyBytes'"),
        ((R, R, 1.0, None), TypeError, "risk_amihud() missing 1 required positional argument: 'min_obs'"),
        ((R, b"\0" * 12, 1.0, None, 1), RuntimeError, "column buffer is not a whole number of float64 values"),
    ],
)
def test_risk_amihud_argument_errors(native, args, exc, message):
    with pytest.raises(exc) as info:
        native.risk_amihud(*args)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fn, args, exc, message",
    [
        ("risk_returns", ([1.0],), TypeError, "argument 'prices': 'list' object cannot be converted to 'PyBytes'"),
        ("risk_returns", (b"\0" * 9,), RuntimeError, "column buffer is not a whole number of float64 values"),
        ("risk_drawdowns", (None,), TypeError,
         "argument 'returns': 'NoneType' object cannot be converted to 'PyBytes'"),
        ("risk_drawdowns", (b"\0" * 4,), RuntimeError, "column buffer is not a whole number of float64 values"),
        ("risk_compound_groups", (R, memoryview(R)), TypeError,
         "argument 'groups': 'memoryview' object cannot be converted to 'PyBytes'"),
        # Both columns are read before their lengths are compared.
        ("risk_compound_groups", (R, b"\0" * 12), RuntimeError,
         "column buffer is not a whole number of float64 values"),
        ("risk_compound_groups", (R,), TypeError,
         "risk_compound_groups() missing 1 required positional argument: 'groups'"),
    ],
)
def test_series_function_argument_errors(native, fn, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(native, fn)(*args)
    assert str(info.value) == message


def test_concurrent_computations_agree_with_serial_ones(native):
    from concurrent.futures import ThreadPoolExecutor

    names = [row["name"] for row in CATALOG]
    serial = [native.risk_compute(name, R, M, {}) for name in names]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(5):
            assert list(pool.map(lambda name: native.risk_compute(name, R, M, {}), names)) == serial
