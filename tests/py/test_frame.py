import importlib
import importlib.metadata
import inspect
import subprocess
import sys

import pytest

import kestova_daviv
from conftest import VERSION, f64
from kestova_daviv import errors

# The module's function table, in order, with each function's parameters.
TABLE = [
    ("ta_catalog", ""),
    ("ta_compute", "name, inputs, params"),
    ("fa_catalog", ""),
    ("fa_profiles", ""),
    ("fa_compute", "template, annual, quarterly, market_data, frequency, profile, overrides, ids=None"),
    ("fa_detect_template", "items"),
    ("risk_catalog", ""),
    ("risk_compute", "name, returns, benchmark, options"),
    ("risk_returns", "prices"),
    ("risk_compound_groups", "returns, groups"),
    ("risk_drawdowns", "returns"),
    ("risk_amihud", "returns, value, scale, window, min_obs"),
    ("portfolio_catalog", ""),
    ("portfolio_call", "name, args"),
    ("build_info", ""),
    ("telemetry_finish", ""),
    ("telemetry_status", ""),
    ("telemetry_enable", ""),
    ("telemetry_disable", ""),
    ("telemetry_consent_needed", ""),
    ("telemetry_consent_answer", "granted"),
    ("telemetry_set_context", "key, value"),
]
TABLE_NAMES = [name for name, _ in TABLE]


def test_module_attributes(native):
    assert native.__version__ == VERSION
    assert native.__doc__ == ""
    assert native.__all__[-1] == "__version__"
    # Every row of the table is built, listed in table order, and nothing else is.
    assert native.__all__[:-1] == TABLE_NAMES
    for name in TABLE_NAMES:
        assert callable(getattr(native, name))
    # No public function is left out of `__all__`.
    public = [name for name in dir(native) if not name.startswith("_") and callable(getattr(native, name))]
    assert sorted(public) == sorted(TABLE_NAMES)


def test_the_package_and_its_metadata_carry_the_build_version(native):
    assert kestova_daviv.__version__ == VERSION
    assert importlib.metadata.version("kestova_daviv") == VERSION


@pytest.mark.parametrize("name, params", TABLE)
def test_every_function_has_its_text_signature(native, name, params):
    fn = getattr(native, name)
    assert str(inspect.signature(fn)) == f"({params})"
    assert fn.__doc__.splitlines()[0].strip(), "a summary line follows the signature"


def test_second_import_returns_the_same_module_without_running_the_body(native):
    before = native.ta_compute
    sys.modules.pop("kestova_daviv._native")
    try:
        again = importlib.import_module("kestova_daviv._native")
    finally:
        sys.modules["kestova_daviv._native"] = native
    assert again is native
    assert again.ta_compute is before


def test_sub_interpreters_are_refused():
    code = (
        "import _xxsubinterpreters as si\n"
        "import kestova_daviv._native\n"
        "try:\n"
        "    si.run_string(si.create(), 'import kestova_daviv._native')\n"
        "except si.RunFailedError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout
    assert "does not support sub-interpreters" in out.stdout


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("sma", {}, {}, 1), {}, "ta_compute() takes 3 positional arguments but 4 were given"),
        (("sma",), {}, "ta_compute() missing 2 required positional arguments: 'inputs' and 'params'"),
        ((), {}, "ta_compute() missing 3 required positional arguments: 'name', 'inputs', and 'params'"),
        (("sma", {}), {}, "ta_compute() missing 1 required positional argument: 'params'"),
        (("sma", {}, {}), {"nam": 1}, "ta_compute() got an unexpected keyword argument 'nam'"),
        (("sma", {}, {}), {"name": "x"}, "ta_compute() got multiple values for argument 'name'"),
        ((5, {}, {}), {}, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (("sma", 5, {}), {}, "argument 'inputs': 'int' object cannot be converted to 'PyDict'"),
        (("sma", {}, [1]), {}, "argument 'params': 'list' object cannot be converted to 'PyDict'"),
        # Types are checked in argument order.
        ((None, 5, 5), {}, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_binding_errors(native, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        native.ta_compute(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "function, args, message",
    [
        # One wording for every count, one-parameter functions included.
        ("risk_returns", (b"", b""), "risk_returns() takes 1 positional arguments but 2 were given"),
        ("fa_detect_template", ([], 1, 2), "fa_detect_template() takes 1 positional arguments but 3 were given"),
        ("portfolio_call", ("hpr", "{}", None), "portfolio_call() takes 2 positional arguments but 3 were given"),
        ("fa_compute", (None,) * 9, "fa_compute() takes from 7 to 8 positional arguments but 9 were given"),
    ],
)
def test_too_many_positional_arguments(native, function, args, message):
    with pytest.raises(TypeError) as info:
        getattr(native, function)(*args)
    assert str(info.value) == message


NO_ARGUMENT_FUNCTIONS = [
    "ta_catalog", "fa_catalog", "fa_profiles", "risk_catalog", "portfolio_catalog", "build_info",
    "telemetry_finish", "telemetry_status", "telemetry_enable", "telemetry_disable", "telemetry_consent_needed",
]


def host_refusal(call) -> str:
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


def test_the_no_argument_functions_are_those_with_an_empty_signature(native):
    empty = [name for name in native.__all__ if getattr(getattr(native, name), "__text_signature__", None) == "()"]
    assert empty == NO_ARGUMENT_FUNCTIONS


@pytest.mark.parametrize("name", NO_ARGUMENT_FUNCTIONS)
def test_no_argument_functions_refuse_arguments_as_the_host_does(native, name):
    # The calling kind "no arguments": the refusals are the interpreter's own, worded as for a
    # function of its own library that takes none.
    import time

    fn = getattr(native, name)
    own = f"{native.__name__}.{name}()"
    for args, kwargs in [((1,), {}), ((None, 2), {}), ((), {"x": 1}), ((1,), {"x": 1})]:
        expected = host_refusal(lambda: time.time(*args, **kwargs)).replace("time.time()", own)
        assert host_refusal(lambda: fn(*args, **kwargs)) == expected
    assert host_refusal(lambda: fn(1)) == f"{own} takes no arguments (1 given)"


def test_keyword_arguments_bind_by_name(native):
    with pytest.raises(errors.UnknownIndicatorError):
        native.ta_compute(params={}, inputs={}, name="no_such_indicator")


@pytest.mark.parametrize(
    "inputs, exc, message",
    [
        ({"close": b"\0" * 12}, RuntimeError, "column buffer is not a whole number of float64 values"),
        ({"close": bytearray(8)}, TypeError, "'bytearray' object cannot be converted to 'PyBytes'"),
        ({"close": memoryview(b"\0" * 8)}, TypeError, "'memoryview' object cannot be converted to 'PyBytes'"),
        ({1: f64([1.0])}, TypeError, "'int' object cannot be converted to 'PyString'"),
        # Every value is type-checked before any buffer is read.
        ({"x": b"\0" * 12, "close": "text"}, TypeError, "'str' object cannot be converted to 'PyBytes'"),
        # Buffers under keys that are not handed on are still read.
        ({"close": f64([1.0]), "extra": b"\0" * 12}, RuntimeError, "column buffer is not a whole number of float64 values"),
    ],
)
def test_column_reading_errors(native, inputs, exc, message):
    with pytest.raises(exc) as info:
        native.ta_compute("no_such_indicator", inputs, {})
    assert str(info.value) == message


def test_bytes_subclass_and_empty_bytes_are_columns(native):
    class Col(bytes):
        pass

    with pytest.raises(errors.UnknownIndicatorError):
        native.ta_compute("no_such_indicator", {"close": Col(f64([1.0, 2.0])), "open": b""}, {})


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (None, RuntimeError, "parameter `length` must be an int, float, bool or str"),
        ([1], RuntimeError, "parameter `length` must be an int, float, bool or str"),
        (1 + 2j, RuntimeError, "parameter `length` must be an int, float, bool or str"),
        (2**64, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
    ],
)
def test_parameter_conversion_errors(native, value, exc, message):
    with pytest.raises(exc) as info:
        native.ta_compute("no_such_indicator", {}, {"length": value})
    if message is not None:
        assert str(info.value) == message


class TestErrorBridge:
    """What the frame raises depends only on what errors._from_native returns."""

    def call(self, native):
        native.ta_compute("no_such_indicator", {}, {})

    def test_engine_error_reaches_from_native_with_five_positional_values(self, native, monkeypatch):
        seen = []

        def spy(*args, **kwargs):
            seen.append((args, kwargs))
            return ValueError("x")

        monkeypatch.setattr(errors, "_from_native", spy)
        with pytest.raises(ValueError):
            self.call(native)
        assert seen == [(("DAVIV_UNKNOWN_INDICATOR", "input", "không có chỉ báo `no_such_indicator`", False, None), {})]

    def test_instance_is_raised_unchanged(self, native, monkeypatch):
        instance = KeyError("mine")
        try:
            raise instance
        except KeyError:
            pass
        tb = instance.__traceback__
        monkeypatch.setattr(errors, "_from_native", lambda *a: instance)
        with pytest.raises(KeyError) as info:
            self.call(native)
        assert info.value is instance
        # The traceback it carried is kept (the raise adds frames in front of it).
        walk = info.value.__traceback__
        frames = []
        while walk is not None:
            frames.append(walk)
            walk = walk.tb_next
        assert tb in frames

    def test_class_is_raised_without_value(self, native, monkeypatch):
        monkeypatch.setattr(errors, "_from_native", lambda *a: LookupError)
        with pytest.raises(LookupError) as info:
            self.call(native)
        assert info.value.args == ()

    def test_other_objects_become_type_error(self, native, monkeypatch):
        monkeypatch.setattr(errors, "_from_native", lambda *a: 42)
        with pytest.raises(TypeError) as info:
            self.call(native)
        assert str(info.value) == "exceptions must derive from BaseException"

    def test_missing_attribute_surfaces_as_attribute_error(self, native, monkeypatch):
        monkeypatch.delattr(errors, "_from_native")
        with pytest.raises(AttributeError):
            self.call(native)

    def test_failing_call_surfaces(self, native, monkeypatch):
        def boom(*a):
            raise ZeroDivisionError("boom")

        monkeypatch.setattr(errors, "_from_native", boom)
        with pytest.raises(ZeroDivisionError):
            self.call(native)

    def test_import_failure_surfaces_as_import_error(self, native, monkeypatch):
        monkeypatch.setitem(sys.modules, "kestova_daviv.errors", None)
        with pytest.raises(ImportError):
            self.call(native)
