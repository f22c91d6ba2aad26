"""orvex.subscribe against `orvex serve`: a counting device's blocks arrive as orvex.Block,
every set once and in order, as views of the received messages; viewer slices bound the values;
asyncio and Ctrl-C end a wait at once; keys, other versions and hostile servers are told apart."""

import asyncio
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import zmq

import orvex
from conftest import codes, run_tool

COUNTING = ("--simulate", "--counting", "--no-calibrate", "--rate", "100000", "--channels", "0,3")


def take(subscription, count, timeout=10.0):
    blocks = []
    for _ in range(count):
        blocks.append(subscription.next_block(timeout))
    return blocks


def test_blocks_are_the_counting_devices_sets_once_and_in_order(serve):
    server = serve(*COUNTING)
    with orvex.subscribe(server.endpoint) as sub:
        assert sub.source == server.sources[0]
        blocks = take(sub, 60)
        assert sub.description["channels"] == [0, 3]
        assert sub.description["sample_rate"] == 100000.0
    for block in blocks:
        assert isinstance(block, orvex.Block)
        assert block.data.shape == (2, 2000) and block.data.dtype == np.float32
        assert not block.data.flags.owndata  # a view of the received message
        assert (codes(block.data) == (block.first_set + np.arange(2000)) % (1 << 23)).all()
        assert block.source == server.sources[0] and len(block.stream_id) == 16
    for previous, block in zip(blocks, blocks[1:]):
        assert block.first_set == previous.first_set + 2000
        assert block.time_ns - previous.time_ns == pytest.approx(20e6, abs=1e6)
        assert (block.gap, block.device_dropped, block.network_gap) == (0, 0, 0)
    assert sub.figures["malformed"] == 0


def test_viewer_slices_hold_each_slices_extremes(serve):
    server = serve(*COUNTING)
    with orvex.subscribe(server.endpoint, viewer=True) as sub:
        runs = take(sub, 20)
    for run in runs:
        assert isinstance(run, orvex.Slices)
        assert run.sets_per_slice == 50 and run.minimum.shape == (2, run.count)
        first_sets = (run.first_slice + np.arange(run.count)) * 50
        assert (codes(run.minimum) == first_sets % (1 << 23)).all()
        assert (codes(run.maximum) == (first_sets + 49) % (1 << 23)).all()
    assert all(b.first_slice == a.first_slice + a.count for a, b in zip(runs, runs[1:]))


def test_asyncio_takes_blocks_and_a_cancelled_wait_loses_nothing(serve):
    server = serve(*COUNTING)

    async def main():
        with orvex.subscribe(server.endpoint) as sub:
            blocks = []
            async for block in sub:
                blocks.append(block)
                if len(blocks) == 5:
                    break
            # A wait cancelled while the server is stopped ends at once; the next picks up.
            server.process.send_signal(signal.SIGSTOP)
            try:
                started = time.monotonic()
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(sub.__aiter__().__anext__(), 0.3)
                assert time.monotonic() - started < 0.6
            finally:
                server.process.send_signal(signal.SIGCONT)
            async for block in sub:
                blocks.append(block)
                if len(blocks) == 10:
                    break
            return blocks

    blocks = asyncio.run(main())
    assert [b.first_set for b in blocks[1:5]] == [blocks[0].first_set + 2000 * i for i in range(1, 5)]
    # Whatever the server sent while stopped is there: repaired or in order, nothing lost unsaid.
    for previous, block in zip(blocks[5:], blocks[6:]):
        assert block.first_set == previous.first_set + 2000 + block.gap + block.network_gap
    assert blocks[5].first_set >= blocks[4].first_set + 2000


def test_ctrl_c_ends_a_wait_within_a_fifth_of_a_second(serve, tmp_path):
    server = serve(*COUNTING)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, time, orvex
        sub = orvex.subscribe(sys.argv[1])
        sub.next_block(5.0)
        print("waiting", flush=True)
        try:
            while True:
                sub.next_block()
        except KeyboardInterrupt:
            print("interrupted %.6f" % time.monotonic(), flush=True)
        """), server.endpoint], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        server.process.send_signal(signal.SIGSTOP)  # no more blocks: the child waits
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        child.wait(5)
    finally:
        server.process.send_signal(signal.SIGCONT)
        if child.poll() is None:
            child.kill()
    assert line[0] == "interrupted"
    assert float(line[1]) - sent < 0.2


def test_only_an_allowed_key_is_let_in_and_a_refusal_is_told_at_once(serve, keys):
    folder, allowed = keys
    server = serve(*COUNTING, "--key", str(folder / "server.key_secret"), "--allow", str(allowed))
    with orvex.subscribe(server.endpoint, key=folder / "alice.key_secret", server_key=folder / "server.key") as sub:
        assert sub.next_block(10).data.shape == (2, 2000)
    cases = [
        ("a key not allowed", dict(key=folder / "mallory.key_secret", server_key=folder / "server.key"),
         "refused this client's key"),
        ("no key", {}, "asks for CURVE keys"),
    ]
    for what, kwargs, told in cases:
        started = time.monotonic()
        with pytest.raises(orvex.NetworkError, match=told):
            orvex.subscribe(server.endpoint, **kwargs)
        assert time.monotonic() - started < 2.0, what
    server.wait_for(r"refused a connection from 127\.0\.0\.1.*is not in", 5)
    # The tool reports it the same way, and soon.
    started = time.monotonic()
    done = run_tool("list", "--from", server.endpoint, "--key", str(folder / "mallory.key_secret"),
                    "--server-key", str(folder / "server.key"))
    assert done.returncode == 1 and "refused this client's key" in done.stderr
    assert time.monotonic() - started < 3.0
    done = run_tool("list", "--from", server.endpoint, "--key", str(folder / "alice.key_secret"),
                    "--server-key", str(folder / "server.key"))
    assert done.returncode == 0 and server.sources[0] in done.stdout


def test_binding_beyond_loopback_needs_keys_or_insecure():
    done = run_tool("serve", "--simulate", "--bind", "0.0.0.0")
    assert done.returncode == 2
    assert "--bind 0.0.0.0" in done.stderr and "--insecure" in done.stderr


class FakeServer:
    """Requests and blocks sockets of our own making: hello answered with `hello(port)`."""

    def __init__(self, hello):
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.ROUTER)
        self.blocks = self.context.socket(zmq.PUB)
        port = self.requests.bind_to_random_port("tcp://127.0.0.1")
        self.blocks_port = self.blocks.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = "tcp://127.0.0.1:%d" % port
        self.hello = hello(self.blocks_port)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            if self.requests.poll(20):
                identity, request = self.requests.recv_multipart()
                if b"hello" in request:
                    self.requests.send_multipart([identity, b"h:\0", json.dumps(self.hello).encode()])

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.context.destroy(linger=0)


def hello_of(version):
    return lambda port: {"wire_version": version, "server": "fake", "host": "fake", "publish_port": port,
                         "retain_seconds": 10.0, "max_subscribers": 1, "subscribers": 0,
                         "sources": [{"source": "fake/0", "stream_id": "0000000000000009", "streaming": True,
                                      "device": "fake", "channels": [0], "sample_rate": 1000.0,
                                      "next_sequence": 0, "revision": 1}]}


def test_another_major_version_is_refused_in_one_line():
    fake = FakeServer(hello_of("2.1"))
    try:
        line = "%s speaks the Orvex wire format 2.1; this program reads 1.x" % fake.endpoint
        with pytest.raises(orvex.NetworkError) as raised:
            orvex.subscribe(fake.endpoint)
        assert str(raised.value) == line
        done = run_tool("list", "--from", fake.endpoint)
        assert done.returncode == 1 and done.stderr.strip() == "orvex: error: " + line
    finally:
        fake.close()


def block_header(sequence, first_set, count, mask=1, flags=0, previous_end=None, host_lost=0, device_dropped=0):
    common = struct.pack("<2sBBBBHQQ", b"OX", 1, 0, ord("b"), flags, 96, 9, sequence)
    return common + struct.pack("<qIIqqQQQQQ", first_set, count, mask, 1_700_000_000_000_000_000,
                                first_set if previous_end is None else previous_end, host_lost, device_dropped,
                                host_lost, 0, 0)


def test_the_hosts_and_the_devices_losses_are_told_by_the_block_after_them():
    fake = FakeServer(hello_of("1.0"))
    try:
        sub = orvex.subscribe(fake.endpoint)
        time.sleep(0.2)
        topic, samples = b"b:fake/0\0", struct.pack("<4f", 1, 2, 3, 4)
        fake.blocks.send_multipart([topic, block_header(0, 0, 4), samples])
        fake.blocks.send_multipart([topic, block_header(1, 10, 4, previous_end=4, host_lost=6, device_dropped=2),
                                    samples])
        first, second = sub.next_block(5), sub.next_block(5)
        assert (first.gap, first.device_dropped, first.network_gap) == (0, 0, 0)
        assert (second.first_set, second.gap, second.device_dropped, second.network_gap) == (10, 6, 2, 0)
        sub.close()
    finally:
        fake.close()


def test_hostile_messages_are_counted_and_dropped():
    fake = FakeServer(hello_of("1.0"))
    try:
        sub = orvex.subscribe(fake.endpoint)
        topic = b"b:fake/0\0"
        good = block_header(0, 0, 4)
        hostile = [
            [topic, b"random"],
            [topic, good],
            [topic, good, b"\0" * 15],
            [topic, good[:40], b"\0" * 16],
            [topic, block_header(0, 0, 4, mask=0x100), b"\0" * 16],
            [topic, block_header(0, 0, 0), b""],
            [topic, block_header(0, 0, 4, flags=2), b"\0" * 16],
            [b"d:fake/0\0", b"{not json"],
            [b"d:fake/0\0", b"[1]"],
            [b"c:fake/0\0", b"OX"],
        ]
        time.sleep(0.2)
        for frames in hostile + [[topic, good, struct.pack("<4f", 1, 2, 3, 4)]]:
            fake.blocks.send_multipart(frames)
        block = sub.next_block(5)
        assert block.data.tolist() == [[1.0, 2.0, 3.0, 4.0]]
        assert sub.figures["malformed"] == len(hostile)
        sub.close()
    finally:
        fake.close()


def test_a_repair_still_arriving_is_waited_for():
    # The order behind orvex.subscribe, as the tool's: a long repair's answers come for longer
    # than the repair wait, and what they bring is neither given up meanwhile nor asked again.
    from orvex.network import _FLAG_REPAIR, _Order

    def header(sequence, repaired=False):
        return {"stream_id": 7, "sequence": sequence, "flags": _FLAG_REPAIR if repaired else 0,
                "first_set": 100 * sequence, "previous_end": 100 * sequence, "count": 100, "host_lost": 0}

    def pop_all(order, now):
        items = []
        while (item := order.pop(now)) is not None:
            items.append(item)
        return items

    order = _Order(2.0)
    order.block(header(0), b"x" * 400, 0.0)
    order.block(header(4), b"x" * 400, 0.0)  # 1, 2 and 3 missed
    assert len(order.asks(0.0)) == 1
    order.block(header(1, True), b"x" * 400, 1.5)
    assert order.asks(2.4) == [], "the repair is under way: not asked again"
    assert [item[0] for item in pop_all(order, 2.4)] == ["block", "block"]
    order.block(header(2, True), b"x" * 400, 2.5)
    assert len(pop_all(order, 4.4)) == 1
    items = pop_all(order, 4.5)  # 3 never came: given up the repair wait after the last answer
    assert [item[0] for item in items] == ["lost", "block"] and items[0][1:3] == (300, 400)
