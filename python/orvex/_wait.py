"""Waiting for samples in short slices, so that Ctrl-C reaches a blocking read.

Python runs its signal handlers only between bytecodes, never while a library call waits. So no
library wait lasts longer than a slice: between two slices the handlers run, and a SIGINT raises
KeyboardInterrupt within about one slice. A library read that times out takes nothing, so a wait
cut into slices delivers exactly the samples one long wait would, and an interrupted read leaves
them all for the next one.
"""

import math
import time

from .errors import ERR_TIMEOUT, check

SLICE_SECONDS = 0.05


def wait_in_slices(call, attempt, timeout, stream_running=None):
    """Calls ``attempt(ms)`` until it answers other than ERR_TIMEOUT, and returns that answer
    through :func:`check`; raises TimeoutError when ``timeout`` seconds (None: no limit) pass.

    ``attempt`` is one library wait of at most ``ms`` milliseconds that answers ERR_TIMEOUT, and
    takes nothing, when the samples are not there in time (GetAi, or a read with the same rules).
    It is called at least once, so samples already there are returned whatever the time-out.
    ``call`` names the export in the error.

    The wait ends at once, as one long library wait would, when an attempt answers ERR_TIMEOUT
    before its slice has passed (the library does that when StopRead, ClearDataFifo or an
    unplugged device ends the stream), and before the next slice when ``stream_running()``
    answers false (a stop that came between two slices).
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        remaining = SLICE_SECONDS if deadline is None else min(SLICE_SECONDS, deadline - time.monotonic())
        slice_ms = max(0, math.ceil(remaining * 1000.0))
        started = time.monotonic()
        result = attempt(slice_ms)
        if result != ERR_TIMEOUT:
            return check(call, result)
        now = time.monotonic()
        ended_early = now - started < slice_ms / 1000.0
        out_of_time = deadline is not None and now >= deadline
        stopped = stream_running is not None and not stream_running()
        if ended_early or out_of_time or stopped:
            return check(call, result)
