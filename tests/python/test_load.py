"""orvex.load on the files the orvex tool writes, checked against the virtual device's known
signal and against independent readers (h5py, soundfile, numpy)."""

import json
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import orvex
from conftest import TOOL, h5py, needs_h5py, needs_soundfile, run_tool, soundfile, timeline_expected

FULL_SCALE = 8388607

FORMATS = [
    pytest.param("run.h5", marks=needs_h5py),
    pytest.param("run.wav", marks=needs_soundfile),
    pytest.param("run.flac", marks=needs_soundfile),
    pytest.param("run.raw"),
    pytest.param("run.csv"),
]
COUNTED_SETS = 20000


def independent_volts(path):
    """The samples in volts as file-formats.md says to read them, without orvex.load."""
    name = str(path)
    if name.endswith(".h5"):
        with h5py.File(name, "r") as f:
            return f["samples"][:].astype(np.float64)
    if name.endswith(".csv"):
        return np.loadtxt(name, delimiter=",", skiprows=1)[:, 1:]
    side = json.loads(open(name + ".json").read())
    if name.endswith(".raw"):
        return np.fromfile(name, "<f4").reshape(-1, len(side["channels"])).astype(np.float64)
    if name.endswith(".wav"):
        return soundfile.read(name, dtype="float64", always_2d=True)[0] * side["scale"]
    return (soundfile.read(name, dtype="int32", always_2d=True)[0] >> 8) * side["scale"]


@pytest.fixture(scope="module")
def counted(tmp_path_factory):
    """A folder with one counting-mode recording per format: channels 1, 4, 5, 6 on the 1 V
    range, every value its set's number x range / 8388607."""
    folder = tmp_path_factory.mktemp("counted")
    for name in ["run.h5", "run.wav", "run.flac", "run.raw", "run.csv"]:
        result = run_tool("acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "1,4-6",
                          "--range", "1", "--rate", "50000", "--samples", str(COUNTED_SETS), "-o", str(folder / name))
        assert result.returncode == 0, result.stderr
    return folder


@pytest.mark.parametrize("name", FORMATS)
def test_load_gives_every_format_in_volts_with_its_facts(counted, name):
    path = counted / name
    rec = orvex.load(path)
    assert rec.samples.dtype == np.float32 and rec.samples.shape == (COUNTED_SETS, 4)
    assert rec.channels == (1, 4, 5, 6) and rec.sets_written == COUNTED_SETS
    assert rec.sample_rate == pytest.approx(50000, rel=1e-9 if name != "run.csv" else 1e-4)
    numbers = rec.samples.astype(np.float64) * FULL_SCALE / 1.0
    assert np.abs(numbers - np.arange(COUNTED_SETS)[:, None]).max() <= 1.0  # within one code
    np.testing.assert_allclose(rec.samples, independent_volts(path), rtol=0, atol=0.01 / FULL_SCALE)
    np.testing.assert_allclose(rec.times(relative=True)[[0, 1, -1]], np.array([0, 1, COUNTED_SETS - 1]) / 50000,
                               rtol=1e-6)
    if name == "run.csv":  # times and volts only
        assert rec.gaps is None and rec.range_volts is None and rec.start_time_ns is None
        return
    assert rec.gaps == () and rec.range_volts == 1.0 and rec.coupling == "dc" and rec.requested_rate == 50000
    assert rec.device == "virtual device 0 (04b4:1004)" and rec.library_version == orvex.library_version()
    assert rec.calibration.tolist() == [[1, 0]] * 4
    if name != "run.h5" or "complete" in rec.metadata:  # each HDF5 case is in the ended-recording table
        assert rec.complete is True and rec.end == "all planned sets recorded"
    assert abs(rec.start_time_ns / 1e9 - time.time()) < 600
    times = rec.times()
    assert times[0] == np.datetime64(rec.start_time_ns, "ns")
    assert times[0].astype("datetime64[us]") == np.datetime64(rec.start_time.rstrip("Z"), "us")
    assert (times[-1] - times[0]) == np.timedelta64(round((COUNTED_SETS - 1) * 1e9 / 50000), "ns")


@pytest.mark.parametrize("name", [pytest.param("run.h5", marks=needs_h5py), pytest.param("run.wav", marks=needs_soundfile)])
def test_calibration_is_what_the_library_applies(tmp_path, name):
    path = tmp_path / name
    result = run_tool("acquire", "--simulate", "--channels", "0,3", "--rate", "1000", "--samples", "500", "-o", str(path))
    assert result.returncode == 0, result.stderr
    rec = orvex.load(path)
    # Calibration measured the inverse of each virtual channel's gain error, 1 + 0.0004 (k - 3.5).
    assert rec.calibration.shape == (2, 2)
    np.testing.assert_allclose(rec.calibration[:, 0], [1 / (1 + 0.0004 * (k - 3.5)) for k in (0, 3)], atol=1e-4)
    assert (np.abs(rec.calibration[:, 1]) < 1e-3).all()
    np.testing.assert_allclose(rec.samples.mean(axis=0), [0.5, 2.0], atol=1e-3)  # the virtual DC inputs


@pytest.mark.parametrize("name", [pytest.param("timeline.h5", marks=needs_h5py),
                                  pytest.param("timeline.wav", marks=needs_soundfile),
                                  pytest.param("timeline.flac", marks=needs_soundfile), "timeline.raw", "timeline.csv"])
def test_gaps_are_listed_and_their_rows_are_nan_in_every_format(timeline_files, name):
    expected, lost = timeline_expected()
    rec = orvex.load(timeline_files / name)
    assert rec.samples.shape == (1000, 3) and rec.channels == (0, 3, 7)
    np.testing.assert_allclose(rec.samples[~lost], expected[~lost], rtol=0, atol=1.01 / FULL_SCALE)
    assert np.isnan(rec.samples[lost]).all()  # code 0 in WAV and FLAC, NaN once loaded
    if name != "timeline.csv":
        assert rec.gaps == (orvex.Gap(300, 50, False), orvex.Gap(600, 1, True))
        assert rec.times()[350] == np.datetime64(1_700_000_000_350, "ms")  # row n is set n


@pytest.mark.parametrize("name", [pytest.param("timeline.wav", marks=needs_soundfile),
                                  pytest.param("timeline.flac", marks=needs_soundfile)])
def test_a_sound_file_without_its_side_file_loads_from_its_comment_with_a_warning(timeline_files, tmp_path, name):
    alone = tmp_path / name
    shutil.copy(timeline_files / name, alone)
    with pytest.warns(orvex.RecordingWarning, match="no side file"):
        rec = orvex.load(alone)
    expected, lost = timeline_expected()
    assert rec.channels == (0, 3, 7) and rec.sample_rate == 1000 and rec.range_volts == 1 and rec.coupling == "dc"
    assert rec.gaps is None and rec.start_time_ns is None and rec.complete is None
    np.testing.assert_allclose(rec.samples[~lost], expected[~lost], rtol=0, atol=1.01 / FULL_SCALE)
    assert (rec.samples[lost] == 0).all()  # where the sets were lost is unknown without the side file
    with pytest.raises(ValueError, match="no start time"):
        rec.times()


def test_load_refuses_what_it_cannot_read(tmp_path):
    cases = []
    raw = tmp_path / "alone.raw"
    np.zeros(6, "<f4").tofile(raw)
    cases.append((raw, {}, FileNotFoundError, "needs its side file"))
    unknown = tmp_path / "notes.txt"
    unknown.write_text("hello\n")
    cases.append((unknown, {}, ValueError, "not a file orvex acquire writes"))
    cases.append((unknown, {"format": "mp3"}, ValueError, "format: allows"))
    bad_csv = tmp_path / "other.csv"
    bad_csv.write_text("time,a,b\n0,1,2\n")
    cases.append((bad_csv, {}, ValueError, "header"))
    broken_side = tmp_path / "broken.raw"
    np.zeros(6, "<f4").tofile(broken_side)
    (tmp_path / "broken.raw.json").write_text('{"channels": [0, 1], "scale"')
    cases.append((broken_side, {}, ValueError, "not a side file"))
    if soundfile is not None:
        foreign = tmp_path / "foreign.wav"
        soundfile.write(str(foreign), np.zeros((10, 2), np.float32), 1000, subtype="FLOAT")
        cases.append((foreign, {}, ValueError, "cannot be given in volts"))
    for path, options, error, message in cases:
        with pytest.raises(error, match=message):
            orvex.load(path, **options)


def test_a_partial_last_row_is_left_out_with_a_warning(timeline_files, tmp_path):
    raw = tmp_path / "cut.raw"
    raw.write_bytes((timeline_files / "timeline.raw").read_bytes()[:-4])  # the last set's last channel missing
    shutil.copy(timeline_files / "timeline.raw.json", tmp_path / "cut.raw.json")
    with pytest.warns(orvex.RecordingWarning, match="partial"):
        rec = orvex.load(raw)
    assert rec.samples.shape == (999, 3)


@needs_h5py
def test_hdf5_of_a_killed_recording_and_by_signature_loads(tmp_path):
    # A writer killed outright leaves the file marked as open for writing, which plain h5py
    # refuses; a name without the extension still loads as HDF5.
    path = tmp_path / "run.dat"
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "2",
                                "--rate", "20000", "--format", "hdf5", "-o", str(path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)  # flushed about twice a second
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=30)
    with pytest.raises(OSError):
        h5py.File(path, "r").close()
    rec = orvex.load(path)
    assert rec.format == "hdf5" and len(rec.samples) > 0 and rec.channels == (2,)
    assert (rec.complete, rec.end) == (False, None)  # it never said how it ended
    numbers = rec.samples[:, 0].astype(np.float64) * FULL_SCALE / 10.0
    assert np.abs(numbers - np.arange(len(numbers))).max() <= 1.0


@needs_h5py
@pytest.mark.parametrize("attributes, complete, end", [
    ({"complete": np.int8(1), "end": "all planned sets recorded"}, True, "all planned sets recorded"),
    ({"complete": np.int8(0), "end": "cannot write to run.h5: No space left on device"}, False,
     "cannot write to run.h5: No space left on device"),
    ({"complete": np.int8(0), "end": ""}, False, None),  # still recording, or its writer was killed
    ({}, None, None),  # a file without them
], ids=["complete", "disk full", "recording", "not said"])
def test_hdf5_says_whether_and_how_the_recording_ended(timeline_files, tmp_path, attributes, complete, end):
    path = tmp_path / "ended.h5"
    shutil.copy(timeline_files / "timeline.h5", path)
    with h5py.File(path, "r+") as f:
        for name in ("complete", "end"):
            f.attrs.pop(name, None)
        f.attrs.update(attributes)
    rec = orvex.load(path)
    assert (rec.complete, rec.end) == (complete, end)
    assert len(rec.samples) == 1000  # the rest is read as before


@pytest.mark.parametrize("module, debian_package, name",
                         [("h5py", "python3-h5py", "x.h5"), ("soundfile", "python3-soundfile", "x.flac")])
def test_a_missing_reader_module_names_its_debian_package(tmp_path, monkeypatch, module, debian_package, name):
    path = tmp_path / name
    path.write_bytes(b"\x89HDF\r\n\x1a\n" if name.endswith(".h5") else b"fLaC")
    monkeypatch.setitem(sys.modules, module, None)  # as if it were not installed
    with pytest.raises(ModuleNotFoundError, match=debian_package):
        orvex.load(path)


def test_the_package_imports_without_the_reader_modules():
    script = ("import sys; sys.modules['h5py'] = sys.modules['soundfile'] = None; "
              "import orvex; print(callable(orvex.load))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "True", result.stderr
