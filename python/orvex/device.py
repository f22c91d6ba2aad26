"""One device index: configuring, streaming and reading."""

import asyncio
import builtins
import contextlib
import ctypes
import math
import os
import threading
import weakref

import numpy as np

from ._library import fits_int32, lib
from ._wait import wait_in_slices
from .block import BlockBooks, Stamped
from .constants import (ALL_CHANNELS, CHANNELS, CLOCK_INTERNAL, ERR_INDEX, RANGE_1V, RANGE_10V, RANGE_100MV,
                        RING_SETS, SIGNAL_DC, SIGNAL_GROUND)
from .errors import check, error_for

RANGES = (RANGE_10V, RANGE_1V, RANGE_100MV)
COUPLINGS = {"dc": SIGNAL_DC, "ground": SIGNAL_GROUND}


def _close_index(index, opened_by):
    if os.getpid() == opened_by:
        lib.CloseDevice(index)


def _set_count(count, least=0):
    """``count`` as a number of sets that one read can deliver, or ValueError. A generator of
    blocks asks for ``least=1``: blocks of no sets would come without end and without wait."""
    try:
        sets = int(count)
    except OverflowError:
        sets = None
    if sets is None or not least <= sets <= RING_SETS:
        raise ValueError("count: allows %d to %d sample sets (what the rings hold), got %r"
                         % (least, RING_SETS, count))
    return sets


def _both(first, second):
    """A test true when both are (``first`` None counts as true)."""
    return second if first is None else (lambda: first() and second())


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
        self._last_device_dropped = 0
        self._books = BlockBooks()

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
        self._books.restart()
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
        self._last_device_dropped = max(0, lib.GetAiDeviceDropped(self.index))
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
        self._books.note_read(count)

    def read_block(self, count, timeout=1.0):
        """The next ``count`` sample sets as an :class:`orvex.Block`: the volts as :meth:`read`
        gives them (``data``), the first set's number in the stream and its sampling instant,
        and the sets lost on the host (``gap``) and by the device (``device_dropped``) since
        the previous block.

        Takes its sets from the same stream position as :meth:`read`; waits, raises and is
        interrupted by Ctrl-C as :meth:`read` is (nothing consumed by a time-out or Ctrl-C)."""
        return self._next_block(_set_count(count), _timeout_seconds(timeout))

    def blocks(self, count, timeout=1.0):
        """A generator of :meth:`read_block` (``count``, ``timeout``) blocks, one after the other
        without end: ``for block in dev.blocks(1000): ...``. The arguments are checked at the
        call (ValueError, also for a count of 0), each block's wait raises as :meth:`read`
        does, and Ctrl-C raises KeyboardInterrupt out of the loop without consuming anything."""
        sets, seconds = _set_count(count, least=1), _timeout_seconds(timeout)

        def generate():
            while True:
                yield self._next_block(sets, seconds)

        return generate()

    def ablocks(self, count, timeout=1.0):
        """An asynchronous generator of blocks for asyncio, as :meth:`blocks`:
        ``async for block in dev.ablocks(1000): ...``.

        The wait runs in the event loop's default executor, one read at a time, so the loop goes
        on with its other tasks meanwhile. Cancelling the task that waits for a block ends the
        read within a wait slice (50 ms) and then raises CancelledError; the next block starts
        where the cancelled one would have. A block whose sets arrived in that last slice is
        kept and handed out by the next block read of the same count (``read_block``,
        ``blocks`` or ``ablocks``); a plain :meth:`read` or another count passes it by, and its
        sets count in the next block's ``gap``."""
        sets, seconds = _set_count(count, least=1), _timeout_seconds(timeout)
        return self._ablocks(sets, seconds)

    async def _ablocks(self, sets, seconds):
        loop = asyncio.get_running_loop()
        while True:
            stamped = self._books.take_held(sets)
            if stamped is None:
                cancelled = threading.Event()
                work = loop.run_in_executor(None, self._get_stamped, sets, seconds, cancelled.is_set)
                try:
                    stamped = await asyncio.shield(work)
                except asyncio.CancelledError:
                    cancelled.set()
                    await self._keep_what_the_cancelled_read_took(work)
                    raise
            yield self._books.hand_out(stamped, self.device_dropped)

    async def _keep_what_the_cancelled_read_took(self, work):
        # The read ends at its next slice; only then is it known whether it took a block.
        while not work.done():
            try:
                await asyncio.wait({work})
            except asyncio.CancelledError:
                continue  # cancelled again: the read must still be waited for
        if not work.cancelled() and work.exception() is None:
            self._books.hold(work.result())

    def _next_block(self, sets, seconds):
        stamped = self._books.take_held(sets)
        if stamped is None:
            stamped = self._get_stamped(sets, seconds)
        return self._books.hand_out(stamped, self.device_dropped)

    def _get_stamped(self, sets, seconds, cancelled=None):
        """One stamped read of ``sets`` sets in slices; ``cancelled()`` true ends it before the
        next slice (TimeoutError, nothing taken)."""
        out = np.empty((len(self.channels), sets), dtype=np.float32)
        first_set, time_ns = ctypes.c_int64(), ctypes.c_int64()
        index, mask, data = self.index, self._mask, out.ctypes.data
        first_ref, time_ref = ctypes.byref(first_set), ctypes.byref(time_ns)
        running = self._stream_running_check()
        if cancelled is not None:
            running = _both(running, lambda: not cancelled())
        wait_in_slices("GetAiStamped",
                       lambda ms: lib.GetAiStamped(index, sets, mask, data, ms, first_ref, time_ref),
                       seconds, running)
        return Stamped(out, first_set.value, time_ns.value)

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

    @property
    def device_dropped(self):
        """Sample sets the device dropped on its own (its FIFO overflowed), estimated from the
        stamps of the arriving transfers, counted as ``overwritten`` is."""
        if not self._streaming:
            return self._last_device_dropped
        return check("GetAiDeviceDropped", lib.GetAiDeviceDropped(self.index))
