"""Shared fixtures: the tool under test, a fresh set of virtual devices per test, the optional
file readers and the synthetic recordings with gaps."""

import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get("ORVEX_TOOL", "orvex")
SOURCE_DIR = os.environ.get("ORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TIMELINE_WRITER = os.environ.get("ORVEX_TIMELINE_WRITER")

try:
    import h5py
except ImportError:
    h5py = None
try:
    import soundfile
except ImportError:
    soundfile = None

needs_h5py = pytest.mark.skipif(h5py is None, reason="needs python3-h5py")
needs_soundfile = pytest.mark.skipif(soundfile is None, reason="needs python3-soundfile")


@pytest.fixture
def virtual_device():
    """One virtual device at its defaults, and back to the bus afterwards."""
    import orvex

    orvex.simulate(1)
    yield
    orvex.simulate(0)


def run_tool(*args, **kwargs):
    """Runs the tool and returns the finished process (text output)."""
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60, **kwargs)


@pytest.fixture(scope="session")
def timeline_files(tmp_path_factory):
    """A folder of tests/tools/timeline_writer's files, timeline.{csv,wav,flac,h5,raw}; what they
    hold is timeline_expected()."""
    if not TIMELINE_WRITER:
        pytest.skip("ORVEX_TIMELINE_WRITER names the program (set by CTest)")
    folder = tmp_path_factory.mktemp("timeline")
    subprocess.run([TIMELINE_WRITER, str(folder)], check=True)
    return folder


def timeline_expected():
    """The volts of sets 0-999 on channels 0, 3 and 7 (1 V range, 1000 S/s), set n of channel k
    being 0.9 sin(2 pi n / 100 + k) V, and which sets were lost: 300-349 (exact) and 600
    (estimated)."""
    sets = np.arange(1000)[:, None]
    lost = np.zeros(1000, bool)
    lost[300:350] = lost[600] = True
    return 0.9 * np.sin(2 * np.pi * sets / 100 + np.arange(3)[None, :]), lost
