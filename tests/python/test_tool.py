"""The orvex command-line tool end to end, on virtual devices."""

import json
import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import time

import numpy as np
import pytest

from conftest import TOOL, run_tool


def read_wav(path):
    """(fields of the fmt chunk, chunks by tag, float32 frames) of a WAV file."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
    chunks, at = {}, 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4].decode(), struct.unpack_from("<I", data, at + 4)[0]
        chunks[tag] = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    assert at == len(data), "chunk sizes do not add up to the file"
    fmt = dict(zip(["format", "tracks", "rate", "byte_rate", "align", "bits"], struct.unpack_from("<HHIIHH", chunks["fmt "])))
    frames = np.frombuffer(chunks["data"], np.float32).reshape(-1, fmt["tracks"])
    return fmt, chunks, frames


def csv_rows(text):
    lines = text.splitlines()
    return lines[0].split(","), np.array([[float(v) for v in line.split(",")] for line in lines[1:]])


@pytest.mark.parametrize(
    "name, length, sets",
    [
        ("run.csv", ["--samples", "250"], 250),
        ("run.wav", ["--duration", "0.5"], 500),
        ("run.raw", ["--duration", "0.25", "--rate", "2000"], 500),
    ],
)
def test_acquire_writes_exactly_the_sets_asked_for(tmp_path, name, length, sets):
    path = tmp_path / name
    calibrate = [] if name.endswith(".raw") else ["--no-calibrate"]  # the side file records it
    result = run_tool("acquire", "--simulate", "--channels", "0,3", "--rate", "1000", *calibrate, *length,
                      "-o", str(path))
    assert result.returncode == 0, result.stderr
    assert "S/s achieved" in result.stderr and "sets overwritten 0, transfers lost 0" in result.stderr
    if name.endswith(".csv"):
        header, rows = csv_rows(path.read_text())
        assert header == ["time_s", "ch0_V", "ch3_V"] and len(rows) == sets
        np.testing.assert_allclose(np.diff(rows[:, 0]), 0.001, atol=1e-6)
        np.testing.assert_allclose(rows[:, 1:].mean(axis=0), [0.5, 2.0], atol=1e-2)
    elif name.endswith(".wav"):
        fmt, chunks, frames = read_wav(path)
        assert (fmt["format"], fmt["tracks"], fmt["rate"], fmt["bits"]) == (3, 2, 1000, 32)
        assert frames.shape == (sets, 2) and struct.unpack("<I", chunks["fact"])[0] == sets
        assert b"sample rate 1000.000000 S/s" in chunks["LIST"]
        np.testing.assert_allclose(frames.mean(axis=0), [0.5, 2.0], atol=1e-2)
    else:
        side = json.loads((tmp_path / "run.raw.json").read_text())
        assert side["channels"] == [0, 3] and side["sets_written"] == sets and side["complete"]
        assert side["sample_rate"] == 2000 and side["range_volts"] == 10 and side["coupling"] == "dc"
        assert side["calibration"] == {"performed": True, "result": 0, "meaning": "success"}
        assert side["start_time"].endswith("Z") and side["start_time"][4] == "-"
        frames = np.fromfile(path, "<f4").reshape(-1, 2)
        assert len(frames) == sets
        np.testing.assert_allclose(frames.mean(axis=0), [0.5, 2.0], atol=1e-3)


@pytest.mark.parametrize("name", ["run.csv", "run.wav", "run.raw"])
def test_every_set_arrives_once_and_in_order(tmp_path, name):
    # Counting mode: every value is its set's number x range / 8388607, in every channel.
    path = tmp_path / name
    result = run_tool("acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "1,4-6",
                      "--range", "1", "--rate", "50000", "--samples", "60000", "-o", str(path))
    assert result.returncode == 0, result.stderr
    if name.endswith(".csv"):
        values = csv_rows(path.read_text())[1][:, 1:]
    elif name.endswith(".wav"):
        values = read_wav(path)[2]
    else:
        values = np.fromfile(path, "<f4").reshape(-1, 4)
    numbers = np.rint(values.astype(np.float64) * 8388607 / 1.0)
    np.testing.assert_array_equal(numbers, np.repeat(np.arange(60000)[:, None], 4, axis=1))


def test_csv_goes_to_standard_output(tmp_path):
    result = run_tool("acquire", "--simulate", "--channels", "7", "--range", "10", "--coupling", "ground",
                      "--no-calibrate", "--samples", "100", "-o", "-")
    assert result.returncode == 0, result.stderr
    header, rows = csv_rows(result.stdout)
    assert header == ["time_s", "ch7_V"] and rows.shape == (100, 2)
    assert abs(rows[:, 1].mean()) < 1e-3
    assert "calibrat" not in result.stderr


def start_until_written(args, path, minimum_bytes):
    process = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while (not path.exists() or path.stat().st_size < minimum_bytes) and time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    return process


@pytest.mark.parametrize("name", ["run.wav", "run.raw"])
def test_ctrl_c_stops_cleanly_and_leaves_a_valid_file(tmp_path, name):
    path = tmp_path / name
    process = start_until_written(["acquire", "--simulate", "--rate", "20000", "--no-calibrate", "-o", str(path)],
                                  path, 200_000)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    assert "stopped by Ctrl-C" in stderr
    if name.endswith(".wav"):
        fmt, chunks, frames = read_wav(path)  # sizes patched to what was written
        assert struct.unpack("<I", chunks["fact"])[0] == len(frames) > 0
    else:
        side = json.loads((tmp_path / "run.raw.json").read_text())
        assert side["complete"] and side["sets_written"] * 8 * 4 == path.stat().st_size > 0


def test_ctrl_c_during_a_recording_of_given_length_exits_130(tmp_path):
    path = tmp_path / "run.csv"
    process = start_until_written(["acquire", "--simulate", "--duration", "60", "--no-calibrate", "-o", str(path)],
                                  path, 100_000)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 130, stderr
    header, rows = csv_rows(path.read_text())
    assert len(rows) > 0 and f"wrote {len(rows):,} sets" in stderr


def test_lost_samples_end_with_exit_status_1(tmp_path):
    # Standard output is a pipe nobody reads for a while: the tool blocks in write and the
    # library's rings (2,000,000 sets) overflow.
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--channels", "0", "--rate", "1000000",
                                "--no-calibrate", "--samples", "4000000", "--format", "raw", "-o", "-"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(3.5)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1
    assert b"samples were lost" in stderr and b"sets overwritten 0," not in stderr


def small_tmpfs_available():
    """Whether this machine lets us mount a tmpfs in a private mount namespace (not in every CI)."""
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                           capture_output=True)
    return probe.returncode == 0


def run_until_full(tmp_path, how, name):
    """Records to `name` on a disk that fills: a 4 MiB tmpfs, or a file size limit (ulimit -f) of
    3 MB. Returns the finished process and the folder that holds the files afterwards."""
    args = [TOOL, "acquire", "--simulate", "--no-calibrate", "--rate", "50000", "--channels", "0-3"]
    if how == "tmpfs":
        disk, kept = tmp_path / "disk", tmp_path / "kept"
        disk.mkdir()
        kept.mkdir()
        script = 'mount -t tmpfs -o size=4m tmpfs "$0" && "$@"; status=$?; cp -a "$0"/. "%s"; exit $status' % kept
        result = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", script, str(disk), *args,
                                 "-o", str(disk / name)], capture_output=True, text=True, timeout=60)
        return result, disk, kept

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (3_000_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    result = subprocess.run([*args, "-o", str(tmp_path / name)], capture_output=True, text=True, timeout=60,
                            preexec_fn=limit_file_size)
    return result, tmp_path, tmp_path


@pytest.mark.parametrize("how", ["tmpfs", "file size limit"])
@pytest.mark.parametrize("name", ["run.csv", "run.wav", "run.raw"])
def test_a_full_disk_ends_the_recording_with_one_line_and_honest_files(tmp_path, how, name):
    if how == "tmpfs" and not small_tmpfs_available():
        pytest.skip("no tmpfs can be mounted here; the file size limit covers the same path")
    result, disk, kept = run_until_full(tmp_path, how, name)
    assert result.returncode == 1, result.stderr
    lines = [line for line in result.stderr.splitlines() if "S/s achieved" not in line]
    cause = "No space left on device" if how == "tmpfs" else "File too large"
    assert len(lines) == 1 and f"cannot write to {disk / name}: {cause}" in lines[0], result.stderr
    path = kept / name
    if name.endswith(".csv"):
        header, rows = csv_rows(path.read_text())
        assert header[0] == "time_s" and rows.shape[1] == 5 and len(rows) > 1000
        assert f"keeps the {len(rows):,} sets" in lines[0]
    elif name.endswith(".wav"):
        fmt, chunks, frames = read_wav(path)  # every size in the header agrees with the file
        assert struct.unpack("<I", chunks["fact"])[0] == len(frames) > 1000
        assert f"keeps the {len(frames):,} sets" in lines[0]
    else:
        side = json.loads((kept / "run.raw.json").read_text())
        assert side["complete"] is False and cause in side["end"]
        assert side["sets_written"] * 4 * 4 == path.stat().st_size > 0
        assert "run.raw.json marks it incomplete" in lines[0]


@pytest.mark.parametrize(
    "args, argument",
    [
        (["acquire", "--simulate", "-o", "x.csv", "--range", "5"], "--range"),
        (["acquire", "--simulate", "-o", "x.csv", "--channels", "0,9"], "--channels"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "0"], "--rate"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "4e6"], "--rate"),
        (["acquire", "--simulate", "-o", "x.csv", "--coupling", "ac"], "--coupling"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "1", "--samples", "5"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--samples", "-5"], "--samples"),
        # Counts that no 64-bit set number holds, and lengths that are no length.
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "1e300"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "1e19"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "1000", "--duration", "9223372036854776"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--samples", "99999999999999999999"], "--samples"),
        (["acquire", "--simulate", "-o", "x.csv", "--samples", "9223372036854775808"], "--samples"),
        (["acquire", "--simulate", "-o", "x.csv", "--samples", "0"], "--samples"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "0"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "-1"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "nan"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "inf"], "--duration"),
        (["acquire", "--simulate", "-o", "x.csv", "--duration", "1e-9"], "--duration"),
        (["acquire", "--simulate", "-o", "x.dat"], "--format"),
        (["acquire", "--simulate", "-o", "x.csv", "--format", "mp3"], "--format"),
        (["acquire", "--counting", "-o", "x.csv"], "--counting"),
        (["acquire", "--simulate"], "--output"),
        (["acquire", "--simulate=17", "-o", "x.csv"], "--simulate"),
        (["acquire", "--simulate", "-o", "x.wav", "--rate", "3000000", "--duration", "100"], "WAV"),
        (["info"], "N"),
        (["list", "--bogus"], "--bogus"),
        (["frob"], "command"),
    ],
)
def test_bad_arguments_get_one_line_and_exit_status_2(tmp_path, args, argument):
    result = run_tool(*args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    lines = [line for line in result.stderr.splitlines() if "S/s achieved" not in line]
    assert len(lines) == 1 and lines[0].startswith("orvex: ") and argument in lines[0], result.stderr
    assert not (tmp_path / "x.wav").exists() and not (tmp_path / "x.csv").exists()


@pytest.mark.parametrize("arguments", [("list", "--simulate=3"), ("--simulate=3", "list")])
def test_list_shows_every_virtual_device_and_that_it_opens(arguments):
    result = run_tool(*arguments)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["index", "device", "bus/address", "opens"]
    assert [line.split() for line in lines[1:]] == [[str(i), "04b4:1004", "virtual", "yes"] for i in range(3)]


def test_list_without_devices_says_so():
    result = run_tool("list")
    assert result.returncode == 0
    assert "no device found" in result.stdout or "04b4" in result.stdout


def test_info_reads_back_the_calibration_references():
    result = run_tool("info", "0", "--simulate")
    assert result.returncode == 0, result.stderr
    for reference in ["9.970", "0.997", "0.0997"]:
        assert reference in result.stdout, result.stdout


def test_library_errors_name_the_code_and_its_meaning():
    result = run_tool("acquire", "--simulate=2", "--device", "2", "-o", "x.csv")
    assert result.returncode == 1
    assert "OpenDevice: -2, device index not below the number of attached devices" in result.stderr


def test_progress_bar_only_on_a_terminal(tmp_path):
    args = [TOOL, "acquire", "--simulate", "--rate", "1000", "--duration", "1", "--no-calibrate", "-o", str(tmp_path / "r.csv")]
    leader, follower = pty.openpty()
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 10)
        try:
            piece = os.read(leader, 4096) if ready else b""
        except OSError:  # the terminal closed with the process
            break
        if not piece:
            break
        shown += piece
    process.wait(timeout=10)
    os.close(leader)
    assert process.returncode == 0
    assert b"\r[" in shown and b"1,000/1,000 sets" in shown and b"ETA" in shown and b"MB/s" in shown

    quiet = run_tool(*args[1:])
    assert "\r" not in quiet.stderr and "ETA" not in quiet.stderr


def test_doctor_reports_every_check_on_a_line_of_its_own():
    result = run_tool("doctor")
    lines = result.stdout.splitlines()
    checks, summary = lines[:-1], lines[-1]
    assert checks and all(line[:6] in ("ok    ", "FAIL  ", "skip  ") for line in checks), result.stdout
    assert all("; fix: " in line for line in checks if line.startswith("FAIL"))
    assert checks[0].startswith("ok    library: libOrvex ")
    assert checks[-1] == "ok    virtual device: 8 channels stream, each near its input"
    failed = sum(line.startswith("FAIL") for line in checks)
    assert summary.endswith("%d failed, %d skipped" % (failed, sum(line.startswith("skip") for line in checks)))
    assert result.returncode == (1 if failed else 0)
    if not os.path.isdir("/dev/bus/usb"):  # a container: no USB to reach, said as such
        assert "FAIL  usbfs: /dev/bus/usb is missing" in result.stdout
        assert "skip  devices of vendor 04b4: not looked for" in result.stdout
