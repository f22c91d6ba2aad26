"""The orvex Python package against virtual devices."""

import builtins
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import orvex
from conftest import SOURCE_DIR

FULL_SCALE = 8388607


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
    "arguments, name",
    [
        ({"channels": [8]}, "channels"),
        ({"channels": []}, "channels"),
        ({"channels": [1, 1]}, "channels"),
        ({"range": 5.0}, "range"),
        ({"coupling": "ac"}, "coupling"),
    ],
)
def test_configure_refuses_bad_arguments_by_name(virtual_device, arguments, name):
    with orvex.Device(0) as dev, pytest.raises(ValueError, match=name):
        dev.configure(**arguments)


def test_negative_results_raise_orvex_error_with_code_and_meaning(virtual_device):
    with pytest.raises(orvex.OrvexError) as raised:
        orvex.Device(3)
    error = raised.value
    assert isinstance(error, OSError)
    assert error.code == -2 and error.errno == -2 and error.call == "OpenDevice"
    assert error.meaning == "device index not below the number of attached devices"
    assert "OpenDevice: -2" in str(error)

    with orvex.Device(0) as dev:
        with pytest.raises(orvex.OrvexError) as busy:
            orvex.simulate(2)
        assert busy.value.code == -11
        with pytest.raises(orvex.OrvexError) as rate:
            dev.configure(rate=5e6)
        assert rate.value.code == -9 and rate.value.call == "SetSampleRate"


def test_a_read_that_cannot_arrive_raises_timeout_error(virtual_device):
    with orvex.Device(0) as dev:
        dev.configure(channels=[0], rate=1000, calibrate=False)
        with dev.stream():
            started = time.monotonic()
            with pytest.raises(orvex.TimeoutError) as raised:
                dev.read(100000, timeout=0.2)
            assert time.monotonic() - started < 2.0
            assert dev.read(100, timeout=2.0).shape == (1, 100)  # nothing was consumed by the time-out
    assert raised.value.code == -7
    assert isinstance(raised.value, orvex.OrvexError) and isinstance(raised.value, builtins.TimeoutError)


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


def test_closing_ends_a_running_stream(virtual_device):
    dev = orvex.Device(0)
    dev.configure(channels=[0], calibrate=False)
    stream = dev.stream()
    stream.__enter__()
    dev.close()
    dev.close()
    orvex.simulate(1)  # would answer -11 if the index were still open


def test_library_is_found_beside_the_package_and_reports_itself():
    assert os.path.realpath(orvex._lib._name).startswith(
        os.path.realpath(os.path.join(os.path.dirname(orvex.__file__), "..", "..", ".."))
    )
    assert orvex.library_version().count(".") == 2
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


def test_constants_are_those_of_the_c_header():
    import re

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
