"""A pytest plugin that runs one share of a suite: with ORVEX_PYTEST_SHARD=I/N (0 <= I < N) it
keeps every N-th of the collected tests, from the I-th on, after -k and -m have chosen theirs.
CTest runs a long suite that mostly waits as N tests side by side (tests/python/CMakeLists.txt):
    python3 -m pytest -p pytest_shard ...    with this folder on PYTHONPATH
Without ORVEX_PYTEST_SHARD every test runs."""
import os

import pytest


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("ORVEX_PYTEST_SHARD")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    if not 0 <= index < count:
        raise pytest.UsageError("ORVEX_PYTEST_SHARD=%s: I/N with 0 <= I < N" % shard)
    kept = [item for position, item in enumerate(items) if position % count == index]
    config.hook.pytest_deselected(items=[item for position, item in enumerate(items) if position % count != index])
    items[:] = kept
