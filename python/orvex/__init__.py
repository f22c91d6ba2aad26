"""orvex: Python access to Orvex data-acquisition devices, through libOrvex.

Records into numpy arrays::

    import orvex
    orvex.simulate(1)                         # virtual devices instead of the USB bus
    with orvex.Device(0) as dev:
        rate = dev.configure(channels=[0, 3], range=10.0, rate=10000, coupling="dc")
        with dev.stream():
            block = dev.read(5000, timeout=2.0)   # float32, shape (2, 5000), volts
            stamped = dev.read_block(5000)       # a Block: data, first_set, time_ns, gap, device_dropped

Every failure of the library raises :class:`OrvexError` (an ``OSError``) with the code and its
meaning; a time-out raises its subclass :class:`TimeoutError`. ``orvex.__version__`` is the
version of the library the package loaded. :meth:`Device.blocks` and the asyncio
:meth:`Device.ablocks` give one Block after another.

Reads the files of ``orvex acquire`` (HDF5, WAV, FLAC, raw, CSV) back in volts::

    rec = orvex.load("run.h5")                # rec.samples: float32, shape (sets, channels)
    rec.sample_rate, rec.gaps, rec.times()

Receives the blocks a server (``orvex serve``) publishes, with every loss by cause (pyzmq)::

    for block in orvex.subscribe("tcp://lab1:5710"):
        block.data, block.first_set, block.gap, block.device_dropped, block.network_gap
"""

from ._library import fits_int32 as _fits_int32, lib as _lib
from .constants import *  # noqa: F401,F403 (the header's numbers: orvex.ALL_CHANNELS, orvex.ERR_TIMEOUT, ...)
from .constants import ERR_INVALID_ARGUMENT as _ERR_INVALID_ARGUMENT
from .block import Block
from .device import Device
from .errors import OrvexError, TimeoutError, check as _check, error_for as _error_for, error_text
from .recording import Gap, Recording, RecordingWarning, load
from .recording import Recordings, Span
from .network import NetworkError, Slices, Subscription, subscribe

__all__ = ["Device", "Block", "OrvexError", "TimeoutError", "simulate", "device_count", "error_text",
           "library_version", "load", "Recording", "Gap", "RecordingWarning"]
__all__ += ["subscribe", "Subscription", "Slices", "NetworkError"]
__all__ += ["Recordings", "Span"]


def simulate(count=1):
    """Replaces the USB bus by ``count`` virtual devices (1 to 16) at their defaults; 0 goes
    back to the bus. Only while no device is open (OrvexError -11 otherwise); OrvexError -9 for
    another count."""
    count = int(count)
    if not _fits_int32(count):
        raise _error_for("UseSimulatedDevices", _ERR_INVALID_ARGUMENT)
    _check("UseSimulatedDevices", _lib.UseSimulatedDevices(count))


def device_count():
    """The number of attached devices (or virtual devices after :func:`simulate`)."""
    return _lib.FindUSBDAQ()


def library_version():
    """The loaded library's version, "major.minor.patch"."""
    return _lib.GetOrvexVersion().decode()


__version__ = library_version()
