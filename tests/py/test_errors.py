import pickle
import subprocess
import sys

import pytest

from kestova_daviv import errors


@pytest.mark.parametrize(
    "code, cls, bases",
    [
        ("DAVIV_INVALID_PARAMETER", errors.InvalidParameterError, (ValueError,)),
        ("DAVIV_INPUT_DATA", errors.InputDataError, (ValueError,)),
        ("DAVIV_UNKNOWN_INDICATOR", errors.UnknownIndicatorError, (LookupError,)),
        ("DAVIV_UNKNOWN_RATIO", errors.UnknownRatioError, (LookupError,)),
        ("DAVIV_UNKNOWN_FUNCTION", errors.UnknownFunctionError, (LookupError,)),
        ("DAVIV_SOMETHING_NEW", errors.DavivError, ()),
    ],
)
def test_from_native_maps_codes_and_keeps_fields(code, cls, bases):
    exc = errors._from_native(code, "input", "thông điệp", False, None)
    assert type(exc) is cls
    assert isinstance(exc, errors.DavivError)
    for base in bases:
        assert isinstance(exc, base)
    assert str(exc) == "thông điệp"
    assert (exc.code, exc.category, exc.message, exc.retryable, exc.action) == (
        code, "input", "thông điệp", False, None)
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is cls
    assert (back.code, back.category, back.message, back.retryable, back.action) == (
        exc.code, exc.category, exc.message, exc.retryable, exc.action)
    assert str(back) == str(exc)


def test_errors_module_imports_without_the_native_module():
    code = (
        "import sys, importlib.abc\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        if name == 'kestova_daviv._native': raise ImportError('blocked')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import kestova_daviv.errors as e\n"
        "print(type(e._from_native('DAVIV_INPUT_DATA', 'input', 'm', False, 'act')).__name__)\n"
        "assert 'kestova_daviv._native' not in sys.modules\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "InputDataError"
