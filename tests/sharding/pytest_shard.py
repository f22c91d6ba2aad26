"""A pytest plugin that runs one share of a suite: with ORVEX_PYTEST_SHARD=I/N (0 <= I < N) it
keeps every N-th of the collected tests in the order of their names, from the I-th on, after -k
and -m have chosen theirs; the kept ones run in the suite's order. The shares do not depend on
the order of collection, so N processes with I = 0 to N-1 run every test once.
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
    by_name = sorted(range(len(items)), key=lambda position: items[position].nodeid)
    kept = {position for rank, position in enumerate(by_name) if rank % count == index}
    config.hook.pytest_deselected(items=[item for position, item in enumerate(items) if position not in kept])
    items[:] = [item for position, item in enumerate(items) if position in kept]
