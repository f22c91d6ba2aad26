"""Finding and loading libOrvex, and the C signatures of its exports."""

import ctypes
import ctypes.util
import os
import sysconfig

_SONAME = "libOrvex.so.0"
_NAMES = (_SONAME, "libOrvex.so")

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def fits_int32(value):
    """Whether ``value`` reaches the library unchanged as an int32: ctypes cuts larger numbers
    to their low 32 bits without a word (2**32 would become 0)."""
    return INT32_MIN <= value <= INT32_MAX


def _candidate_dirs():
    """Folders to look in before the system's library path, nearest first (ORVEX_LIBRARY, a
    path to the library, comes before all of them).

    Installed, the package is PREFIX/lib/python3/dist-packages/orvex and the library PREFIX/lib
    (or PREFIX/lib/<multiarch>). The build tree mirrors that layout (BUILD/lib/python3/...), and a
    source checkout finds a build in its build/ folder.
    """
    package = os.path.dirname(os.path.abspath(__file__))
    lib = os.path.normpath(os.path.join(package, "..", "..", ".."))
    dirs = [lib]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(os.path.join(lib, multiarch))
    dirs.append(os.path.normpath(os.path.join(package, "..", "..", "build", "lib")))
    return dirs


def _load():
    chosen = os.environ.get("ORVEX_LIBRARY")
    if chosen:
        try:
            return ctypes.CDLL(chosen)
        except OSError as error:
            raise ImportError("orvex: ORVEX_LIBRARY=%s cannot be loaded: %s" % (chosen, error)) from error
    for folder in _candidate_dirs():
        for name in _NAMES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return ctypes.CDLL(path)
    found = ctypes.util.find_library("Orvex")
    try:
        return ctypes.CDLL(found or _SONAME)
    except OSError as error:
        raise ImportError(
            "orvex: libOrvex.so not found beside the package (%s) nor on the system's library path;"
            " install it, or name it in ORVEX_LIBRARY" % ", ".join(_candidate_dirs())
        ) from error


_I32, _I64, _U32, _F32, _F64 = ctypes.c_int32, ctypes.c_int64, ctypes.c_uint32, ctypes.c_float, ctypes.c_double

# The C signatures of the exports the package calls, as orvex.h and orvex_sim.h declare them (a
# test holds them to the headers): name -> (result type, argument types). The sample arrays go
# as plain addresses (c_void_p), so that a numpy array's buffer is passed as it is.
SIGNATURES = {
    "FindUSBDAQ": (_I32, []),
    "OpenDevice": (_I32, [_I32]),
    "CloseDevice": (None, [_I32]),
    "SetOrvexAiRange": (_I32, [_I32, _I32, _F32]),
    "SetInputSignal": (_I32, [_I32, _I32, _I32]),
    "SetClockSource": (_I32, [_I32, _I32, _U32]),
    "SetTrig": (_I32, [_I32, _I32, _I32, _I32]),
    "SetChanSel": (_I32, [_I32, _I32]),
    "SetSampleRate": (_I32, [_I32, _F64, ctypes.POINTER(_F64)]),
    "CalibrateAi": (_I32, [_I32, _I32]),
    "StartRead": (_I32, [_I32]),
    "StopRead": (_I32, [_I32]),
    "GetAi": (_I32, [_I32, _I32, _I32, ctypes.c_void_p, _I32]),
    "GetAiStamped": (_I32, [_I32, _I32, _I32, ctypes.c_void_p, _I32, ctypes.POINTER(_I64), ctypes.POINTER(_I64)]),
    "GetAiOverwritten": (_I64, [_I32]),
    "GetAiDeviceDropped": (_I64, [_I32]),
    "GetAiTransferErrors": (_I64, [_I32]),
    "GetAiFullScale": (_I32, [_I32, _I32, ctypes.POINTER(_F32), ctypes.POINTER(_F32)]),
    "GetOrvexErrorText": (ctypes.c_char_p, [_I32]),
    "GetOrvexLastFailure": (_I32, [_I32, ctypes.POINTER(ctypes.c_char), _I32]),
    "GetOrvexVersion": (ctypes.c_char_p, []),
    "UseSimulatedDevices": (_I32, [_I32]),
}


def _declare(lib):
    for name, (restype, argtypes) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib = _declare(_load())
