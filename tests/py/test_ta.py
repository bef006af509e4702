"""The indicator engine end to end through ta_catalog and ta_compute: the catalog, parameter and
dispatch errors, the frame's argument reading, no result on too few rows for every indicator,
and the indicators whose routine is a series kernel or a formula per row (sma, ema, wma, smma, mom,
variance, true_range, the price averages, ad, vwap and the pivot levels) against hand-computed
bits and their oracles."""

import json
import math
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from conftest import f64, fma, from_f64
from kestova_daviv import errors
from ta_golden import FIXTURES, check_golden, golden_cases

NAN = math.nan
INF = math.inf
I64_MAX = 2**63 - 1

# The expected catalog, in table order, as its JSON.
CATALOG = json.loads((FIXTURES / "catalog.json").read_text(encoding="utf-8"))


def bar_inputs(n, columns=("open", "high", "low", "close", "volume", "group")):
    """n rows of a plausible bar series for every named column."""
    base = {
        "open": [100.0 + (i % 7) for i in range(n)],
        "high": [103.0 + (i % 7) for i in range(n)],
        "low": [98.0 + (i % 5) for i in range(n)],
        "close": [101.0 + (i % 6) for i in range(n)],
        "volume": [1000.0 + 10 * i for i in range(n)],
        "group": [float(i // 5) for i in range(n)],
    }
    return {k: f64(base[k]) for k in columns}


def raises_engine_error(native, cls, code, message, name, inputs, params):
    with pytest.raises(cls) as info:
        native.ta_compute(name, inputs, params)
    assert (info.value.code, str(info.value)) == (code, message)
    assert info.value.category == "input"


# ---- catalog --------------------------------------------------------------------------------


def test_catalog_lists_the_58_indicators(native):
    doc = json.loads(native.ta_catalog())
    assert len(doc) == 58
    assert doc == CATALOG
    for entry, expected in zip(doc, CATALOG):
        assert list(entry) == ["name", "group", "inputs", "params", "shape", "title", "standard", "confidence"]
        for p, want in zip(entry["params"], expected["params"]):
            assert list(p) == ["name", "annotation", "default", "advanced"]
            assert type(p["default"]) is type(want["default"]), (entry["name"], p["name"])


def test_catalog_text_is_compact_and_writes_defaults_by_kind(native):
    text = native.ta_catalog()
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    assert text.startswith('[{"name":"sma",') and text.endswith('"confidence":"C"}]')
    assert '{"name":"divisor","annotation":"float","default":100000000,"advanced":false}' in text
    assert '"default":6.0,' in text and '"default":0.85,' in text and '"default":0.015,' in text
    assert '{"name":"true_range","group":"volatility","inputs":["high","low","close"],"params":[],' in text


# ---- dispatch errors ------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["SMA", " sma", "sma ", "", "rsï", "Sma"])
def test_unknown_indicator_names_the_text_passed(native, name):
    raises_engine_error(native, errors.UnknownIndicatorError, "DAVIV_UNKNOWN_INDICATOR",
                        f"không có chỉ báo `{name}`", name, bar_inputs(5), {})


@pytest.mark.parametrize("name, params, bad", [
    ("sma", {"slow": 1, "fast": 1}, "fast"),
    ("sma", {"Length": 14}, "Length"),
    ("sma", {"length": 14, "Length": 14}, "Length"),  # keys are walked in byte order
    ("obv", {"length": 1}, "length"),
    ("true_range", {"x": "y"}, "x"),
    ("kst", {"roc1": 5, "roc5": 5}, "roc5"),
])
def test_undeclared_parameter_is_rejected(native, name, params, bad):
    raises_engine_error(native, errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                        f"tham số `{bad}` không hợp lệ: unknown parameter", name, bar_inputs(5), params)


def test_unknown_parameter_is_reported_before_a_missing_column(native):
    raises_engine_error(native, errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                        "tham số `x` không hợp lệ: unknown parameter", "sma", {}, {"x": 1})


@pytest.mark.parametrize("inputs", [
    {"close": f64(range(10)), "high": f64(range(9))},
    {"close": f64(range(10)), "group": f64([])},
    {"open": f64([]), "close": f64([1.0])},
    # Columns sma never reads count too, whatever the other keys hold.
    {"close": f64(range(30)), "volume": f64(range(29)), "Volume": f64(range(30))},
    {"close": f64(range(30)), "low": f64(range(31)), "vwap": f64([])},
])
def test_every_present_column_must_have_the_same_length(native, inputs):
    raises_engine_error(native, errors.InputDataError, "DAVIV_INPUT_DATA",
                        "các cột đầu vào phải cùng độ dài", "sma", inputs, {})


@pytest.mark.parametrize("name, columns, missing", [
    ("atr", ("high",), "low"),  # high, low, close are tested in that order
    ("psar", ("high", "low"), "close"),  # required although never read
    ("eom", ("high", "low", "volume"), "close"),
    ("vwap", ("high", "low", "close", "volume"), "group"),
    ("sma", ("open", "high", "low", "volume"), "close"),
    ("ohlc4", ("high", "low", "close"), "open"),
])
def test_missing_required_column(native, name, columns, missing):
    raises_engine_error(native, errors.InputDataError, "DAVIV_INPUT_DATA",
                        f"thiếu cột đầu vào `{missing}`", name, bar_inputs(5, columns), {})


# ---- parameter values -----------------------------------------------------------------------

NOT_INT = "phải là số nguyên"
NOT_NUMBER = "phải là số"
NOT_TEXT = "phải là chuỗi khác rỗng"
PIVOT_METHODS = "chỉ nhận traditional, fibonacci, woodie, classic, demark, camarilla"


@pytest.mark.parametrize("name, params, param, reason", [
    ("sma", {"length": True}, "length", NOT_INT),
    ("sma", {"length": 14.0}, "length", NOT_INT),
    ("sma", {"length": "14"}, "length", NOT_INT),
    ("sma", {"length": 0}, "length", "phải >= 1, nhận 0"),
    ("sma", {"length": -3}, "length", "phải >= 1, nhận -3"),
    ("mom", {"length": -2**63}, "length", "phải >= 1, nhận -9223372036854775808"),
    ("hma", {"length": 1}, "length", "phải >= 2, nhận 1"),
    ("squeeze", {"kc_length": 1}, "kc_length", "phải >= 2, nhận 1"),
    ("bbands", {"std": True}, "std", NOT_NUMBER),
    ("bbands", {"std": "2"}, "std", NOT_NUMBER),
    ("bbands", {"std": 0}, "std", "phải > 0, nhận 0"),
    ("bbands", {"std": -1}, "std", "phải > 0, nhận -1"),
    ("bbands", {"std": 0.0}, "std", "phải > 0, nhận 0.0"),
    ("bbands", {"std": -0.0}, "std", "phải > 0, nhận -0.0"),
    ("bbands", {"std": -1.5}, "std", "phải > 0, nhận -1.5"),
    ("bbands", {"std": NAN}, "std", "phải > 0, nhận nan"),
    ("bbands", {"std": INF}, "std", "phải > 0, nhận inf"),
    ("bbands", {"std": -INF}, "std", "phải > 0, nhận -inf"),
    ("bbands", {"std": -1e-05}, "std", "phải > 0, nhận -1e-05"),
    ("eom", {"divisor": -1e16}, "divisor", "phải > 0, nhận -1e+16"),
    ("psar", {"af0": 0.02, "af": -0.0001}, "af", "phải > 0, nhận -0.0001"),
    ("alma", {"offset": 1.5}, "offset", "phải trong [0, 1], nhận 1.5"),
    ("alma", {"offset": -1}, "offset", "phải trong [0, 1], nhận -1"),
    ("alma", {"offset": NAN}, "offset", "phải trong [0, 1], nhận nan"),
    ("alma", {"offset": True}, "offset", NOT_NUMBER),
    ("alma", {"sigma": 0, "offset": 2}, "sigma", "phải > 0, nhận 0"),  # read in table order
    ("vwap", {"anchor": 1}, "anchor", NOT_TEXT),
    ("vwap", {"anchor": ""}, "anchor", NOT_TEXT),
    ("vwap", {"anchor": False}, "anchor", NOT_TEXT),
    ("pivots", {"method": ""}, "method", NOT_TEXT),
    ("pivots", {"method": "Fibonacci"}, "method", PIVOT_METHODS),
    ("pivots", {"method": " traditional"}, "method", PIVOT_METHODS),
    ("pivots", {"method": 1}, "method", NOT_TEXT),
    ("stochrsi", {"rsi_length": 1}, "rsi_length", "phải >= 2, nhận 1"),
    ("kst", {"roc2": 0, "roc3": "x", "signal": 0}, "roc2", "phải >= 1, nhận 0"),
    ("macd", {"fast": 1, "signal": 0}, "fast", "phải >= 2, nhận 1"),
    ("massi", {"fast": 0, "slow": 0}, "fast", "phải >= 1, nhận 0"),
])
def test_parameter_reasons(native, name, params, param, reason):
    raises_engine_error(native, errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                        f"tham số `{param}` không hợp lệ: {reason}", name, bar_inputs(5), params)


@pytest.mark.parametrize("name, params", [
    ("alma", {"offset": 0}),
    ("alma", {"offset": 1.0}),
    ("alma", {"offset": 1, "sigma": 1e-300}),
    ("bbands", {"std": 3}),
    ("eom", {"divisor": 1e8}),
    ("vwap", {"anchor": "tuần"}),
])
def test_values_at_their_bounds_are_accepted(native, name, params):
    # Too few rows: the parameters are read and checked, then the indicator gives no result.
    cols = {k: f64([]) for k in ("open", "high", "low", "close", "volume", "group")}
    if name == "vwap":
        assert native.ta_compute(name, cols, params)["name"] == "VWAP_TUẦN"
    else:
        assert native.ta_compute(name, cols, params) is None


# ---- frame: reading the arguments -----------------------------------------------------------


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


def test_int_subclass_is_an_int_and_float_subclass_a_float(native):
    close = {"close": f64([1, 2, 3, 4])}
    assert native.ta_compute("sma", close, {"length": IntSub(3)})["name"] == "SMA_3"
    for value in (FloatSub(3.0), np.float64(3.0)):
        raises_engine_error(native, errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                            f"tham số `length` không hợp lệ: {NOT_INT}", "sma", close, {"length": value})
    # A float-annotated parameter keeps the kind: the float subclass prints as a float.
    raises_engine_error(native, errors.InvalidParameterError, "DAVIV_INVALID_PARAMETER",
                        "tham số `std` không hợp lệ: phải > 0, nhận -2.0", "bbands", close, {"std": FloatSub(-2)})
    hlcvg = bar_inputs(3)
    assert native.ta_compute("vwap", hlcvg, {"anchor": StrSub("m")})["name"] == "VWAP_M"


@pytest.mark.parametrize("value", [None, Decimal("3"), np.int64(3), [3], Fraction(3, 1), 3j])
def test_parameter_of_another_type_is_a_runtime_error(native, value):
    with pytest.raises(RuntimeError) as info:
        native.ta_compute("sma", {"close": f64([1, 2, 3])}, {"length": value})
    assert str(info.value) == "parameter `length` must be an int, float, bool or str"


@pytest.mark.parametrize("value", [2**64, 2**63, -2**63 - 1])
def test_integer_parameter_outside_64_bits_overflows(native, value):
    with pytest.raises(OverflowError):
        native.ta_compute("sma", {"close": f64([1, 2, 3])}, {"length": value})


def test_parameter_key_must_be_a_str(native):
    with pytest.raises(TypeError) as info:
        native.ta_compute("sma", {"close": f64([1, 2, 3])}, {1: 3})
    assert str(info.value) == "'int' object cannot be converted to 'PyString'"


@pytest.mark.parametrize("args, message", [
    ((b"sma", {}, {}), "argument 'name': 'bytes' object cannot be converted to 'PyString'"),
    (("sma", [], {}), "argument 'inputs': 'list' object cannot be converted to 'PyDict'"),
    (("sma", {}, None), "argument 'params': 'NoneType' object cannot be converted to 'PyDict'"),
    (("sma", {1: f64([1.0])}, {}), "'int' object cannot be converted to 'PyString'"),
    (("sma", {"close": bytearray(8)}, {}), "'bytearray' object cannot be converted to 'PyBytes'"),
    (("sma", {"close": memoryview(b"12345678")}, {}), "'memoryview' object cannot be converted to 'PyBytes'"),
    # Types are all checked before any buffer: the 12-byte value comes first, the str is reported.
    (("sma", {"x": b"1" * 12, "close": "1.0"}, {}), "'str' object cannot be converted to 'PyBytes'"),
])
def test_argument_type_errors(native, args, message):
    with pytest.raises(TypeError) as info:
        native.ta_compute(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("inputs", [
    {"close": f64([1, 2, 3]), "extra": b"1" * 12},  # under a key that is not handed on
    {"close": b"1" * 12},
    {"close": f64([1, 2, 3]), "high": b"\x00"},
])
def test_every_buffer_must_be_whole_float64_values(native, inputs):
    with pytest.raises(RuntimeError) as info:
        native.ta_compute("sma", inputs, {})
    assert str(info.value) == "column buffer is not a whole number of float64 values"


def test_only_exactly_named_columns_are_handed_on(native):
    # "Close" (one value) is read and checked but not passed, so its length does not count.
    res = native.ta_compute("sma", {"Close": f64([9.0]), "close": f64([1, 2, 3, 4]), "CLOSE": b""},
                            {"length": 2})
    assert from_f64(res["columns"][0][2])[1:] == [1.5, 2.5, 3.5]


def test_subclasses_of_dict_and_bytes_are_accepted(native):
    class D(dict):
        pass

    res = native.ta_compute("sma", D(close=BytesSub(f64([1, 2, 3]))), D(length=3))
    assert res["name"] == "SMA_3"


def test_result_dictionary_layout(native):
    res = native.ta_compute("sma", {"close": f64([1, 2, 3, 4])}, {"length": 3})
    assert list(res) == ["shape", "name", "category", "columns", "span"]
    assert (res["shape"], res["name"], res["category"], res["span"]) == ("series", "SMA_3", "overlap", [])
    [(col_name, dtype, buf)] = res["columns"]
    assert (col_name, dtype, type(buf)) == ("SMA_3", "float64", bytearray)
    values = from_f64(buf)
    assert math.isnan(values[0]) and math.isnan(values[1]) and values[2:] == [2.0, 3.0]
    # The cells left unwritten hold the quiet NaN 0x7FF8000000000000.
    assert bytes(buf[:8]) == struct.pack("<Q", 0x7FF8000000000000)


# ---- no result on too few rows --------------------------------------------------------------

# The fewest rows with which each indicator gives a result under its default parameters; 0 for
# those that always give one.
MIN_ROWS = {
    "sma": 14, "ema": 14, "wma": 10, "hma": 12, "smma": 7, "alma": 10, "vwma": 20, "adx": 28,
    "ichimoku": 52, "psar": 2, "supertrend": 11, "dm": 14, "linreg": 14, "aroon": 15, "rsi": 15,
    "stoch": 18, "stochrsi": 30, "mom": 11, "roc": 10, "ao": 34, "cci": 14, "willr": 14, "tsi": 38,
    "cmo": 10, "uo": 29, "fisher": 9, "cg": 10, "kst": 45, "macd": 34, "bbands": 14, "kc": 21,
    "atr": 15, "stdev": 14, "donchian": 20, "massi": 41, "ui": 27, "squeeze": 21, "squeeze_pro": 21,
    "true_range": 2, "obv": 1, "cmf": 20, "ad": 0, "vp": 10, "vwap": 0, "pvo": 26, "efi": 14,
    "eom": 15, "nvi": 2, "mfi": 15, "pivots": 0, "mad": 30, "variance": 30, "hl2": 0, "hlc3": 0,
    "ohlc4": 0, "midprice": 14, "decreasing": 1, "increasing": 1,
}
BUILT_HERE = ["sma", "ema", "wma", "smma", "mom", "variance", "true_range", "ad", "vwap", "pivots",
              "hl2", "hlc3", "ohlc4"]


def test_min_rows_table_covers_the_catalog(native):
    assert list(MIN_ROWS) == [e["name"] for e in json.loads(native.ta_catalog())]


@pytest.mark.parametrize("name", [k for k, v in MIN_ROWS.items() if v > 0])
def test_one_row_too_few_gives_no_result(native, name):
    assert native.ta_compute(name, bar_inputs(MIN_ROWS[name] - 1), {}) is None
    assert native.ta_compute(name, bar_inputs(0), {}) is None


@pytest.mark.parametrize("name", BUILT_HERE)
def test_enough_rows_give_a_result(native, name):
    n = MIN_ROWS[name]
    res = native.ta_compute(name, bar_inputs(n), {})
    assert res is not None
    assert all(len(buf) == 8 * n for _, _, buf in res["columns"])


@pytest.mark.parametrize("name", [k for k, v in MIN_ROWS.items() if v == 0])
def test_indicators_without_a_window_give_empty_columns_for_no_rows(native, name):
    res = native.ta_compute(name, bar_inputs(0), {})
    assert res is not None and res["columns"] and all(len(buf) == 0 for _, _, buf in res["columns"])


@pytest.mark.parametrize("name, params", [
    ("sma", {"length": I64_MAX}),
    ("mom", {"length": I64_MAX}),
    ("hma", {"length": I64_MAX}),  # length + 2
    ("adx", {"length": I64_MAX}),  # 2 x length
    ("ui", {"length": I64_MAX}),  # 2 x length - 1
    ("tsi", {"fast": I64_MAX, "slow": I64_MAX}),
    ("macd", {"fast": I64_MAX, "signal": I64_MAX}),
    ("kst", {"roc4": I64_MAX, "sma4": I64_MAX}),
    # In 64 bits these bounds would wrap round to 1, 0 and 1 and let the routine run.
    ("stoch", {"k": I64_MAX, "d": I64_MAX, "smooth_k": 5}),
    ("stochrsi", {"length": I64_MAX, "rsi_length": I64_MAX, "k": 3}),
    ("massi", {"fast": I64_MAX, "slow": 2**62 + 2}),
])
def test_huge_parameters_give_no_result_without_wrapping(native, name, params):
    assert native.ta_compute(name, bar_inputs(50), params) is None


# ---- the kernel indicators: the arithmetic of each row by hand ------------------------------


def test_small_worked_examples(native):
    def run(name, values, length):
        res = native.ta_compute(name, {"close": f64(values)}, {"length": length})
        return from_f64(res["columns"][0][2])

    def same(got, want):
        return len(got) == len(want) and all(
            (math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(got, want))

    assert same(run("sma", [1, 2, 3, 4], 3), [NAN, NAN, 2, 3])
    assert same(run("sma", [1, NAN, 3, 4, 5], 2), [NAN] * 5)
    assert same(run("ema", [1, NAN, 3], 1), [1, NAN, 3])
    assert same(run("ema", [1, 2, 3, 4], 3), [NAN, NAN, 2, 3])
    assert same(run("smma", [1, 3, 5], 2), [NAN, 2, 3.5])
    assert same(run("wma", [1, 2, 3], 3), [NAN, NAN, 14 / 6])
    assert same(run("mom", [1, 4, 9], 2), [NAN, NAN, 8])
    assert same(run("variance", [1, 3], 2), [NAN, 1])
    assert same(run("variance", [0.1] * 40, 7), [NAN] * 6 + [0.0] * 34)
    assert run("sma", list(range(14)), 14)[-1] == 6.5  # length equal to the row count: one value


def hand_sma(x, w):
    out, s = [NAN] * len(x), 0.0
    for i in range(w - 1):
        s = s + x[i]
    for i in range(w - 1, len(x)):
        s = s + x[i]
        out[i] = s / w
        s = s - x[i - w + 1]
    return out


def hand_ema(x, w):
    out, s = [NAN] * len(x), 0.0
    for i in range(w):
        s = s + x[i]
    a = s / w
    out[w - 1] = a
    alpha = 2.0 / (w + 1.0)
    for j in range(w, len(x)):
        a = fma(x[j] - a, alpha, a)
        out[j] = a
    return out


def hand_rma(x, w):
    out, s = [NAN] * len(x), -0.0
    for i in range(w):
        s = s + x[i]
    a = s / w
    out[w - 1] = a
    m = w + -1.0
    for j in range(w, len(x)):
        a = (a * m + x[j]) / w
        out[j] = a
    return out


def hand_wma(x, w):
    out, d = [NAN] * len(x), ((1.0 + w) * w) * 0.5
    for i in range(w - 1, len(x)):
        s = 0.0
        for k in range(1, w + 1):
            s = s + k * x[i - w + k]
        out[i] = s / d
    return out


def sample():
    return json.loads((FIXTURES / "ohlcv.json").read_text(encoding="utf-8"))["columns"]


def bits(values):
    return [struct.pack("<d", v) if not math.isnan(v) else "nan" for v in values]


@pytest.mark.parametrize("name, hand, length", [
    ("sma", hand_sma, 14), ("sma", hand_sma, 3),
    ("ema", hand_ema, 14), ("ema", hand_ema, 5),
    ("smma", hand_rma, 7), ("smma", hand_rma, 20),
    ("wma", hand_wma, 10),
])
def test_moving_averages_are_bit_exact_over_the_sample(native, name, hand, length):
    close = sample()["close"]
    res = native.ta_compute(name, {"close": f64(close)}, {"length": length})
    assert bits(from_f64(res["columns"][0][2])) == bits(hand(close, length))


def test_ema_rounds_its_update_once(native):
    x = [37.5, 58.4, 70.9, 83.6]
    got = from_f64(native.ta_compute("ema", {"close": f64(x)}, {"length": 2})["columns"][0][2])
    assert got[1:] == hand_ema(x, 2)[1:]
    # A separately rounded product and sum would give 63.25 in row 2, the fused update 63.25000000000001.
    assert got[2] != (x[2] - got[1]) * (2.0 / 3.0) + got[1]


def test_true_range_and_price_averages_by_hand(native):
    s = sample()
    h, lo, c, o = s["high"], s["low"], s["close"], s["open"]
    cols = {k: f64(s[k]) for k in ("open", "high", "low", "close")}
    tr = [NAN] + [max(abs(c[i - 1] - lo[i]), max(abs(c[i - 1] - h[i]), h[i] - lo[i])) for i in range(1, len(c))]
    assert bits(from_f64(native.ta_compute("true_range", cols, {})["columns"][0][2])) == bits(tr)
    assert from_f64(native.ta_compute("hl2", cols, {})["columns"][0][2]) == [(a + b) * 0.5 for a, b in zip(h, lo)]
    assert from_f64(native.ta_compute("hlc3", cols, {})["columns"][0][2]) == [
        ((a + b) + x) / 3 for a, b, x in zip(h, lo, c)]
    assert from_f64(native.ta_compute("ohlc4", cols, {})["columns"][0][2]) == [
        (((a + b) + x) + y) * 0.25 for a, b, x, y in zip(h, lo, c, o)]


def test_true_range_edges(native):
    one = {"high": f64([2.0]), "low": f64([1.0]), "close": f64([1.5])}
    assert native.ta_compute("true_range", one, {}) is None
    res = native.ta_compute("true_range", {"high": f64([10, 12]), "low": f64([9, 11]), "close": f64([NAN, 10])}, {})
    values = from_f64(res["columns"][0][2])
    assert math.isnan(values[0]) and values[1] == 1.0  # NaN previous close: high - low


def test_price_averages_give_nan_only_in_rows_holding_one(native):
    cols = {"open": f64([1, 1, 1]), "high": f64([4, NAN, 4]), "low": f64([2, 2, 2]), "close": f64([3, 3, NAN])}
    assert [math.isnan(v) for v in from_f64(native.ta_compute("hl2", cols, {})["columns"][0][2])] == [
        False, True, False]
    assert [math.isnan(v) for v in from_f64(native.ta_compute("ohlc4", cols, {})["columns"][0][2])] == [
        False, True, True]


# ---- ad and vwap ----------------------------------------------------------------------------


def test_ad_rows_without_range_add_nothing(native):
    cols = {"high": f64([10, 5, 12]), "low": f64([8, 5, NAN]), "close": f64([9.5, 5, 11]),
            "volume": f64([100, 300, 50])}
    # row 0: ((9.5 - 8) - (10 - 9.5)) / 2 * 100 = 50; rows 1 and 2 have no range (NaN low gives 0).
    assert from_f64(native.ta_compute("ad", cols, {})["columns"][0][2]) == [50.0, 50.0, 50.0]


def test_vwap_groups_by_value_bit_for_bit(native):
    cols = {
        "high": f64([3, 6, 9, 3, 6, 3]), "low": f64([3, 6, 9, 3, 6, 3]), "close": f64([3, 6, 9, 3, 6, 3]),
        "volume": f64([1, 1, 2, NAN, 1, 1]),
        "group": f64([0.0, 0.0, 1.0, 0.0, NAN, -0.0]),
    }
    res = native.ta_compute("vwap", cols, {"anchor": "w"})
    assert res["name"] == "VWAP_W" and res["category"] == "overlap"
    v = from_f64(res["columns"][0][2])
    assert v[:3] == [3.0, 4.5, 9.0]
    assert math.isnan(v[3])  # a NaN volume: its sums do not move, the row is NaN
    assert math.isnan(v[4])  # a NaN group
    assert v[5] == 3.0  # -0.0 is a group of its own


def test_vwap_group_that_reappears_continues_its_sums(native):
    cols = {"high": f64([2, 4, 6]), "low": f64([2, 4, 6]), "close": f64([2, 4, 6]), "volume": f64([1, 1, 1]),
            "group": f64([7, 8, 7])}
    assert from_f64(native.ta_compute("vwap", cols, {})["columns"][0][2]) == [2.0, 4.0, 4.0]


# ---- pivots ---------------------------------------------------------------------------------


def hand_pivots(method, o, h, lo, c):
    rows = []
    for i in range(len(c)):
        H, L, C = h[i], lo[i], c[i]
        R = H - L
        P = ((H + L) + C) / 3
        if method == "traditional":
            lv = [P, P * 2 - H, P - R, P * 2 - (H * 2 - L), P * 3 - (H * 3 - L),
                  P * 2 - L, P + R, (H - L * 2) + P * 2, (H - L * 3) + P * 3]
        elif method == "fibonacci":
            lv = [P, P - R * 0.382, P - R * 0.618, P - R, NAN, P + R * 0.382, P + R * 0.618, P + R, NAN]
        elif method == "woodie":
            P = ((o[i + 1] if i + 1 < len(c) else NAN) * 2 + (H + L)) * 0.25
            S3, R3 = L - (H - P) * 2, (P - L) * 2 + H
            lv = [P, P * 2 - H, P - R, S3, S3 - R, P * 2 - L, P + R, R3, R3 + R]
        elif method == "classic":
            lv = [P, P * 2 - H, P - R, P - (R + R), P - R * 3, P * 2 - L, P + R, (R + R) + P, R * 3 + P]
        elif method == "demark":
            X = C + (L * 2 + H) if C < o[i] else C + (H * 2 + L) if C > o[i] else C * 2 + (H + L)
            lv = [X * 0.25, X * 0.5 - H, NAN, NAN, NAN, X * 0.5 - L, NAN, NAN, NAN]
        else:
            r = R * 1.1
            lv = [P, C - r / 12, C - r / 6, C - r * 0.25, C - r * 0.5, C + r / 12, C + r / 6, C + r * 0.25,
                  C + r * 0.5]
        rows.append(lv)
    return [bits([r[k] for r in rows]) for k in range(9)]


@pytest.mark.parametrize("method, short", [
    ("traditional", "TRAD"), ("fibonacci", "FIBO"), ("woodie", "WOOD"), ("classic", "CLAS"),
    ("demark", "DEMA"), ("camarilla", "CAMA"),
])
def test_pivot_levels_by_hand(native, method, short):
    # Rows with close below, above and equal to the open, over the sample's first rows.
    s = sample()
    o, h, lo, c = (s[k][:12] for k in ("open", "high", "low", "close"))
    c[5] = o[5]
    res = native.ta_compute("pivots", {"open": f64(o), "high": f64(h), "low": f64(lo), "close": f64(c)},
                            {"method": method})
    name = f"PIVOTS_{short}_D"
    assert (res["name"], res["shape"], res["category"], res["span"]) == (name, "frame", "overlap", [])
    assert [col[0] for col in res["columns"]] == [
        f"{name}_{lvl}" for lvl in ("P", "S1", "S2", "S3", "S4", "R1", "R2", "R3", "R4")]
    assert [bits(from_f64(col[2])) for col in res["columns"]] == hand_pivots(method, o, h, lo, c)


# ---- oracles --------------------------------------------------------------------------------


@pytest.mark.parametrize("indicator, case", golden_cases(
    "sma", "ema", "wma", "smma", "mom", "variance", "true_range", "ad", "hl2", "hlc3", "ohlc4", "vwap"))
def test_matches_the_oracle(native, indicator, case):
    check_golden(native, indicator, case)
