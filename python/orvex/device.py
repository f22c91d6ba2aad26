"""One device index: configuring, streaming and reading."""

import builtins
import contextlib
import ctypes
import math
import os
import weakref

import numpy as np

from ._library import fits_int32, lib
from ._wait import wait_in_slices
from .constants import (ALL_CHANNELS, CHANNELS, CLOCK_INTERNAL, ERR_INDEX, RANGE_1V, RANGE_10V, RANGE_100MV,
                        RING_SETS, SIGNAL_DC, SIGNAL_GROUND)
from .errors import check, error_for

RANGES = (RANGE_10V, RANGE_1V, RANGE_100MV)
COUPLINGS = {"dc": SIGNAL_DC, "ground": SIGNAL_GROUND}


def _close_index(index, opened_by):
    if os.getpid() == opened_by:
        lib.CloseDevice(index)


def _set_count(count):
    """``count`` as a number of sets that one read can deliver, or ValueError."""
    try:
        sets = int(count)
    except OverflowError:
        sets = None
    if sets is None or not 0 <= sets <= RING_SETS:
        raise ValueError("count: allows 0 to %d sample sets (what the rings hold), got %r" % (RING_SETS, count))
    return sets


def _timeout_seconds(timeout):
    """``timeout`` in seconds, None for no limit (None or infinity), 0 for a negative one."""
    if timeout is None:
        return None
    seconds = float(timeout)
    if math.isnan(seconds):
        raise ValueError("timeout: allows seconds or None, got %r" % (timeout,))
    return None if seconds == math.inf else max(0.0, seconds)


class Device:
    """An open device index: ``OpenDevice`` at creation, ``CloseDevice`` at :meth:`close`.

    Use it in a ``with`` block so that the device closes (and stops streaming) however the
    block ends::

        with orvex.Device(0) as dev:
            rate = dev.configure(channels=[0, 3], rate=10000)
            with dev.stream():
                block = dev.read(5000)

    A Device that is dropped without :meth:`close` is closed (its stream stopped) when it is
    collected, or at the latest when the interpreter exits. The index belongs to the process that
    opened it: in a child forked from it, closing the Device, leaving its stream or the child's
    exit leave the device alone (the parent's stream runs on).
    """

    def __init__(self, index=0):
        """Opens device ``index`` (0 is the first attached device); raises OrvexError."""
        self.index = int(index)
        self._open = False
        if not fits_int32(self.index):
            raise error_for("OpenDevice", ERR_INDEX)  # as the library answers for any index past 127
        check("OpenDevice", lib.OpenDevice(self.index))
        self._open = True
        self._opened_by = os.getpid()
        self._closer = weakref.finalize(self, _close_index, self.index, self._opened_by)
        self.channels = list(range(CHANNELS))
        self.rate = None
        self._mask = ALL_CHANNELS
        self._streaming = False
        # Stopping empties the rings and restarts the library's counters: what they said at the
        # end of the last stream is kept here.
        self._last_overwritten = 0
        self._last_transfer_errors = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        """Stops streaming if it runs and closes the index. Closing twice does nothing."""
        if self._open:
            self._stop()
            self._open = False
            self._closer()

    def configure(self, channels=None, range=10.0, rate=10000.0, coupling="dc", calibrate=True):
        """Sets the device up for streaming and returns the achieved rate (sets per second).

        ``channels``: the channels to read, 0 to 7 (default all eight); ``read`` returns them in
        ascending order. ``range``: 10, 1 or 0.1 volts, for every channel. ``rate``: samples per
        second per channel; the nearest clock setting at or above it is used. ``coupling``: "dc"
        or "ground". ``calibrate``: measure gain and offset against the device's references
        first (a tenth of a second per pass).
        Raises ValueError for an argument outside those, OrvexError for a library failure
        (CalibrateAi's -10 included: a channel that could not be measured).
        """
        chosen = list(builtins.range(CHANNELS)) if channels is None else [int(c) for c in channels]
        if not chosen or len(set(chosen)) != len(chosen) or any(not 0 <= c < CHANNELS for c in chosen):
            raise ValueError("channels: allows a list of distinct channels 0 to 7, got %r" % (channels,))
        channels = sorted(chosen)
        if float(range) not in RANGES:
            raise ValueError("range: allows 10, 1 or 0.1 volts, got %r" % (range,))
        if coupling not in COUPLINGS:
            raise ValueError("coupling: allows 'dc' or 'ground', got %r" % (coupling,))
        achieved = ctypes.c_double()
        check("SetOrvexAiRange", lib.SetOrvexAiRange(self.index, ALL_CHANNELS, float(range)))
        check("SetClockSource", lib.SetClockSource(self.index, CLOCK_INTERNAL, 0))
        check("SetSampleRate", lib.SetSampleRate(self.index, float(rate), ctypes.byref(achieved)))
        if calibrate:
            check("CalibrateAi", lib.CalibrateAi(self.index, ALL_CHANNELS))
        check("SetInputSignal", lib.SetInputSignal(self.index, ALL_CHANNELS, COUPLINGS[coupling]))
        check("SetTrig", lib.SetTrig(self.index, 0, 1, 0))
        mask = 0
        for channel in channels:
            mask |= 1 << channel
        check("SetChanSel", lib.SetChanSel(self.index, mask))
        self.channels, self._mask, self.rate = channels, mask, achieved.value
        return achieved.value

    @contextlib.contextmanager
    def stream(self):
        """A block during which the device samples: StartRead and the start trigger on entry,
        StopRead on exit. The counters ``overwritten`` and ``transfer_errors`` restart at 0."""
        check("StartRead", lib.StartRead(self.index))
        self._streaming = True
        try:
            check("SetTrig", lib.SetTrig(self.index, 0, 1, 1))
            yield self
        except BaseException:
            self._stop()
            raise
        check("StopRead", self._stop())

    def _stop(self):
        if not (self._streaming and self._open):
            return 0
        if os.getpid() != self._opened_by:
            self._streaming = False
            return 0
        self._last_overwritten = max(0, lib.GetAiOverwritten(self.index))
        self._last_transfer_errors = max(0, lib.GetAiTransferErrors(self.index))
        self._streaming = False
        return lib.StopRead(self.index)

    def read(self, count, timeout=1.0):
        """The next ``count`` sample sets as a new numpy float32 array of shape
        (len(channels), count), in volts, oldest first.

        Waits up to ``timeout`` seconds for them (None: without limit); raises orvex.TimeoutError
        when they do not arrive or the stream ends first (nothing is consumed then), OrvexError
        for other failures, ValueError for a negative count or one above ``orvex.RING_SETS``
        (2,000,000, what the rings hold), which no stream can deliver, before it allocates
        anything. Ctrl-C interrupts the wait (KeyboardInterrupt) without consuming anything; the
        stream runs on and the next read starts where this one would have."""
        sets = _set_count(count)
        seconds = _timeout_seconds(timeout)
        out = np.empty((len(self.channels), sets), dtype=np.float32)
        self._get(out, seconds)
        return out

    def read_into(self, out, timeout=1.0):
        """Fills ``out``, a C-contiguous writeable float32 array of shape (len(channels), n),
        with the next n sample sets, and returns it. Raises ValueError for another array (or n
        above ``orvex.RING_SETS``), orvex.TimeoutError and OrvexError as :meth:`read` does."""
        if (
            not isinstance(out, np.ndarray)
            or out.dtype != np.float32
            or out.ndim != 2
            or out.shape[0] != len(self.channels)
            or not out.flags.c_contiguous
            or not out.flags.writeable
        ):
            raise ValueError(
                "out: allows a C-contiguous writeable float32 array of shape (%d, n)" % len(self.channels)
            )
        if out.shape[1] > RING_SETS:
            raise ValueError("out: allows at most %d sample sets (what the rings hold), got %d"
                             % (RING_SETS, out.shape[1]))
        self._get(out, _timeout_seconds(timeout))
        return out

    def _get(self, out, seconds):
        count = out.shape[1]
        if count == 0:
            return
        index, mask, data = self.index, self._mask, out.ctypes.data
        wait_in_slices("GetAi", lambda ms: lib.GetAi(index, count, mask, data, ms), seconds,
                       self._stream_running_check())

    def _stream_running_check(self):
        """For a wait: a test that answers false once the stream running now has been stopped
        (by another thread); None when no stream runs."""
        if not self._streaming:
            return None
        return lambda: self._streaming and self._open

    @property
    def overwritten(self):
        """Sample sets lost so far: unread sets that full rings overwrote, counted from the start
        of the running stream, or of the last one once it has stopped."""
        if not self._streaming:
            return self._last_overwritten
        return check("GetAiOverwritten", lib.GetAiOverwritten(self.index))

    @property
    def transfer_errors(self):
        """Data transfers that failed or came back short, counted as ``overwritten`` is."""
        if not self._streaming:
            return self._last_transfer_errors
        return check("GetAiTransferErrors", lib.GetAiTransferErrors(self.index))
