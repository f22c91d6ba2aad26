"""A block of sample sets placed in the stream and in time, and the bookkeeping of reads: what
the library handed over, what was handed out, and what was lost."""

import ctypes
import dataclasses
import threading
from typing import NamedTuple, Optional

import numpy as np


@dataclasses.dataclass(frozen=True, eq=False)
class Block:
    """``count`` consecutive sample sets, where they lie in the stream and when they were taken.

    ``data``: float32 volts of shape (len(channels), count), the channels in the order the
    Device was configured with, oldest set first (as :meth:`Device.read` gives them).
    ``first_set``: the number of the block's first set in the stream, counted from 0 at the
    start of the stream, every set lost on the host included. ``time_ns``: that set's sampling
    instant, nanoseconds since 1970 (``CLOCK_REALTIME``). ``gap``: the sets lost on the host
    between the previous block this Device handed out in the stream and this one (for the
    first block, since the start of the stream); sets that ``read`` or ``read_into`` delivered
    in between are not lost and not counted. ``device_dropped``: the sets the device itself
    dropped (its FIFO overflowed) since the previous block, likewise from the start for the
    first: an estimate from the stamps, placed where it was noticed. Summed over the blocks of a
    stream, ``gap`` gives every set lost on the host and ``device_dropped`` the Device's
    :attr:`~Device.device_dropped` as it stood when the last block was handed out (the arrivals
    of the 2 s after a loss may still lessen the estimate, and the next block counts that). ``clipped``: per channel (in the order of ``data``) the
    samples of the block at or beyond the channel's full scale (:attr:`Device.full_scale`): the
    input was at least that far out; None where the levels are not known (a block received over
    the network).

    A block received over the network (:func:`orvex.subscribe`) also says where it came from:
    ``source`` (the source id, None for a local read), ``stream_id`` (16 hex digits, None for a
    local read) and ``network_gap``, the sets lost on the network (messages neither received
    nor repaired) since the previous block; ``gap`` is then the sets lost on the serving host
    and ``device_dropped`` those its device dropped. Its ``data`` is a view of the received
    message, not a copy.
    """

    data: np.ndarray
    first_set: int
    time_ns: int
    gap: int
    device_dropped: int
    source: Optional[str] = None
    network_gap: int = 0
    stream_id: Optional[str] = None
    clipped: Optional[tuple] = None

    def __repr__(self):
        text = "<Block of %d sets x %d channels from set %d at %d ns, gap %d, device dropped %d" % (
            self.data.shape[1], self.data.shape[0], self.first_set, self.time_ns, self.gap, self.device_dropped)
        if self.source is not None:
            text += ", network gap %d, from %s" % (self.network_gap, self.source)
        return text + ">"


class Stamped(NamedTuple):
    """Consecutive sets taken from the library, and the stamps of the first."""

    data: np.ndarray
    first_set: int
    time_ns: int

    @property
    def sets(self):
        return self.data.shape[1]

    def split(self, count, rate):
        """The first ``count`` sets and the rest, each with its first set's stamps (the rest's
        instant ``count / rate`` seconds later)."""
        later = self.time_ns + round(count * 1e9 / rate) if self.time_ns else 0
        return (Stamped(self.data[:, :count], self.first_set, self.time_ns),
                Stamped(self.data[:, count:], self.first_set + count, later))


class Take:
    """Where one library read puts its sets: GetAiStamped fills ``data`` and writes the first
    set's number and instant only when it takes the sets. So ``taken`` tells whether the read
    took them also when an exception (Ctrl-C, a signal handler's) struck the moment the call
    returned, before its answer could be looked at."""

    __slots__ = ("data", "owned", "first_ref", "time_ref", "_first_set", "_time_ns")

    def __init__(self, data, owned):
        self.data = data  # float32 (channels, sets); ``owned``: not an array the caller passed in
        self.owned = owned
        self._first_set, self._time_ns = ctypes.c_int64(-1), ctypes.c_int64(0)
        self.first_ref, self.time_ref = ctypes.byref(self._first_set), ctypes.byref(self._time_ns)

    @property
    def taken(self):
        return self._first_set.value >= 0

    @property
    def sets(self):
        return self.data.shape[1]

    @property
    def first_set(self):
        return self._first_set.value

    @property
    def time_ns(self):
        return self._time_ns.value

    def stamped(self):
        """The sets as a Stamped that owns its array."""
        return Stamped(self.data if self.owned else self.data.copy(), self.first_set, self.time_ns)


class Carry:
    """Sets the library handed over that no read has handed out: a read interrupted (Ctrl-C, a
    cancelled task, a time-out waiting for the rest) keeps here what it had taken, and the next
    read of the Device hands those sets out first. So an interruption loses nothing and the
    stream stays whole.

    The pieces are kept in stream order. A new stream (or its end, when the library empties its
    rings) empties the carry; ``stream`` counts those, so that pieces of an earlier stream are
    never given back. Moves between the carry and a read's list are statements without calls,
    which an asynchronous exception cannot split.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._pieces = []
        self.stream = 0

    def restart(self):
        with self._lock:
            self._pieces = []
            self.stream += 1

    def sets(self):
        """The sets kept."""
        with self._lock:
            return sum(piece.sets for piece in self._pieces)

    def first(self):
        """The oldest piece, or None."""
        with self._lock:
            return self._pieces[0] if self._pieces else None

    def take(self, parts, count, stream, rate):
        """Moves up to ``count`` of the oldest sets into the list ``parts`` (nothing when the
        stream has changed since ``stream``)."""
        with self._lock:
            while count > 0 and self._pieces and stream == self.stream:
                piece = self._pieces[0]
                if piece.sets <= count:
                    count -= piece.sets
                    parts += self._pieces[:1]
                    del self._pieces[:1]
                else:
                    head, tail = piece.split(count, rate)
                    count = 0
                    parts += [head]
                    self._pieces[0] = tail

    def give_back(self, parts, stream):
        """Puts what a read had taken (``parts``: Stamped pieces and Takes) back, in stream order."""
        pieces = [part if isinstance(part, Stamped) else part.stamped() for part in parts if part_taken(part)]
        with self._lock:
            if pieces and stream == self.stream:
                self._pieces = sorted(self._pieces + pieces, key=lambda piece: piece.first_set)


def part_taken(part):
    """Whether a read's part holds sets: a piece of the carry always, a Take once the library filled it."""
    return isinstance(part, Stamped) or part.taken


class BlockBooks:
    """Where the previous block of a stream ended, so that the next one can say what was lost.

    A block's gap is its first set minus the end of the previous block minus the sets plain
    reads took in between: what is left went missing (overwritten, emptied, failed transfers,
    or sets a read took but never handed out).
    """

    def __init__(self):
        self._lock = threading.Lock()
        self.restart()

    def restart(self):
        """A new stream: nothing handed out yet."""
        with self._lock:
            self._block_end = 0
            self._read_since_block = 0
            self._dropped_at_block = 0

    def note_read(self, count):
        """A plain read delivered ``count`` sets."""
        with self._lock:
            self._read_since_block += count

    def hand_out(self, stamped, device_dropped, full_scale=None):
        """The Block of ``stamped``, ``device_dropped`` being the stream's total now; with
        ``full_scale`` (low and high levels, one array each with a level per channel) its clipped
        samples counted."""
        with self._lock:
            gap = stamped.first_set - self._block_end - self._read_since_block
            dropped = device_dropped - self._dropped_at_block
            self._block_end = stamped.first_set + stamped.data.shape[1]
            self._read_since_block = 0
            self._dropped_at_block = device_dropped
        return Block(stamped.data, stamped.first_set, stamped.time_ns, gap, dropped,
                     clipped=None if full_scale is None else clipped_counts(stamped.data, *full_scale))


def clipped_counts(data, low, high):
    """Per row of ``data`` (a channel's samples) how many are at or below ``low`` or at or above
    ``high`` of that channel, as a tuple of ints; NaN counts as neither."""
    low, high = np.asarray(low, np.float32)[:, None], np.asarray(high, np.float32)[:, None]
    return tuple(int(count) for count in np.count_nonzero((data <= low) | (data >= high), axis=1))
