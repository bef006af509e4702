"""portfolio_catalog and portfolio_call: the function table as the catalog shows it, the dispatch
checks in their order, the reading of the JSON argument text, the argument readers' messages
(through hpr), the defaults every handler applies, and every function end to end."""

import json
import math
import pathlib
import struct
import threading
from statistics import NormalDist

import pytest

from kestova_daviv import errors

# The expected catalog, in table order, as its JSON.
FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "portfolio"
CATALOG = json.loads((FIXTURES / "catalog.json").read_text(encoding="utf-8"))


def call_error(native, name, text):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, text)
    exc = info.value
    assert (exc.category, exc.retryable, exc.action) == ("input", False, None)
    return exc


# --- catalog -------------------------------------------------------------------------------------


def test_catalog_is_the_function_table_as_compact_json(native):
    text = native.portfolio_catalog()
    assert text == json.dumps(CATALOG, ensure_ascii=False, separators=(",", ":"))
    assert len(CATALOG) == native.build_info()["portfolio_functions"]
    for entry in CATALOG:
        assert list(entry) == ["name", "group", "describe", "standard", "parameters"]
        params = entry["parameters"]
        assert list(params) == ["type", "properties", "required"] and params["type"] == "object"
        # Every function has a required argument; the others carry their default.
        assert params["required"] == [k for k, v in params["properties"].items() if "default" not in v]
        assert params["required"], entry["name"]


def test_catalog_writes_defaults_by_kind(native):
    text = native.portfolio_catalog()
    # Whole numbers stay integers, "0.05" a float, "null" null, "[]" an empty array.
    for fragment in ['"default":100}', '"default":0.94}', '"default":"geometric"}', '"default":null}',
                     '"default":[]}', '"default":0.001}']:
        assert fragment in text
    entry = next(e for e in json.loads(text) if e["name"] == "min_variance")
    upper = entry["parameters"]["properties"]["upper"]
    assert list(upper) == ["oneOf", "description", "default"]
    assert upper["oneOf"] == [{"type": "number"}, {"type": "array", "items": {"type": "number"}}]
    assert upper["default"] == 1 and type(upper["default"]) is int


def test_catalog_is_compact_and_the_same_on_every_call_and_thread(native):
    first = native.portfolio_catalog()
    assert first == json.dumps(json.loads(first), ensure_ascii=False, separators=(",", ":"))
    seen = []

    def worker():
        for _ in range(20):
            seen.append(native.portfolio_catalog())

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 160 and set(seen) == {first}


# --- dispatch ------------------------------------------------------------------------------------

NOT_OBJECT = "tham số phải là một đối tượng JSON"


@pytest.mark.parametrize(
    "name, text, cls, message",
    [
        # The object check comes first, whatever the name.
        *[(n, t, errors.InvalidParameterError, NOT_OBJECT)
          for n in ("hpr", "no_such", "") for t in ("[]", '"x"', "1", "true", "null", '[{"p0": 1}]')],
        # Names are matched exactly and reported as passed.
        ("HPR", "{}", errors.UnknownFunctionError, "không có hàm `HPR`; xem portfolio.catalog()"),
        ("hpr ", "{}", errors.UnknownFunctionError, "không có hàm `hpr `; xem portfolio.catalog()"),
        ("", "{}", errors.UnknownFunctionError, "không có hàm ``; xem portfolio.catalog()"),
        ("hpr\x00", "{}", errors.UnknownFunctionError, "không có hàm `hpr\x00`; xem portfolio.catalog()"),
        ("hpr", "{}", errors.InvalidParameterError, "thiếu tham số `p0`"),
        # The name before the keys.
        ("no_such", '{"x": 1}', errors.UnknownFunctionError, "không có hàm `no_such`; xem portfolio.catalog()"),
        # The first undeclared key in the object's order; keys are case-sensitive; values are not read.
        ("hpr", '{"p0": 100, "p1": 110, "dividend": 1}', errors.InvalidParameterError,
         "`hpr` không có tham số `dividend`"),
        ("hpr", '{"x": 1, "y": 2}', errors.InvalidParameterError, "`hpr` không có tham số `x`"),
        ("hpr", '{"P0": 100}', errors.InvalidParameterError, "`hpr` không có tham số `P0`"),
        ("hpr", '{"p0": "bad", "y": null}', errors.InvalidParameterError, "`hpr` không có tham số `y`"),
        ("hpr", '{"p0": 1e400, "x": 1}', errors.InvalidParameterError, "`hpr` không có tham số `x`"),
        ("hpr", '{"": 1}', errors.InvalidParameterError, "`hpr` không có tham số ``"),
        # Only quotes delimit keys: numbers inside them are text.
        ("hpr", '{"a\\"1e400": 1}', errors.InvalidParameterError, '`hpr` không có tham số `a"1e400`'),
    ],
)
def test_dispatch_checks_in_their_order(native, name, text, cls, message):
    exc = call_error(native, name, text)
    assert type(exc) is cls and exc.message == message
    assert exc.code == {errors.InvalidParameterError: "DAVIV_INVALID_PARAMETER",
                        errors.UnknownFunctionError: "DAVIV_UNKNOWN_FUNCTION"}[cls]


@pytest.mark.parametrize("entry", CATALOG, ids=[e["name"] for e in CATALOG])
def test_every_function_refuses_keys_it_does_not_declare(native, entry):
    # A declared key with any value passes; the first key that is not declared is named.
    name = entry["name"]
    first = next(iter(entry["parameters"]["properties"]))
    exc = call_error(native, name, json.dumps({first: None, "__nope__": 1, "zz": 2}))
    assert exc.message == f"`{name}` không có tham số `__nope__`"


def test_null_takes_the_default_and_undeclared_keys_pass_nothing(native):
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110, "income": null}') == \
        '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110}') == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'


# --- the JSON argument text ----------------------------------------------------------------------

NOT_JSON = "tham số không phải JSON hợp lệ: "


@pytest.mark.parametrize(
    "text",
    [" {} ", "\t\r\n{}\r\n\t", "{\n}\n", '  {"p0" :\n100 ,\t"p1":110}  '],
)
def test_white_space_around_and_inside_the_value_reads(native, text):
    if '"p0"' in text:
        assert native.portfolio_call("hpr", text) == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'
    else:
        assert call_error(native, "hpr", text).message == "thiếu tham số `p0`"


@pytest.mark.parametrize(
    "text, fault",
    [
        ("", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal"),
        ("{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                 "last read: '{} x'; expected end of input"),
        ('{\n  "p0": 1,\n}', "parse error at line 3, column 1: syntax error while parsing object key - "
                             "unexpected '}'; expected string literal"),
        ("\ufeff{}", "parse error at line 1, column 1: byte order mark before the value; "
                     "expected '[', '{', or a literal"),
        # The reader would take a NUL byte for the end of the text.
        ('{"p0": 1}\x00junk', "parse error at line 1, column 10: unexpected NUL character; "
                              "expected a JSON value or end of input"),
        ('{"p0":\n\x00}', "parse error at line 2, column 1: unexpected NUL character; "
                          "expected a JSON value or end of input"),
        # The text the reader quotes stays text when it ends inside a character.
        ("{}ă", "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
                "last read: '{}\ufffd'; expected end of input"),
        # Read again with the overflowing literal as an infinity; the fault quotes the text as written.
        ('[1e400, -1e999] x', "parse error at line 1, column 17: syntax error while parsing value - invalid literal; "
                             "last read: '-1e999] x'; expected end of input"),
        ("[" * 129 + "]" * 129, "parse error at line 1, column 129: nesting deeper than 128 levels"),
        ('{"p0":\n [' + "[" * 127 + "]" * 128 + "}",
         "parse error at line 2, column 129: nesting deeper than 128 levels"),
    ],
)
def test_text_that_is_not_one_json_document(native, text, fault):
    exc = call_error(native, "hpr", text)
    assert type(exc) is errors.InvalidParameterError and exc.code == "DAVIV_INVALID_PARAMETER"
    assert exc.message == NOT_JSON + fault


@pytest.mark.parametrize(
    "text",
    ["{}}", "{}{}", "{} \x00", "{}\x0b", "{}\u00a0", "/* c */ {}", "{} // c", "{'p0': 1}", "{p0: 1}", "\x00{}",
     '{"p0": NaN}', '{"p0": Infinity}', '{"p0": 01}', '{"p0": 1.}', '{"p0": .5}', '{"p0": +1}',
     '{"p0": "\\ud800"}', '{"p0": "a\nb"}', "[1e400] x", '{"p0": 1e400,}'],
)
def test_faults_anywhere_in_the_text_are_refused(native, text):
    assert call_error(native, "hpr", text).message.startswith(NOT_JSON)


def test_nesting_of_128_levels_reads(native):
    assert call_error(native, "hpr", "[" * 128 + "]" * 128).message == NOT_OBJECT
    exc = call_error(native, "hpr", '{"p0": ' + "[" * 127 + "]" * 127 + ', "p1": 1}')
    assert exc.message == "`p0` phải là số"
    # Brackets inside strings do not nest.
    exc = call_error(native, "hpr", '{"p0": "' + "[" * 300 + '"}')
    assert exc.message == "`p0` phải là số"


# --- the argument readers, through hpr -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ('{"p1": 110}', errors.InvalidParameterError, "thiếu tham số `p0`"),
        ('{"p0": null, "p1": 110}', errors.InvalidParameterError, "thiếu tham số `p0`"),
        # Arguments are read in order before any value is judged.
        ('{"p0": 0}', errors.InvalidParameterError, "thiếu tham số `p1`"),
        ('{"p0": 0, "p1": "x"}', errors.InvalidParameterError, "`p1` phải là số"),
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InvalidParameterError, "`p0` phải là số")
          for v in ('"0.1"', "true", "false", "[1]", "[]", '{"v": 1}')],
        # Literals beyond the largest double are numbers that are not finite.
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InvalidParameterError, "`p0` phải là số hữu hạn")
          for v in ("1e400", "-1e400", "1E+309", "1.7976931348623159e308", "9" * 400, "-" + "9" * 400 + ".5",
                    "0." + "0" * 500 + "1e1000")],
        ('{"p0": 100, "p1": 1e999999999999999999999}', errors.InvalidParameterError, "`p1` phải là số hữu hạn"),
        ('{"p0": 100, "p1": 110, "income": -1e400}', errors.InvalidParameterError, "`income` phải là số hữu hạn"),
        ('{"p0": 100, "p1": 110, "income": "5"}', errors.InvalidParameterError, "`income` phải là số"),
        # Values at or below zero; a literal below the smallest double reads as zero.
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InputDataError, "`p0` phải dương")
          for v in ("0", "-0.0", "-1", "1e-400", "-9223372036854775808", "-1.7976931348623157e308")],
    ],
)
def test_hpr_argument_errors(native, args, cls, message):
    exc = call_error(native, "hpr", args)
    assert type(exc) is cls and exc.message == message


def hpr_expected(p0, p1, income=0.0):
    return {"hpr": ((p1 - p0) + income) / p0, "capital_gain": (p1 - p0) / p0, "income_yield": income / p0}


def bits(value):
    return None if value is None else struct.pack("<d", value)


@pytest.mark.parametrize(
    "args, p0, p1, income",
    [
        ('{"p0": 100, "p1": 110, "income": 5}', 100.0, 110.0, 5.0),
        ('{"p0": 3, "p1": 6}', 3.0, 6.0, 0.0),
        ('{"income": 0.5, "p1": 0.3, "p0": 0.7}', 0.7, 0.3, 0.5),
        # Integers beyond 53 bits become the nearest double, unsigned 64-bit ones included.
        ('{"p0": 18446744073709551615, "p1": 9223372036854775807, "income": -9223372036854775807}',
         18446744073709551615.0, 9223372036854775807.0, -9223372036854775807.0),
        ('{"p0": 1e308, "p1": -1e308, "income": 1.7976931348623157e308}', 1e308, -1e308, 1.7976931348623157e308),
        ('{"p0": 5e-324, "p1": 1, "income": -0.0}', 5e-324, 1.0, -0.0),
    ],
)
def test_hpr_results_are_exact(native, args, p0, p1, income):
    text = native.portfolio_call("hpr", args)
    got = json.loads(text)
    assert list(got) == ["hpr", "capital_gain", "income_yield"]
    want = hpr_expected(p0, p1, income)
    # Doubles that are not finite are written as null.
    want = {k: (v if v == v and abs(v) != float("inf") else None) for k, v in want.items()}
    assert {k: bits(v) for k, v in got.items()} == {k: bits(v) for k, v in want.items()}, text


def test_hpr_writes_the_part_of_its_result_that_overflows_as_null(native):
    assert native.portfolio_call("hpr", '{"p0": 5e-324, "p1": 1, "income": -0.0}') == (
        '{"hpr":null,"capital_gain":null,"income_yield":-0.0}')
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110}') == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'


# --- the frame -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, "{}"), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (("hpr", b"{}"), {}, TypeError, "argument 'args': 'bytes' object cannot be converted to 'PyString'"),
        (("hpr", {"p0": 1}), {}, TypeError, "argument 'args': 'dict' object cannot be converted to 'PyString'"),
        ((None, None), {}, TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
        (("hpr",), {}, TypeError, "portfolio_call() missing 1 required positional argument: 'args'"),
        (("hpr", "{}", 1), {}, TypeError, "portfolio_call() takes 2 positional arguments but 3 were given"),
        ((), {"args": "{}", "name": "hpr", "x": 1}, TypeError, "portfolio_call() got an unexpected keyword argument 'x'"),
        (("\udcff", "{}"), {}, UnicodeEncodeError, None),
        (("hpr", '{"p0": "\udcff"}'), {}, UnicodeEncodeError, None),
    ],
)
def test_portfolio_call_arguments_are_checked_by_the_host(native, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        native.portfolio_call(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_keyword_arguments_and_str_subclasses(native):
    class Text(str):
        pass

    assert native.portfolio_call(args=Text('{"p0": 100, "p1": 110}'), name=Text("hpr")) == (
        '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}')


def test_catalog_takes_no_arguments(native):
    with pytest.raises(TypeError) as info:
        native.portfolio_catalog(1)
    assert str(info.value) == f"{native.__name__}.portfolio_catalog() takes no arguments (1 given)"


# --- every function, end to end ------------------------------------------------------------------

SQRT = math.sqrt
# One call of each catalog function with small arguments whose results are known by hand, and the
# result keys checked (relative 1e-9; None where the result holds null).
END_TO_END = {
    "hpr": ({"p0": 100, "p1": 110, "income": 5}, {"hpr": 0.15, "capital_gain": 0.1, "income_yield": 0.05}),
    "mean_return": ({"returns": [0.1, -0.1]}, {"value": math.exp((math.log(1.1) + math.log(0.9)) / 2) - 1}),
    "annualize": ({"r": 0.01, "days": 30}, {"value": 1.01 ** (365 / 30) - 1, "exponent": 365 / 30}),
    "twr": ({"dates": [0, 365], "values": [100, 110]},
            {"twr": 0.1, "annualized": 0.1, "days": 365.0, "subperiod_returns": [0.1]}),
    "irr": ({"flows": [-100, 110], "per_year": 12}, {"irr": 0.1, "annualized": 1.1 ** 12 - 1}),
    "xirr": ({"dates": [0, 365], "flows": [-100, 110]}, {"xirr": 0.1}),
    "nav_return": ({"nav": [10, 11], "distributions": [0, 1]},
                   {"returns": [0.2], "price_returns": [0.1], "income_returns": [0.1], "total_return": 0.2,
                    "price_return": 0.1}),
    "net_return_chain": ({"gross": 0.1, "expense": 0.02, "tax": 0.25},
                         {"gross": 0.1, "net": 0.08, "levered": 0.08, "after_tax": 0.06, "real": 0.06}),
    "fund_report": ({"dates": [0, 100], "nav": [10, 11]},
                    {"m12": None, "m36": None, "m60": None,
                     "since_inception": {"start": 0, "end": 100, "total_return": 0.1, "capital_return": 0.1,
                                         "income_return": 0.0, "average_annual_total_return": None}}),
    "portfolio_returns": ({"returns": [[0.1, -0.1], [0.2, 0.0]], "weights": [0.5, 0.5]},
                          {"returns": [0.0, 0.11], "cumulative_return": 0.11, "rebalanced": [0, 0],
                           "weights_eop": [[0.55, 0.45], [0.66 / 1.11, 0.45 / 1.11]]}),
    "contribution": ({"weights": [[0.5, 0.5]], "returns": [[0.1, 0.2]]},
                     {"contributions": [[0.05, 0.1]], "portfolio_returns": [0.15], "linked": [0.05, 0.1],
                      "cumulative_return": 0.15}),
    "taa_contribution": ({"actual": [0.6, 0.4], "policy": [0.5, 0.5], "returns": [0.1, 0.02]},
                         {"by_asset": [0.01, -0.002], "total": 0.008, "actual_return": 0.068,
                          "policy_return": 0.06}),
    "lot_round": ({"weights": [0.5, 0.5], "prices": [10000, 20000], "capital": 10_000_000},
                  {"shares": [500, 200], "weights": [0.5, 0.4], "cash": 1_000_000, "cash_weight": 0.1}),
    "covariance": ({"returns": [[0.01, 0.02], [0.03, 0.0]]}, {"cov": [[0.0002, -0.0002], [-0.0002, 0.0002]]}),
    "portfolio_risk": ({"weights": [0.5, 0.5], "cov": [[0.04, 0], [0, 0.09]]},
                       {"volatility": SQRT(0.0325), "variance": 0.0325, "percent": [0.01 / 0.0325, 0.0225 / 0.0325]}),
    "risk_decomposition": ({"returns": [0.02, 0.04, 0.06], "benchmark": [0.01, 0.02, 0.03]},
                           {"beta": 2.0, "total_variance": 0.0004, "systematic_variance": 0.0004,
                            "systematic_share": 1.0}),
    "ex_ante_tracking_error": ({"active_weights": [0.1, -0.1], "cov": [[0.04, 0], [0, 0.04]]},
                               {"tracking_error": SQRT(0.0008)}),
    "parametric_var": ({"weights": [1], "cov": [[0.0004]], "value": 1000},
                       {"var": NormalDist().inv_cdf(0.95) * 0.02, "amount": NormalDist().inv_cdf(0.95) * 20,
                        "z": NormalDist().inv_cdf(0.95), "volatility": 0.02}),
    "stress": ({"weights": [0.6, 0.4], "shocks": [-0.1, 0.05]},
               {"portfolio_return": -0.04, "contributions": [-0.06, 0.02]}),
    "scenario_replay": ({"weights": [0.5, 0.5], "returns": [[0.1, -0.1], [0, 0.1]]},
                        {"cumulative_return": 0.045, "path": [0.0, 0.045], "returns": [0.0, 0.045]}),
    "crisis_covariance": ({"cov": [[0.04, 0], [0, 0.09]], "crisis_corr": [[1, 0.5], [0.5, 1]]},
                          {"cov": [[0.04, 0.03], [0.03, 0.09]]}),
    "diversification_ratio_cfa": ({"returns": [[0.01, 0.01], [0.02, 0.02], [-0.01, -0.01]]}, {"ratio": 1.0}),
    "concentration": ({"weights": [0.5, 0.3, 0.2]},
                      {"hhi": 0.38, "effective_n": 1 / 0.38, "max_weight": 0.5, "top5_weight": 1.0}),
    "liquidity_days": ({"weights": [0.1], "capital": 1e9, "prices": [20000], "adv": [50000]},
                       {"days": [0.5], "max_days": 0.5}),
    "fund_investor": ({"nav_dates": [0, 365], "nav": [10, 11], "trades": [{"date": 0, "side": "buy", "amount": 1000}],
                       "sale_tax": 0},
                      {"units_held": 100, "market_value": 1100, "liquidation_value": 1100, "profit": 100,
                       "mwr": 0.1}),
    "min_variance": ({"cov": [[1, 0], [0, 4]]},
                     {"weights": [0.8, 0.2], "expected_return": None, "volatility": SQRT(0.8), "status": "optimal"}),
    "efficient_return": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "target_return": 0.15},
                         {"weights": [0.5, 0.5], "expected_return": 0.15, "volatility": SQRT(1.25)}),
    "efficient_risk": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "target_volatility": 2},
                       {"weights": [0.0, 1.0], "expected_return": 0.2, "volatility": 2.0}),
    "max_sharpe": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]]},
                   {"weights": [2 / 3, 1 / 3], "sharpe": (0.4 / 3) / SQRT(8 / 9)}),
    "frontier": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "points": 2},
                 {"expected_return": [0.12, 0.2], "volatility": [SQRT(0.8), 2.0], "weights": [[0.8, 0.2], [0.0, 1.0]]}),
    "risk_parity": ({"cov": [[1, 0.5], [0.5, 1]]},
                    {"weights": [0.5, 0.5], "risk_share": [0.5, 0.5], "volatility": SQRT(0.75), "status": "optimal"}),
    "black_litterman": ({"cov": [[0.04]], "pi": [0.05], "P": [[1]], "Q": [0.1], "delta": 2.5},
                        {"prior": [0.05], "posterior": [0.075], "posterior_cov": [[0.041]], "omega": [[0.002]],
                         "unconstrained_weights": [0.075 / 0.041 / 2.5]}),
    "capital_allocation": ({"rf": 0.03, "mu": 0.1, "sigma": 0.2, "risky_weight": [0, 0.5, 1, 1.5, -0.5],
                            "borrow_rate": 0.05},
                           {"expected_return": [0.03, 0.065, 0.1, 0.125, -0.005], "volatility": [0, 0.1, 0.2, 0.3, 0.1],
                            "slope_lending": 0.35, "slope_borrowing": 0.25}),
    "ddm": ({"r": 0.1, "d0": 1, "terminal_g": 0.05, "stages": [[0.2, 1]]},
            {"value": 1.2 / 1.1 + 1.26 / 0.05 / 1.1, "terminal_value": 1.26 / 0.05, "dividends": [1.2]}),
    "implied_return": ({"price": 50, "g": 0.05, "d0": 2}, {"r": 0.092, "dividend_yield": 0.042}),
    "implied_growth": ({"price": 50, "r": 0.09, "d1": 2}, {"g": 0.05}),
    "justified_pe": ({"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "trailing"}, {"pe": 8.4}),
    "pe_implied": ({"pe": 20, "payout": 0.5, "r": 0.1}, {"g": 0.075}),
}


def close_to(got, want):
    if isinstance(want, dict):
        return isinstance(got, dict) and all(k in got and close_to(got[k], v) for k, v in want.items())
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(close_to, got, want))
    if isinstance(want, (int, float)) and not isinstance(want, bool):
        return isinstance(got, (int, float)) and got == pytest.approx(want, rel=1e-9, abs=1e-12)
    return got == want


def test_the_end_to_end_table_covers_the_catalog(native):
    assert sorted(END_TO_END) == sorted(e["name"] for e in json.loads(native.portfolio_catalog()))


@pytest.mark.parametrize("name", list(END_TO_END))
def test_every_function_answers_end_to_end(native, name):
    args, want = END_TO_END[name]
    got = json.loads(native.portfolio_call(name, json.dumps(args)))
    assert close_to(got, want), (name, got)


# --- defaults ------------------------------------------------------------------------------------

# The catalog's defaults, as {function: {argument: default}}, null ones included.
DEFAULTS = {e["name"]: {k: v["default"] for k, v in e["parameters"]["properties"].items() if "default" in v}
            for e in CATALOG}


def zeros_list(entry, arg):
    """Whether the default is a number standing for a list of zeros (a number[] argument)."""
    schema = entry["parameters"]["properties"][arg]
    return schema.get("type") == "array" and isinstance(schema["default"], (int, float))


def outcome(native, name, args):
    """The result text, or the error as its class, code and message: both are compared exactly."""
    try:
        return native.portfolio_call(name, json.dumps(args))
    except errors.DavivError as exc:
        return (type(exc).__name__, exc.code, exc.message)


@pytest.mark.parametrize("entry", CATALOG, ids=[e["name"] for e in CATALOG])
def test_passing_the_catalog_defaults_changes_nothing(native, entry):
    name = entry["name"]
    args = END_TO_END[name][0]
    defaults = {k: v for k, v in DEFAULTS[name].items() if not zeros_list(entry, k)}
    # Every default the call leaves out, all at once; then each default alone in place of the value
    # given, or added where it was left out.
    assert outcome(native, name, {**defaults, **args}) == outcome(native, name, args)
    for arg, default in defaults.items():
        left_out = {k: v for k, v in args.items() if k != arg}
        assert outcome(native, name, {**left_out, arg: default}) == outcome(native, name, left_out), arg


# One call per argument with a default other than null, on arguments where the default matters:
# (function, arguments, argument, a value next to the default). The other value is close, and the
# arguments put a threshold just past the default, so that a handler taking a default of its own
# that differs however little from the catalog's gives another answer. A list of zeros stands for
# the default of a number[] argument whose default is 0.
CORRIDOR = {"returns": [[0.2228, 0.0], [0.1, 0.0], [0.0, 0.1]], "weights": [0.5, 0.5]}  # drifts 0.0501 off
FUND = {"nav_dates": [0, 365, 731], "nav": [10, 11, 12],
        "trades": [{"date": 0, "side": "buy", "amount": 1000}, {"date": 365, "side": "sell", "units": 30},
                   {"date": 731, "side": "sell", "units": 30}]}  # the second sale one day past two years
OPTIMISE = {"mu": [0.1, 0.2, 0.15], "cov": [[1, 1.5, 0], [1.5, 4, 0], [0, 0, 2]]}
LIVE_DEFAULTS = [
    ("hpr", {"p0": 100, "p1": 110}, "income", 0.001),
    ("mean_return", {"returns": [0.1, -0.05, 0.2]}, "kind", "arithmetic"),
    ("mean_return", {"returns": [0.1, -0.05, 0.2]}, "kind", "harmonic"),
    ("twr", {"dates": [0, 100, 400], "values": [100, 105, 120]}, "flows", [0, 0.001, 0]),
    # Over a year auto annualises, under one it does not.
    ("twr", {"dates": [0, 100, 365], "values": [100, 105, 120]}, "annualize", "never"),
    ("twr", {"dates": [0, 100, 364], "values": [100, 105, 120]}, "annualize", "always"),
    ("nav_return", {"nav": [10, 11, 12]}, "distributions", [0, 0.001, 0]),
    ("net_return_chain", {"gross": 0.1}, "expense", 0.001),
    ("net_return_chain", {"gross": 0.1}, "debt_ratio", 0.001),
    ("net_return_chain", {"gross": 0.1, "debt_ratio": 0.5}, "borrow_rate", 0.001),
    ("net_return_chain", {"gross": 0.1}, "tax", 0.001),
    ("net_return_chain", {"gross": 0.1}, "inflation", 0.001),
    ("fund_report", {"dates": [0, 100, 200], "nav": [10, 11, 12]}, "distributions", [0, 0.001, 0]),
    ("portfolio_returns", CORRIDOR, "rebalance", "corridor"),
    ("portfolio_returns", {**CORRIDOR, "flags": [0, 1, 0]}, "rebalance", "flags"),
    ("portfolio_returns", {**CORRIDOR, "rebalance": "corridor"}, "band", 0.0502),
    ("portfolio_returns", {**CORRIDOR, "rebalance": "corridor"}, "buy_cost", 0.001),
    ("portfolio_returns", {**CORRIDOR, "rebalance": "corridor"}, "sell_cost", 0.001),
    ("lot_round", {"weights": [0.5, 0.5], "prices": [10000, 20000], "capital": 10_000_000}, "lot", 99),
    ("covariance", {"returns": [[0.01, 0.02], [0.03, 0.0], [-0.02, 0.01]]}, "method", "ledoit_wolf"),
    ("covariance", {"returns": [[0.01, 0.02], [0.03, 0.0], [-0.02, 0.01]]}, "method", "ewma"),
    ("covariance", {"returns": [[0.01, 0.02], [0.03, 0.0], [-0.02, 0.01]], "method": "ewma"}, "lam", 0.941),
    ("parametric_var", {"weights": [0.6, 0.4], "cov": [[0.04, 0.01], [0.01, 0.09]]}, "mean", [0.001, 0]),
    ("parametric_var", {"weights": [0.6, 0.4], "cov": [[0.04, 0.01], [0.01, 0.09]]}, "level", 0.951),
    ("liquidity_days", {"weights": [0.1], "capital": 1e9, "prices": [20000], "adv": [50000]}, "participation",
     0.201),
    ("fund_investor", FUND, "subscription_fee", 0.001),
    ("fund_investor", FUND, "redemption_fee", [[0, 0.001]]),
    ("fund_investor", FUND, "sale_tax", 0.0011),
    # Whole months, rounded: 2.05 years is 25 months, and the second sale is no longer tax-free.
    ("fund_investor", FUND, "tax_exempt_years", 2.05),
    *[(name, {**OPTIMISE, **extra}, arg, other)
      for name, extra in (("min_variance", {}), ("efficient_return", {"target_return": 0.15}),
                          ("efficient_risk", {"target_volatility": 1}), ("max_sharpe", {}), ("frontier", {}))
      for arg, other in (("lower", 0.01), ("upper", 0.99))],
    ("max_sharpe", OPTIMISE, "rf", 0.001),
    ("frontier", OPTIMISE, "points", 21),
    ("black_litterman", {"cov": [[0.04]], "pi": [0.05], "P": [[1]], "Q": [0.1], "delta": 2.5}, "tau", 0.051),
    ("ddm", {"r": 0.1, "d0": 1}, "terminal_g", 0.001),
    ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05}, "kind", "trailing"),
]


def test_live_defaults_cover_every_default_but_null():
    covered = {(name, arg) for name, _, arg, _ in LIVE_DEFAULTS}
    assert covered == {(name, arg) for name, d in DEFAULTS.items() for arg, v in d.items() if v is not None}


@pytest.mark.parametrize("name, args, arg, other", LIVE_DEFAULTS,
                         ids=[f"{name}.{arg}={json.dumps(other)}" for name, _, arg, other in LIVE_DEFAULTS])
def test_each_default_is_what_leaving_the_argument_out_gives(native, name, args, arg, other):
    entry = next(e for e in CATALOG if e["name"] == name)
    default = DEFAULTS[name][arg]
    given = [default] * len(other) if zeros_list(entry, arg) else default
    left_out = outcome(native, name, args)
    assert isinstance(left_out, str), left_out
    assert outcome(native, name, {**args, arg: given}) == left_out
    # The argument is read and matters here: another value gives another answer.
    assert outcome(native, name, {**args, arg: other}) != left_out
