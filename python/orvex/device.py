"""One device index: configuring, streaming and reading."""

import asyncio
import builtins
import contextlib
import ctypes
import math
import operator
import os
import threading
import time
import weakref

import numpy as np

from ._library import fits_int32, lib
from ._wait import wait_in_slices
from .block import BlockBooks, Carry, Stamped, Take
from .constants import (ALL_CHANNELS, CALIBRATION_RANGES, CHANNELS, CLOCK_EXTERNAL, CLOCK_INTERNAL, ERR_INDEX,
                        ERR_INVALID_ARGUMENT, ERR_NOT_OPEN, ERR_TIMEOUT, RANGES, RING_SETS, SIGNAL_DC,
                        SIGNAL_GROUND)
from .errors import TimeoutError, check, error_for

COUPLINGS = {"dc": SIGNAL_DC, "ground": SIGNAL_GROUND}
RATE_TOLERANCE = 0.01  # an achieved rate farther than this from the request is refused
OPENING_RATE = 100000.0  # the rate OpenDevice sets, until configure sets another
CLOSE_WAIT_SECONDS = 25.0  # longest that close waits for calls under way (two command time-outs and more)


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


def _channel_list(channels):
    """The channel numbers of ``channels`` (None: all eight), ascending; TypeError for anything
    but integers, ValueError for numbers outside 0 to 7, repeats or none at all."""
    if channels is None:
        return list(builtins.range(CHANNELS))
    try:
        chosen = [operator.index(channel) for channel in channels]
    except TypeError:
        raise TypeError("channels: allows a list of integers 0 to 7, got %r" % (channels,)) from None
    if not chosen or len(set(chosen)) != len(chosen) or any(not 0 <= c < CHANNELS for c in chosen):
        raise ValueError("channels: allows a list of distinct channels 0 to 7, got %r" % (channels,))
    return sorted(chosen)


def _range_volts(value):
    """``value`` as one of the library's ranges, or ValueError."""
    try:
        volts = float(value)
    except (TypeError, ValueError):
        volts = None
    if volts not in RANGES:
        raise ValueError("range: allows 10, 1, 0.1 or 0.01 volts per channel, got %r" % (value,))
    return volts


def _channel_ranges(range, channels, given):
    """The range of each of ``channels`` (ascending) from ``range``: one number for all, a mapping
    of channel to range (channels it leaves out on 10 V), or a sequence of one range per channel
    of ``given`` (``channels`` as the caller gave them, None for all eight) in that order."""
    if isinstance(range, bool):
        raise ValueError("range: allows 10, 1, 0.1 or 0.01 volts per channel, got %r" % (range,))
    if isinstance(range, (int, float)) or (isinstance(range, np.generic) and np.ndim(range) == 0):
        volts = _range_volts(range)
        return {channel: volts for channel in channels}
    if isinstance(range, dict):
        unknown = [channel for channel in range if channel not in channels]
        if unknown:
            raise ValueError("range: channel %r is not among the channels configured, %r" % (unknown[0], channels))
        return {channel: _range_volts(range.get(channel, 10.0)) for channel in channels}
    try:
        ranges = list(range)
    except TypeError:
        raise ValueError("range: allows a number, a mapping of channel to range or a sequence of ranges, got %r"
                         % (range,)) from None
    order = channels if given is None else [operator.index(channel) for channel in given]
    if len(ranges) != len(order):
        raise ValueError("range: a sequence gives one range per channel, %d for %r, got %d"
                         % (len(order), order, len(ranges)))
    return {channel: _range_volts(volts) for channel, volts in zip(order, ranges)}


def calibration_plan(ranges):
    """The CalibrateAi passes for channels on ``ranges`` (channel -> volts), as (selector,
    volts): CalibrateAi(ALL_CHANNELS) measures every channel against channel 0's range and a
    range change keeps a channel's correction, so one pass of all eight on the range most
    channels share (every channel set to it first), then each channel on another range alone. A
    range without a reference (10 mV) stays uncorrected; with one among them, each other channel
    is calibrated alone, so that no pass of all eight gives it a correction of another range."""
    shared = max(CALIBRATION_RANGES, key=lambda volts: sum(r == volts for r in ranges.values()))
    if shared not in ranges.values():
        return []
    uncorrected_among = any(volts not in CALIBRATION_RANGES for volts in ranges.values())
    passes = [] if uncorrected_among else [(ALL_CHANNELS, shared)]
    return passes + [(channel, volts) for channel, volts in sorted(ranges.items())
                     if volts in CALIBRATION_RANGES and (uncorrected_among or volts != shared)]


def _requested_rate(rate):
    """``rate`` as a float, ValueError unless it is a positive finite number."""
    requested = float(rate)
    if not (math.isfinite(requested) and requested > 0):
        raise ValueError("rate: allows a positive finite number of samples per second, got %r" % (rate,))
    return requested


def _sets_in(parts):
    return sum(part.sets for part in parts)


def _pass_by_lost(parts):
    """Leaves in ``parts`` only those after the last place where sets are missing between two."""
    for later in builtins.range(len(parts) - 1, 0, -1):
        if parts[later - 1].first_set + parts[later - 1].sets != parts[later].first_set:
            del parts[:later]
            return


def _deadline(seconds):
    return None if seconds is None else time.monotonic() + seconds


def _remaining(deadline):
    return None if deadline is None else max(0.0, deadline - time.monotonic())


class _Gate:
    """Keeps a closed Device off its index, whoever opens the index next.

    Every library call on the index runs inside the gate. Closing shuts the gate (no call
    enters any more), ends the stream (which wakes a waiting read), waits for the calls inside
    to return and only then closes the index: no call of a closed Device can reach the index
    after that, also when another Device has opened it since.
    """

    def __init__(self):
        self._changed = threading.Condition()
        self._inside = 0
        self.open = True

    @contextlib.contextmanager
    def entered(self, call):
        with self._changed:
            if not self.open:
                raise error_for(call, ERR_NOT_OPEN, "the Device is closed")
            self._inside += 1
        try:
            yield
        finally:
            with self._changed:
                self._inside -= 1
                self._changed.notify_all()

    def require_open(self, call):
        if not self.open:
            raise error_for(call, ERR_NOT_OPEN, "the Device is closed")

    def shut(self):
        with self._changed:
            self.open = False

    def wait_until_empty(self, seconds):
        with self._changed:
            self._changed.wait_for(lambda: self._inside == 0, seconds)


class Device:
    """An open device index: ``OpenDevice`` at creation, ``CloseDevice`` at :meth:`close`.

    Use it in a ``with`` block so that the device closes (and stops streaming) however the
    block ends::

        with orvex.Device(0) as dev:
            rate = dev.configure(channels=[0, 3], rate=10000)
            with dev.stream():
                block = dev.read(5000)

    A Device that is dropped without :meth:`close` is closed (its stream stopped) when it is
    collected, or at the latest when the interpreter exits. Once closed, every method raises
    OrvexError with ``ERR_NOT_OPEN`` ("the Device is closed"), also when another Device has
    opened the index since. The index belongs to the process that opened it: in a child forked
    from it, closing the Device, leaving its stream or the child's exit leave the device alone
    (the parent's stream runs on).
    """

    def __init__(self, index=0):
        """Opens device ``index`` (0 is the first attached device); raises OrvexError."""
        self.index = int(index)
        self._open = False
        self._gate = _Gate()
        if not fits_int32(self.index):
            raise error_for("OpenDevice", ERR_INDEX)  # as the library answers for any index past 127
        check("OpenDevice", lib.OpenDevice(self.index))
        self._open = True
        self._opened_by = os.getpid()
        self._closer = weakref.finalize(self, _close_index, self.index, self._opened_by)
        self.channels = list(range(CHANNELS))
        self.ranges = (10.0,) * CHANNELS  # as OpenDevice leaves every channel
        self.rate = None
        self.clock = "internal"  # the reference of the sample clock, as configure took it
        self._mask = ALL_CHANNELS
        self._streaming = False
        self._stopping = threading.Lock()
        self._released = False  # CloseDevice was called: nothing of this Device reaches the index
        # Stopping empties the rings and restarts the library's counters: what they said at the
        # end of the last stream is kept here.
        self._last_overwritten = 0
        self._last_transfer_errors = 0
        self._last_device_dropped = 0
        self._books = BlockBooks()
        self._carry = Carry()
        self._full_scale = self._read_full_scale()

    def __enter__(self):
        self._gate.require_open("OpenDevice")
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        """Stops streaming if it runs and closes the index. Closing twice does nothing.

        Calls of other threads on this Device under way end first (a waiting read at once, with
        OrvexError ERR_NOT_OPEN); every later call raises that error."""
        if not self._open:
            return
        self._open = False
        self._gate.shut()
        if os.getpid() != self._opened_by:  # a forked child: the index is the parent's
            self._streaming = False
            return
        self._stop()
        self._gate.wait_until_empty(CLOSE_WAIT_SECONDS)
        with self._stopping:
            self._released = True
            self._closer()

    def _call(self, name, *arguments):
        """Export ``name`` on this index with ``arguments``, and its answer (OrvexError for a
        negative one); OrvexError ERR_NOT_OPEN without calling it once the Device is closed."""
        with self._gate.entered(name):
            result = getattr(lib, name)(self.index, *arguments)
        return check(name, result)

    def configure(self, channels=None, range=10.0, rate=10000.0, coupling="dc", calibrate=True, *,
                  nearest_rate=False, clock="internal"):
        """Sets the device up for streaming and returns the achieved rate (sets per second).

        ``channels``: the channels to read, integers 0 to 7 (default all eight); ``read``
        returns them in ascending order. ``range``: 10, 1, 0.1 or 0.01 volts for every channel,
        or per channel a mapping ``{0: 10, 4: 0.1}`` (channels it leaves out on 10 V) or a
        sequence of one range per channel of ``channels`` in the order given (``Device.ranges``
        tells them afterwards, in ascending channel order). The 0.01 V range has no calibration
        reference: its channels stay uncorrected (gain 1, offset 0). Channels on different ranges
        are calibrated by range: one pass for the range most share, one pass for each channel on
        another.
        ``rate``: samples per second per channel, a positive finite number; the nearest clock
        setting at or above it is used. An achieved rate more than 1 % from ``rate`` (a rate
        below the slowest setting, 2.998 S/s) raises OrvexError ERR_INVALID_ARGUMENT naming
        it, unless ``nearest_rate=True`` takes it. ``coupling``:
        "dc" or "ground". ``calibrate``: measure gain and offset against the device's references
        first (a tenth of a second per pass). ``clock``: the reference the sample clock is made
        from, ``"internal"`` (the device's own 50 MHz) or ``"external:HZ"`` (a reference of HZ
        hertz, 1 to 4294967295, at the device's clock input; the rates follow from HZ), as
        ``orvex acquire --clock`` takes it; ``Device.clock`` tells it afterwards.
        Raises TypeError for channels that are not integers, ValueError for an argument outside
        those (before anything is sent), OrvexError for a library failure (CalibrateAi's -10
        included: a channel that could not be measured). ``Device.rate`` is the rate the device
        was last set to, also when configure raised after setting it.
        """
        try:
            given = None if channels is None else list(channels)  # once, should it be an iterator
        except TypeError:
            given = channels  # not channels at all: _channel_list says so
        channels = _channel_list(given)
        ranges = _channel_ranges(range, channels, given)
        requested = _requested_rate(rate)
        if coupling not in COUPLINGS:
            raise ValueError("coupling: allows 'dc' or 'ground', got %r" % (coupling,))
        external_hz = _clock_hz(clock)
        achieved = ctypes.c_double()
        self._carry.restart()  # sets kept from an interrupted read are of the settings being replaced
        self._set_ranges(ranges)
        if external_hz:
            self._call("SetClockSource", CLOCK_EXTERNAL, external_hz)
        else:
            self._call("SetClockSource", CLOCK_INTERNAL, 0)
        self.clock = clock
        self._call("SetSampleRate", requested, ctypes.byref(achieved))
        self.rate = achieved.value
        if not nearest_rate and abs(achieved.value - requested) > RATE_TOLERANCE * requested:
            raise error_for("SetSampleRate", ERR_INVALID_ARGUMENT,
                            "%r S/s asked, the nearest setting gives %r S/s (more than 1 %% off); "
                            "configure(..., nearest_rate=True) takes it" % (requested, achieved.value))
        if calibrate:
            for selector, volts in calibration_plan(ranges):
                if selector == ALL_CHANNELS:
                    self._call("SetOrvexAiRange", ALL_CHANNELS, volts)
                try:
                    self._call("CalibrateAi", selector)
                finally:
                    if selector == ALL_CHANNELS:
                        self._set_ranges(ranges)  # each channel back on its own range
        self._call("SetInputSignal", ALL_CHANNELS, COUPLINGS[coupling])
        self._call("SetTrig", 0, 1, 0)
        mask = 0
        for channel in channels:
            mask |= 1 << channel
        self._call("SetChanSel", mask)
        self.channels, self._mask = channels, mask
        self.ranges = tuple(ranges[channel] for channel in channels)
        self._full_scale = self._read_full_scale()
        return achieved.value

    def _set_ranges(self, ranges):
        """Each channel of ``ranges`` (channel -> volts) on its range: all eight at once when one
        range serves the eight."""
        if len(ranges) == CHANNELS and len(set(ranges.values())) == 1:
            self._call("SetOrvexAiRange", ALL_CHANNELS, next(iter(ranges.values())))
            return
        for channel, volts in sorted(ranges.items()):
            self._call("SetOrvexAiRange", channel, volts)

    def _read_full_scale(self):
        """(low, high): float32 arrays of the configured channels' full-scale levels now."""
        low, high = ctypes.c_float(), ctypes.c_float()
        levels = []
        for channel in self.channels:
            self._call("GetAiFullScale", channel, ctypes.byref(low), ctypes.byref(high))
            levels.append((low.value, high.value))
        return np.array([level[0] for level in levels], np.float32), np.array([level[1] for level in levels], np.float32)

    @property
    def full_scale(self):
        """Per configured channel (in the order of ``channels``) the volts its smallest and its
        largest code decode to, as (low, high): a sample at or below low, or at or above high, is
        clipped (the input was at least that far out). They follow the range and the
        calibration that ``configure`` set."""
        low, high = self._full_scale
        return tuple(zip(low.tolist(), high.tolist()))

    @contextlib.contextmanager
    def stream(self):
        """A block during which the device samples: StartRead and the start trigger on entry,
        StopRead on exit. The counters ``overwritten`` and ``transfer_errors`` restart at 0."""
        self._call("StartRead")
        self._books.restart()
        self._carry.restart()
        self._streaming = True
        try:
            self._call("SetTrig", 0, 1, 1)
            yield self
        except BaseException:
            self._stop()
            raise
        check("StopRead", self._stop())

    def _stop(self):
        """Ends the stream if one runs (also on a Device being closed): StopRead's answer, 0
        when no stream ran."""
        if os.getpid() != self._opened_by:  # a forked child (the lock may be a parent thread's)
            self._streaming = False
            return 0
        with self._stopping:
            if not self._streaming:
                return 0
            self._streaming = False
            self._carry.restart()  # StopRead empties the rings; the sets kept here go with them
            if self._released:
                return 0
            self._last_overwritten = max(0, lib.GetAiOverwritten(self.index))
            self._last_transfer_errors = max(0, lib.GetAiTransferErrors(self.index))
            self._last_device_dropped = max(0, lib.GetAiDeviceDropped(self.index))
            return lib.StopRead(self.index)

    def read(self, count, timeout=1.0):
        """The next ``count`` sample sets as a new numpy float32 array of shape
        (len(channels), count), in volts, oldest first.

        Waits up to ``timeout`` seconds for them (None: without limit); raises orvex.TimeoutError
        when they do not arrive or the stream ends first (nothing is consumed then), OrvexError
        for other failures, ValueError for a negative count or one above ``orvex.RING_SETS``
        (2,000,000, what the rings hold), which no stream can deliver, before it allocates
        anything. Ctrl-C interrupts the wait (KeyboardInterrupt) without consuming anything; the
        stream runs on and the next read starts where this one would have: sets that had
        arrived for the interrupted read are handed out by the next read of this Device."""
        sets = _set_count(count)
        seconds = _timeout_seconds(timeout)
        if sets == 0:
            self._gate.require_open("GetAiStamped")
            return np.empty((len(self.channels), 0), np.float32)
        taken = self._take(sets, seconds)
        self._books.note_read(sets)
        return taken.data

    def read_available(self):
        """Every sample set buffered now, at once, as a new float32 array of shape
        (len(channels), n), oldest first; n is 0 when none is (or no stream runs). It never
        waits: the sets that arrive later are for the next read. Takes its sets from the same
        stream position as :meth:`read`."""
        for _ in builtins.range(3):  # another thread's read may take the sets between the two calls
            waiting = self._buffered()
            if waiting == 0:
                return np.empty((len(self.channels), 0), np.float32)
            try:
                taken = self._take(waiting, 0.0)
            except TimeoutError:
                continue
            self._books.note_read(waiting)
            return taken.data
        return np.empty((len(self.channels), 0), np.float32)

    def _buffered(self):
        """The sets a read gets at once now: those an interrupted read kept, and those in the
        rings (GetAiStamped of no sets answers the free places)."""
        first, when = ctypes.c_int64(), ctypes.c_int64()
        with self._gate.entered("GetAiStamped"):
            free = lib.GetAiStamped(self.index, 0, self._mask, None, 0, ctypes.byref(first), ctypes.byref(when))
        if free == ERR_TIMEOUT:
            return self._carry.sets()
        check("GetAiStamped", free)
        return self._carry.sets() + max(0, RING_SETS - free)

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
        seconds = _timeout_seconds(timeout)
        if out.shape[1] == 0:
            self._gate.require_open("GetAiStamped")
            return out
        self._take(out.shape[1], seconds, out=out)
        self._books.note_read(out.shape[1])
        return out

    def _take(self, count, seconds, out=None, consecutive=False, cancelled=None):
        """The next ``count`` sets as a Stamped (into ``out`` when given): the sets an
        interrupted read left in the carry first, then what the library gives.

        Whatever ends the read early (a time-out, Ctrl-C, a cancelled wait, a failure) puts
        every set it had back into the carry, so nothing is consumed. ``consecutive``: the sets
        must be consecutive in the stream (a block); where sets were lost between the carried
        ones and the library's, the carried ones are passed by and count in the block's gap.
        """
        if count == 0:
            return self._take_nothing()
        parts = []  # the pieces of the carry, then Takes the library fills
        stream = self._carry.stream
        try:
            self._carry.take(parts, count, stream, self.rate or OPENING_RATE)
            deadline = _deadline(seconds)
            while True:
                if consecutive:
                    _pass_by_lost(parts)
                missing = count - _sets_in(parts)
                if missing == 0:
                    return self._joined(parts, count, out)
                into_out = out is not None and not parts
                take = Take(out if into_out else np.empty((len(self.channels), missing), np.float32),
                            owned=not into_out)
                parts += [take]  # listed before the call: if the library fills it, nothing can lose it
                self._wait_for(take, _remaining(deadline), cancelled)
        except BaseException:
            self._carry.give_back(parts, stream)
            raise

    def _take_nothing(self):
        """A block of no sets: where the next set lies (GetAiStamped of 0 sets)."""
        first = self._carry.first()
        if first is not None:
            return Stamped(first.data[:, :0], first.first_set, first.time_ns)
        take = Take(np.empty((len(self.channels), 0), np.float32), owned=True)
        self._wait_for(take, 0.0, None)
        return take.stamped()

    def _joined(self, parts, count, out):
        if len(parts) == 1 and (out is None or parts[0].data is out):
            return parts[0] if isinstance(parts[0], Stamped) else parts[0].stamped()
        data = np.empty((len(self.channels), count), np.float32) if out is None else out
        done = 0
        for part in parts:
            data[:, done:done + part.sets] = part.data
            done += part.sets
        return Stamped(data, parts[0].first_set, parts[0].time_ns)

    def _wait_for(self, take, seconds, cancelled):
        """One GetAiStamped of ``take``'s sets, waited for in slices; ``cancelled()`` true ends it
        before the next slice (TimeoutError, nothing taken)."""
        index, mask, sets, data = self.index, self._mask, take.sets, take.data.ctypes.data
        first_ref, time_ref = take.first_ref, take.time_ref
        gate = self._gate

        def attempt(ms):
            with gate.entered("GetAiStamped"):
                return lib.GetAiStamped(index, sets, mask, data, ms, first_ref, time_ref)

        running = self._stream_running_check()
        if cancelled is not None:
            running = _both(running, lambda: not cancelled())
        try:
            wait_in_slices("GetAiStamped", attempt, seconds, running)
        except TimeoutError:
            gate.require_open("GetAiStamped")  # closed meanwhile: say that rather than a time-out
            raise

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
        self._gate.require_open("GetAiStamped")

        def generate():
            while True:
                yield self._next_block(sets, seconds)

        return generate()

    def ablocks(self, count, timeout=1.0):
        """An asynchronous generator of blocks for asyncio, as :meth:`blocks`:
        ``async for block in dev.ablocks(1000): ...``.

        The wait runs in the event loop's default executor, one read at a time, so the loop goes
        on with its other tasks meanwhile. Cancelling the task that waits for a block ends the
        read within a wait slice (50 ms) and then raises CancelledError; the next read starts
        where the cancelled one would have: sets that arrived in that last slice are handed
        out by the next read of this Device, whichever it is."""
        sets, seconds = _set_count(count, least=1), _timeout_seconds(timeout)
        self._gate.require_open("GetAiStamped")
        return self._ablocks(sets, seconds)

    async def _ablocks(self, sets, seconds):
        loop = asyncio.get_running_loop()
        while True:
            cancelled = threading.Event()
            stream = self._carry.stream
            work = loop.run_in_executor(None, self._take, sets, seconds, None, True, cancelled.is_set)
            try:
                stamped = await asyncio.shield(work)
            except asyncio.CancelledError:
                cancelled.set()
                await self._keep_what_the_cancelled_read_took(work, stream)
                raise
            yield self._books.hand_out(stamped, self.device_dropped, self._full_scale)

    async def _keep_what_the_cancelled_read_took(self, work, stream):
        # The read ends at its next slice; only then is it known whether it took its sets.
        while not work.done():
            try:
                await asyncio.wait({work})
            except asyncio.CancelledError:
                continue  # cancelled again: the read must still be waited for
        if not work.cancelled() and work.exception() is None:
            self._carry.give_back([work.result()], stream)

    def _next_block(self, sets, seconds):
        return self._books.hand_out(self._take(sets, seconds, consecutive=True), self.device_dropped, self._full_scale)

    def _stream_running_check(self):
        """For a wait: a test that answers false once the stream running now has been stopped
        (by another thread); None when no stream runs."""
        if not self._streaming:
            return None
        return lambda: self._streaming and self._open

    def _counter(self, name, last):
        """A counter of the running stream, or ``last`` (its value when the last stream ended)."""
        if not self._streaming:
            return last
        return self._call(name)

    @property
    def overwritten(self):
        """Sample sets lost so far: unread sets that full rings overwrote, counted from the start
        of the running stream, or of the last one once it has stopped (also once closed)."""
        return self._counter("GetAiOverwritten", self._last_overwritten)

    @property
    def transfer_errors(self):
        """Data transfers that failed or came back short, counted as ``overwritten`` is."""
        return self._counter("GetAiTransferErrors", self._last_transfer_errors)

    @property
    def device_dropped(self):
        """Sample sets the device dropped on its own (its FIFO overflowed), estimated from the
        stamps of the arriving transfers, counted as ``overwritten`` is."""
        return self._counter("GetAiDeviceDropped", self._last_device_dropped)


def _clock_hz(clock):
    """0 for "internal", HZ for "external:HZ"; ValueError for anything else."""
    allows = "clock: allows 'internal' or 'external:HZ' (HZ 1 to 4294967295), got %r" % (clock,)
    if clock == "internal":
        return 0
    if not isinstance(clock, str) or not clock.startswith("external:"):
        raise ValueError(allows)
    digits = clock[len("external:"):]
    if not digits.isdigit() or not digits.isascii() or not 1 <= int(digits) <= 0xFFFFFFFF:
        raise ValueError(allows)
    return int(digits)
