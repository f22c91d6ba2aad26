"""Shared pieces of the network suites: `orvex serve` started and stopped, its endpoints read from
what it prints, keys made with `orvex keygen`, and network namespaces joined by a veth pair."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

TOOL = os.environ.get("ORVEX_TOOL", "orvex")
COUNTING_SCALE = 10.0 / 8388607  # --counting on the 10 V range: a value is its set's code x this


def codes(values):
    """The set numbers (modulo 2^23) a counting device's values stand for."""
    return np.round(np.asarray(values, np.float64) / COUNTING_SCALE).astype(np.int64)


class Server:
    """`orvex serve` running, with its endpoints and what it printed."""

    def __init__(self, *args, wrapper=(), host="127.0.0.1"):
        self.args = [*wrapper, TOOL, "serve", *args]
        self.lines = []
        self._lock = threading.Lock()
        self.process = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for(r"serving \d+ sources?: (tcp://\S+) \(requests\), (tcp://\S+) \(blocks\)", 30)
        match = re.search(r"(tcp://\S+) \(requests\), (tcp://\S+) \(blocks\)", line)
        self.requests, self.blocks = match.group(1), match.group(2)
        self.port = int(self.requests.rsplit(":", 1)[1])
        self.host = host
        self.endpoint = "tcp://%s:%d" % (host, self.port)
        expected = int(re.search(r"serving (\d+)", line).group(1))
        deadline = time.monotonic() + 5
        self.sources = []
        while len(self.sources) < expected and time.monotonic() < deadline:
            with self._lock:
                self.sources = [m.group(1) for m in (re.search(r"^orvex: source (\S+): ", l) for l in self.lines) if m]
            time.sleep(0.02)

    def _read(self):
        for line in self.process.stderr:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self._lock:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
            if self.process.poll() is not None:
                time.sleep(0.1)
                with self._lock:
                    found = [l for l in self.lines if re.search(pattern, l)]
                if found:
                    return found[0]
                raise AssertionError("orvex serve ended (%s) before printing %r:\n%s" % (
                    self.process.returncode, pattern, self.text()))
            time.sleep(0.02)
        raise AssertionError("orvex serve did not print %r in %g s:\n%s" % (pattern, seconds, self.text()))

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
            raise
        self._reader.join(5)
        return self.process.returncode


@pytest.fixture
def serve():
    """serve(*args): starts `orvex serve --port 0 ARGS...`; every server is stopped at the end."""
    started = []

    def start(*args, **kwargs):
        server = Server("--port", "0", *args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait(5)


def run_tool(*args, timeout=60, wrapper=()):
    return subprocess.run([*wrapper, TOOL, *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def keys(tmp_path):
    """A server key pair and a folder of allowed client keys holding alice's; mallory's is not in it."""
    folder = tmp_path / "keys"
    folder.mkdir()
    for name in ("server", "alice", "mallory"):
        done = run_tool("keygen", str(folder / name))
        assert done.returncode == 0, done.stderr
    allowed = tmp_path / "allowed"
    allowed.mkdir()
    shutil.copy(folder / "alice.key", allowed / "alice.key")
    return folder, allowed


class Namespaces:
    """Two network namespaces joined by a veth pair: the server's (10.77.0.1) and the
    receiver's (10.77.0.2). Made and removed by the test; needs root."""

    SERVER_ADDRESS, RECEIVER_ADDRESS = "10.77.0.1", "10.77.0.2"

    def __init__(self):
        suffix = "%d" % (os.getpid() % 100000)
        self.server, self.receiver = "orvexsrv" + suffix, "orvexrcv" + suffix
        self._veth = ("ovs" + suffix, "ovr" + suffix)
        commands = [
            ["ip", "netns", "add", self.server],
            ["ip", "netns", "add", self.receiver],
            ["ip", "link", "add", self._veth[0], "netns", self.server, "type", "veth", "peer", "name", self._veth[1],
             "netns", self.receiver],
            ["ip", "-n", self.server, "addr", "add", self.SERVER_ADDRESS + "/24", "dev", self._veth[0]],
            ["ip", "-n", self.receiver, "addr", "add", self.RECEIVER_ADDRESS + "/24", "dev", self._veth[1]],
            ["ip", "-n", self.server, "link", "set", self._veth[0], "up"],
            ["ip", "-n", self.receiver, "link", "set", self._veth[1], "up"],
            ["ip", "-n", self.server, "link", "set", "lo", "up"],
            ["ip", "-n", self.receiver, "link", "set", "lo", "up"],
        ]
        try:
            for command in commands:
                subprocess.run(command, check=True, capture_output=True, timeout=10)
        except BaseException:
            self.remove()
            raise

    def in_server(self):
        return ("ip", "netns", "exec", self.server)

    def in_receiver(self):
        return ("ip", "netns", "exec", self.receiver)

    def remove(self):
        for name in (self.server, self.receiver):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2 to make network namespaces joined by a veth pair (as CI runs)")
    made = Namespaces()
    yield made
    made.remove()
