"""orvex.load on the files the orvex tool writes, checked against the virtual device's known
signal and against independent readers (h5py, soundfile, numpy)."""

import json
import shutil
import signal
import subprocess
import sys
import time
import warnings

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


def killed_recording(path, seconds, *options):
    """What the tool leaves at ``path`` when it is killed outright ``seconds`` into a recording of
    channel 2 at 20 kS/s in counting mode."""
    process = subprocess.Popen([TOOL, "acquire", "--simulate", "--counting", "--no-calibrate", "--channels", "2",
                                "--rate", "20000", *options, "-o", str(path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(seconds)
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=30)


@needs_soundfile
@pytest.mark.parametrize("damage, message", [("killed", "STREAMINFO does not count"), ("cut in a frame", "cut short"),
                                             ("a frame damaged", "cannot read on from set")])
def test_a_flac_file_without_its_last_frames_loads_to_its_last_whole_frame(counted, tmp_path, damage, message):
    path = tmp_path / "run.flac"
    if damage == "killed":  # STREAMINFO still counts 0 sets; the frames emitted are there
        killed_recording(path, 2.5)
        whole = None
    else:  # a complete recording of the virtual signal, cut or changed in the middle
        result = run_tool("acquire", "--simulate", "--channels", "0-3", "--rate", "20000", "--samples", "30000",
                          "-o", str(path))
        assert result.returncode == 0, result.stderr
        whole = orvex.load(path).samples
        data = bytearray(path.read_bytes())
        if damage == "cut in a frame":
            del data[len(data) * 3 // 5:]
        else:
            data[len(data) * 3 // 5] ^= 0x55
        path.write_bytes(data)
    with pytest.warns(orvex.RecordingWarning, match=message) as caught:
        rec = orvex.load(path)
    sets = len(rec.samples)
    assert sets > 0 and sets % 4096 == 0  # the encoder's frames, each whole
    if whole is None:
        assert sets >= 20000 and rec.channels == (2,)
        np.testing.assert_array_equal(np.rint(rec.samples[:, 0] * FULL_SCALE / 10.0), np.arange(sets))
    else:
        assert 4096 <= sets < 30000 and any("fewer than the 30000" in str(w.message) for w in caught)
        np.testing.assert_array_equal(rec.samples, whole[:sets])


DAMAGES = ["random bytes", "cut", "empty", "wrong signature", "random after the signature", "bytes changed"]


def with_bytes_changed(original, generator):
    changed = bytearray(original)
    for _ in range(int(generator.integers(1, 20))):
        changed[int(generator.integers(0, len(changed)))] = int(generator.integers(0, 256))
    return bytes(changed)


@pytest.mark.parametrize("name", FORMATS)
def test_a_damaged_file_loads_what_it_holds_with_a_warning_or_is_a_value_error_naming_it(counted, tmp_path, name):
    original = (counted / name).read_bytes()
    side = counted / (name + ".json")
    extension = name.split(".")[1]
    generator = np.random.default_rng(23)
    outcomes = set()
    for attempt in range(50):
        damage = DAMAGES[attempt % len(DAMAGES)]
        content = {"random bytes": lambda: generator.bytes(int(generator.integers(1, 4096))),
                   "cut": lambda: original[:int(generator.integers(0, len(original)))],
                   "empty": lambda: b"",
                   "wrong signature": lambda: generator.bytes(4) + original[4:],
                   "random after the signature": lambda: original[:8] + generator.bytes(int(generator.integers(0, 20000))),
                   "bytes changed": lambda: with_bytes_changed(original, generator),
                   }[damage]()
        path = tmp_path / ("%d.%s" % (attempt, extension))
        path.write_bytes(content)
        if side.exists():
            shutil.copy(side, str(path) + ".json")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                rec = orvex.load(path)
            except ValueError as error:
                assert str(path) in str(error), (damage, error)
                outcomes.add("refused")
                continue
        outcomes.add("loaded")
        assert rec.samples.ndim == 2 and rec.samples.shape[1] == len(rec.channels) == 4, damage
        assert all(warning.category is orvex.RecordingWarning for warning in caught), [str(w.message) for w in caught]
        # Only a file without facts to hold it to (CSV), or samples whose values changed, can
        # load damaged without a word.
        assert caught or name == "run.csv" or damage == "bytes changed" or (name, damage) == (
            "run.raw", "wrong signature"), damage
    assert "refused" in outcomes or name == "run.raw"


SIDE_FIELDS = [
    ("channels", []),
    ("channels", [1.5]),
    ("channels", [0, 0]),
    ("channels", "01"),
    ("sample_rate", -50000),
    ("sample_rate", float("nan")),
    ("sample_rate", None),
    ("sample_rate", "fast"),
    ("requested_rate", float("inf")),
    ("scale", 0),
    ("scale", float("nan")),
    ("sets_written", -1),
    ("gaps", [{"first_set": -5, "length": 10, "estimated": False}]),
    ("gaps", [{"first_set": 5, "length": -10, "estimated": False}]),
    ("gaps", [{"first_set": 5, "length": 10, "estimated": "no"}]),
    ("gaps", [{"first_set": 5, "length": 10, "estimated": False, "cause": "cosmic rays"}]),
    ("calibration", {"performed": True, "gain": [1.0], "offset": [0, 0, 0, 0]}),
    ("format_version", 0),
    ("scale", [1, 1]),
    ("ranges_volts", [1, 1, 1, -1]),
    ("names", ["a", "b", "c", 4]),
    ("scales", [[1, 0], [1, 0], [1, 0], [1]]),
    ("clipped_samples", [0, 0, -3, 0]),
    ("first_clipped_set", [0, 0, 0, "soon"]),
    ("meta", {"run": 7}),
]


@pytest.mark.parametrize("field, value", SIDE_FIELDS, ids=["%s=%r" % case for case in SIDE_FIELDS])
def test_a_side_file_that_cannot_describe_the_data_is_a_value_error_naming_the_field(counted, tmp_path, field, value):
    path = tmp_path / "run.raw"
    shutil.copy(counted / "run.raw", path)
    side = json.loads((counted / "run.raw.json").read_text())
    side[field] = value
    (tmp_path / "run.raw.json").write_text(json.dumps(side))
    with pytest.raises(ValueError, match=r"run\.raw\.json: %s" % field):
        orvex.load(path)


@needs_h5py
@pytest.mark.parametrize("attribute, value", [("channels", np.array([], np.int32)), ("sample_rate", -1.0),
                                              ("start_time_ns", "soon"), ("format_version", 1.5)])
def test_hdf5_attributes_that_cannot_describe_the_data_are_a_value_error_naming_them(counted, tmp_path, attribute,
                                                                                     value):
    path = tmp_path / "run.h5"
    shutil.copy(counted / "run.h5", path)
    with h5py.File(path, "r+") as f:
        f.attrs[attribute] = value
    with pytest.raises(ValueError, match="run.h5 attribute: %s" % attribute):
        orvex.load(path)


def cut_to_a_third(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 3])


def claim_fewer_sets(path):
    side = json.loads(path.with_name(path.name + ".json").read_text())
    side["sets_written"] = 1000
    path.with_name(path.name + ".json").write_text(json.dumps(side))


def add_a_gap_past_the_end(path):
    side = json.loads(path.with_name(path.name + ".json").read_text())
    side["gaps"] = [{"first_set": COUNTED_SETS - 10, "length": 10**15, "estimated": False}]
    path.with_name(path.name + ".json").write_text(json.dumps(side))


@pytest.mark.parametrize("name", [pytest.param("run.wav", marks=needs_soundfile),
                                  pytest.param("run.flac", marks=needs_soundfile), "run.raw"])
@pytest.mark.parametrize("disagree, message", [
    (cut_to_a_third, "fewer than the 20000 its facts say were written"),
    (claim_fewer_sets, "holds 20000 sets, more than the 1000"),
    (add_a_gap_past_the_end, "1 of its gaps reach beyond its 20000 sets"),
], ids=["data shorter", "data longer", "gap beyond the data"])
def test_a_file_and_its_side_file_that_disagree_load_what_is_there_with_a_warning(counted, tmp_path, name, disagree,
                                                                                 message):
    path = tmp_path / name
    shutil.copy(counted / name, path)
    shutil.copy(counted / (name + ".json"), tmp_path / (name + ".json"))
    disagree(path)
    with pytest.warns(orvex.RecordingWarning, match=message):
        rec = orvex.load(path)
    whole = orvex.load(counted / name).samples
    there = len(rec.samples)
    assert (there < COUNTED_SETS) == (disagree is cut_to_a_third) and there > 0
    if disagree is add_a_gap_past_the_end:
        assert np.isnan(rec.samples[-10:]).all() and not np.isnan(rec.samples[:-10]).any()
    else:
        np.testing.assert_array_equal(rec.samples, whole[:there])


def written_as_version(source, folder, version, causes=("network", "device")):
    """A copy of timeline file ``source`` as file format ``version`` says it: version 1 without
    ``format_version`` and causes, later ones with them (``causes``: of the gaps at 300 and 600)."""
    path = folder / source.name
    shutil.copy(source, path)
    codes = [orvex.recording.CAUSES.index(cause) for cause in causes]
    if path.suffix == ".h5":
        with h5py.File(path, "r+") as f:
            rows = f["gaps"][:, :3]
            del f["gaps"]
            if version == 1:
                f.attrs.pop("format_version", None)
                f.create_dataset("gaps", data=rows)
            else:
                f.attrs["format_version"] = np.int32(version)
                gaps = f.create_dataset("gaps", data=np.column_stack([rows, codes]).astype(np.int64))
                gaps.attrs["columns"] = "first_set,length,estimated,cause"
                gaps.attrs["causes"] = "host,device,network"
    elif path.suffix == ".csv":
        table = "".join(line for line in path.read_text().splitlines(keepends=True) if not line.startswith("#"))
        path.write_text(table if version == 1 else "# format_version: %d\n# comment: made by hand\n%s" % (version, table))
    else:
        shutil.copy(str(source) + ".json", str(path) + ".json")
        side = json.loads((folder / (path.name + ".json")).read_text())
        side.pop("format_version", None)
        for gap, cause in zip(side["gaps"], causes):
            gap.pop("cause", None)
            if version > 1:
                gap["cause"] = cause
        if version > 1:
            side["format_version"] = version
        (folder / (path.name + ".json")).write_text(json.dumps(side))
    return path


@pytest.mark.parametrize("name", [pytest.param("timeline.h5", marks=needs_h5py),
                                  pytest.param("timeline.wav", marks=needs_soundfile),
                                  pytest.param("timeline.flac", marks=needs_soundfile), "timeline.raw", "timeline.csv"])
def test_format_version_2_gives_each_gap_its_cause_and_older_files_imply_it(timeline_files, tmp_path, name):
    for version, expected_causes in [(1, ("host", "device")), (2, ("network", "device")), (3, ("network", "device"))]:
        folder = tmp_path / ("v%d" % version)
        folder.mkdir()
        path = written_as_version(timeline_files / name, folder, version)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rec = orvex.load(path)
        assert rec.format_version == version
        assert [str(w.message) for w in caught] == (
            ["%s: file format version 3 is newer than this package reads (2); it is read as version 2" % path]
            if version == 3 else [])
        if name != "timeline.csv":
            assert rec.gaps == (orvex.Gap(300, 50, False, expected_causes[0]), orvex.Gap(600, 1, True, expected_causes[1]))
            assert np.isnan(rec.samples[300:350]).all() and len(rec.samples) == 1000
    assert orvex.Gap(300, 50, False) == (300, 50, False, "host") and orvex.Gap(600, 1, True).cause == "device"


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
    killed_recording(path, 1.5, "--format", "hdf5")  # flushed about twice a second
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


@pytest.mark.parametrize("name", [pytest.param("timeline.h5", marks=needs_h5py),
                                  pytest.param("timeline.wav", marks=needs_soundfile),
                                  pytest.param("timeline.flac", marks=needs_soundfile), "timeline.raw", "timeline.csv"])
def test_names_units_scales_clipping_and_metadata_come_back_from_every_format(timeline_files, name):
    rec = orvex.load(timeline_files / name)
    expected, lost = timeline_expected()
    if name.endswith(".csv"):  # without --csv-header: the defaults, clipping unknown
        assert rec.names == ("ch0", "ch3", "ch7") and rec.units == ("V",) * 3 and rec.scales == ((1.0, 0.0),) * 3
        assert rec.clipped is None and rec.first_clipped is None and rec.meta == {} and rec.comment is None
        return
    assert rec.names == ("strain", "ch3", "temp") and rec.units == ("ue", "V", "degC")
    assert rec.scales == ((1250.0, 0.0), (1.0, 0.0), (100.0, -50.0))
    assert rec.ranges_volts == (1.0, 1.0, 1.0) and rec.range_volts == 1.0
    assert rec.meta == {"operator": "ana", "run": "7"} and rec.comment == "bench run, two gaps"
    # The writer counts the values at or beyond channel 0's levels of +-0.8 V, in single precision.
    at_full_scale = (np.abs(expected[:, 0].astype(np.float32)) >= np.float32(0.8)) & ~lost
    assert rec.clipped == (at_full_scale.sum(), 0, 0) and rec.first_clipped == (np.argmax(at_full_scale), None, None)
    scaled = rec.scaled()
    assert scaled.dtype == np.float64 and np.isnan(scaled[lost]).all()
    np.testing.assert_allclose(scaled[~lost], expected[~lost] * [1250, 1, 100] + [0, 0, -50], rtol=0, atol=1250 / FULL_SCALE)


@pytest.mark.parametrize("name", FORMATS)
def test_channels_on_different_ranges_load_in_volts_with_what_the_command_line_gave(tmp_path, name):
    # Channel 0 (0.5 V) on the 1 V range, channel 1 (1.0 V) on 10 V: WAV and FLAC hold each as a
    # share of its own range.
    path = tmp_path / name
    result = run_tool("acquire", "--simulate", "--channels", "0,1", "--range", "0:1,1:10", "--rate", "1000",
                      "--samples", "1000", "--name", "0=bridge", "--unit", "0=ue", "--scale", "0=1250:-3",
                      "--meta", "operator=ana", "--comment", "left rig", "-o", str(path))
    assert result.returncode == 0, result.stderr
    rec = orvex.load(path)
    np.testing.assert_allclose(rec.samples.mean(axis=0), [0.5, 1.0], atol=1e-3)
    np.testing.assert_allclose(rec.samples, independent_volts(path), rtol=0, atol=2e-7)
    if name == "run.csv":
        return
    assert rec.ranges_volts == (1.0, 10.0) and rec.range_volts is None
    assert rec.names == ("bridge", "ch1") and rec.units == ("ue", "V") and rec.scales == ((1250.0, -3.0), (1.0, 0.0))
    assert rec.meta == {"operator": "ana"} and rec.comment == "left rig" and rec.clipped == (0, 0)
    np.testing.assert_allclose(rec.scaled()[:, 0], rec.samples[:, 0] * 1250.0 - 3, rtol=1e-6)
    if name in ("run.wav", "run.flac"):  # each channel as a share of its range, also without the side file
        stored = soundfile.read(str(path), dtype="float64")[0]
        np.testing.assert_allclose(stored.mean(axis=0), [0.5, 0.1], atol=1e-3)
        (tmp_path / (name + ".json")).unlink()
        with pytest.warns(orvex.RecordingWarning, match="no side file"):
            alone = orvex.load(path)
        assert alone.ranges_volts == (1.0, 10.0)
        np.testing.assert_allclose(alone.samples, rec.samples, rtol=0, atol=2e-7)


# ---- recordings of several sources ---------------------------------------------------------

SEVERAL = ["acquire", "--simulate=2", "--device", "0,1", "--counting", "--no-calibrate", "--range", "1",
           "--rate", "5000", "--duration", "2.4"]


@pytest.mark.parametrize("name", [pytest.param("run.h5", marks=needs_h5py), "run.raw"])
def test_a_recording_of_two_devices_loads_every_source_on_one_time_line(tmp_path, name):
    result = run_tool(*SEVERAL, "-o", str(tmp_path / name))
    assert result.returncode == 0, result.stderr
    recording = orvex.load(tmp_path / name)
    assert isinstance(recording, orvex.Recordings) and list(recording.sources) == ["device0", "device1"]
    assert recording.recording_id and len(recording.recording_id) == 32 and recording.complete
    for source in recording.sources.values():
        assert source.recording_id == recording.recording_id
        assert source.reference_time_ns == recording.reference_time_ns <= source.start_time_ns
        # Counting devices: row n holds set n, so nothing was lost or repeated.
        rows = np.rint(source.samples[:, 0].astype(np.float64) * 8388607).astype(np.int64)
        assert np.array_equal(rows, np.arange(12000)) and source.gaps == ()
        table = source.time_table
        assert table[0, 0] == 0 and table[0, 1] == source.start_time_ns and 2 <= len(table) <= 4
        assert np.all(np.abs(np.diff(table[:, 0]) - 5000) <= 500)  # about one a second
        # The instants of the table's own rows are its stamps, and rows between lie on the line.
        assert np.array_equal(source.instant(table[:, 0]), table[:, 1])
        middle = (table[0, 0] + table[1, 0]) // 2
        assert abs(int(source.instant(middle)) - (table[0, 1] + table[1, 1]) // 2) <= 1000
    # One span of time: each source's rows in it, the same length, starting where the instants say.
    start = recording.instant("device1", 1000)
    spans = recording.between(start, start + 200_000_000)
    for source, span in spans.items():
        assert len(span.samples) in (999, 1000, 1001)
        assert recording.instant(source, span.first_row) >= start > recording.instant(source, span.first_row - 1)
        assert np.array_equal(span.samples, recording[source].samples[span.first_row:span.first_row + len(span.samples)])
    assert spans["device1"].first_row == 1000
    assert recording.between(np.datetime64(int(start), "ns"), np.datetime64(int(start), "ns"))["device0"].samples.size == 0


@needs_h5py
def test_a_recording_split_into_parts_continues_its_rows_file_after_file(tmp_path):
    result = run_tool(*SEVERAL, "--split", "1", "-o", str(tmp_path / "run.h5"))
    assert result.returncode == 0, result.stderr
    parts = [orvex.load(tmp_path / ("run-%05d.h5" % part)) for part in range(3)]
    assert len({part.recording_id for part in parts}) == 1
    for source in ("device0", "device1"):
        rows = np.concatenate([part[source].samples[:, 0] for part in parts]).astype(np.float64)
        assert np.array_equal(np.rint(rows * 8388607), np.arange(12000))
        assert [part[source].metadata["part_first_row"] for part in parts] == [0, 5000, 10000]
        assert [part[source].complete for part in parts] == [True, True, True]


@needs_h5py
def test_a_single_device_keeps_the_root_layout_with_its_time_table(tmp_path):
    result = run_tool("acquire", "--simulate", "--no-calibrate", "--rate", "5000", "--samples", "6000",
                      "-o", str(tmp_path / "run.h5"))
    assert result.returncode == 0, result.stderr
    recording = orvex.load(tmp_path / "run.h5")
    assert isinstance(recording, orvex.Recording) and recording.source_id == "device0"
    assert recording.time_table[0, 1] == recording.start_time_ns
    # Without a time table (older files), instants come from the start and the rate.
    older = orvex.Recording(path="x", format="raw", samples=recording.samples, channels=recording.channels,
                            sample_rate=5000.0, start_time_ns=1_000_000_000)
    assert list(older.instant([0, 5000])) == [1_000_000_000, 2_000_000_000]
    assert older.row_at(1_500_000_000) == 2500


def test_configure_takes_the_reference_clock_as_the_tool_does():
    orvex.simulate(1)
    try:
        with orvex.Device(0) as device:
            assert device.clock == "internal"
            for bad in ("external:0", "external:", "external:4294967296", "quartz", 10_000_000):
                with pytest.raises(ValueError, match="clock"):
                    device.configure(rate=1000, calibrate=False, clock=bad)
            device.configure(rate=1000, calibrate=False, clock="external:50000000")
            assert device.clock == "external:50000000" and abs(device.rate - 1000) < 10
            device.configure(rate=1000, calibrate=False)
            assert device.clock == "internal"
    finally:
        orvex.simulate(0)
