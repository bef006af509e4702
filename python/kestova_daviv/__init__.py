"""kestova_daviv: quantitative analysis of shares listed on the Vietnamese exchanges.

The computations live in the native module ``kestova_daviv._native``; errors it raises are the
classes of :mod:`kestova_daviv.errors`.
"""

from . import errors
from ._native import __version__  # the build's version (KESTOVA_VERSION in CMakeLists.txt)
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
