"""End to end with recorders: `orvex acquire --from` records a remote counting device into every
format, row for row as the device sampled it; two recorders (one stopped for 5 s) and a viewer on
a server of two devices; losses of the device as gaps and none of the network's; a killed
recorder's file reads back; a server restart goes on as a new segment; a recorder in
another network namespace."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import orvex
from conftest import TOOL, Server, codes

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 200000
COUNTING = ("--counting", "--no-calibrate", "--rate", str(RATE), "--channels", "0,5")


def recorder(endpoint, path, *extra, wrapper=()):
    return subprocess.Popen([*wrapper, TOOL, "acquire", "--from", endpoint, "-o", str(path), *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finished(process, timeout=90):
    _, stderr = process.communicate(timeout=timeout)
    return process.returncode, stderr


def counting_rows(path):
    """The file loaded, and per row its counting code (the same in both channels)."""
    recording = orvex.load(str(path))
    samples = recording.samples
    rows = codes(np.nan_to_num(samples, nan=-1.0))
    assert (rows[:, 0] == rows[:, 1]).all() or np.isnan(samples).any()
    return recording, rows[:, 0]


def assert_rows_are_the_devices_sets(path, expected_rows=None):
    """Every row is the set after the one before (modulo 2^23), from the first row's."""
    recording, rows = counting_rows(path)
    assert recording.gaps in ((), None), recording.gaps  # CSV does not list them
    if expected_rows is not None:
        assert len(rows) == expected_rows
    assert (rows == (rows[0] + np.arange(len(rows))) % (1 << 23)).all()
    return recording


@pytest.mark.parametrize("extension", ["csv", "raw", "wav", "flac", "h5"])
def test_a_remote_source_is_recorded_into_every_format_row_for_row(serve, tmp_path, extension):
    server = serve("--simulate", *COUNTING)
    path = tmp_path / ("run." + extension)
    status, stderr = finished(recorder(server.endpoint, path, "--duration", "0.5"))
    assert status == 0, stderr
    assert "network: 0 sets lost" in stderr
    recording = assert_rows_are_the_devices_sets(path, RATE // 2)
    if extension != "csv":
        assert recording.channels == (0, 5) and recording.sample_rate == RATE
        assert "source " + server.sources[0] in recording.device
        # Which source of which server, and the serving host's clock.
        facts = recording.metadata if extension == "h5" else recording.metadata["source"]
        assert facts["source" if extension == "h5" else "id"] == server.sources[0]
        assert len(facts["stream_id"]) == 16
        assert "clock_synchronised" in facts if extension == "h5" else "synchronised" in facts["clock"]


def test_two_recorders_one_stopped_and_a_viewer_on_a_server_of_two_devices(serve, tmp_path):
    server = serve("--simulate=2", *COUNTING, "--retain", "10")
    first, second = ("%s/%s" % (server.endpoint, source) for source in server.sources)
    seconds = 10
    steady = recorder(first, tmp_path / "steady.h5", "--duration", str(seconds))
    stopped = recorder(first, tmp_path / "stopped.raw", "--duration", str(seconds))
    other = recorder(second, tmp_path / "other.flac", "--duration", str(seconds))
    viewer = subprocess.Popen([sys.executable, os.path.join(HERE, "python_recorder.py"), first, str(seconds),
                               str(tmp_path / "viewer.json"), "viewer"], stdout=subprocess.PIPE, text=True)
    assert viewer.stdout.readline().strip() == "subscribed"
    time.sleep(2)
    stopped.send_signal(signal.SIGSTOP)
    time.sleep(5)
    stopped.send_signal(signal.SIGCONT)
    results = {name: finished(process) for name, process in (("steady", steady), ("stopped", stopped),
                                                            ("other", other))}
    for name, (status, stderr) in results.items():
        assert status == 0, (name, stderr)
        assert "network: 0 sets lost" in stderr, (name, stderr)
    # The stopped recorder missed what its queues could not hold, and had it repaired.
    repaired = int(results["stopped"][1].split("network: 0 sets lost (")[1].split(" messages")[0].replace(",", ""))
    assert repaired > 0, results["stopped"][1]
    for name, extension in (("steady", "h5"), ("stopped", "raw"), ("other", "flac")):
        assert_rows_are_the_devices_sets(tmp_path / ("%s.%s" % (name, extension)), seconds * RATE)
    assert viewer.wait(30) == 0
    viewer.stdout.close()
    server.stop()


def test_the_devices_losses_are_gaps_and_the_networks_none(serve, tmp_path):
    server = serve("--simulate", *COUNTING)
    one = recorder(server.endpoint, tmp_path / "one.h5", "--duration", "4")
    two = recorder(server.endpoint, tmp_path / "two.raw", "--duration", "4")
    time.sleep(1.5)
    server.process.send_signal(signal.SIGSTOP)  # the virtual device's FIFO overflows meanwhile
    time.sleep(1)
    server.process.send_signal(signal.SIGCONT)
    (status_one, said_one), (status_two, said_two) = finished(one), finished(two)
    assert status_one == status_two == 1  # samples were lost: the device dropped them
    assert "network: 0 sets lost" in said_one and "network: 0 sets lost" in said_two
    gaps = []
    for name in ("one.h5", "two.raw"):
        recording, rows = counting_rows(tmp_path / name)
        assert recording.gaps and all(gap.estimated and gap.cause == "device" for gap in recording.gaps), recording.gaps
        gaps.append([(gap.first_set, gap.length) for gap in recording.gaps])
        # A drop is placed at the boundary of the block whose stamps show it (blocks of 20 ms):
        # the rows of that block before it already hold sets after the drop. Elsewhere every row
        # is the set after the one before, and after the gap each row holds its true set to
        # within the estimate (2 ms of sets).
        block = RATE // 50
        present = ~np.isnan(recording.samples[:, 0])
        jumps = [i for i in np.nonzero(np.diff(rows) % (1 << 23) != 1)[0] if present[i] and present[i + 1]]
        assert len(jumps) <= len(recording.gaps), jumps
        for gap, jump in zip(recording.gaps, jumps):
            assert gap.first_set - block <= jump < gap.first_set, (gap, jump)
        for gap in recording.gaps:
            end = gap.first_set + gap.length
            assert abs((rows[end] - rows[0]) % (1 << 23) - end) <= 0.002 * RATE, (gap, rows[end] - rows[0])
    # Both recorders place the same losses the same way (from the same headers); they began at
    # different sets, so the places differ by that.
    assert [length for _, length in gaps[0]] == [length for _, length in gaps[1]]


def test_what_left_the_window_is_a_network_gap_of_exact_place(serve, tmp_path):
    # Eight channels: messages of 128 KiB, so that the queues on the way hold less time.
    server = serve("--simulate", "--counting", "--no-calibrate", "--rate", str(RATE), "--retain", "1")
    process = recorder(server.endpoint, tmp_path / "late.h5", "--duration", "8")
    time.sleep(1.5)
    process.send_signal(signal.SIGSTOP)  # longer than the queues and the window hold
    time.sleep(5)
    process.send_signal(signal.SIGCONT)
    status, stderr = finished(process)
    assert status == 1, stderr  # sets were lost: on the network
    assert "network: 0 sets lost" not in stderr and "host: 0 sets lost" in stderr
    recording, rows = counting_rows(tmp_path / "late.h5")
    assert recording.format_version == 2
    assert recording.gaps and all(gap.cause == "network" and not gap.estimated for gap in recording.gaps)
    assert sum(gap.length for gap in recording.gaps) > RATE // 10
    # Exact places: every row that holds a set holds its own.
    present = ~np.isnan(recording.samples[:, 0])
    assert (rows[present] == (rows[0] + np.nonzero(present)[0]) % (1 << 23)).all()
    assert len(rows) == 8 * RATE


def test_a_killed_recorder_leaves_a_readable_file(serve, tmp_path):
    server = serve("--simulate", *COUNTING)
    for name in ("killed.raw", "killed.h5"):
        process = recorder(server.endpoint, tmp_path / name)
        time.sleep(2.5)
        process.kill()
        process.wait(10)
        recording, rows = counting_rows(tmp_path / name)
        assert len(rows) > RATE  # at least a second, flushed while it recorded
        assert (rows == (rows[0] + np.arange(len(rows))) % (1 << 23)).all()


def test_a_server_restart_goes_on_as_a_new_segment_of_the_source(tmp_path):
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    args = ("--port", str(port), "--simulate", "--source", "lab/0", *COUNTING)
    server = Server(*args)
    path = tmp_path / "restart.h5"
    process = recorder(server.endpoint, path)
    try:
        time.sleep(1.5)
        server.stop(signal.SIGKILL)
        killed_ns = time.time_ns()
        server = Server(*args)
        time.sleep(4)  # the new stream, recorded as the second segment
        process.send_signal(signal.SIGINT)
        status, stderr = finished(process, 30)
    finally:
        server.stop()
    assert status == 0, stderr  # an open-ended recording, complete as far as it went
    assert "(the server restarted, or opened the device again): segment 2 goes on from row" in stderr, stderr
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r") as file:
        segments = file["segments"][...]
        times = file["time"][...]
    assert len(segments) == 2 and segments[0, 2] != segments[1, 2], segments
    recording, rows = counting_rows(path)
    assert recording.gaps == ()
    # Each segment's rows are its stream's sets in order; the second begins right after the first.
    start = int(segments[1, 0])
    for first, stop in ((0, start), (start, len(rows))):
        assert stop - first > RATE // 2
        assert (rows[first:stop] == (rows[first] + np.arange(stop - first)) % (1 << 23)).all()
    # The time table says how much time passed between them: its row at the segment's start.
    at = list(times[:, 0]).index(start)
    assert times[at, 1] > killed_ns > times[at - 1, 1]
    assert recording.instant(start) == times[at, 1] == segments[1, 3]


def test_a_recorder_in_another_network_namespace(namespaces, tmp_path):
    server = Server("--port", "5710", "--simulate", *COUNTING, "--bind", namespaces.SERVER_ADDRESS, "--insecure",
                    wrapper=namespaces.in_server(), host=namespaces.SERVER_ADDRESS)
    try:
        status, stderr = finished(recorder(server.endpoint, tmp_path / "veth.h5", "--duration", "3",
                                           wrapper=namespaces.in_receiver()))
    finally:
        server.stop()
    assert status == 0, stderr
    assert_rows_are_the_devices_sets(tmp_path / "veth.h5", 3 * RATE)


def test_a_remote_source_and_a_local_device_into_one_recording(serve, tmp_path):
    server = serve("--simulate", *COUNTING)
    path = tmp_path / "mixed.h5"
    status, stderr = finished(recorder(server.endpoint, path, "--simulate", "--device", "0", "--counting",
                                       "--no-calibrate", "--rate", "20000", "--channels", "1", "--duration", "1"))
    assert status == 0, stderr
    remote_id = server.sources[0]
    recording = orvex.load(str(path))
    assert list(recording.sources) == [remote_id, "device0"], stderr
    remote, local = recording[remote_id], recording["device0"]
    assert remote.channels == (0, 5) and remote.sample_rate == RATE and len(remote.samples) == RATE
    assert local.channels == (1,) and local.sample_rate == 20000 and len(local.samples) == 20000
    # The remote source's segment names its stream, whose set its row 0 was.
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r") as file:
        segments = file["sources"][remote_id.replace("/", "-")]["segments"][...]
    assert len(segments) == 1 and segments[0, 2] != 0 and segments[0, 1] % (1 << 23) == codes(remote.samples[0, 0])
    for source in (remote, local):
        rows = codes(source.samples[:, 0])
        assert (rows == (rows[0] + np.arange(len(rows))) % (1 << 23)).all() and source.gaps == ()
        assert source.time_table is not None and source.reference_time_ns == recording.reference_time_ns
    # Both sampled through the same second of this host's clock.
    assert abs(remote.instant(0) - local.instant(0)) < 2_000_000_000
    assert "network: 0 sets lost" in stderr and "device0: wrote 20,000 sets" in stderr
