"""A block of sample sets placed in the stream and in time, and the bookkeeping of its losses."""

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
    :attr:`~Device.device_dropped`.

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

    def __repr__(self):
        text = "<Block of %d sets x %d channels from set %d at %d ns, gap %d, device dropped %d" % (
            self.data.shape[1], self.data.shape[0], self.first_set, self.time_ns, self.gap, self.device_dropped)
        if self.source is not None:
            text += ", network gap %d, from %s" % (self.network_gap, self.source)
        return text + ">"


class Stamped(NamedTuple):
    """What one stamped library read gave: the sets and the stamps of the first."""

    data: np.ndarray
    first_set: int
    time_ns: int


class BlockBooks:
    """Where the previous block of a stream ended, so that the next one can say what was lost.

    A block's gap is its first set minus the end of the previous block minus the sets plain
    reads took in between: what is left went missing (overwritten, emptied, failed transfers,
    or a block read but never handed out). A block read after a cancelled wait is held here
    until the next block read of its size hands it out; any other read first lets it go, and
    its sets then count in the next gap.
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
            self._held: Optional[Stamped] = None

    def note_read(self, count):
        """A plain read delivered ``count`` sets (and passed any held block by)."""
        with self._lock:
            self._held = None
            self._read_since_block += count

    def hold(self, stamped):
        """Keeps a block read for nobody, for the next block read of its size."""
        with self._lock:
            self._held = stamped

    def take_held(self, count):
        """The held block when it has ``count`` sets, else None; either way nothing is held after."""
        with self._lock:
            held, self._held = self._held, None
        return held if held is not None and held.data.shape[1] == count else None

    def hand_out(self, stamped, device_dropped):
        """The Block of ``stamped``, ``device_dropped`` being the stream's total now."""
        with self._lock:
            gap = stamped.first_set - self._block_end - self._read_since_block
            dropped = device_dropped - self._dropped_at_block
            self._block_end = stamped.first_set + stamped.data.shape[1]
            self._read_since_block = 0
            self._dropped_at_block = device_dropped
        return Block(stamped.data, stamped.first_set, stamped.time_ns, gap, dropped)
