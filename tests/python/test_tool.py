"""The orvex command-line tool end to end, on virtual devices; its files read back with
independent readers (h5py, soundfile, sox) where they are installed."""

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

from conftest import SOURCE_DIR, TOOL, h5py, needs_h5py, needs_soundfile, run_tool, soundfile, timeline_expected

FULL_SCALE = 8388607
needs_sox = pytest.mark.skipif(shutil.which("sox") is None, reason="needs sox")
needs_flac = pytest.mark.skipif(shutil.which("flac") is None, reason="needs flac")
needs_h5clear = pytest.mark.skipif(shutil.which("h5clear") is None, reason="needs hdf5-tools")


def read_wav(path):
    """(fields of the fmt chunk, chunks by tag) of a WAV file, checking that its sizes agree with
    the file: the header never claims more data than the file holds."""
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
    return fmt, chunks


def wav_frames(path):
    fmt, chunks = read_wav(path)
    return np.frombuffer(chunks["data"], np.float32).reshape(-1, fmt["tracks"])


def csv_rows(text):
    lines = text.splitlines()
    return lines[0].split(","), np.array([[float(v) for v in line.split(",")] for line in lines[1:]])


def volts(path, channels, range_volts):
    """The samples of any file the tool writes, in volts, one column per channel."""
    name = str(path)
    if name.endswith(".csv"):
        return csv_rows(open(name).read())[1][:, 1:]
    if name.endswith(".raw"):
        return np.fromfile(name, "<f4").reshape(-1, channels).astype(np.float64)
    if name.endswith(".h5"):
        with h5py.File(name, "r") as f:
            return f["samples"][:].astype(np.float64)
    if name.endswith(".wav"):
        return wav_frames(name).astype(np.float64) * range_volts
    codes, _ = soundfile.read(name, dtype="int32")  # FLAC: the 24-bit code in the upper bits
    return (codes.reshape(len(codes), -1) >> 8) * range_volts / FULL_SCALE


READABLE = [
    pytest.param("run.csv"),
    pytest.param("run.wav"),
    pytest.param("run.flac", marks=needs_soundfile),
    pytest.param("run.h5", marks=needs_h5py),
    pytest.param("run.raw"),
]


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
    assert "S/s achieved" in result.stderr
    assert "host: 0 sets lost (0 overwritten, 0 transfers failed); device: 0 sets dropped (estimated)" in result.stderr
    if name.endswith(".csv"):
        header, rows = csv_rows(path.read_text())
        assert header == ["time_s", "ch0_V", "ch3_V"] and len(rows) == sets
        np.testing.assert_allclose(np.diff(rows[:, 0]), 0.001, atol=1e-6)
        np.testing.assert_allclose(rows[:, 1:].mean(axis=0), [0.5, 2.0], atol=1e-2)
    elif name.endswith(".wav"):
        fmt, chunks = read_wav(path)
        assert (fmt["format"], fmt["tracks"], fmt["rate"], fmt["bits"]) == (3, 2, 1000, 32)
        assert struct.unpack("<I", chunks["fact"])[0] == sets
        assert b"sample rate 1000.000000 S/s" in chunks["LIST"]
        frames = wav_frames(path)
        assert frames.shape == (sets, 2)
        np.testing.assert_allclose(frames.mean(axis=0), [0.05, 0.2], atol=1e-3)  # volts / range
        side = json.loads((tmp_path / "run.wav.json").read_text())
        assert side["scale"] == 10 and side["calibration"]["performed"] is False
        assert side["calibration"]["gain"] == [1, 1] and side["calibration"]["offset"] == [0, 0]
    else:
        side = json.loads((tmp_path / "run.raw.json").read_text())
        assert side["channels"] == [0, 3] and side["sets_written"] == sets and side["complete"]
        assert side["sample_rate"] == 2000 and side["range_volts"] == 10 and side["coupling"] == "dc"
        assert side["calibration"]["performed"] and side["calibration"]["result"] == 0
        # What calibration measured: the inverse of each channel's front-end error.
        for k, gain in zip([0, 3], side["calibration"]["gain"]):
            assert abs(gain * (1 + 0.0004 * (k - 3.5)) - 1) < 1e-4, side["calibration"]
        assert side["start_time"].endswith("Z") and side["start_time"][4] == "-"
        assert side["gaps"] == [] and side["device"] == "virtual device 0 (04b4:1004)"
        assert abs(side["start_time_ns"] / 1e9 - time.time()) < 60
        frames = np.fromfile(path, "<f4").reshape(-1, 2)
        assert len(frames) == sets
        np.testing.assert_allclose(frames.mean(axis=0), [0.5, 2.0], atol=1e-3)


@pytest.mark.parametrize("name", READABLE)
def test_every_set_arrives_once_and_in_order(tmp_path, name):
    # Counting mode: every value is its set's number x range / 8388607, in every channel.
    path = tmp_path / name
    result = run_tool("acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "1,4-6",
                      "--range", "1", "--rate", "50000", "--samples", "60000", "-o", str(path))
    assert result.returncode == 0, result.stderr
    numbers = np.rint(volts(path, 4, 1.0) * FULL_SCALE / 1.0)
    np.testing.assert_array_equal(numbers, np.repeat(np.arange(60000)[:, None], 4, axis=1))


# The gaps of tests/tools/timeline_writer's files: first set, length, estimated, cause (0 host,
# 1 device).
TIMELINE_GAPS = [[300, 50, 0, 0], [600, 1, 1, 1]]
CAUSES = ["host", "device", "network"]


def sox_floats(path, channels=3):
    """The samples of a WAV or FLAC file as sox decodes them: floats of full scale 1.0."""
    out = subprocess.run(["sox", str(path), "-t", "f32", "-e", "floating-point", "-"], capture_output=True, check=True)
    return np.frombuffer(out.stdout, "<f4").reshape(-1, channels).astype(np.float64)


def flac_codes(path, channels):
    """The 24-bit codes of a FLAC file as the flac program decodes them."""
    out = subprocess.run(["flac", "-d", "-c", "-s", "--force-raw-format", "--endian=little", "--sign=signed", str(path)],
                         capture_output=True, check=True)
    octets = np.frombuffer(out.stdout, np.uint8).reshape(-1, 3).astype(np.int32)
    codes = octets[:, 0] | octets[:, 1] << 8 | octets[:, 2] << 16
    return np.where(codes >= 1 << 23, codes - (1 << 24), codes).reshape(-1, channels)


@pytest.mark.parametrize(
    "name, reader",
    [
        ("timeline.csv", "numpy"),
        ("timeline.raw", "numpy"),
        pytest.param("timeline.h5", "h5py", marks=needs_h5py),
        pytest.param("timeline.wav", "soundfile", marks=needs_soundfile),
        pytest.param("timeline.flac", "soundfile", marks=needs_soundfile),
        pytest.param("timeline.wav", "sox", marks=needs_sox),
        pytest.param("timeline.flac", "sox", marks=needs_sox),
    ],
)
def test_every_format_reads_back_on_the_timeline_with_its_gaps(timeline_files, name, reader):
    expected, lost = timeline_expected()
    gaps = TIMELINE_GAPS
    path = timeline_files / name
    one_code = 1.0 / FULL_SCALE  # the 1 V range
    if reader == "sox":
        got = sox_floats(path)  # full scale 1.0 is the range
    elif reader == "soundfile":
        got, rate = soundfile.read(str(path), dtype="float64")
        assert rate == 1000
        if name.endswith(".flac"):
            got = got * 8388608 / FULL_SCALE  # soundfile divides codes by 2^23
    else:
        got = volts(path, 3, 1.0)
    assert got.shape == (1000, 3)
    np.testing.assert_allclose(got[~lost], expected[~lost], atol=1.01 * one_code)
    if name.endswith((".wav", ".flac")):
        assert (got[lost] == 0).all()
    else:
        assert np.isnan(got[lost]).all()
    if name.endswith(".h5"):
        with h5py.File(path, "r") as f:
            assert f["gaps"][:].tolist() == gaps and f["gaps"].dtype == np.int64
            assert f["gaps"].attrs["columns"] == "first_set,length,estimated,cause"
            assert f["gaps"].attrs["causes"] == ",".join(CAUSES)
            assert f["samples"].dtype == np.float32 and f["samples"].maxshape == (None, 3)
            attrs = dict(f.attrs)
        assert attrs["sample_rate"] == 1000 and attrs["requested_rate"] == 1000
        assert attrs["channels"].tolist() == [0, 3, 7] and attrs["range_volts"] == 1.0
        assert attrs["coupling"] == "dc" and attrs["start_time"] == "2023-11-14T22:13:20.000000Z"
        assert attrs["start_time_ns"] == 1_700_000_000 * 10**9 and attrs["library_version"] == "0.0.0"
        assert attrs["calibration"].tolist() == [[1, 0]] * 3 and attrs["device"].startswith("virtual device 0")
        assert attrs["complete"] == 1 and attrs["complete"].dtype == np.int8 and attrs["end"] == "all planned sets recorded"
        assert attrs["format_version"] == 2
        with h5py.File(path, "r") as f:  # the time axis and the channels' labels, as HDF5 readers take them
            samples = f["samples"]
            assert [dim.label for dim in samples.dims] == ["time", "channel"]
            assert samples.dims[1][0].asstr()[:].tolist() == ["strain", "ch3", "temp"]
            assert samples.attrs["sample_rate"] == 1000 and samples.attrs["start_time_ns"] == attrs["start_time_ns"]
            assert dict(f["meta"].attrs) == {"operator": "ana", "run": "7"}
        assert attrs["channel_units"].tolist() == ["ue", "V", "degC"] and attrs["comment"] == "bench run, two gaps"
        assert attrs["channel_scales"].tolist() == [[1250, 0], [1, 0], [100, -50]]
        assert attrs["ranges_volts"].tolist() == [1, 1, 1]
    elif not name.endswith(".csv"):
        side = json.loads((timeline_files / (name + ".json")).read_text())
        assert [[g["first_set"], g["length"], int(g["estimated"]), CAUSES.index(g["cause"])]
                for g in side["gaps"]] == gaps
        assert side["format_version"] == 2
        assert side["lost_sets"] == 51 and side["sets_written"] == 1000 and side["complete"]
        assert side["start_time_ns"] == 1_700_000_000 * 10**9 and side["range_volts"] == 1
        assert side["names"] == ["strain", "ch3", "temp"] and side["units"] == ["ue", "V", "degC"]
        assert side["scales"] == [[1250, 0], [1, 0], [100, -50]] and side["ranges_volts"] == [1, 1, 1]
        assert side["meta"] == {"operator": "ana", "run": "7"} and side["comment"] == "bench run, two gaps"


@needs_h5py
def test_hdf5_is_read_while_it_grows(tmp_path):
    path = tmp_path / "run.h5"
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--no-calibrate", "--channels", "0-1", "--rate", "20000",
                                "-o", str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline, reader = time.monotonic() + 30, None
        while reader is None and time.monotonic() < deadline:
            assert process.poll() is None, process.communicate()
            try:
                reader = h5py.File(path, "r", libver="latest", swmr=True)
            except (OSError, FileNotFoundError):  # not created, or not in SWMR mode yet
                time.sleep(0.05)
        samples, shapes = reader["samples"], []
        for _ in range(8):
            time.sleep(0.4)
            samples.refresh()
            shapes.append(samples.shape[0])
        seen = samples[:shapes[-1]]
        reader.close()
    finally:
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    # Flushed about twice a second: over 3.2 s the reader saw it grow at least four times.
    assert shapes == sorted(shapes) and len(set(shapes)) >= 5 and shapes[-1] > 0, shapes
    np.testing.assert_allclose(seen.mean(axis=0), [0.5, 1.0], atol=1e-2)
    with h5py.File(path, "r") as f:  # closed properly: opens without SWMR
        assert f["samples"].shape[0] >= shapes[-1] and not np.isnan(f["samples"][:]).any()


def start_until_written(args, path, minimum_bytes):
    process = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while (not path.exists() or path.stat().st_size < minimum_bytes) and time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    return process


@pytest.mark.parametrize("name", ["run.wav", "run.raw", pytest.param("run.h5", marks=needs_h5py)])
def test_ctrl_c_stops_cleanly_and_leaves_a_valid_file(tmp_path, name):
    path = tmp_path / name
    process = start_until_written(["acquire", "--simulate", "--rate", "20000", "--no-calibrate", "-o", str(path)],
                                  path, 200_000)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    assert "stopped by Ctrl-C" in stderr
    if name.endswith(".wav"):
        fmt, chunks = read_wav(path)  # sizes completed for what was written
        assert struct.unpack("<I", chunks["fact"])[0] == len(wav_frames(path)) > 0
    elif name.endswith(".raw"):
        side = json.loads((tmp_path / "run.raw.json").read_text())
        assert side["complete"] and side["end"] == "stopped by Ctrl-C"
        assert side["sets_written"] * 8 * 4 == path.stat().st_size > 0
    else:
        with h5py.File(path, "r") as f:
            assert f["samples"].shape[0] > 0 and f["samples"].shape[1] == 8
            assert f.attrs["complete"] == 1 and f.attrs["end"] == "stopped by Ctrl-C"
    assert f"wrote {len(volts(path, 8, 10.0)):,} sets" in stderr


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
    assert b"samples were lost" in stderr and b"(0 overwritten" not in stderr
    assert b"sets filled with NaN: at set " in stderr


def test_lost_sets_are_rows_of_the_timeline(tmp_path):
    # The file is a FIFO nobody reads for a while: the rings overflow and the sets they lose are
    # rows of NaN in the file, listed in the side file; every other row holds its own set.
    fifo = tmp_path / "run.raw"
    os.mkfifo(fifo)
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "2",
                                "--range", "1", "--rate", "1000000", "--samples", "4000000", "-o", str(fifo)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    with open(fifo, "rb") as reader:
        time.sleep(3.5)
        data = reader.read()
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1, stderr
    rows = np.frombuffer(data, "<f4").astype(np.float64)
    side = json.loads((tmp_path / "run.raw.json").read_text())
    assert len(rows) == side["sets_written"] == 4000000
    lost = np.isnan(rows)
    listed = np.zeros(len(rows), bool)
    for gap in side["gaps"]:
        listed[gap["first_set"]:gap["first_set"] + gap["length"]] = True
    np.testing.assert_array_equal(lost, listed)
    assert side["lost_sets"] == lost.sum() > 0 and "sets filled with NaN" in stderr
    # Counting values are the set numbers modulo 2^23: each row holds its own set, exactly up to
    # the first gap the device caused (a busy machine may make it drop sets too), and within
    # that estimate's error after it.
    estimated = [gap["first_set"] for gap in side["gaps"] if gap["estimated"]]
    exact_until = estimated[0] if estimated else len(rows)
    numbers = np.rint(rows * FULL_SCALE)
    offset = (numbers - np.arange(len(rows))) % 2**23
    offset = np.where(offset > 2**22, offset - 2**23, offset)
    assert (offset[:exact_until][~lost[:exact_until]] == 0).all(), np.abs(offset[:exact_until][~lost[:exact_until]]).max()
    assert np.abs(offset[~lost]).max() <= 2000 * (1 + len(estimated))


def wait_for(path, process, seconds=30):
    """Waits until `path` exists (the recording's first set has arrived for a side file)."""
    deadline = time.monotonic() + seconds
    while not path.exists() and time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    assert path.exists(), path


def counting_recording(path, *args):
    """Starts a recording from the counting device on the 1 V range, where each value is its set's
    number / 8388607 V; returns the process once its file exists."""
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--counting", "--no-calibrate", "--range", "1", *args,
                                "-o", str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_for(path, process)
    return process


def killed_rows(path):
    """The set numbers in a killed recording, by each reader that can read its format."""
    name = str(path)
    if name.endswith((".csv", ".raw")):
        return {"numpy": np.rint(volts(path, 8, 1.0) * FULL_SCALE)}
    if name.endswith(".wav"):
        got = {"soundfile": soundfile.read(name, dtype="float32")[0]}
        if shutil.which("sox"):
            got["sox"] = sox_floats(path, 8)
        return {reader: np.rint(np.asarray(rows, np.float64) * FULL_SCALE) for reader, rows in got.items()}
    if name.endswith(".flac"):  # STREAMINFO counts 0 sets until the end: decoders read the frames
        got = {"flac": flac_codes(path, 8)}
        if shutil.which("sox"):
            got["sox"] = np.rint(sox_floats(path, 8) * 2**23)  # sox scales codes by 2^23
        return got
    import orvex

    with h5py.File(name, "r", libver="latest", swmr=True) as f:  # the documented ways
        got = {"h5py swmr": f["samples"][:]}
    got["orvex.load"] = orvex.load(name).samples
    if shutil.which("h5clear"):
        copy = path.with_name("copy.h5")
        shutil.copy(path, copy)
        subprocess.run(["h5clear", "-s", "--increment", str(copy)], check=True, capture_output=True)
        with h5py.File(copy, "r") as f:
            got["h5clear -s --increment"] = f["samples"][:]
    return {reader: np.rint(np.asarray(rows, np.float64) * FULL_SCALE) for reader, rows in got.items()}


@pytest.mark.parametrize("name", ["run.csv", "run.raw", pytest.param("run.wav", marks=needs_soundfile),
                                  pytest.param("run.flac", marks=needs_flac),
                                  pytest.param("run.h5", marks=needs_h5py)])
def test_a_killed_recording_stays_readable_by_other_programs(tmp_path, name):
    # 8 x 2 kS/s: 64 KB/s, far below any write buffer; killed 2.5 s in, the files hold what was
    # flushed (at least twice a second), FLAC its whole frames of 4,096 sets.
    path = tmp_path / name
    process = counting_recording(path, "--rate", "2000")
    time.sleep(2.5)
    process.kill()
    process.communicate(timeout=30)
    rows = killed_rows(path)
    lengths = {reader: len(numbers) for reader, numbers in rows.items()}
    assert len(set(lengths.values())) == 1, lengths  # every reader finds the same rows
    assert min(lengths.values()) >= (4096 if name.endswith(".flac") else 3000), lengths
    for reader, numbers in rows.items():
        np.testing.assert_array_equal(numbers, np.repeat(np.arange(len(numbers))[:, None], 8, axis=1), reader)


@pytest.mark.parametrize("pause", [signal.SIGSTOP, signal.SIGTSTP])
def test_a_paused_recording_goes_on_to_its_planned_end(tmp_path, pause):
    # Ctrl-Z then fg, or SIGSTOP and SIGCONT: 3 s without running, then the recording goes on;
    # what the device lost meanwhile is gaps on the timeline.
    path = tmp_path / "run.raw"
    process = counting_recording(path, "--channels", "0,1", "--rate", "2000", "--duration", "6")
    wait_for(tmp_path / "run.raw.json", process)
    time.sleep(1)
    process.send_signal(pause)
    time.sleep(0.2)
    stopped = open("/proc/%d/stat" % process.pid).read().rsplit(")", 1)[1].split()[0] == "T"
    time.sleep(2.8)
    process.send_signal(signal.SIGCONT)
    _, stderr = process.communicate(timeout=60)
    if not stopped:
        pytest.skip("the signal did not stop the process (SIGTSTP is discarded in an orphaned process group)")
    assert "no samples arrived" not in stderr, stderr
    side = json.loads((tmp_path / "run.raw.json").read_text())
    assert side["complete"] and side["end"] == "all planned sets recorded" and side["sets_written"] == 12000, side
    rows = np.fromfile(path, "<f4").reshape(-1, 2).astype(np.float64)
    assert len(rows) == 12000 and "wrote 12,000 sets" in stderr
    listed = np.zeros(len(rows), bool)
    for gap in side["gaps"]:
        listed[gap["first_set"]:gap["first_set"] + gap["length"]] = True
    np.testing.assert_array_equal(np.isnan(rows[:, 0]), listed)
    assert process.returncode == (1 if side["gaps"] else 0), stderr
    first_gap = side["gaps"][0]["first_set"] if side["gaps"] else len(rows)
    np.testing.assert_array_equal(np.rint(rows[:first_gap, 0] * FULL_SCALE), np.arange(first_gap))


def small_tmpfs_available():
    """Whether this machine lets us mount a tmpfs in a private mount namespace (not in every CI)."""
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                           capture_output=True)
    return probe.returncode == 0


def run_until_full(tmp_path, how, name):
    """Records to `name` on a disk that fills: a small tmpfs, or a file size limit (ulimit -f).
    HDF5 holds back room for its last flush, and FLAC packs the virtual device's signal tightly:
    their disks are larger, and FLAC records faster. Returns the finished process, the folder it
    wrote to and the folder that holds the files afterwards."""
    megabytes = 8 if name.endswith(".h5") else 3
    rate = "600000" if name.endswith(".flac") else "200000"
    args = [TOOL, "acquire", "--simulate", "--no-calibrate", "--rate", rate, "--channels", "0-3"]
    if how == "tmpfs":
        disk, kept = tmp_path / "disk", tmp_path / "kept"
        disk.mkdir()
        kept.mkdir()
        script = 'mount -t tmpfs -o size=%dm tmpfs "$0" && "$@"; status=$?; cp -a "$0"/. "%s"; exit $status' % (
            megabytes + 4, kept)
        result = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", script, str(disk), *args,
                                 "-o", str(disk / name)], capture_output=True, text=True, timeout=60)
        return result, disk, kept

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (megabytes * 10**6, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    result = subprocess.run([*args, "-o", str(tmp_path / name)], capture_output=True, text=True, timeout=60,
                            preexec_fn=limit_file_size)
    return result, tmp_path, tmp_path


def listed_gap_rows(path, rows):
    """The rows of `rows` (read from `path`) that the recording lists as gaps; CSV lists none and
    marks them with NaN."""
    name = str(path)
    if name.endswith(".csv"):
        return np.isnan(rows).all(axis=1)
    if name.endswith(".h5"):
        with h5py.File(name, "r") as f:
            gaps = [(int(g[0]), int(g[1])) for g in f["gaps"][:]]
    else:
        gaps = [(g["first_set"], g["length"]) for g in json.loads(open(name + ".json").read())["gaps"]]
    listed = np.zeros(len(rows), dtype=bool)
    for first, length in gaps:
        listed[first:first + length] = True
    return listed


@pytest.mark.parametrize("how", ["tmpfs", "file size limit"])
@pytest.mark.parametrize("name", READABLE)
def test_a_full_disk_ends_the_recording_with_one_line_and_honest_files(tmp_path, how, name):
    if how == "tmpfs" and not small_tmpfs_available():
        pytest.skip("no tmpfs can be mounted here; the file size limit covers the same path")
    result, disk, kept = run_until_full(tmp_path, how, name)
    assert result.returncode == 1, result.stderr
    lines = [line for line in result.stderr.splitlines() if "S/s achieved" not in line]
    cause = "No space left on device" if how == "tmpfs" else "File too large"
    assert len(lines) == 1 and f"cannot write to {disk / name}: {cause}" in lines[0], result.stderr
    path = kept / name
    if name.endswith(".wav"):
        read_wav(path)  # every size in the header agrees with the file
    rows = volts(path, 4, 10.0)
    assert len(rows) > 10000 and f"keeps the {len(rows):,} sets" in lines[0]
    # A loaded machine may lose sets on the way (the tmpfs case runs without real-time priority):
    # they are filled and listed, and every other row is a sample.
    samples = rows[~listed_gap_rows(path, rows)]
    assert len(samples) > 10000 and not np.isnan(samples).any()
    np.testing.assert_allclose(samples.mean(axis=0), [0.5, 1.0, 1.5, 2.0], atol=1e-2)
    if name.endswith((".wav", ".flac", ".raw")):
        side = json.loads((kept / (name + ".json")).read_text())
        assert side["complete"] is False and cause in side["end"] and side["sets_written"] == len(rows)
        assert f"{name}.json marks it incomplete" in lines[0]
    elif name.endswith(".h5"):
        with h5py.File(path, "r") as f:
            assert f.attrs["complete"] == 0 and cause in f.attrs["end"]


def test_a_closed_pipe_ends_quietly(tmp_path):
    result = subprocess.run(f"'{TOOL}' acquire --simulate --no-calibrate --rate 100000 -o - | head -n 3",
                            shell=True, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and len(result.stdout.splitlines()) == 3
    status = subprocess.run(f"'{TOOL}' acquire --simulate --no-calibrate --rate 100000 -o - | head -c 100 >/dev/null;"
                            " echo ${PIPESTATUS[0]}", shell=True, executable="/bin/bash", capture_output=True,
                            text=True, timeout=60)
    assert status.stdout.strip() == "0", status.stderr
    assert "pipe" not in status.stderr.lower() and "error" not in status.stderr, status.stderr


def test_an_existing_file_is_kept_unless_forced(tmp_path):
    path = tmp_path / "run.csv"
    path.write_text("precious\n")
    kept = run_tool("acquire", "--simulate", "--samples", "10", "-o", str(path))
    assert kept.returncode == 2 and "exists; --force replaces it" in kept.stderr, kept.stderr
    assert path.read_text() == "precious\n" and "S/s achieved" not in kept.stderr
    (tmp_path / "run.wav.json").write_text("{}")
    side = run_tool("acquire", "--simulate", "--samples", "10", "-o", str(tmp_path / "run.wav"))
    assert side.returncode == 2 and "run.wav.json" in side.stderr and not (tmp_path / "run.wav").exists()
    forced = run_tool("acquire", "--simulate", "--samples", "10", "--no-calibrate", "--force", "-o", str(path))
    assert forced.returncode == 0, forced.stderr
    assert len(csv_rows(path.read_text())[1]) == 10


def test_files_are_created_never_followed(tmp_path):
    # Another user's links: at the name the side file's new version once had, at the side file
    # and at the output itself. None is written through; --force replaces the links themselves.
    victims = {}
    for name in ["run.wav.json.new", "run.wav", "run.wav.json", "run.h5"]:
        victims[name] = tmp_path / ("victim-" + name)
        victims[name].write_text("precious")
        (tmp_path / name).symlink_to(victims[name])
    kept = run_tool("acquire", "--simulate", "--samples", "10", "-o", str(tmp_path / "run.wav"))
    assert kept.returncode == 2 and "'%s' exists; --force replaces it" % (tmp_path / "run.wav") in kept.stderr
    for output in ["run.wav", "run.h5"]:
        forced = run_tool("acquire", "--simulate", "--no-calibrate", "--samples", "10", "--force",
                          "-o", str(tmp_path / output))
        assert forced.returncode == 0, forced.stderr
        assert (tmp_path / output).is_file() and not (tmp_path / output).is_symlink()
    assert json.loads((tmp_path / "run.wav.json").read_text())["sets_written"] == 10
    assert all(victim.read_text() == "precious" for victim in victims.values())
    assert (tmp_path / "run.wav.json.new").is_symlink()
    # No working file is left behind.
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("victim-")) == [
        "run.h5", "run.wav", "run.wav.json", "run.wav.json.new"]


@pytest.mark.parametrize("output", ["fifo", "/dev/null", "/dev/stdout"])
@pytest.mark.parametrize("form", ["wav", "flac", "hdf5"])
def test_a_stream_is_refused_for_formats_that_seek_before_the_device_opens(tmp_path, output, form):
    if output == "fifo":
        output = str(tmp_path / "fifo")
        os.mkfifo(output)
    # No --simulate: the USB bus, where no device opens; the output is judged first, at once (a
    # FIFO's open would wait for a reader).
    result = subprocess.run([TOOL, "acquire", "--format", form, "-o", output], capture_output=True, text=True, timeout=10)
    kind = {"/dev/null": "a character device", "/dev/stdout": "standard output"}.get(output, "a FIFO")
    assert result.returncode == 2 and result.stderr.splitlines() == [
        "orvex: --output: '%s' is %s, which takes csv or raw; %s is completed by going back to its start and needs a "
        "file" % (output, kind, form)], result.stderr


@pytest.mark.parametrize("form", ["csv", "raw"])
def test_streams_take_csv_and_raw_as_given(tmp_path, form):
    for output in ["/dev/null", "/dev/stdout"]:
        result = subprocess.run([TOOL, "acquire", "--simulate", "--no-calibrate", "--samples", "100", "--format", form,
                                 "-o", output], capture_output=True, timeout=60, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        # No side file (the summary names every file written), and nothing in the folder.
        assert b"wrote 100 sets (0.010 s) to %s\n" % output.encode() in result.stderr, result.stderr
        assert list(tmp_path.iterdir()) == []
        if output == "/dev/stdout" and form == "raw":
            assert len(result.stdout) == 100 * 8 * 4
        elif output == "/dev/stdout":
            assert len(result.stdout.splitlines()) == 101


def test_a_rate_the_device_reaches_only_far_off_needs_nearest_rate(tmp_path):
    refused = run_tool("acquire", "--simulate", "--rate", "0.5", "-o", str(tmp_path / "run.csv"))
    assert refused.returncode == 2 and refused.stderr.splitlines() == [
        "orvex: --rate: the device takes 2.998 S/s for 0.5, more than 1 % off (it sets 2.998 to 3593750 S/s); "
        "--nearest-rate records at 2.998 S/s"], refused.stderr
    taken = run_tool("acquire", "--simulate", "--no-calibrate", "--rate", "0.5", "--nearest-rate", "--samples", "2",
                     "-o", str(tmp_path / "run.csv"))
    assert taken.returncode == 0 and "2.997797458" in taken.stderr and "(0.5 asked)" in taken.stderr, taken.stderr
    assert len(csv_rows((tmp_path / "run.csv").read_text())[1]) == 2


def test_output_problems_are_found_before_the_device_opens(tmp_path):
    # No --simulate: the USB bus, where no device opens. The output is judged first.
    (tmp_path / "folder.csv").mkdir()
    for output, problem in [(tmp_path / "missing" / "run.csv", "does not exist"), (tmp_path / "folder.csv", "is a folder")]:
        result = run_tool("acquire", "-o", str(output))
        assert result.returncode == 2 and "--output: " in result.stderr and problem in result.stderr, result.stderr
        assert "OpenDevice" not in result.stderr


@pytest.mark.parametrize(
    "args, argument",
    [
        (["acquire", "--simulate", "-o", "x.csv", "--range", "5"], "--range"),
        (["acquire", "--simulate", "-o", "x.csv", "--channels", "0,9"], "--channels"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "0"], "--rate"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "4e6"], "--rate"),
        (["acquire", "--simulate", "-o", "x.csv", "--rate", "2.9"], "--nearest-rate"),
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
        (["acquire", "--simulate", "-o", "-", "--format", "wav"], "standard output takes csv or raw"),
        (["acquire", "--simulate", "-o", "-", "--format", "hdf5"], "standard output takes csv or raw"),
        (["acquire", "--simulate=17", "-o", "x.csv"], "--simulate"),
        (["acquire", "--simulate", "-o", "x.flac", "--rate", "700000"], "at most 655350 S/s"),
        (["acquire", "--simulate", "-o", "x.flac", "--rate", "1000", "--duration", "1e8"], "a FLAC file holds at most"),
        (["acquire", "--simulate", "-o", "x.csv", "--range", "0-3:10,4-7:5"], "--range"),
        (["acquire", "--simulate", "-o", "x.csv", "--name", "0=a,3=a"], "both named a"),
        (["acquire", "--simulate", "-o", "x.csv", "--scale", "0=0"], "--scale"),
        (["acquire", "--simulate", "-o", "x.csv", "--clock", "external:0"], "--clock"),
        (["acquire", "--simulate=2", "-o", "x.csv", "--device", "0", "--range", "1", "--device", "0"], "named twice"),
        (["acquire", "--simulate=2", "-o", "-", "--device", "0", "--device", "1"], "goes to files"),
        (["acquire", "--simulate", "-o", "-", "--split", "10"], "goes to files"),
        (["acquire", "--simulate", "-o", "x.csv", "--meta", "operator"], "--meta"),
        (["acquire", "--simulate", "-o", "x.csv", "--meta", "a=1", "--meta", "a=2"], "given twice"),
        (["acquire", "--simulate", "-o", "x.csv", "--comment", "two\nlines"], "--comment"),
        (["acquire", "--simulate", "-o", "x.wav", "--csv-header"], "--csv-header"),
        (["acquire", "--simulate", "-o", "x.csv", "--progress", "xml"], "--progress"),
        (["list", "--bogus"], "--bogus"),
        (["frob"], "command"),
    ],
)
def test_bad_arguments_get_one_line_and_exit_status_2(tmp_path, args, argument):
    result = run_tool(*args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr  # no recording started
    line = result.stderr.splitlines()[0]
    assert line.startswith("orvex: ") and argument in line, result.stderr
    assert list(tmp_path.iterdir()) == []


def test_help_shows_the_options_as_they_are_typed():
    for command in [["--help"], ["acquire", "--help"], ["list", "--help"]]:
        result = run_tool(*command)
        assert result.returncode == 0
        assert "--simulate[=N]" in result.stdout and "{1}" not in result.stdout, result.stdout
    acquire = run_tool("acquire", "--help").stdout
    assert "--force" in acquire and "flac" in acquire and "hdf5" in acquire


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


def test_info_says_what_it_does_while_it_calibrates_and_reads_back_the_references():
    # Without N, device 0.
    process = subprocess.Popen([TOOL, "info", "--simulate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first_lines = [process.stdout.readline() for _ in range(5)]  # before calibration ends
    assert first_lines[0].startswith("device 0: 04b4:1004, virtual"), first_lines
    calibrating_seen_early = any("calibrating" in line for line in first_lines) and process.poll() is None
    rest, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert calibrating_seen_early, first_lines
    for reference in ["9.970", "0.997", "0.0997"]:
        assert reference in rest, rest


def test_library_errors_name_the_code_and_its_meaning(tmp_path):
    result = run_tool("acquire", "--simulate=2", "--device", "2", "-o", "x.csv", cwd=tmp_path)
    assert result.returncode == 1
    assert "OpenDevice: -2, device index not below the number of attached devices" in result.stderr


def test_progress_line_only_on_a_terminal(tmp_path):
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
    for part in [b"\r[", b"1,000/1,000 sets", b" S/s", b"no loss", b"0.0 s left", b"MB/s"]:
        assert part in shown, shown

    quiet = run_tool(*args[1:], "--force")
    assert "\r" not in quiet.stderr and "left" not in quiet.stderr


def test_doctor_reports_every_check_on_a_line_of_its_own():
    result = run_tool("doctor")
    lines = result.stdout.splitlines()
    checks, summary = lines[:-1], lines[-1]
    assert checks and all(line[:6] in ("ok    ", "note  ", "FAIL  ", "skip  ") for line in checks), result.stdout
    assert all("; fix: " in line for line in checks if line.startswith(("FAIL", "note")))
    assert checks[0].startswith("ok    library: libOrvex ")
    assert checks[-3] == "ok    virtual device: 8 channels stream, each near its input"
    assert checks[-2][6:].startswith("real-time priority: "), result.stdout
    assert checks[-1][6:].startswith("system clock: "), result.stdout
    failed = sum(line.startswith("FAIL") for line in checks)
    assert summary.endswith("%d failed, %d skipped" % (failed, sum(line.startswith("skip") for line in checks)))
    assert result.returncode == (1 if failed else 0)
    if not os.path.isdir("/dev/bus/usb"):  # a container: no USB to reach, said as such
        assert "FAIL  usbfs: /dev/bus/usb is missing" in result.stdout
        assert "skip  devices of vendor 04b4: not looked for" in result.stdout


# ---- clipping, per-channel settings, progress for scripts, exit status ---------------------


def side_or_attributes(path):
    """The facts a recording keeps: HDF5's root attributes, or the side file's object."""
    if str(path).endswith(".h5"):
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            return {name: value.tolist() if isinstance(value, np.ndarray) else value for name, value in f.attrs.items()}
    return json.loads(open(str(path) + ".json").read())


@pytest.mark.parametrize("name", READABLE)
def test_clipping_is_warned_as_it_happens_and_kept_in_every_format(tmp_path, name):
    # On the 1 V range the virtual inputs of channels 2 (1.5 V) and 5 (3 V) sit at full scale
    # all along; channel 0 (0.5 V) never reaches it. Clipping warns, but is no failure.
    path = tmp_path / name
    result = run_tool("acquire", "--simulate", "--range", "1", "--channels", "0,2,5", "--rate", "2000",
                      "--duration", "1", "-o", str(path))
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "warning:" in line]
    assert [line.split(" clipped")[0] for line in warnings] == ["orvex: warning: channel 2", "orvex: warning: channel 5"]
    assert "at set 0: its input reached the full scale of the 1 V range (-1.0005704 or 1.0006304 V)" in warnings[0]
    assert "orvex: clipped: channel 2 2,000 samples from set 0, channel 5 2,000 samples from set 0" in result.stderr
    if name.endswith(".csv"):
        return  # CSV keeps no facts written after its start
    facts = side_or_attributes(path)
    assert facts["clipped_samples"] == [0, 2000, 2000]
    assert facts["first_clipped_set"] == ([-1, 0, 0] if name.endswith(".h5") else [None, 0, 0])


@pytest.mark.parametrize("name", [pytest.param("run.h5", marks=needs_h5py), "run.raw"])
def test_a_killed_recording_keeps_the_clipping_it_had_found(tmp_path, name):
    path = tmp_path / name
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--no-calibrate", "--range", "1", "--channels", "0,2",
                                "--rate", "2000", "-o", str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(path if name.endswith(".h5") else tmp_path / (name + ".json"), process)
    time.sleep(1.5)
    process.kill()
    process.communicate(timeout=30)
    facts = side_or_attributes(path)
    assert facts["clipped_samples"][0] == 0 and facts["clipped_samples"][1] >= 1000, facts
    assert facts["first_clipped_set"][1] == 0


def test_the_counting_device_clips_once_every_8388608_sets(tmp_path):
    # Its code of set 8,388,607 is the largest: the one value at full scale.
    path = tmp_path / "run.raw"
    result = run_tool("acquire", "--simulate", "--counting", "--no-calibrate", "--range", "1", "--channels", "0",
                      "--rate", "3000000", "--samples", "8388700", "-o", str(path))
    assert result.returncode == 0, result.stderr
    assert "channel 0 clipped at set 8,388,607" in result.stderr
    side = json.loads((tmp_path / "run.raw.json").read_text())
    assert side["clipped_samples"] == [1] and side["first_clipped_set"] == [8388607]


def expected_gain(channel):
    """What calibration measures on a virtual channel, on any range: the inverse of its gain error."""
    return 1 / (1 + 0.0004 * (channel - 3.5))


@pytest.mark.parametrize("ranges, channels, uncorrected", [
    ("0-3:10,4-7:0.1", "0-7", []),
    ("0-1:10,2-7:1", "0-1,4-5", []),
    ("0:0.01,4:0.1", "0,3,4", [0]),
])
def test_channels_on_different_ranges_are_each_calibrated_against_their_own_range(tmp_path, ranges, channels,
                                                                                  uncorrected):
    # A calibration of all eight against channel 0's range would drive the other ranges' channels
    # into their full scale (-10) or give a 10 mV channel a correction of another range.
    path = tmp_path / "run.raw"
    result = run_tool("acquire", "--simulate", "--range", ranges, "--channels", channels, "--rate", "1000",
                      "--samples", "10", "-o", str(path))
    assert result.returncode == 0 and "CalibrateAi" not in result.stderr, result.stderr
    side = json.loads((tmp_path / "run.raw.json").read_text())
    assert side["calibration"]["result"] == 0
    for channel, gain, offset in zip(side["channels"], side["calibration"]["gain"], side["calibration"]["offset"]):
        if channel in uncorrected:
            assert (gain, offset) == (1, 0)
        else:
            assert gain == pytest.approx(expected_gain(channel), abs=1e-4) and offset != 0, side["calibration"]
    if uncorrected:
        assert "orvex: note: channel 0 on the 10 mV range stays uncorrected" in result.stderr


def test_progress_json_gives_a_line_a_second_and_a_last_one(tmp_path):
    result = run_tool("acquire", "--simulate", "--progress", "json", "--range", "1", "--channels", "0,2", "--rate",
                      "1000", "--duration", "2.5", "-o", str(tmp_path / "run.csv"))
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stderr.splitlines() if line.startswith("{")]
    other = [line for line in result.stderr.splitlines() if not line.startswith("{")]
    assert all(line.startswith("orvex: ") for line in other) and "\r" not in result.stderr
    assert 2 <= len(lines) <= 4, lines
    assert [line["done"] for line in lines] == [False] * (len(lines) - 1) + [True]
    # The lines keep a beat of one a second: the k-th is written on the k-th second's tick or, on a
    # busy machine, a little after it, never before.
    assert all(line["elapsed_s"] >= beat for beat, line in enumerate(lines[:-1], start=1)), lines
    last = lines[-1]
    assert last["sets"] == last["planned_sets"] == 2500 and last["lost"] == {"host": 0, "device": 0, "network": 0}
    assert last["clipped"] == {"0": 0, "2": 2500} and last["transfers_failed"] == 0 and last["host_gaps"] == 0
    assert sorted(last) == sorted(["elapsed_s", "sets", "planned_sets", "rate", "lost", "host_gaps",
                                   "transfers_failed", "clipped", "bytes", "done"])
    assert [line["sets"] for line in lines] == sorted(line["sets"] for line in lines)


def documented_exit_statuses():
    """The statuses of the table under "## Exit status" in docs/tool.md."""
    text = open(os.path.join(SOURCE_DIR, "docs", "tool.md")).read().split("## Exit status", 1)[1]
    return {int(line.split("|")[1]) for line in text.splitlines() if line.startswith("| ") and line.split("|")[1].strip().isdigit()}


def paused(process):
    """Stops the recording (and the virtual device in it) for 3.5 s, then lets it go on: the
    device's FIFO overflows meanwhile (the recorder's queued transfers hold about 2.6 s of it)."""
    time.sleep(1.0)
    process.send_signal(signal.SIGSTOP)
    time.sleep(3.5)
    process.send_signal(signal.SIGCONT)


def interrupted(process):
    time.sleep(1.0)
    process.send_signal(signal.SIGINT)


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


QUICK = ["acquire", "--simulate", "--no-calibrate", "--rate", "1000"]
EXIT_CASES = [
    # status, what happens, arguments, what to do to the running process, the line that says so
    (0, "done", [*QUICK, "--samples", "100"], None, "wrote 100 sets"),
    (0, "done, with clipping", [*QUICK, "--range", "1", "--samples", "100"], None, "clipped: channel 2"),
    (0, "open-ended, Ctrl-C", QUICK, interrupted, "stopped by Ctrl-C"),
    (1, "a library error", ["acquire", "--simulate=2", "--device", "2"], None, "OpenDevice: -2"),
    (1, "samples lost", ["acquire", "--simulate", "--no-calibrate", "--rate", "50000", "--duration", "4"], paused,
     "samples were lost"),
    (1, "a file error", [*QUICK, "--rate", "100000"], limit_file_size, "File too large"),
    (2, "a bad argument", [*QUICK, "--range", "5"], None, "--range: allows"),
    (2, "a part of no length", [*QUICK, "--split", "0"], None, "--split"),
    (130, "given length, Ctrl-C", [*QUICK, "--duration", "60"], interrupted, "stopped by Ctrl-C"),
]


@pytest.mark.parametrize("status, what, args, action, says", EXIT_CASES, ids=[case[1] for case in EXIT_CASES])
def test_the_exit_status_is_the_one_docs_tool_md_gives(tmp_path, status, what, args, action, says):
    assert status in documented_exit_statuses()
    preexec = action if action is limit_file_size else None
    process = subprocess.Popen([TOOL, *args, "-o", str(tmp_path / "run.raw")], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
    if action is not None and preexec is None:
        action(process)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == status and says in stderr, stderr


def test_every_documented_exit_status_has_its_case():
    assert documented_exit_statuses() == {case[0] for case in EXIT_CASES}


@pytest.mark.parametrize("options", [[], ["--csv-header", "--name", "3=temp", "--meta", "run=7"]])
def test_csv_reads_with_pandas_and_numpy_as_the_docs_say_with_or_without_its_header(tmp_path, options):
    import orvex
    pandas = pytest.importorskip("pandas")
    path = tmp_path / "run.csv"
    result = run_tool("acquire", "--simulate", "--channels", "0,3", "--range", "3:1", "--rate", "1000", "--samples",
                      "50", *options, "-o", str(path))
    assert result.returncode == 0, result.stderr
    lines = path.read_text().splitlines()
    cut = next(at for at, line in enumerate(lines) if not line.startswith("# "))
    assert lines[cut].startswith("time_s,") and (cut > 10) == bool(options), lines[:cut + 1]
    frame = pandas.read_csv(path, comment="#")  # the reading lines of docs/file-formats.md
    table = np.loadtxt(path, delimiter=",", comments=("#", "time_s"))
    rec = orvex.load(path)
    assert list(frame.columns) == ["time_s", "ch0_V", "ch3_V"] and table.shape == (50, 3)
    np.testing.assert_array_equal(frame.to_numpy(), table)
    np.testing.assert_allclose(rec.samples, table[:, 1:], rtol=0, atol=1e-6)
    if cut:
        assert rec.sample_rate == 1000 and rec.start_time.endswith("Z") and rec.ranges_volts == (10, 1)
        assert rec.names == ("ch0", "temp") and rec.meta == {"run": "7"} and rec.format_version == 2
        assert rec.calibration.shape == (2, 2) and rec.device == "virtual device 0 (04b4:1004)"
    else:
        assert rec.ranges_volts is None and rec.names == ("ch0", "ch3")


def test_serve_takes_the_source_options_of_acquire_group_by_group():
    result = run_tool("serve", "--simulate=2", "--port", "0", "--duration", "1", "--no-calibrate", "--rate", "1000",
                      "--device", "0", "--range", "4-7:1", "--device", "1", "--channels", "0-3")
    assert result.returncode == 0, result.stderr
    sources = sorted(line.split(": ", 2)[2] for line in result.stderr.splitlines() if "S/s achieved" in line)
    assert sources[0].startswith("virtual device 0 (04b4:1004), channels 0-7 (0-3 at 10 V, 4-7 at 1 V), dc, 1000 S/s")
    assert sources[1].startswith("virtual device 1 (04b4:1004), channels 0-3, 10 V, dc, 1000 S/s"), sources
