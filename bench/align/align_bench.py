#!/usr/bin/env python3
"""How well recordings of several sources line up, against the virtual devices' truth
(bench/align/align_accuracy): two local virtual devices with independent clocks 200 ppm apart, two
sharing one reference, each idle and with a busy loop on every core the run may use; then a virtual
device that `orvex serve --simulate` publishes, received as `orvex acquire --from` receives it,
against a local one, idle and busy. The local loaded cases run once more with the library's reader
at normal priority (ORVEX_REALTIME=0). As root the server runs in a network namespace of its own and
the receiver in another, joined by a veth pair (made here and removed); otherwise on loopback.

    sudo taskset -c 2-14 env BENCH_DIR=build /usr/bin/python3 bench/align/align_bench.py \\
        [--seconds 60] [--cases local,remote]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SERVER_ADDRESS, RECEIVER_ADDRESS = "10.77.1.1", "10.77.1.2"
REMOTE_PPM = -150.0  # the served device's clock error; the local one's is 0


class Namespaces:
    """Two network namespaces joined by a veth pair; removed by remove()."""

    def __init__(self):
        suffix = "%d" % (os.getpid() % 100000)
        self.server, self.receiver = "oalsrv" + suffix, "oalrcv" + suffix
        veth = ("oas" + suffix, "oar" + suffix)
        commands = [
            ["ip", "netns", "add", self.server],
            ["ip", "netns", "add", self.receiver],
            ["ip", "link", "add", veth[0], "netns", self.server, "type", "veth", "peer", "name", veth[1], "netns",
             self.receiver],
            ["ip", "-n", self.server, "addr", "add", SERVER_ADDRESS + "/24", "dev", veth[0]],
            ["ip", "-n", self.receiver, "addr", "add", RECEIVER_ADDRESS + "/24", "dev", veth[1]],
            ["ip", "-n", self.server, "link", "set", veth[0], "up"],
            ["ip", "-n", self.receiver, "link", "set", veth[1], "up"],
            ["ip", "-n", self.server, "link", "set", "lo", "up"],
            ["ip", "-n", self.receiver, "link", "set", "lo", "up"],
        ]
        try:
            for command in commands:
                subprocess.run(command, check=True, capture_output=True, timeout=10)
        except BaseException:
            self.remove()
            raise

    def remove(self):
        for name in (self.server, self.receiver):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


def start_server(bench_dir, truth, origin_ns, namespaces):
    """orvex serve --simulate with the truth shim preloaded; returns (process, endpoint)."""
    wrapper = ["ip", "netns", "exec", namespaces.server] if namespaces else []
    address = SERVER_ADDRESS if namespaces else "127.0.0.1"
    command = [*wrapper, os.path.join(bench_dir, "tools", "orvex"), "serve", "--simulate", "--rate", "100000",
               "--port", "0", "--bind", address]
    if namespaces:
        command.append("--insecure")
    environment = dict(os.environ, LD_PRELOAD=os.path.join(bench_dir, "bench", "align", "libalign_truth_shim.so"),
                       ORVEX_ALIGN_TRUTH=truth, ORVEX_ALIGN_ORIGIN=str(origin_ns), ORVEX_ALIGN_PPM=str(REMOTE_PPM))
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    lines = []

    def read():
        for line in process.stderr:
            lines.append(line)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        found = [re.search(r"(tcp://\S+) \(requests\)", line) for line in lines]
        found = [match for match in found if match]
        if found:
            return process, found[0].group(1)
        time.sleep(0.05)
    process.kill()
    process.wait(5)
    raise RuntimeError("orvex serve did not start:\n" + "".join(lines))


def run_remote(bench_dir, seconds, busy, namespaces):
    with tempfile.TemporaryDirectory() as folder:
        truth = os.path.join(folder, "truth")
        origin_ns = time.time_ns()
        server, endpoint = start_server(bench_dir, truth, origin_ns, namespaces)
        try:
            wrapper = ["ip", "netns", "exec", namespaces.receiver] if namespaces else []
            command = [*wrapper, os.path.join(bench_dir, "bench", "align", "align_accuracy"), "--remote", endpoint,
                       "--truth", truth, "--origin", str(origin_ns), "--seconds", str(seconds)]
            if busy:
                command.append("--busy")
            print("path: %s" % ("two network namespaces joined by a veth pair" if namespaces else "loopback"),
                  flush=True)
            done = subprocess.run(command, timeout=seconds + 120)
            return done.returncode
        finally:
            server.terminate()
            try:
                server.wait(20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--cases", default="local,remote")
    arguments = parser.parse_args()
    bench_dir = os.path.abspath(os.environ.get("BENCH_DIR", "build"))
    cases = arguments.cases.split(",")
    status = 0
    if "local" in cases:
        accuracy = os.path.join(bench_dir, "bench", "align", "align_accuracy")
        status |= subprocess.run([accuracy, "--seconds", str(arguments.seconds)],
                                 timeout=4 * arguments.seconds + 120).returncode
        # The loaded cases once more with the library's reader at normal priority.
        print("the library's reader at normal priority (ORVEX_REALTIME=0):", flush=True)
        status |= subprocess.run([accuracy, "--seconds", str(arguments.seconds), "independent-busy", "shared-busy"],
                                 env=dict(os.environ, ORVEX_REALTIME="0"), timeout=2 * arguments.seconds + 120).returncode
    if "remote" in cases:
        namespaces = None
        if os.geteuid() == 0 and shutil.which("ip"):
            namespaces = Namespaces()
        try:
            for busy in (False, True):
                status |= run_remote(bench_dir, arguments.seconds, busy, namespaces)
        finally:
            if namespaces:
                namespaces.remove()
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
