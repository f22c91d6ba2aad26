"""orvex.view and orvex plot: the pictures of the tool's files and of hand-written format
version 2 files, the min/max per pixel column on a known signal, the span's statistics and
spectrum, and the one-line refusals."""

import json
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

from conftest import TOOL, h5py, needs_h5py, needs_soundfile, run_tool

pytest.importorskip("matplotlib", reason="needs python3-matplotlib")

from orvex import _view_envelope as envelope, _view_source as view_source, view  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    data = open(path, "rb").read(24)
    assert data[:8] == PNG_SIGNATURE, "%s is not a PNG file" % path
    return struct.unpack(">II", data[16:24])


def run_viewer(*args, env=None):
    return subprocess.run([sys.executable, "-m", "orvex.view", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)


def write_raw(path, samples, **side):
    """A raw recording and its side file; the side file's fields as orvex acquire writes them."""
    samples = np.ascontiguousarray(samples, "<f4")
    samples.tofile(path)
    fields = dict(format="float32", scale=1, channels=list(range(samples.shape[1])), range_volts=10,
                  coupling="dc", requested_rate=1000, sample_rate=1000, sets_written=len(samples),
                  complete=True, end="all planned sets recorded", gaps=[])
    fields.update(side)
    with open(str(path) + ".json", "w") as file:
        json.dump(fields, file)
    return path


def write_v2_hdf5(path, samples, **chunking):
    """A format version 2 HDF5 recording by hand: names, units, scales, mixed ranges, clipping,
    gaps of every cause, metadata and a comment."""
    with h5py.File(path, "w") as f:
        f.create_dataset("samples", data=samples.astype(np.float32), maxshape=(None, samples.shape[1]), **chunking)
        gaps = f.create_dataset("gaps", data=np.array([[100, 20, 0, 0], [500, 10, 1, 1], [800, 30, 0, 2]], np.int64))
        gaps.attrs["columns"], gaps.attrs["causes"] = "first_set,length,estimated,cause", "host,device,network"
        attrs = f.attrs
        attrs["format_version"] = 2
        attrs["sample_rate"], attrs["requested_rate"] = 1000.0, 1000.0
        attrs["channels"] = np.array([0, 4, 6], np.int32)
        attrs["ranges_volts"] = [10.0, 0.1, 0.01]
        attrs["coupling"] = "dc"
        attrs["calibration"] = np.array([[1, 0]] * 3, np.float64)
        attrs["channel_names"] = ["strain_gauge", "ch4", "thermo"]
        attrs["channel_units"] = ["ue", "V", "degC"]
        attrs["channel_scales"] = np.array([[1250, 0], [1, 0], [100, -5]], np.float64)
        attrs["clipped_samples"] = np.array([0, 3, 0], np.int64)
        attrs["first_clipped_set"] = np.array([-1, 900, -1], np.int64)
        attrs["start_time"], attrs["start_time_ns"] = "2024-05-01T12:00:00.000000Z", 1714564800000000000
        attrs["device"] = "virtual device 0 (04b4:1004)"
        attrs["complete"], attrs["end"] = np.int8(1), "all planned sets recorded"
        attrs["comment"] = "bridge on the left rig"
        meta = f.create_group("meta")
        meta.attrs["operator"], meta.attrs["rig"] = "ann", "3"
    return path


def v2_samples():
    """1200 sets of three columns: a sine in volts, a 0.1 V range channel at full scale on sets
    900 to 902, a slow ramp; NaN in the rows of the gaps."""
    sets = np.arange(1200)
    samples = np.column_stack([0.004 * np.sin(2 * np.pi * 50 * sets / 1000), 0.02 * np.cos(sets / 30),
                               0.002 * sets / 1200]).astype(np.float32)
    samples[900:903, 1] = np.float32(0.1)
    for first, length in ((100, 20), (500, 10), (800, 30)):
        samples[first:first + length] = np.nan
    return samples


def figure_of(path, selection=None):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    source = view_source.open_recording(path)
    figure = Figure(figsize=(view.WIDTH, 1.0), dpi=100)
    FigureCanvasAgg(figure)
    viewer = view.Viewer(figure, source, selection or (0, source.sets), interactive=False)
    viewer.draw_view()
    return viewer


@pytest.mark.parametrize("name", [pytest.param("timeline.h5", marks=needs_h5py), "timeline.wav",
                                  pytest.param("timeline.flac", marks=needs_soundfile), "timeline.raw", "timeline.csv"])
def test_a_png_of_every_format_the_tool_writes_shows_its_gaps_by_cause(timeline_files, tmp_path, name):
    out = tmp_path / (name + ".png")
    done = run_viewer(timeline_files / name, "--png", out)
    assert done.returncode == 0, done.stderr
    width, height = png_size(out)
    assert width == 1600 and 700 < height < 1700
    viewer = figure_of(timeline_files / name)
    losses = next(line for line in viewer.title_lines if line.startswith("losses"))
    if name.endswith(".csv"):  # CSV lists no gaps: its empty rows are shown, of unknown cause
        assert "51 sets lost (cause not recorded) in 2 gaps" in losses
    else:  # a version 1 file: the exact gap is the host's, the estimated one the device's
        assert "50 sets lost on the host in 1 gap" in losses and "1 set dropped by the device" in losses


@needs_h5py
@pytest.mark.parametrize("layout", ["hdf5 chunked", "raw"])
def test_version_2_facts_are_shown_where_a_file_has_them(tmp_path, layout):
    samples = v2_samples()
    if layout == "raw":
        path = write_raw(tmp_path / "v2.raw", samples, format_version=2, channels=[0, 4, 6],
                         ranges_volts=[10, 0.1, 0.01], names=["strain_gauge", "ch4", "thermo"],
                         units=["ue", "V", "degC"], scales=[[1250, 0], [1, 0], [100, -5]],
                         clipped_samples=[0, 3, 0], first_clipped_set=[None, 900, None],
                         gaps=[{"first_set": 100, "length": 20, "estimated": False, "cause": "host"},
                               {"first_set": 500, "length": 10, "estimated": True, "cause": "device"},
                               {"first_set": 800, "length": 30, "estimated": False, "cause": "network"}],
                         meta={"operator": "ann", "rig": "3"}, comment="bridge on the left rig")
    else:
        path = write_v2_hdf5(tmp_path / "v2.h5", samples, chunks=(256, 3), compression="gzip", shuffle=True)
    viewer = figure_of(path)
    title = "\n".join(viewer.title_lines)
    for expected in ["format version 2", "ranges 0.01, 0.1, 10 V", "20 sets lost on the host in 1 gap",
                     "10 sets dropped by the device (estimated) in 1 gap", "30 sets lost on the network in 1 gap",
                     "clipping: ch4 3 samples from 0.900 s", "meta: operator=ann   rig=3",
                     "comment: bridge on the left rig"]:
        assert expected in title
    axes = viewer.axes
    assert [a.get_ylabel() for a in axes] == ["ue", "V", "degC"]
    assert "ch0  strain_gauge" in [t.get_text() for t in axes[0].texts]
    # The values drawn are in the channels' units: strain_gauge is volts x 1250.
    low, high = axes[0].get_ylim()
    assert 4.5 < high < 8 and -6 < low < -4.5
    # Clipping is marked where it is: ch4's three sets at 0.1 V, its range's full scale.
    marks = [v for v in viewer.clip_marks[1].get_paths()]
    assert len(marks) == 1 and 0.895 < marks[0].vertices[:, 0].min() < marks[0].vertices[:, 0].max() < 0.91
    assert not viewer.clip_marks[0].get_paths() and not viewer.clip_marks[2].get_paths()
    # Every cause shaded in every trace.
    for shades in viewer.gap_shades:
        assert [len(shades[c].get_paths()) for c in view_source.CAUSES] == [1, 1, 1]


def known_signal(sets=3 * 65536 + 777):
    """Two channels of seeded noise with spikes at known sets, and NaN in two runs: a short one
    and one over several whole bins."""
    rng = np.random.default_rng(7)
    samples = rng.normal(0, 1, (sets, 2)).astype(np.float32)
    samples[[5, 70001, sets - 1], 0] = [50, -60, 70]
    samples[[65535, 65536], 1] = [-80, 90]
    samples[1000:1010] = np.nan
    samples[120000:125000] = np.nan
    return samples


def expected_columns(samples, edges):
    """Each column's minimum and maximum, by brute force."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a column of NaN only
        return (np.array([np.nanmin(samples[a:b], axis=0) for a, b in zip(edges[:-1], edges[1:])]),
                np.array([np.nanmax(samples[a:b], axis=0) for a, b in zip(edges[:-1], edges[1:])]))


def stored(tmp_path, samples, kind):
    if kind == "raw":
        return write_raw(tmp_path / "known.raw", samples)
    if kind == "wav":  # float WAV at a 1 V range, so that the stored floats are the volts
        import soundfile

        path = tmp_path / "known.wav"
        soundfile.write(path, np.nan_to_num(samples), 1000, subtype="FLOAT")
        with open(str(path) + ".json", "w") as file:
            json.dump(dict(scale=1, channels=[0, 1], range_volts=1, sample_rate=1000,
                           gaps=[{"first_set": 1000, "length": 10, "estimated": False},
                                 {"first_set": 120000, "length": 5000, "estimated": False}]), file)
        return path
    path = tmp_path / ("known_%s.h5" % kind)
    if kind == "hdf5 deflate":
        options = dict(chunks=(1000, 2), compression="gzip", shuffle=True)
    else:
        options = dict(chunks=(3000, 2))
    with h5py.File(path, "w") as f:
        f.create_dataset("samples", data=samples, **options)
        f.attrs["sample_rate"] = 1000.0
    return path


@pytest.mark.parametrize("kind", ["raw", pytest.param("wav", marks=needs_soundfile),
                                  pytest.param("hdf5 deflate", marks=needs_h5py),
                                  pytest.param("hdf5 plain", marks=needs_h5py)])
def test_each_pixel_column_holds_the_minimum_and_maximum_of_its_sets(tmp_path, monkeypatch, kind):
    monkeypatch.setattr(envelope, "OVERVIEW_BINS", 256)  # bins of 1024 sets, so both paths are taken
    samples = known_signal()
    source = view_source.open_recording(stored(tmp_path, samples, kind))
    source.piece_sets = min(source.piece_sets, 1000)  # pieces that cut bins
    overview = envelope.Overview(source)
    assert overview.bin_sets == 1024
    for first, count, columns, drawn in [(0, len(samples), 64, "extremes"),   # from the overview
                                         (0, len(samples), 1, "extremes"),
                                         (900, 70000, 300, "extremes"),       # read from the file
                                         (64000, 3000, 1000, "extremes"),
                                         (995, 30, 100, "samples")]:
        kind_drawn, *view_data = overview.columns(first, count, columns)
        assert kind_drawn == drawn
        if drawn == "samples":
            start, values = view_data
            np.testing.assert_array_equal(values, samples[start:start + count])
            continue
        edges, low, high = view_data
        assert edges[0] <= first and edges[-1] >= first + count and len(low) == len(edges) - 1 <= columns
        expected_low, expected_high = expected_columns(samples, edges)
        np.testing.assert_array_equal(low, expected_low)
        np.testing.assert_array_equal(high, expected_high)
    statistics = overview.statistics
    clean = samples[~np.isnan(samples[:, 0])].astype(np.float64)
    np.testing.assert_allclose(statistics.mean, clean.mean(axis=0), rtol=0, atol=1e-9)
    np.testing.assert_allclose(statistics.ac_rms, clean.std(axis=0), rtol=1e-7)
    assert list(statistics.valid) == [len(clean)] * 2
    assert list(statistics.high) == [70, 90] and list(statistics.low) == [-60, -80]


def test_the_spectrum_and_rms_of_a_span_between_gaps(tmp_path):
    rate, sets = 10000.0, 200000
    times = np.arange(sets) / rate
    samples = np.column_stack([0.5 + 0.3 * np.sin(2 * np.pi * 1234.5 * times),
                               np.random.default_rng(3).normal(0, 0.01, sets)]).astype(np.float32)
    samples[50000:50100] = np.nan
    gaps = [{"first_set": 50000, "length": 100, "estimated": False}]
    source = view_source.open_recording(write_raw(tmp_path / "sine.raw", samples, sample_rate=rate, gaps=gaps))
    first, count = 20000, 100000
    statistics = envelope.span_statistics(source, first, count)
    span = samples[first:first + count].astype(np.float64)
    span = span[~np.isnan(span[:, 0])]
    np.testing.assert_allclose(statistics.rms, np.sqrt(np.mean(span ** 2, axis=0)), rtol=1e-9)
    np.testing.assert_allclose(statistics.ac_rms, span.std(axis=0), rtol=1e-7)
    assert list(statistics.valid) == [count - 100] * 2

    spectrum = envelope.span_spectrum(source, first, count, rate, [(50000, 100)])
    # Segments of 16,384 sets overlapping by half, none across the gap: 2 before it, 7 after it.
    assert spectrum.segment_sets == envelope.SPECTRUM_SEGMENT_SETS and list(spectrum.segments) == [9, 9]
    step = spectrum.frequencies[1]
    peak = spectrum.frequencies[np.argmax(spectrum.density[:, 0])]
    assert abs(peak - 1234.5) <= step
    # The density squared adds up to each channel's variance (Parseval): 0.3^2 / 2 and 0.01^2.
    variance = np.sum(spectrum.density ** 2, axis=0) * step
    np.testing.assert_allclose(variance, [0.045, 1e-4], rtol=0.05)


@needs_h5py
def test_orvex_plot_writes_the_picture_of_a_recording_it_made(tmp_path):
    recording = tmp_path / "clip.h5"
    done = run_tool("acquire", "--simulate", "--range", "1", "--channels", "0,2", "--samples", "3000", "-o",
                    str(recording))
    assert done.returncode == 0, done.stderr
    out = tmp_path / "clip.png"
    done = run_tool("plot", str(recording), "-o", str(out), "--span", "0.05:0.25")
    assert done.returncode == 0, done.stderr
    assert png_size(out)[0] == 1600
    # 1.5 V on the 1 V range sits at the calibrated full scale: clipped; 0.5 V is not.
    viewer = figure_of(recording, (500, 2000))
    assert [bool(marks.get_paths()) for marks in viewer.clip_marks] == [False, True]
    assert viewer.span_heading.get_text() == "Span: 0.0500 to 0.2500 s (2,000 sets)"


def test_what_cannot_be_shown_is_said_in_one_line(timeline_files, tmp_path, monkeypatch, capsys):
    text = tmp_path / "notes.txt"
    text.write_text("hello\n")
    no_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    for args, status, said, env in [
        ((tmp_path / "missing.h5", "--png", tmp_path / "a.png"), 1, "missing.h5: No such file or directory", None),
        ((text, "--png", tmp_path / "a.png"), 1, "not a recording of orvex acquire", None),
        ((timeline_files / "timeline.raw", "--span", "5:1"), 2, "--span: its end must come after its start", None),
        ((timeline_files / "timeline.raw", "--span", "7:9", "--png", tmp_path / "a.png"), 2,
         "--span: holds no set of the recording, which lasts 1 s", None),
        ((timeline_files / "timeline.raw",), 1, "no display to open a window on", no_display),
    ]:
        done = run_viewer(*args, env=env)
        assert (done.returncode, done.stderr.count("\n")) == (status, 1), done.stderr
        assert said in done.stderr
    monkeypatch.setitem(view_source.WHOLE_FILE_LIMITS, "csv", 1000)
    assert view.main([str(timeline_files / "timeline.csv"), "--png", str(tmp_path / "a.png")]) == 1
    said = capsys.readouterr().err
    assert said.count("\n") == 1 and "CSV files are read whole and the viewer takes them up to 0 MB" in said


def test_orvex_plot_says_when_python_or_matplotlib_is_missing(timeline_files, tmp_path):
    stub = tmp_path / "stub" / "matplotlib"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    env = dict(os.environ)
    for extra, said in [({"ORVEX_PYTHON": str(tmp_path / "no-python")}, "orvex plot: cannot run Python"),
                        ({"PYTHONPATH": "%s:%s" % (stub.parent, env.get("PYTHONPATH", ""))},
                         "orvex plot: showing recordings needs matplotlib")]:
        done = subprocess.run([TOOL, "plot", str(timeline_files / "timeline.raw"), "-o", str(tmp_path / "a.png")],
                              capture_output=True, text=True, timeout=60, env={**env, **extra})
        assert done.returncode == 1 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
        assert not (tmp_path / "a.png").exists()
