"""kestova_daviv: quantitative analysis of shares listed on the Vietnamese exchanges.

The computations live in the native module ``kestova_daviv._native``; errors it raises are the
classes of :mod:`kestova_daviv.errors`.
"""

from . import errors
from .errors import (
    DavivError,
    InputDataError,
    InvalidParameterError,
    UnknownFunctionError,
    UnknownIndicatorError,
    UnknownRatioError,
)

__all__ = [
    "errors",
    "DavivError",
    "InvalidParameterError",
    "InputDataError",
    "UnknownIndicatorError",
    "UnknownRatioError",
    "UnknownFunctionError",
    "__version__",
]


def __getattr__(name):
    # The version is the build's (KESTOVA_VERSION in CMakeLists.txt), which the native module
    # carries; asked for only when needed, so that importing the package (and its errors) does
    # not load the module.
    if name == "__version__":
        from ._native import __version__

        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
