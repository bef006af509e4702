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

__version__ = "0.2.1"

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
