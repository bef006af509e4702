"""Exceptions raised by kestova_daviv.

The native module reports every engine error through :func:`_from_native`, which maps the error
code to one of the classes below. This module never imports the native module.
"""

from __future__ import annotations

__all__ = [
    "DavivError",
    "InvalidParameterError",
    "InputDataError",
    "UnknownIndicatorError",
    "UnknownRatioError",
    "UnknownFunctionError",
]


class DavivError(Exception):
    """Base class of the package's errors.

    ``str()`` of an instance is its message; ``code``, ``category``, ``message``, ``retryable``
    and ``action`` keep what the native module reported.
    """

    def __init__(
        self,
        message: str,
        code: str = "",
        category: str = "",
        retryable: bool = False,
        action: str | None = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.category = category
        self.retryable = retryable
        self.action = action

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (
            type(self),
            (self.message, self.code, self.category, self.retryable, self.action),
        )


class InvalidParameterError(DavivError, ValueError):
    """A parameter, option or argument is not acceptable."""


class InputDataError(DavivError, ValueError):
    """Input data are missing, malformed or inconsistent."""


class UnknownIndicatorError(DavivError, LookupError):
    """No indicator or risk measure has this name."""


class UnknownRatioError(DavivError, LookupError):
    """No ratio has this id."""


class UnknownFunctionError(DavivError, LookupError):
    """No portfolio function has this name."""


_BY_CODE: dict[str, type[DavivError]] = {
    "DAVIV_INVALID_PARAMETER": InvalidParameterError,
    "DAVIV_INPUT_DATA": InputDataError,
    "DAVIV_UNKNOWN_INDICATOR": UnknownIndicatorError,
    "DAVIV_UNKNOWN_RATIO": UnknownRatioError,
    "DAVIV_UNKNOWN_FUNCTION": UnknownFunctionError,
}


def _from_native(code, category, message, retryable, action):
    """Build (never raise) the exception for an error reported by the native module."""
    cls = _BY_CODE.get(code, DavivError)
    return cls(message, code, category, bool(retryable), action)
