"""Bad-input sweep over every indicator and every risk measure of the catalogs.

Parameters at and past their bounds (0, 1, the largest integers, NaN, infinities, -0.0, values of
the wrong kind) and columns of 0 to 5 rows, all-NaN and infinite columns: each call gives a result,
None or one of the documented errors, never a crash or a malformed result, and the same call
twice gives the same bits.
"""

import json
import math
import pathlib
import re
import struct

import pytest
from conftest import f64

from kestova_daviv import _native, errors

NAN = float("nan")
INF = float("inf")
I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1

ENGINE_CODES = {
    "DAVIV_INVALID_PARAMETER",
    "DAVIV_INPUT_DATA",
    "DAVIV_UNKNOWN_INDICATOR",
    "DAVIV_UNKNOWN_FUNCTION",
}

TA_CATALOG = json.loads(_native.ta_catalog())
RISK_CATALOG = json.loads(_native.risk_catalog())


def run(fn, *args, allowed=()):
    """Calls fn; returns ("ok", value) or ("error", exception) for a documented error.

    Documented errors are the package's errors with an engine code, category "input", a message
    and no retry, and the host's own argument errors listed in `allowed`. Anything else fails.
    """
    try:
        return "ok", fn(*args)
    except errors.DavivError as exc:
        assert exc.code in ENGINE_CODES, exc.code
        assert exc.category == "input" and exc.retryable is False and exc.action is None
        assert isinstance(exc.message, str) and exc.message
        return "error", exc
    except allowed as exc:
        return "error", exc


def same(a, b):
    """Equal, with NaN equal to NaN and floats compared bit for bit."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, BaseException) and isinstance(b, BaseException):
        return type(a) is type(b) and str(a) == str(b)
    return a == b


def run_twice(fn, *args, allowed=()):
    first = run(fn, *args, allowed=allowed)
    second = run(fn, *args, allowed=allowed)
    assert first[0] == second[0] and same(first[1], second[1]), (first, second)
    return first


# --- columns -------------------------------------------------------------------------------------

PRICES = [25000.0, 25150.0, 24900.0, 25300.0, 25600.0]


def column_variants():
    """(label, values) pairs: every length 0..5, all-NaN, infinite, huge and signed-zero columns."""
    out = [(f"len{n}", PRICES[:n]) for n in range(6)]
    out += [(f"nan{n}", [NAN] * n) for n in range(1, 6)]
    out += [
        ("inf", [INF, -INF, INF, 25000.0, -INF]),
        ("huge", [1.7e308, -1.7e308, 1.7e308, 5e-324, -5e-324]),
        ("zeros", [0.0, -0.0, 0.0, -0.0, 0.0]),
        ("nan_inside", [25000.0, NAN, 25100.0, NAN, 25200.0]),
        ("long", [25000.0 + 10 * ((i * 7) % 13) for i in range(40)]),
    ]
    return out


COLUMNS = column_variants()


# --- indicators ----------------------------------------------------------------------------------

INT_VALUES = [0, 1, 2, 3, 4, 5, 6, -1, -(2**63), 2**31, 2**32, I64_MAX, 2**62, I64_MAX // 3 + 1]
FLOAT_VALUES = [0.0, -0.0, 5e-324, 1e-300, 0.5, 1.0, 1.5, 1e308, NAN, INF, -INF, -1.0, 3, 0, I64_MAX]
TEXT_VALUES = ["", "D", "d", "w", "traditional", "camarilla", "Fibonacci", "ß", "\x00", "x" * 300]
# Values no parameter accepts; the engine names the parameter.
WRONG_KIND = {"int": [True, 1.0, "14", NAN], "float": [False, "2"], "str": [1, 1.5, True]}


def ta_inputs(names, values):
    return {name: f64(values) for name in names}


def check_ta_result(spec, res, n):
    if res is None:
        return
    assert list(res) == ["shape", "name", "category", "columns", "span"]
    assert res["shape"] == spec["shape"]
    assert isinstance(res["name"], str) and res["name"]
    assert res["category"] in {"overlap", "momentum", "volatility", "volume", "trend", "statistics"}
    assert res["columns"]
    for col_name, dtype, data in res["columns"] + res["span"]:
        assert isinstance(col_name, str) and col_name
        assert dtype in ("float64", "int64") and isinstance(data, bytearray) and len(data) % 8 == 0
        if dtype == "int64":
            flags = struct.unpack(f"<{len(data) // 8}q", data)
            assert set(flags) <= {0, 1}, (col_name, flags)
    if spec["shape"] == "series":
        assert len(res["columns"]) == 1 and res["columns"][0][0] == res["name"]
    if spec["shape"] == "table":
        assert len({len(c[2]) for c in res["columns"]}) == 1
    else:
        assert all(len(c[2]) == 8 * n for c in res["columns"]), [(c[0], len(c[2])) for c in res["columns"]]
    if spec["shape"] != "tuple":
        assert res["span"] == []


def ta_param_cases(spec):
    """(label, params) pairs: each parameter alone at and past its bounds, then all at once."""
    cases = [("defaults", {})]
    for p in spec["params"]:
        kind = p["annotation"]
        values = {"int": INT_VALUES, "float": FLOAT_VALUES, "str": TEXT_VALUES}[kind] + WRONG_KIND[kind]
        cases += [(f"{p['name']}={v!r}", {p["name"]: v}) for v in values]
        cases.append((f"{p['name']}=2**64", {p["name"]: 2**64}))
        cases.append((f"{p['name']}=None", {p["name"]: None}))
    ints = [p["name"] for p in spec["params"] if p["annotation"] == "int"]
    if len(ints) > 1:
        # Sums and doubles of lengths that wrap around 64 bits.
        for v in (2**31, 2**32, 2**62, I64_MAX // 3 + 1, I64_MAX // 2 + 1, I64_MAX):
            cases.append((f"all={v}", {name: v for name in ints}))
        for v in (I64_MAX, 2**62):
            cases += [(f"{name}={v},rest=1", {n2: (v if n2 == name else 1) for n2 in ints}) for name in ints]
    cases.append(("unknown", {"Length": 14}))
    cases.append(("unknown_empty_name", {"": 1}))
    return cases


def allowed_for(params):
    """The host's own errors that the frame raises for these parameter values."""
    allowed = ()
    for v in params.values():
        if isinstance(v, int) and not isinstance(v, bool) and not -(2**63) <= v <= I64_MAX:
            allowed += (OverflowError,)
        if v is None:
            allowed += (RuntimeError,)
    return allowed


@pytest.mark.parametrize("spec", TA_CATALOG, ids=[s["name"] for s in TA_CATALOG])
def test_indicator_survives_bad_parameters_and_columns(native, spec):
    name = spec["name"]
    for label, values in COLUMNS:
        inputs = ta_inputs(spec["inputs"], values)
        for plabel, params in ta_param_cases(spec):
            allowed = allowed_for(params)
            kind, res = run_twice(native.ta_compute, name, inputs, params, allowed=allowed)
            if kind == "ok":
                try:
                    check_ta_result(spec, res, len(values))
                except AssertionError as exc:
                    raise AssertionError(f"{name} {plabel} {label}: {exc}") from None
            elif allowed and isinstance(res, allowed):
                assert not isinstance(res, errors.DavivError)


@pytest.mark.parametrize("spec", TA_CATALOG, ids=[s["name"] for s in TA_CATALOG])
def test_indicator_with_missing_or_uneven_columns_is_an_input_error(native, spec):
    name = spec["name"]
    full = ta_inputs(spec["inputs"], PRICES)
    for missing in spec["inputs"]:
        inputs = {k: v for k, v in full.items() if k != missing}
        with pytest.raises(errors.InputDataError):
            native.ta_compute(name, inputs, {})
    if len(spec["inputs"]) > 1:
        uneven = dict(full)
        uneven[spec["inputs"][-1]] = f64(PRICES[:4])
        with pytest.raises(errors.InputDataError):
            native.ta_compute(name, uneven, {})
    # A column the indicator does not read still takes part in the length test.
    unused = next((c for c in ("open", "high", "low", "close", "volume", "group") if c not in spec["inputs"]), None)
    if unused is not None:
        with pytest.raises(errors.InputDataError):
            native.ta_compute(name, {**full, unused: f64(PRICES[:2])}, {})


def test_unknown_indicator_names(native):
    for name in ["", "SMA", " sma", "sma ", "sma\x00", "ß", "x" * 10_000]:
        kind, exc = run(native.ta_compute, name, {"close": f64(PRICES)}, {})
        assert kind == "error" and exc.code == "DAVIV_UNKNOWN_INDICATOR"


def test_unencodable_indicator_name_is_a_host_error(native):
    # A lone surrogate cannot be read as UTF-8: the host's own error, raised before any work.
    with pytest.raises(UnicodeEncodeError):
        native.ta_compute("\udcff", {"close": f64(PRICES)}, {})


# --- risk measures -------------------------------------------------------------------------------

OPTION_VALUES = {
    "periods": [0, -0.0, 1, 1e-300, 5e-324, 1e308, NAN, INF, -INF, -252, 2**70, True],
    "rf": [-1.0, -1.5, 1e308, -0.0, NAN, INF, -INF],
    "mar": [-1.0, -2.0, 1e308, NAN, INF, -INF],
    "level": [0.5, 0.4999999999999999, 0.9999999999999999, 1.0, 0.0, -0.0, NAN, INF, -INF, 1 - 1e-16, 5e-324],
    "limit": [0.0, -0.0, 0.005, NAN, INF, -INF, -1.0],
    "downside_ddof": [0, 1, 2, U64_MAX, True, False],
    "dimson_lags": [0, 1, 2, 3, I64_MAX, 2**63, U64_MAX],
}
# Values the host refuses while the options are read.
BAD_OPTION_VALUES = [
    ("level", "0.95", TypeError),
    ("periods", None, TypeError),
    ("downside_ddof", -1, OverflowError),
    ("downside_ddof", 2**64, OverflowError),
    ("dimson_lags", 1.0, TypeError),
    ("dimson_lags", -(2**63), OverflowError),
]

RETURNS = [0.01, -0.02, 0.03, -0.01, 0.02]


def return_variants():
    out = [(f"len{n}", RETURNS[:n]) for n in range(6)]
    out += [(f"nan{n}", [NAN] * n) for n in range(1, 6)]
    out += [
        ("inf", [INF, 0.01, -0.02]),
        ("minus_inf", [0.01, -INF, 0.02]),
        ("huge", [1e308, -1e308, 1e308, 1e308]),
        ("tiny", [5e-324, -5e-324, 0.0, -0.0]),
        ("ruin", [-1.0, 0.5, 0.1]),
        ("below_ruin", [-1.5, 0.1, 0.1, 0.1]),
        ("flat", [0.0] * 5),
        ("long", [((i * 37) % 11 - 5) / 100 for i in range(40)]),
    ]
    return out


SERIES = return_variants()


@pytest.mark.parametrize("measure", [m["name"] for m in RISK_CATALOG])
def test_risk_measure_survives_bad_options_and_series(native, measure):
    def check(returns, benchmark, options, allowed=()):
        kind, value = run_twice(native.risk_compute, measure, returns, benchmark, options, allowed=allowed)
        if kind == "ok":
            assert isinstance(value, float)
        return kind, value

    for label, values in SERIES:
        r = f64(values)
        for benchmark in (None, r, f64(values[::-1]), f64(values + [0.01]), f64([NAN] * len(values))):
            check(r, benchmark, {})
    for key, options in OPTION_VALUES.items():
        for value in options:
            for values in (RETURNS, RETURNS[:2], [NAN] * 3, [0.0] * 5, SERIES[-1][1]):
                r = f64(values)
                check(r, r, {key: value})
    for key, value, exc in BAD_OPTION_VALUES:
        kind, err = check(f64(RETURNS), f64(RETURNS), {key: value}, allowed=(exc,))
        assert kind == "error" and type(err) is exc, (key, value, err)


def test_unknown_measure_names(native):
    for name in ["", "BETA", " beta", "beta\x00", "x" * 10_000]:
        kind, exc = run(native.risk_compute, name, f64(RETURNS), None, {})
        assert kind == "error" and exc.code == "DAVIV_UNKNOWN_INDICATOR"


# --- return-series functions ---------------------------------------------------------------------


def test_series_functions_survive_bad_series(native):
    for label, values in SERIES:
        r = f64(values)
        n = len(values)
        out = native.risk_returns(r)
        assert isinstance(out, bytearray) and len(out) == 8 * max(n - 1, 0)
        out = native.risk_drawdowns(r)
        assert isinstance(out, bytearray) and len(out) == 8 * n
        for groups in ([1.0] * n, list(map(float, range(n))), [NAN] * n, [0.0, -0.0] * (n // 2) + [0.0] * (n % 2)):
            out = native.risk_compound_groups(r, f64(groups))
            assert isinstance(out, bytearray) and len(out) <= 8 * n and (n == 0) == (len(out) == 0)
        kind, _ = run(native.risk_compound_groups, r, f64(values + [1.0]))
        assert kind == "error"


AMIHUD_ARGS = {
    "scale": [0, -0.0, 5e-324, 1.0, 1e6, 1e308, NAN, INF, -INF, -1, True],
    "window": [None, 0, 1, 2, 5, 6, I64_MAX, U64_MAX, True],
    "min_obs": [0, 1, 2, 5, 6, U64_MAX, True],
}


def test_amihud_survives_bad_arguments(native):
    traded = [1e9, 0.0, 2e9, -0.0, 1e9]
    for label, values in SERIES:
        n = len(values)
        r = f64(values)
        for value in (f64(traded[:n] + [1e9] * (n - len(traded[:n]))), f64([NAN] * n), f64([-1.0] * n), f64([0.0] * n)):
            for key, choices in AMIHUD_ARGS.items():
                for choice in choices:
                    args = {"scale": 1e6, "window": None, "min_obs": 1, key: choice}
                    kind, out = run_twice(native.risk_amihud, r, value, args["scale"], args["window"], args["min_obs"])
                    if kind == "ok":
                        assert isinstance(out, bytearray)
                        assert len(out) == (8 if args["window"] is None else 8 * n)
    for key, bad, exc in [("window", -1, OverflowError), ("min_obs", 2**64, OverflowError), ("window", 1.5, TypeError),
                          ("scale", "1", TypeError), ("min_obs", None, TypeError)]:
        args = {"scale": 1e6, "window": None, "min_obs": 1, key: bad}
        with pytest.raises(exc) as info:
            native.risk_amihud(f64(RETURNS), f64([1e9] * 5), args["scale"], args["window"], args["min_obs"])
        assert str(info.value).startswith(f"argument '{key}': ")


@pytest.mark.parametrize("fn, nargs", [("risk_returns", 1), ("risk_drawdowns", 1), ("risk_compound_groups", 2)])
def test_series_functions_refuse_non_columns(native, fn, nargs):
    for bad in (bytearray(16), memoryview(b"\x00" * 16), None, 1.0, "abc", [0.0]):
        with pytest.raises(TypeError):
            getattr(native, fn)(*([bad] * nargs))
    with pytest.raises(RuntimeError, match="column buffer is not a whole number of float64 values"):
        getattr(native, fn)(*([b"\x00" * 12] * nargs))


# --- ratios --------------------------------------------------------------------------------------

ITEMS = sorted(set(re.findall(
    r"\b(?:IS|BS|CF|NT)_[A-Z0-9_]+",
    (pathlib.Path(__file__).resolve().parents[2] / "src" / "fa" / "ratios.toml").read_text(encoding="utf-8"))))
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def statement(labels, value):
    """A statement of every item the registry reads, each cell from value(item index, period index)."""
    return {"periods": labels, "items": {item: f64(value(i, p) for p in range(len(labels))) for i, item in
                                         enumerate(ITEMS)}}


YEARS = ["2020", "2021", "2022", "2023"]
QUARTERS = [f"{y}-Q{q}" for y in (2022, 2023) for q in (1, 2, 3, 4)]
EDGE_YEARS = [str(I32_MIN), str(I32_MIN + 1), "0", "-1", str(I32_MAX - 1), str(I32_MAX)]
EDGE_QUARTERS = [f"{I32_MIN}-Q1", f"{I32_MIN}-Q2", f"{I32_MAX}-Q3", f"{I32_MAX}-Q4", "-1-Q4", "0-Q1"]
EDGE_VALUES = [0.0, -0.0, NAN, INF, -INF, 1e308, -1e308, 5e-324]
STATEMENTS = {
    "plain": (statement(YEARS, lambda i, p: 1000.0 + 10 * i + p), statement(QUARTERS, lambda i, p: 250.0 + i - p)),
    "edge_years": (statement(EDGE_YEARS, lambda i, p: 100.0 + i), statement(EDGE_QUARTERS, lambda i, p: 50.0 + p)),
    "all_nan": (statement(YEARS, lambda i, p: NAN), statement(QUARTERS, lambda i, p: NAN)),
    "edge_values": (statement(YEARS, lambda i, p: EDGE_VALUES[(i + p) % 8]),
                    statement(QUARTERS, lambda i, p: EDGE_VALUES[(i * 3 + p) % 8])),
    "empty": ({"periods": [], "items": {item: b"" for item in ITEMS}}, {"periods": []}),
    "one_period": (statement(["2023"], lambda i, p: 7.0), statement(["2023-Q4"], lambda i, p: 3.0)),
}
MARKETS = {
    "none": None,
    "plain": {"days": f64([19356, 19447, 19720, 19825]), "close": f64([18, 20, 25, 26]),
              "shares": f64([100, 100, 110, 120])},
    "edge_days": {"days": f64([NAN, INF, -INF, 1e300, -1e300, 2.0**31, -(2.0**31) - 1, 0.0, -0.0]),
                  "close": f64([1, 2, 3, 4, 5, 6, 7, 8, 9]), "shares": f64([NAN, 1, 0, -1, INF, 1e308, 1, 1, 1]),
                  "as_of": I32_MAX},
    "as_of_min": {"days": f64([0, 1]), "close": f64([1, 2]), "shares": f64([1, 1]), "as_of": I32_MIN},
    "empty": {"days": b"", "close": b"", "shares": b""},
}
OVERRIDES = [
    {}, {"quarter_avg_points": 0}, {"quarter_avg_points": 1}, {"quarter_avg_points": 3}, {"quarter_avg_points": I64_MAX},
    {"snapshot_lag_days": I32_MAX}, {"snapshot_lag_days": I32_MIN}, {"snapshot_lag_days": I32_MAX + 1},
    {"days_in_year": 0.0}, {"days_in_year": -0.0}, {"days_in_year": 5e-324}, {"days_in_year": 1e308},
    {"days_in_year": -365}, {"days_in_year": NAN}, {"snapshot": "period_end", "year_valuation": "next_year_end_listed"},
    {"snapshot": "next_period_end", "snapshot_lag_days": I32_MIN, "q4_from_annual": False},
    {"snapshot": "x"}, {"q4_from_annual": 1}, {"quarter_avg_points": -1},
]


def check_fa_result(res):
    assert list(res) == ["periods", "ids", "values", "reasons", "profile", "registry_version"]
    periods, ids, reasons = res["periods"], res["ids"], res["reasons"]
    values = struct.unpack(f"<{len(res['values']) // 8}d", res["values"])
    assert len(values) == len(ids) * len(periods) == len(reasons)
    for v, why in zip(values, reasons):
        # Every cell is a finite value without a reason or NaN with one reason.
        assert (math.isfinite(v) and why is None) or (math.isnan(v) and isinstance(why, str) and why), (v, why)
    json.loads(res["profile"])


@pytest.mark.skipif(not hasattr(_native, "fa_compute"), reason="no ratio engine in this build")
@pytest.mark.parametrize("label", list(STATEMENTS))
def test_ratios_survive_odd_statements_and_markets(native, label):
    annual, quarterly = STATEMENTS[label]
    for template in ("DN", "TCTD", "CTCK", "DNPNT"):
        for frequency in ("year", "quarter"):
            for profile in ("vn", "cfa"):
                for market in MARKETS.values():
                    kind, res = run_twice(native.fa_compute, template, annual, quarterly, market, frequency, profile,
                                          {}, None)
                    assert kind == "ok", res
                    check_fa_result(res)


@pytest.mark.skipif(not hasattr(_native, "fa_compute"), reason="no ratio engine in this build")
@pytest.mark.parametrize("overrides", OVERRIDES, ids=[json.dumps(o) for o in OVERRIDES])
def test_ratios_survive_overrides_at_and_past_their_bounds(native, overrides):
    for label in ("plain", "edge_years"):
        annual, quarterly = STATEMENTS[label]
        for frequency in ("year", "quarter"):
            for profile in ("vn", "cfa"):
                kind, res = run_twice(native.fa_compute, "DN", annual, quarterly, MARKETS["edge_days"], frequency,
                                      profile, overrides, None)
                if kind == "ok":
                    check_fa_result(res)


# --- portfolio functions -------------------------------------------------------------------------

PORTFOLIO_CATALOG = json.loads(_native.portfolio_catalog())
# JSON texts of argument values: every JSON type, numbers at and past the ends of a double and of
# 64-bit integers, literals that overflow a double, empty, ragged and deeply nested containers.
JSON_VALUES = [
    "0", "-0.0", "1", "-1", "0.5", "2.5", "100", "1e15", "5e-324", "1e-400", "1.7976931348623157e308",
    "-1.7976931348623157e308", "1e400", "-1e400", "9" * 400, "18446744073709551615", "-9223372036854775808",
    "9223372036854775808", "null", "true", "false", '""', '"0.1"', '"x"', "[]", "[1]", "[0, 0]", "[-1, 2, 0.5]",
    "[1e400]", "[null]", '["1"]', "[[]]", "[[1], [2, 3]]", "[[1, 2], [3, 4]]", "[[1e400]]", "[" * 126 + "]" * 126,
    "{}", '{"date": 1, "side": "buy", "amount": 1}', '[{"date": 1e400, "side": "sell", "units": -1}]',
]
# A value of each declared type that a function may well accept.
PLAIN_VALUE = {"number": "1", "date": "19000", "number[]": "[1, 2]", "date[]": "[19000, 19001]",
               "number[][]": "[[1, 0], [0, 1]]", "object[]": "[]", "number|number[]": "1", "string": '"x"'}


def args_text(pairs):
    return "{" + ", ".join(f"{json.dumps(k)}: {v}" for k, v in pairs) + "}"


def reject_constant(name):
    raise AssertionError(f"{name} in a result")


def check_portfolio_result(text):
    # JSON without NaN or Infinity, and compact: no white space outside strings.
    value = json.loads(text, parse_constant=reject_constant)
    assert not re.search(r"\s", re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)), text
    return value


def portfolio_cases(spec):
    """(label, args text) pairs: each argument alone and among plain values, at every value above."""
    props = spec["parameters"]["properties"]
    plain = [(k, PLAIN_VALUE[t]) for k, t in ((k, arg_type(v)) for k, v in props.items())]
    cases = [("empty", "{}"), ("plain", args_text(plain))]
    for value in JSON_VALUES:
        cases.append((f"all={value[:20]}", args_text([(k, value) for k in props])))
        for key in props:
            cases.append((f"{key}={value[:20]}", args_text([(key, value)])))
            cases.append((f"plain,{key}={value[:20]}", args_text([(k, value if k == key else v) for k, v in plain])))
    return cases


def arg_type(schema):
    if "oneOf" in schema:
        return "number|number[]"
    if schema["type"] == "array":
        items = schema["items"]
        return {"number": "number[]", "object": "object[]"}.get(items["type"], "number[][]")
    return schema["type"]


@pytest.mark.parametrize("spec", PORTFOLIO_CATALOG, ids=[s["name"] for s in PORTFOLIO_CATALOG])
def test_portfolio_function_survives_bad_arguments(native, spec):
    name = spec["name"]
    for label, text in portfolio_cases(spec):
        kind, res = run_twice(native.portfolio_call, name, text)
        if kind == "ok":
            try:
                assert isinstance(check_portfolio_result(res), dict)
            except AssertionError as exc:
                raise AssertionError(f"{name} {label}: {exc}") from None
        else:
            assert res.code in ("DAVIV_INVALID_PARAMETER", "DAVIV_INPUT_DATA"), (label, res.code)


# Texts that are not one JSON object: each is refused before any handler runs.
BAD_DOCUMENTS = [
    "", " ", "{", "}", "{}}", '{"a"', '{"a":}', '{"a":1,}', "[", "[]", "null", "1e400", '"{}"', "\x00", "{}\x00",
    "\ufeff{}", "{} //", "[" * 100_000, "{" * 100_000, '{"a":' * 100_000, "[" * 129 + "]" * 129,
    '"' + "x" * 100_000, "[" + "1," * 100_000 + "1]", '{"\\ud800": 1}', '{"a": "\\ud800\\u0041"}',
]


@pytest.mark.parametrize("spec", PORTFOLIO_CATALOG, ids=[s["name"] for s in PORTFOLIO_CATALOG])
def test_every_portfolio_function_refuses_bad_documents_and_undeclared_keys(native, spec):
    name = spec["name"]
    for text in BAD_DOCUMENTS:
        kind, exc = run_twice(native.portfolio_call, name, text)
        assert kind == "error" and exc.code == "DAVIV_INVALID_PARAMETER", (name, text[:20])
    for value in JSON_VALUES:
        # Every declared key with some value, then one the function does not declare.
        pairs = [(k, value) for k in spec["parameters"]["properties"]] + [("undeclared", value)]
        kind, exc = run_twice(native.portfolio_call, name, args_text(pairs))
        assert kind == "error" and exc.message == f"`{name}` không có tham số `undeclared`", (name, value[:20])


def test_unknown_portfolio_names(native):
    for name in ["", "HPR", " hpr", "hpr ", "hpr\x00", "ß", "x" * 10_000, "portfolio_catalog"]:
        kind, exc = run(native.portfolio_call, name, '{"p0": 1, "p1": 2}')
        assert kind == "error" and exc.code == "DAVIV_UNKNOWN_FUNCTION"



# --- telemetry ---------------------------------------------------------------------------------

# Values of every kind: only a bool (or numpy's) is an answer, only a str a context key or value.
class Truthy:
    def __bool__(self):
        return True


class Text(str):
    pass


ODD_VALUES = [None, 0, 1, -1, 2**64, 1.0, NAN, "", "yes", b"1", bytearray(b"1"), [True], (True,), {"a": 1},
              Truthy(), object(), Text("vi")]


def test_consent_answer_refuses_everything_but_a_bool(native):
    for value in ODD_VALUES:
        with pytest.raises(TypeError) as info:
            native.telemetry_consent_answer(value)
        assert str(info.value) == f"argument 'granted': '{type(value).__name__}' object cannot be converted to 'PyBool'"
    for args, kwargs in [((), {}), ((True, True), {}), ((), {"answer": True}), ((True,), {"granted": True})]:
        with pytest.raises(TypeError):
            native.telemetry_consent_answer(*args, **kwargs)


def test_set_context_takes_any_text_and_refuses_other_types(native):
    texts = ["", "lang", "vi", "VI", " vi", "vi\x00", "\udcff", "\U0001f600", "x" * 1_000_000, "3." + "9" * 100,
             Text("lang"), Text("vi")]
    for key in texts:
        for value in texts:
            assert native.telemetry_set_context(key, value) is None
    for bad in ODD_VALUES:
        if isinstance(bad, str):
            continue
        for args, name in [((bad, "vi"), "key"), (("lang", bad), "value")]:
            with pytest.raises(TypeError) as info:
                native.telemetry_set_context(*args)
            assert str(info.value) == f"argument '{name}': '{type(bad).__name__}' object cannot be converted to 'PyString'"
    # The key is read first.
    with pytest.raises(TypeError, match="argument 'key'"):
        native.telemetry_set_context(1, 2)


@pytest.mark.parametrize("name", ["telemetry_finish", "telemetry_status", "telemetry_enable", "telemetry_disable",
                                  "telemetry_consent_needed"])
def test_telemetry_functions_without_parameters_refuse_arguments(native, name):
    fn = getattr(native, name)
    for args, kwargs in [((None,), {}), ((1, 2), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError):
            fn(*args, **kwargs)
    # Called properly they answer: telemetry is off in the test suite (CI).
    result = fn()
    if name in ("telemetry_status", "telemetry_enable", "telemetry_disable"):
        assert (result["state"], result["enabled"]) == ("env_off", False)
    elif name == "telemetry_consent_needed":
        assert result is False
    else:
        assert result is None
