"""The orvex Python package against virtual devices."""

import asyncio
import builtins
import copy
import ctypes
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import orvex
from conftest import SOURCE_DIR
from orvex._wait import wait_in_slices

FULL_SCALE = 8388607


def python_child(script):
    """Starts ``script`` in a new interpreter with this one's package, its output as text."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("channels, calibrate", [([0, 3], True), ([7], False), ([3, 0], False), (None, False)])
def test_read_gives_each_channel_its_own_row(virtual_device, channels, calibrate):
    with orvex.Device(0) as dev:
        rate = dev.configure(channels=channels, range=10.0, rate=10000, coupling="dc", calibrate=calibrate)
        assert rate == pytest.approx(10000, rel=1e-3)
        expected = sorted(channels) if channels is not None else list(range(8))
        assert dev.channels == expected
        with dev.stream():
            block = dev.read(2000, timeout=2.0)
        assert block.dtype == np.float32 and block.shape == (len(expected), 2000)
        # The virtual inputs sit at 0.5 + 0.5 k volts: calibrated within a millivolt, uncalibrated
        # within the front end's error (0.14 % of gain at most).
        expected_volts = [0.5 + 0.5 * k for k in expected]
        np.testing.assert_allclose(block.mean(axis=1), expected_volts, atol=1e-3 if calibrate else 1e-2)


def test_ground_coupling_reads_zero(virtual_device):
    with orvex.Device(0) as dev:
        dev.configure(channels=[5], range=1.0, rate=5000, coupling="ground", calibrate=False)
        with dev.stream():
            assert abs(dev.read(1000, timeout=2.0).mean()) < 1e-3


def test_consecutive_reads_continue_the_stream_without_gap(virtual_device):
    # Counting mode: every value is its set's number, so the blocks must join up exactly.
    orvex._lib.SetSimCounting(0, 1)
    with orvex.Device(0) as dev:
        dev.configure(channels=[1, 2, 6], rate=50000, calibrate=False)
        out = np.empty((3, 7000), np.float32)
        with dev.stream():
            first = dev.read(5000)
            assert dev.read_into(out) is out
        numbers = np.rint(np.concatenate([first, out], axis=1).astype(np.float64) * FULL_SCALE / 10.0)
        for row in numbers:
            np.testing.assert_array_equal(row, np.arange(12000))
        assert dev.overwritten == 0 and dev.transfer_errors == 0


def set_numbers(volts, range_volts=10.0):
    """The codes of a counting-mode block: each set's number as the device counted it, mod 2**23."""
    return np.rint(volts.astype(np.float64) * FULL_SCALE / range_volts).astype(np.int64)


def flood_rings_then_stop(dev):
    """Lets an unpaced device overflow the unread rings, then stops it so the count holds."""
    deadline = time.monotonic() + 20.0
    while dev.overwritten == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    orvex._lib.ClearTrigger(dev.index)
    time.sleep(0.3)  # the transfers under way land


# Each stream: a block, a plain read, a block, the fault, then blocks until the fault is past.
BLOCK_FAULTS = {
    "none": (True, lambda dev: None),
    "ring overflow": (False, flood_rings_then_stop),
    "bus stall": (True, lambda dev: orvex._lib.SetSimBusStall(dev.index, 200)),  # past what the FIFO holds
}


@pytest.mark.parametrize("fault", BLOCK_FAULTS)
def test_blocks_place_their_sets_in_the_stream_and_in_time(virtual_device, fault):
    paced, inject = BLOCK_FAULTS[fault]
    orvex._lib.SetSimCounting(0, 1)
    orvex._lib.SetSimPacing(0, int(paced))
    count, plain = 2000, 700
    with orvex.Device(0) as dev:
        rate = dev.configure(channels=[5, 0], rate=20000, calibrate=False)
        with dev.stream():
            blocks = [dev.read_block(count, timeout=5.0)]
            dev.read(plain, timeout=5.0)
            blocks.append(dev.read_block(count, timeout=5.0))
            inject(dev)
            blocks += [block for block, _ in zip(dev.blocks(count, timeout=5.0), range(4))]
            # The count as the last block left it: an arrival may still revise the estimate.
            dropped_by_the_blocks = dev.device_dropped
            true_dropped = orvex._lib.GetSimDroppedSets(0)
        overwritten, device_dropped = dev.overwritten, dev.device_dropped
    assert dev.transfer_errors == 0
    for block in blocks:
        assert block.data.shape == (2, count) and block.data.dtype == np.float32
        codes = set_numbers(block.data)
        np.testing.assert_array_equal(codes[0], codes[1])  # both channels from the same sets
    # Where the data say a block lies: its first set plus what the device dropped before it.
    firsts = np.array([block.first_set for block in blocks])
    device_offsets = (np.array([set_numbers(block.data)[0, 0] for block in blocks]) - firsts) % 2**23
    gaps = [block.gap for block in blocks]
    assert firsts[0] == gaps[0]  # the first block's gap: what was lost since the start
    # Host losses are exact: the gaps add up to them, and plain reads in between are no gap.
    assert sum(gaps) == overwritten
    delivered = np.array([count + plain] + [count] * (len(blocks) - 2))
    np.testing.assert_array_equal(firsts[1:] - firsts[:-1], delivered + gaps[1:])
    if fault == "ring overflow":
        assert gaps[2] == overwritten - gaps[0] - gaps[1] > 0
    # Device drops are estimated from time: they add up to the Device's count, near the truth.
    assert sum(block.device_dropped for block in blocks) == dropped_by_the_blocks
    assert abs(dropped_by_the_blocks - true_dropped) <= 0.005 * rate
    assert abs(device_dropped - true_dropped) <= 0.005 * rate
    if fault == "bus stall":
        assert true_dropped > 0.02 * rate and device_offsets[-1] == true_dropped
    else:
        assert true_dropped == 0 and (device_offsets == 0).all()
    if paced:
        # A block's stamp is its first set's instant: the device's own count of sets over the rate.
        true_sets = firsts + device_offsets
        seconds = np.array([block.time_ns - blocks[0].time_ns for block in blocks]) / 1e9
        np.testing.assert_allclose(seconds, (true_sets - true_sets[0]) / rate, rtol=0, atol=0.005)
        assert abs(blocks[0].time_ns / 1e9 - time.time()) < 60


def test_ablocks_leave_the_event_loop_to_its_other_tasks(virtual_device):
    orvex._lib.SetSimCounting(0, 1)

    async def three_blocks_and_ticks(dev):
        ticks = []

        async def tick():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticker = asyncio.create_task(tick())
        blocks = []
        async for block in dev.ablocks(3000, timeout=5.0):
            blocks.append(block)
            if len(blocks) == 3:
                break
        ticker.cancel()
        return blocks, np.array(ticks)

    with orvex.Device(0) as dev:
        dev.configure(channels=[3], rate=10000, calibrate=False)
        with dev.stream():
            blocks, ticks = asyncio.run(three_blocks_and_ticks(dev))
    assert [(block.first_set, block.gap) for block in blocks] == [(0, 0), (3000, 0), (6000, 0)]
    for block in blocks:
        np.testing.assert_array_equal(set_numbers(block.data)[0], block.first_set + np.arange(3000))
    # 0.9 s of blocks: a loop held by the wait would tick once per block, or at best once per
    # 50 ms slice; the bounds are loose for a busy machine.
    assert len(ticks) > 30 and np.diff(ticks).max() < 0.2


async def cancel_a_block_read(dev, count, arrived):
    """Starts waiting for a block of ``dev.ablocks(count)`` and cancels the wait, while the sets
    are still to come or (``arrived``) once the read has them but the loop has not yet seen it;
    returns how long the cancellation took."""
    waiting = asyncio.create_task(dev.ablocks(count, timeout=5.0).__anext__())
    await asyncio.sleep(0.05 if not arrived else 0)  # the read is under way
    if arrived:
        time.sleep(count / dev.rate + 0.5)  # holds the loop: the read ends unseen
    started = time.monotonic()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    return time.monotonic() - started


@pytest.mark.parametrize(
    "arrived, then_read, first_set, gap",
    [
        (False, 0, 0, 0),  # nothing taken, and no read left running to take the next block
        (True, 0, 0, 0),  # the block the cancelled read took is the next block
        (True, 700, 700, 0),  # a plain read takes the first sets the cancelled read kept, the block the rest
    ],
    ids=["while waiting", "after arrival", "after arrival, then a read"],
)
def test_a_cancelled_ablocks_wait_loses_nothing_unsaid(virtual_device, arrived, then_read, first_set, gap):
    orvex._lib.SetSimCounting(0, 1)
    with orvex.Device(0) as dev:
        dev.configure(channels=[2], rate=10000, calibrate=False)
        with dev.stream():
            took = asyncio.run(cancel_a_block_read(dev, 2000, arrived))
            time.sleep(0.4)  # more than a block: a read left running would take it meanwhile
            if then_read:
                dev.read(then_read, timeout=5.0)
            block = dev.read_block(2000, timeout=5.0)
    assert took < 1.0  # within a slice, loosely
    assert (block.first_set, block.gap) == (first_set, gap)
    np.testing.assert_array_equal(set_numbers(block.data)[0], first_set + np.arange(2000))


@pytest.mark.parametrize(
    "out",
    [
        np.empty((2, 10), np.float64),
        np.empty((3, 10), np.float32),
        np.empty(20, np.float32),
        np.empty((10, 2), np.float32).T,
        "not an array",
    ],
    ids=["float64", "wrong rows", "1-d", "not contiguous", "str"],
)
def test_read_into_refuses_arrays_it_cannot_fill(virtual_device, out):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0, 1], calibrate=False)
        with dev.stream(), pytest.raises(ValueError, match="out: allows"):
            dev.read_into(out)


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"channels": [8]}, ValueError),
        ({"channels": []}, ValueError),
        ({"channels": [1, 1]}, ValueError),
        ({"channels": [1.5]}, TypeError),  # not channel 1
        ({"channels": [0.0]}, TypeError),
        ({"channels": "01"}, TypeError),  # not channels 0 and 1
        ({"channels": 3}, TypeError),
        ({"range": 5.0}, ValueError),
        ({"range": True}, ValueError),
        ({"range": {0: 5}}, ValueError),
        ({"range": {9: 1}}, ValueError),  # not a channel configured
        ({"range": [10, 1]}, ValueError),  # one per channel: eight here
        ({"rate": 0}, ValueError),  # the library would take it as its slowest setting
        ({"rate": -1000}, ValueError),
        ({"rate": float("nan")}, ValueError),
        ({"rate": float("inf")}, ValueError),
        ({"coupling": "ac"}, ValueError),
    ],
    ids=lambda case: repr(case) if isinstance(case, dict) else case.__name__,
)
def test_configure_refuses_bad_arguments_by_name_before_sending_anything(virtual_device, arguments, error):
    with orvex.Device(0) as dev:
        sent = orvex._lib.GetSimCommandLog(0, None, 0)
        with pytest.raises(error, match=next(iter(arguments))):
            dev.configure(**arguments)
        assert orvex._lib.GetSimCommandLog(0, None, 0) == sent


def calibration_of(channel):
    gain, offset = ctypes.c_float(), ctypes.c_float()
    assert orvex._lib.GetAiCalibration(0, channel, ctypes.byref(gain), ctypes.byref(offset)) == 0
    return gain.value, offset.value


@pytest.mark.parametrize("channels, ranges, expected", [
    ([0, 3], 1.0, (1.0, 1.0)),
    ([3, 0], {0: 10, 3: 0.1}, (10.0, 0.1)),
    ([3, 0], [0.1, 10], (10.0, 0.1)),  # a sequence follows the channels as given
    ([0, 3, 5], {5: 0.01}, (10.0, 10.0, 0.01)),
])
def test_each_channel_gets_its_range_its_calibration_and_its_clipping(virtual_device, channels, ranges, expected):
    with orvex.Device(0) as dev:
        dev.configure(channels=channels, range=ranges, rate=10000)
        assert dev.ranges == expected
        for channel, volts, (low, high) in zip(dev.channels, dev.ranges, dev.full_scale):
            gain, offset = calibration_of(channel)
            if volts == 0.01:  # no reference: uncorrected, and given no other range's correction
                assert (gain, offset) == (1.0, 0.0)
            else:  # the inverse of the virtual channel's gain error, whatever its range
                assert gain == pytest.approx(1 / (1 + 0.0004 * (channel - 3.5)), abs=1e-4)
            assert high == pytest.approx(volts * gain + offset, rel=1e-6) and low < -0.99 * volts
        with dev.stream():
            block = dev.read_block(1000, timeout=2.0)
        # The virtual inputs, 0.5 + 0.5 k V, beyond a range sit at its full scale.
        assert block.clipped == tuple(1000 if 0.5 + 0.5 * k > volts else 0 for k, volts in zip(dev.channels, expected))


def test_read_available_takes_everything_buffered_at_once(virtual_device):
    orvex._lib.SetSimCounting(0, 1)  # every value is its set's number
    with orvex.Device(0) as dev:
        dev.configure(channels=[2], range=1.0, rate=20000, calibrate=False)
        assert dev.read_available().shape == (1, 0)  # nothing streams
        with dev.stream():
            time.sleep(0.3)
            first = dev.read_available()
            started = time.monotonic()
            second = dev.read_available()
            waited = time.monotonic() - started
            block = dev.read_block(100, timeout=2.0)
    numbers = np.rint(np.concatenate([first, second], axis=1)[0] * FULL_SCALE)
    assert first.dtype == np.float32 and first.shape[1] >= 3000, first.shape  # 0.3 s at 20 kS/s
    np.testing.assert_array_equal(numbers, np.arange(len(numbers)))
    assert block.first_set == len(numbers) and block.gap == 0 and waited < 0.05


def test_a_rate_the_device_cannot_come_within_1_percent_of_is_refused_unless_the_nearest_is_asked_for(virtual_device):
    with orvex.Device(0) as dev:
        assert dev.configure(rate=100.3, calibrate=False) == pytest.approx(100.3, rel=0.01)
        with pytest.raises(orvex.OrvexError) as refused:
            dev.configure(rate=0.5, calibrate=False)
        assert (refused.value.call, refused.value.code) == ("SetSampleRate", orvex.ERR_INVALID_ARGUMENT)
        achieved = dev.rate  # what the device was set to: the nearest setting, named in the error
        assert 2 < achieved < 4 and repr(achieved) in str(refused.value) and "nearest_rate=True" in str(refused.value)
        assert dev.configure(rate=0.5, calibrate=False, nearest_rate=True) == achieved


def test_negative_results_raise_orvex_error_with_code_and_meaning(virtual_device):
    with pytest.raises(orvex.OrvexError) as raised:
        orvex.Device(3)
    error = raised.value
    assert isinstance(error, OSError)
    assert error.code == -2 and error.errno == -2 and error.call == "OpenDevice"
    assert error.meaning == error.strerror == "device index not below the number of attached devices"
    assert str(error) == "OpenDevice: -2, device index not below the number of attached devices"

    with orvex.Device(0) as dev:
        with pytest.raises(orvex.OrvexError) as busy:
            orvex.simulate(2)
        assert busy.value.code == -11
        with pytest.raises(orvex.OrvexError) as rate:
            dev.configure(rate=5e6)
        assert rate.value.code == -9 and rate.value.call == "SetSampleRate"


@pytest.mark.parametrize(
    "make, call, code",
    [
        (lambda: orvex.Device(2**32), "OpenDevice", -2),  # cut to 32 bits it would open device 0
        (lambda: orvex.Device(2**64), "OpenDevice", -2),
        (lambda: orvex.Device(-1), "OpenDevice", -2),
        (lambda: orvex.simulate(2**32 + 1), "UseSimulatedDevices", -9),  # would make one device
        (lambda: orvex.simulate(17), "UseSimulatedDevices", -9),
    ],
    ids=["index 2**32", "index 2**64", "index -1", "count 2**32+1", "count 17"],
)
def test_numbers_beyond_32_bits_are_refused_as_the_library_refuses_its_own(virtual_device, make, call, code):
    with pytest.raises(orvex.OrvexError) as raised:
        make()
    assert (raised.value.call, raised.value.code) == (call, code)
    assert raised.value.meaning == orvex.error_text(code)
    orvex.simulate(1)  # nothing was left open


def test_errors_survive_pickle_and_copy_as_themselves():
    for error in [orvex.OrvexError("OpenDevice", -2), orvex.TimeoutError("GetAi", -7)]:
        for twin in [pickle.loads(pickle.dumps(error)), copy.copy(error)]:
            assert type(twin) is type(error)
            assert (twin.call, twin.code, twin.meaning, str(twin)) == (error.call, error.code, error.meaning, str(error))
    assert orvex.error_text(2**32 - 7) == orvex.error_text(-1000) == "unknown result code"


@pytest.mark.parametrize("count", [2**32 + 5, orvex.RING_SETS + 1, 2**64, -1, float("inf"), 0])
def test_a_count_no_stream_can_deliver_is_refused_before_reading(virtual_device, count):
    with orvex.Device(0) as dev:
        dev.configure(calibrate=False)  # eight channels: 2**32 + 5 sets would be 137 GB
        with dev.stream():
            # The generators refuse at the call, not at their first block, and refuse blocks of
            # no sets, which would come without end.
            for read in ([dev.read, dev.read_block] if count else []) + [dev.blocks, dev.ablocks]:
                with pytest.raises(ValueError, match="count: allows [01] to 2000000"):
                    read(count, timeout=5.0)
            assert dev.read(100).shape == (8, 100)
            assert dev.read_block(100).first_set == 100


def test_read_into_refuses_more_sets_than_the_rings_hold(virtual_device):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], calibrate=False)
        with dev.stream(), pytest.raises(ValueError, match="at most 2000000"):
            dev.read_into(np.empty((1, orvex.RING_SETS + 1), np.float32), timeout=5.0)


@pytest.mark.parametrize("read", ["read", "read_block"])
def test_a_read_that_cannot_arrive_raises_timeout_error(virtual_device, read):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=1000, calibrate=False)
        with dev.stream():
            started = time.monotonic()
            with pytest.raises(orvex.TimeoutError) as raised:
                getattr(dev, read)(100000, timeout=0.2)
            assert 0.2 <= time.monotonic() - started < 2.0  # the whole time-out, in slices
            block = dev.read_block(100, timeout=2.0)
            assert (block.first_set, block.gap) == (0, 0)  # nothing was consumed by the time-out
    assert raised.value.code == -7
    assert isinstance(raised.value, orvex.OrvexError) and isinstance(raised.value, builtins.TimeoutError)


@pytest.mark.parametrize("waiting", ["dev.read(1000000, timeout=None)",
                                     "for block in dev.blocks(1000000, timeout=None): pass"])
def test_ctrl_c_interrupts_a_blocking_read_and_the_stream_goes_on(waiting):
    child = python_child("""
        import signal, time
        import numpy as np
        import orvex
        signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
        orvex.simulate(1)
        orvex._lib.SetSimCounting(0, 1)
        with orvex.Device(0) as dev:
            dev.configure(channels=[0], rate=1000, calibrate=False)
            with dev.stream():
                first = dev.read(100, timeout=5.0)
                print("reading", flush=True)
                try:
                    WAITING  # a thousand seconds
                except KeyboardInterrupt:
                    print("interrupted", time.monotonic(), flush=True)
                after = dev.read_block(100, timeout=5.0)
        print("sets", *np.rint(np.concatenate([first, after.data], axis=1)[0] * 8388607 / 10.0).astype(int)[[0, 99, 100, 199]],
              after.first_set, after.gap)
    """.replace("WAITING", waiting))
    try:
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.3)  # well inside the library's wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    interrupted, sets = out.splitlines()
    word, stamp = interrupted.split()
    # Both clocks are the system's monotonic clock. Slices of 50 ms give about that; the bound is
    # loose for busy machines.
    assert word == "interrupted" and float(stamp) - sent < 0.5
    assert sets.split() == ["sets", "0", "99", "100", "199", "100", "0"]  # nothing lost or read twice


def test_a_read_without_limit_ends_when_the_stream_is_emptied(virtual_device):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=1000, calibrate=False)
        with dev.stream():
            # The read waits in slices of one GetAi each. A clear ends the slice it lands in; one
            # that lands between two slices goes unseen, since the stream goes on after it. So the
            # clear is repeated until the read has ended: one of them lands inside a slice.
            read_ended = threading.Event()

            def empty_until_the_read_ends():
                while not read_ended.wait(0.1):
                    orvex._lib.ClearDataFifo(0)

            emptier = threading.Thread(target=empty_until_the_read_ends)
            emptier.start()
            started = time.monotonic()
            try:
                with pytest.raises(orvex.TimeoutError):
                    dev.read(100000, timeout=30.0)
            finally:
                read_ended.set()
                emptier.join()
            assert time.monotonic() - started < 5.0
            assert dev.read(100, timeout=2.0).shape == (1, 100)


@pytest.mark.parametrize(
    "timeout, running, slices",
    [
        (0.0, None, [0]),  # one poll: sets already there are taken whatever the time-out
        (5.0, lambda calls: len(calls) < 2, [50, 50]),  # stopped between two slices
    ],
    ids=["no time", "stopped between slices"],
)
def test_a_sliced_wait_asks_at_least_once_and_stops_with_the_stream(timeout, running, slices):
    calls = []

    def attempt(ms):
        calls.append(ms)
        time.sleep(ms / 1000.0)
        return -7

    with pytest.raises(orvex.TimeoutError):
        wait_in_slices("GetAi", attempt, timeout, running and (lambda: running(calls)))
    assert calls == slices


def test_overwritten_sets_stay_counted_after_the_stream_ends(virtual_device):
    orvex._lib.SetSimPacing(0, 0)  # as fast as the host collects: unread rings overflow at once
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=100000, calibrate=False)
        with dev.stream():
            deadline = time.monotonic() + 10.0
            while dev.overwritten == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            during = dev.overwritten
        assert during > 0
        assert dev.overwritten >= during


INTERRUPTED_READS = """
    import signal
    import numpy as np
    import orvex

    def interrupt(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    orvex.simulate(1)
    orvex._lib.SetSimCounting(0, 1)
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=50000, calibrate=False)
        with dev.stream():
            delivered, interrupted = [], 0
            for _ in range(10):  # each read is 10 ms of sets, the interrupt comes 5 ms into it
                try:
                    signal.setitimer(signal.ITIMER_REAL, 0.005)
                    delivered.append(dev.READ)
                    signal.setitimer(signal.ITIMER_REAL, 0)
                except KeyboardInterrupt:
                    interrupted += 1
            delivered.append(dev.read(1000, timeout=5.0))
            block = dev.read_block(100, timeout=5.0)
    numbers = np.rint(np.concatenate(delivered, axis=1)[0] * 8388607 / 10.0).astype(int)
    print(interrupted, len(numbers), int((numbers != np.arange(len(numbers))).sum()), block.first_set, block.gap)
"""


@pytest.mark.parametrize("read", ["read(500, timeout=5.0)", "read_into(np.empty((1, 500), np.float32), timeout=5.0)",
                                  "read_block(500, timeout=5.0).data"])
def test_an_interrupted_read_loses_nothing(read):
    child = python_child(INTERRUPTED_READS.replace("READ", read))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    interrupted, sets, misplaced, first_set, gap = map(int, out.split())
    assert interrupted >= 3  # each that came while sets were awaited
    # Every set was handed out once, in order: the sets of each interrupted read went to the next.
    assert misplaced == 0 and (first_set, gap) == (sets, 0)
    assert sets == 500 * (10 - interrupted) + 1000


CALLS_ON_A_CLOSED_DEVICE = {
    "read": lambda dev: dev.read(10),
    "read_into": lambda dev: dev.read_into(np.empty((1, 10), np.float32)),
    "read of none": lambda dev: dev.read(0),
    "read_block": lambda dev: dev.read_block(10),
    "blocks": lambda dev: dev.blocks(10),
    "ablocks": lambda dev: dev.ablocks(10),
    "configure": lambda dev: dev.configure(channels=[0], calibrate=False),
    "stream": lambda dev: dev.stream().__enter__(),
    "with": lambda dev: dev.__enter__(),
}


def test_a_closed_device_is_closed_whoever_holds_its_index(virtual_device):
    orvex._lib.SetSimCounting(0, 1)
    closed = orvex.Device(0)
    closed.configure(channels=[0], rate=10000, calibrate=False)
    waiting = {}

    def read_until_closed():
        try:
            closed.read(10**6, timeout=None)
        except orvex.OrvexError as error:
            waiting["error"], waiting["after"] = error, time.monotonic() - started

    with closed.stream():
        reader = threading.Thread(target=read_until_closed)
        reader.start()
        time.sleep(0.2)
        started = time.monotonic()
        closed.close()
        reader.join(timeout=10)
    assert waiting["error"].code == orvex.ERR_NOT_OPEN and waiting["after"] < 1.0  # a waiting read ends at once
    with orvex.Device(0) as holder:  # the same index, opened and streaming again
        holder.configure(channels=[0], rate=10000, calibrate=False)
        with holder.stream():
            for name, call in CALLS_ON_A_CLOSED_DEVICE.items():
                with pytest.raises(orvex.OrvexError) as refused:
                    call(closed)
                assert refused.value.code == orvex.ERR_NOT_OPEN and "closed" in str(refused.value), name
            numbers = set_numbers(holder.read(2000, timeout=5.0))[0]
    np.testing.assert_array_equal(numbers, np.arange(2000))  # the closed Device took none of its sets
    closed.close()
    assert closed.overwritten == 0  # the counts of its last stream stay readable


def test_closing_ends_a_running_stream(virtual_device):
    dev = orvex.Device(0)
    dev.configure(channels=[0], calibrate=False)
    stream = dev.stream()
    stream.__enter__()
    dev.close()
    dev.close()
    orvex.simulate(1)  # would answer -11 if the index were still open


@pytest.mark.parametrize(
    "before, after",
    [
        ([], ["del dev, stream", "gc.collect()", "report()"]),  # a cycle: only the collector frees it
        # Registered first, the report runs after the package's own exit work.
        (["atexit.register(report)"], []),
    ],
    ids=["collected", "interpreter exit"],
)
def test_a_dropped_streaming_device_is_closed(before, after):
    lines = [
        "import atexit, gc",
        "import orvex",
        "report = lambda: print(orvex._lib.UseSimulatedDevices(1))  # -11 while an index is open",
        "orvex.simulate(1)",
        *before,
        "dev = orvex.Device(0)",
        "dev.configure(channels=[0], calibrate=False)",
        "dev.itself = dev",
        "stream = dev.stream()",
        "stream.__enter__()",
        "dev.read(100)",
        *after,
    ]
    child = python_child("\n".join(lines))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split() == ["0"]


def test_a_forked_child_leaves_the_parents_device_alone(virtual_device):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=10000, calibrate=False)
        with dev.stream():
            dev.read(100)
            child = os.fork()
            if child == 0:
                untouched = False
                try:
                    sent = orvex._lib.GetSimCommandLog(0, None, 0)
                    dev.close()
                    # nothing sent, and the parent's index is not the child's to use
                    untouched = (orvex._lib.GetSimCommandLog(0, None, 0) == sent
                                 and orvex._lib.GetAiOverwritten(0) == orvex.ERR_NOT_OPEN)
                finally:
                    os._exit(0 if untouched else 1)
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            assert dev.read(1000, timeout=2.0).shape == (1, 1000)


def test_library_is_found_beside_the_package_and_reports_itself():
    assert os.path.realpath(orvex._lib._name).startswith(
        os.path.realpath(os.path.join(os.path.dirname(orvex.__file__), "..", "..", ".."))
    )
    assert re.fullmatch(r"\d+\.\d+\.\d+", orvex.__version__)
    assert orvex.__version__ == orvex.library_version() == orvex._lib.GetOrvexVersion().decode()
    assert orvex.error_text(-7).startswith("time-out")


def test_every_public_name_has_a_docstring():
    names = [getattr(orvex, name) for name in orvex.__all__]
    members = [getattr(orvex.Device, name) for name in dir(orvex.Device) if not name.startswith("_")]
    for thing in names + members:
        assert (thing.__doc__ or "").strip(), thing


def test_example_records_two_seconds():
    script = os.path.join(SOURCE_DIR, "python", "examples", "two_seconds.py")
    result = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "MPLBACKEND": "Agg"})
    assert result.returncode == 0, result.stderr
    assert "recorded 20000 sets of 4 channels" in result.stdout


def test_constants_module_is_what_the_header_gives():
    script = os.path.join(SOURCE_DIR, "python", "constants_from_header.py")
    result = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert orvex.RANGES == (10.0, 1.0, 0.1, 0.01) and orvex.CALIBRATION_RANGES == (10.0, 1.0, 0.1)


C_TYPES = {"int32_t": "c_int", "int64_t": "c_long", "uint32_t": "c_uint", "float": "c_float", "double": "c_double",
           "char": "c_char", "const char *": "c_char_p", "void": None}


def header_declarations():
    """Every export of orvex.h and orvex_sim.h: name -> (result type, [argument types]) as C text."""
    declarations = {}
    for header in ("orvex.h", "orvex_sim.h"):
        with open(os.path.join(SOURCE_DIR, "lib", header)) as file:
            text = re.sub(r"/\*.*?\*/", " ", file.read(), flags=re.S)
        for result, name, arguments in re.findall(r"ORVEX_API\s+([\w\s*]+?)\s*\b(\w+)\(([^)]*)\);", text):
            types = [re.sub(r"\s*\b\w+$", "", argument.strip()) for argument in arguments.split(",")]
            declarations[name] = (result.strip(), [t for t in types if t not in ("", "void")])
    return declarations


def ctypes_name(kind):
    """A ctypes type as the C type it stands for ("POINTER(c_double)" for double *)."""
    if kind is None:
        return None
    if hasattr(kind, "_type_") and isinstance(kind._type_, type):
        return "POINTER(%s)" % kind._type_.__name__
    return kind.__name__


def test_library_signatures_are_those_of_the_headers():
    declared = header_declarations()
    assert {"GetAiStamped", "UseSimulatedDevices", "CloseDevice"} <= set(declared)
    for name, (result, arguments) in orvex._library.SIGNATURES.items():
        c_result, c_arguments = declared[name]
        assert ctypes_name(result) == C_TYPES[c_result], name
        assert len(arguments) == len(c_arguments), name
        for kind, c_kind in zip(arguments, c_arguments):
            if c_kind.endswith("*"):  # a sample array goes as a plain address, any other pointer typed
                pointee = c_kind.rstrip("* ")
                assert ctypes_name(kind) in ("c_void_p", "POINTER(%s)" % C_TYPES[pointee]), (name, c_kind)
            else:
                assert ctypes_name(kind) == C_TYPES[c_kind], (name, c_kind)
    # Every export the package calls is declared (an undeclared one would get ctypes' int guesses).
    package = os.path.dirname(orvex.__file__)
    called = set()
    for module in os.listdir(package):
        if module.endswith(".py"):
            with open(os.path.join(package, module)) as file:
                called |= set(re.findall(r"\blib\.([A-Z]\w+)\b", file.read()))
    assert called and called <= set(orvex._library.SIGNATURES), called - set(orvex._library.SIGNATURES)


def test_constants_are_those_of_the_c_header():
    with open(os.path.join(SOURCE_DIR, "lib", "orvex.h")) as header:
        text = header.read()
    found = dict(re.findall(r"^#define ORVEX_(\w+) (0x[0-9A-Fa-f]+|[0-9.]+)f?\b", text, re.M))
    found.update(re.findall(r"^\s+ORVEX_(\w+) = (-?\d+)", text, re.M))
    found = {name: value for name, value in found.items() if not name.startswith("VERSION_")}
    assert {"CHANNELS", "ALL_CHANNELS", "VENDOR_ID", "RANGE_10MV", "SIGNAL_GROUND", "ERR_BUSY"} <= set(found)
    for name, value in found.items():
        expected = float(value) if "." in value else int(value, 0)
        assert getattr(orvex, name) == expected, name
    assert orvex.error_text(orvex.ERR_TIMEOUT) == orvex.error_text(-7)
