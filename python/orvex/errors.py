"""The exceptions the package raises for the library's negative result codes."""

import builtins

from ._library import lib
from .constants import ERR_TIMEOUT


def error_text(code):
    """The library's English text for a result code ("no device attached" for -1)."""
    return lib.GetOrvexErrorText(int(code)).decode()


class OrvexError(OSError):
    """A library call answered a negative result code.

    ``code`` is the code (-1 to -11), ``meaning`` the library's text for it and ``call`` the
    name of the export that answered it.
    """

    def __init__(self, call, code):
        self.call = call
        self.code = int(code)
        self.meaning = error_text(code)
        super().__init__(self.code, "%s: %d, %s" % (call, self.code, self.meaning))

    def __str__(self):
        return self.strerror


class TimeoutError(OrvexError, builtins.TimeoutError):
    """The samples did not arrive in time (code -7).

    Also a built-in ``TimeoutError``, so ``except TimeoutError`` catches it either way.
    """


def check(call, result):
    """Returns ``result``, or raises OrvexError (TimeoutError for -7) when it is negative."""
    if result < 0:
        raise (TimeoutError if result == ERR_TIMEOUT else OrvexError)(call, result)
    return result
