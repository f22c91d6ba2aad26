"""End to end: `orvex serve` with two virtual counting devices and several subscribers in other
processes; a subscriber stopped for 5 s holds up nobody and is repaired; a server restart is a
new stream; a server and a subscriber in two network namespaces joined by a veth pair."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import Server

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(HERE, "python_recorder.py")
COUNTING = ("--counting", "--no-calibrate", "--rate", "200000")


def python_subscriber(endpoint, seconds, out, *extra, wrapper=()):
    child = subprocess.Popen([*wrapper, sys.executable, RECORDER, endpoint, str(seconds), str(out), *extra],
                             stdout=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline().strip() == "subscribed"
    return child


def finished(child, out, timeout=60):
    assert child.wait(timeout) == 0
    child.stdout.close()
    with open(out) as file:
        return json.load(file)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def one_stream_whole(result):
    assert len(result["streams"]) == 1, result
    stream = result["streams"][0]
    assert stream["values_right"]
    assert stream["holes"] == 0
    assert (stream["host"], stream["device"], stream["network"]) == (0, 0, 0), stream
    return stream


def test_a_stopped_subscriber_holds_up_nobody_and_is_repaired(serve, tmp_path):
    server = serve("--simulate=2", *COUNTING, "--retain", "10")
    first, second = (server.endpoint + "/" + source for source in server.sources)
    recorder = python_subscriber(first, 14, tmp_path / "recorder.json")
    stopped = python_subscriber(first, 14, tmp_path / "stopped.json")
    viewer = python_subscriber(first, 14, tmp_path / "viewer.json", "viewer")
    other = python_subscriber(second, 14, tmp_path / "other.json")
    time.sleep(2)
    rss_before = rss_bytes(server.process.pid)
    stopped.send_signal(signal.SIGSTOP)
    time.sleep(5)
    rss_stopped = rss_bytes(server.process.pid)
    stopped.send_signal(signal.SIGCONT)
    time.sleep(3)
    assert server.stop() == 0  # the stream ends: every subscriber takes the rest and stops
    results = {name: finished(child, tmp_path / (name + ".json"))
               for name, child in (("recorder", recorder), ("stopped", stopped), ("viewer", viewer),
                                   ("other", other))}

    for name in ("recorder", "stopped", "other"):
        assert results[name]["ended"], name
        one_stream_whole(results[name])
    # The stopped one missed what its queue could not hold and got it back from the window.
    assert results["stopped"]["figures"]["repaired"] > 0
    assert results["stopped"]["streams"][0]["end"] == results["recorder"]["streams"][0]["end"]
    # Nobody was held up: the other subscribers got the whole time; the viewer its slices.
    seconds = (results["recorder"]["streams"][0]["end"] - results["recorder"]["streams"][0]["first"]) / 200000
    assert seconds > 9
    assert results["viewer"]["streams"][0]["values_right"] and results["viewer"]["streams"][0]["items"] > 300
    # What the stopped subscriber cost the server is bounded by the window (10 s of 6.4 MB/s per
    # source) and a queue of about a second.
    assert rss_stopped - rss_before < 2 * 70e6 + 50e6, (rss_before, rss_stopped)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_server_restart_is_a_new_stream(tmp_path):
    port = free_port()
    args = ("--port", str(port), "--simulate", "--source", "lab/0", *COUNTING)
    server = Server(*args)
    subscriber = python_subscriber(server.endpoint, 8, tmp_path / "restart.json")
    try:
        time.sleep(1.5)
        server.stop(signal.SIGKILL)  # no end of stream: the next stream comes from a new server
        server = Server(*args)
        time.sleep(3)
        result = finished(subscriber, tmp_path / "restart.json")
    finally:
        server.stop()
    streams = result["streams"]
    assert len(streams) == 2, streams
    assert streams[0]["stream_id"] != streams[1]["stream_id"]
    assert streams[1]["first"] == 0, "the new stream from its first set (repaired when missed)"
    for stream in streams:
        assert stream["values_right"] and stream["holes"] == 0 and stream["network"] == 0


def test_across_a_veth_pair_between_two_network_namespaces(namespaces, tmp_path):
    server = Server("--port", "5710", "--simulate", *COUNTING, "--bind", namespaces.SERVER_ADDRESS, "--insecure",
                    wrapper=namespaces.in_server(), host=namespaces.SERVER_ADDRESS)
    try:
        # Loopback of the host does not reach the server's namespace: only the veth pair does.
        subscriber = python_subscriber(server.endpoint, 4, tmp_path / "veth.json", wrapper=namespaces.in_receiver())
        result = finished(subscriber, tmp_path / "veth.json")
    finally:
        server.stop()
    stream = one_stream_whole(result)
    assert (stream["end"] - stream["first"]) / 200000 > 3
