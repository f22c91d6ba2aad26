"""The exceptions the package raises for the library's negative result codes."""

import builtins

from ._library import INT32_MIN, fits_int32, lib
from .constants import ERR_TIMEOUT


def error_text(code):
    """The library's English text for a result code ("no device attached" for -1; "unknown
    result code" for a number the library never answers)."""
    code = int(code)
    # The library never answers INT32_MIN either: a number beyond 32 bits gets its text.
    return lib.GetOrvexErrorText(code if fits_int32(code) else INT32_MIN).decode()


class OrvexError(OSError):
    """A library call answered a negative result code.

    ``code`` (also ``errno``) is the code, ``meaning`` (also ``strerror``) the library's text for
    it and ``call`` the name of the export that answered it (or would have been called).
    ``detail`` says more where the package knows more (None otherwise). ``str()`` gives them all:
    "OpenDevice: -2, device index not below the number of attached devices". The error survives
    ``pickle`` and ``copy``, so it reaches the parent of a worker process as itself.
    """

    def __init__(self, call, code, detail=None):
        self.call = call
        self.code = int(code)
        self.meaning = error_text(code)
        self.detail = detail
        super().__init__(self.code, self.meaning)

    def __str__(self):
        text = "%s: %d, %s" % (self.call, self.code, self.meaning)
        return text if self.detail is None else "%s: %s" % (text, self.detail)

    def __reduce__(self):
        return (type(self), (self.call, self.code, self.detail))


class TimeoutError(OrvexError, builtins.TimeoutError):
    """The samples did not arrive in time (code -7).

    Also a built-in ``TimeoutError``, so ``except TimeoutError`` catches it either way.
    """


def error_for(call, code, detail=None):
    """The exception for result ``code`` of ``call``: TimeoutError for -7, OrvexError otherwise."""
    return (TimeoutError if code == ERR_TIMEOUT else OrvexError)(call, code, detail)


def check(call, result):
    """Returns ``result``, or raises OrvexError (TimeoutError for -7) when it is negative."""
    if result < 0:
        raise error_for(call, result)
    return result
