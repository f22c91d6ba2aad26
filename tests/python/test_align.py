"""orvex acquire --align-on: virtual devices fed one pulse train with known delays
(tests/tools/sync_pulse_shim, preloaded), the offsets the tool finds in its summary and in the
files (HDF5 attributes, side files), and the refusals."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import TOOL, needs_h5py

SHIM = os.environ.get("ORVEX_SYNC_SHIM")
needs_shim = pytest.mark.skipif(not SHIM, reason="ORVEX_SYNC_SHIM names the preload (set by CTest)")

# The stamps place two devices' sets within 1 ms of each other at worst (the real-time reader
# does far better): what the offset found may differ from the delay by.
STAMPS_NS = 1e6


def acquire(delays_ns, *args, ppm=None):
    environment = dict(os.environ, LD_PRELOAD=SHIM, ORVEX_TEST_SYNC_DELAYS_NS=",".join(map(str, delays_ns)),
                       ORVEX_TEST_SYNC_ORIGIN_NS=str(time.time_ns()))
    if ppm:
        environment["ORVEX_TEST_SYNC_PPM"] = ",".join(map(str, ppm))
    return subprocess.run([TOOL, "acquire", "--simulate=%d" % len(delays_ns), "--progress", "none", *args],
                          capture_output=True, text=True, timeout=60, env=environment)


def summary_offsets(stderr):
    """{source id: (offset us, bound us)} from the summary's alignment lines."""
    found = re.findall(r"aligned on channel \d+: (\S+) ([-+][\d.]+) us from \S+ \(within ([\d.]+) us\)", stderr)
    return {source: (float(offset), float(bound)) for source, offset, bound in found}


@needs_shim
@needs_h5py
def test_offsets_of_three_devices_in_the_summary_and_the_hdf5_attributes(tmp_path):
    import h5py

    delays = [0, 3_210_000, -1_700_000]
    output = tmp_path / "run.h5"
    done = acquire(delays, "--device", "0,1,2", "--rate", "100000", "--duration", "3", "--align-on", "0",
                   "-o", str(output), ppm=[0, 200, -50])
    assert done.returncode == 0, done.stderr
    offsets = summary_offsets(done.stderr)
    assert set(offsets) == {"device1", "device2"}, done.stderr
    with h5py.File(output, "r") as recording:
        nodes = recording["sources"]
        reference = nodes["device0"].attrs
        assert reference["align_outcome"] == 0 and reference["align_offset_ns"] == 0  # the reference
        window = reference["align_window_start_s"]
        assert 0 < window < 3 and reference["align_span_ns"] == 5e6 and reference["align_window_seconds"] == 1
        for source, delay in (("device1", delays[1]), ("device2", delays[2])):
            attributes = nodes[source].attrs
            assert attributes["align_outcome"] == 1  # found
            assert attributes["align_channel"] == 0 and attributes["align_window_start_s"] == window
            assert abs(attributes["align_offset_ns"] - delay) < STAMPS_NS
            # A tenth of a sample (10 us at 100 kS/s), and the noise's share.
            assert 1000 <= attributes["align_bound_ns"] < 1500
            assert attributes["align_correlation"] > 0.9
            assert offsets[source] == pytest.approx(
                (attributes["align_offset_ns"] / 1e3, attributes["align_bound_ns"] / 1e3), abs=1e-3)


@needs_shim
def test_side_files_state_the_offset_and_a_short_recording_says_not_measured(tmp_path):
    done = acquire([0, 432_100], "--device", "0,1", "--rate", "50000", "--duration", "2", "--align-on", "0",
                   "-o", str(tmp_path / "run.wav"))
    assert done.returncode == 0, done.stderr
    stated = [json.loads((tmp_path / ("run.device%d.wav.json" % i)).read_text())["measured"] for i in (0, 1)]
    assert stated[0]["align_outcome"] == 0 and stated[0]["align_offset_ns"] == 0
    assert stated[1]["align_outcome"] == 1 and stated[1]["align_channel"] == 0
    assert abs(stated[1]["align_offset_ns"] - 432_100) < STAMPS_NS and stated[1]["align_bound_ns"] < 3000
    assert summary_offsets(done.stderr)["device1"][0] == pytest.approx(stated[1]["align_offset_ns"] / 1e3, abs=1e-3)

    done = acquire([0, 432_100], "--device", "0,1", "--duration", "1", "--align-on", "0",
                   "-o", str(tmp_path / "short.wav"))
    assert done.returncode == 0, done.stderr
    assert "aligned on channel 0: not measured" in done.stderr
    stated = json.loads((tmp_path / "short.device1.wav.json").read_text())["measured"]
    assert stated["align_outcome"] == 2 and stated["align_offset_ns"] is None and stated["align_window_start_s"] is None


@pytest.mark.parametrize("args, message", [
    (("--align-on", "0"), "--align-on: needs two or more sources"),
    (("--device", "0,1", "--channels", "1-3", "--align-on", "0"), "device0 does not record channel 0"),
    (("--device", "0,1", "--align-on", "8"), "--align-on"),
])
def test_refused(tmp_path, args, message):
    done = subprocess.run([TOOL, "acquire", "--simulate=2", "--duration", "1", *args, "-o", str(tmp_path / "x.h5")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "x.h5").exists()
