"""Shared fixtures: the tool under test and a fresh set of virtual devices per test."""

import os
import subprocess

import pytest

TOOL = os.environ.get("ORVEX_TOOL", "orvex")
SOURCE_DIR = os.environ.get("ORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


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
