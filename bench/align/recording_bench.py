#!/usr/bin/env python3
"""Where a recording of two virtual devices (orvex acquire --device 0,1 --align-on 0, HDF5) places
their sets by the time tables it writes, against the devices' truth (written by
libalign_truth_shim.so, preloaded into the tool, which also feeds both one pulse train on channel
0): per source, between the two at the same instants, and the offset --align-on recorded against
the difference of the tables' placements over its window. Cases: independent clocks 200 ppm apart
(device 1 fast), one shared reference (one clock group at +30 ppm, device 1 starting 20 ms after
device 0); a virtual device of `orvex serve` (in a network namespace of its own as root, else on
loopback) received with --from beside a local one; each idle and with a busy loop on every core
the run may use.

    sudo taskset -c 2-14 env BENCH_DIR=build /usr/bin/python3 bench/align/recording_bench.py \\
        [--seconds 60] [--cases local,remote]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import align_bench  # noqa: E402  (the network namespaces and the served device)

GOAL_P99_NS, GOAL_WORST_NS = 100e3, 1e6
CASES = [
    ("independent", {"ORVEX_ALIGN_PPM": "0,200"}),
    ("shared", {"ORVEX_ALIGN_PPM": "30,30", "ORVEX_ALIGN_GROUP_OFFSETS_NS": "0,20000000"}),
]


def truth_of(path):
    """{device: (trigger ns, true rate)}, the last start of each."""
    truth = {}
    with open(path) as lines:
        for line in lines:
            device, trigger, rate = line.split()
            truth[int(device)] = (int(trigger), float(rate))
    return truth


class Placed:
    """A source's rows placed by its time table; its truth."""

    def __init__(self, node, truth):
        table = node["time"][()]
        segments = node["segments"][()]
        assert len(segments) == 1, "one stream"
        self.rows, self.ns = table[:, 0].astype(np.float64), table[:, 1].astype(np.float64)
        # The device's set of row 0: the segment's first row had stream set segments[0, 1].
        self.set_of_row0 = float(segments[0, 1] - segments[0, 0])
        self.trigger, self.rate = truth
        self.origin = self.ns[0]

    def placed(self, rows):
        """ns after the table's first row (linear between rows)."""
        return np.interp(rows, self.rows, self.ns - self.origin)

    def true(self, rows):
        return self.trigger - self.origin + (rows + self.set_of_row0) * 1e9 / self.rate

    def row_at(self, true_ns):
        """The (fractional) row sampled at true_ns (ns after the table's first row)."""
        return (true_ns - (self.trigger - self.origin)) * self.rate / 1e9 - self.set_of_row0


def spread(errors):
    errors = np.abs(np.asarray(errors))
    return np.percentile(errors, 99), errors.max()


class Load:
    """A busy loop on every core this process may use, while in a `with`."""

    def __init__(self, on):
        self.on, self.loops = on, []

    def __enter__(self):
        if self.on:
            for _ in range(len(os.sched_getaffinity(0))):
                self.loops.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *_):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def shim_environment(bench_dir, truth_path, origin_ns, **settings):
    return dict(os.environ, LD_PRELOAD=os.path.join(bench_dir, "bench", "align", "libalign_truth_shim.so"),
                ORVEX_ALIGN_TRUTH=truth_path, ORVEX_ALIGN_ORIGIN=str(origin_ns), **settings)


def run_case(bench_dir, name, settings, seconds, busy):
    with tempfile.TemporaryDirectory() as folder:
        truth_path = os.path.join(folder, "truth")
        output = os.path.join(folder, "run.h5")
        with Load(busy) as load:
            done = subprocess.run([os.path.join(bench_dir, "tools", "orvex"), "acquire", "--simulate=2", "--device",
                                   "0,1", "--rate", "100000", "--duration", str(seconds), "--align-on", "0",
                                   "--progress", "none", "-o", output],
                                  env=shim_environment(bench_dir, truth_path, time.time_ns(), **settings),
                                  capture_output=True, text=True, timeout=seconds + 120)
        # Exit status 1 with a file: sets were lost, which the figures count.
        if done.returncode != 0 and not (done.returncode == 1 and os.path.exists(output)):
            print("case %s: orvex acquire failed (%d):\n%s" % (name, done.returncode, done.stderr))
            return False
        truth = truth_of(truth_path)
        title = "case %s%s: 2 virtual devices, 8 x 100000 S/s, %g s" % (
            name, ", busy (%d loops)" % len(load.loops) if busy else "", seconds)
        return analyse(output, [("device0", truth[0]), ("device1", truth[1])], title)


def run_remote(bench_dir, seconds, busy, namespaces):
    """A local virtual device and one of orvex serve (in its own network namespace as root)
    received with --from, into one recording."""
    with tempfile.TemporaryDirectory() as folder:
        local_truth, served_truth = os.path.join(folder, "local"), os.path.join(folder, "served")
        output = os.path.join(folder, "run.h5")
        origin_ns = time.time_ns()
        server, endpoint = align_bench.start_server(bench_dir, served_truth, origin_ns, namespaces)
        try:
            wrapper = ["ip", "netns", "exec", namespaces.receiver] if namespaces else []
            with Load(busy) as load:
                done = subprocess.run([*wrapper, os.path.join(bench_dir, "tools", "orvex"), "acquire", "--simulate",
                                       "--device", "0", "--rate", "100000", "--from", endpoint, "--duration",
                                       str(seconds), "--align-on", "0", "--progress", "none", "-o", output],
                                      env=shim_environment(bench_dir, local_truth, origin_ns), capture_output=True,
                                      text=True, timeout=seconds + 120)
        finally:
            server.terminate()
            server.wait(20)
        if done.returncode != 0 and not (done.returncode == 1 and os.path.exists(output)):
            print("case remote: orvex acquire failed (%d):\n%s" % (done.returncode, done.stderr))
            return False
        title = "case remote%s: orvex serve's virtual device (%+g ppm) %s with --from, and a local one, %g s" % (
            ", busy (%d loops)" % len(load.loops) if busy else "", align_bench.REMOTE_PPM,
            "across two network namespaces" if namespaces else "on loopback", seconds)
        # The remote source comes first: it is the reference.
        return analyse(output, [("vm-0", truth_of(served_truth)[0]), ("device0", truth_of(local_truth)[0])], title)


def analyse(output, keyed_truth, title):
    with h5py.File(output, "r") as recording:
        nodes = [recording["sources"][key] for key, _ in keyed_truth]
        sources = [Placed(node, truth) for node, (_, truth) in zip(nodes, keyed_truth)]
        lost = [int(node["gaps"][()][:, 1].sum()) if len(node["gaps"]) else 0 for node in nodes]
        alignment = {key: nodes[1].attrs[key] for key in nodes[1].attrs if key.startswith("align_")}
        reference_ns = float(recording.attrs["reference_time_ns"])
        clock = nodes[0]["clock"][()]
    print("%s; sets lost %d and %d; table rows %d and %d" % (title, lost[0], lost[1], len(sources[0].rows),
                                                               len(sources[1].rows)))
    print("  %-24s %8s %7s %9s %7s" % ("placed by the time table", "p99 us", "/goal", "worst us", "/goal"))
    for (key, _), source in zip(keyed_truth, sources):
        rows = np.arange(source.rows[0] + 10000, source.rows[-1], 500.0)  # after the first 0.1 s
        p99, worst = spread(source.placed(rows) - source.true(rows))
        print("  %-24s %8.1f %7.3f %9.1f %7.3f" % (key, p99 / 1e3, p99 / GOAL_P99_NS, worst / 1e3,
                                                    worst / GOAL_WORST_NS))
    # The same true instants in both (ns after device 0's first row), where both tables reach.
    first, second = sources
    start = max(first.true(first.rows[0] + 10000), second.origin - first.origin + second.true(second.rows[0] + 10000))
    end = min(first.true(first.rows[-1]), second.origin - first.origin + second.true(second.rows[-1]))
    instants = np.arange(start, end, 5e6)

    def difference(at):
        placed0 = first.placed(first.row_at(at)) - at
        local = at - (second.origin - first.origin)
        placed1 = second.placed(second.row_at(local)) - local
        return placed1 - placed0

    p99, worst = spread(difference(instants))
    print("  %-24s %8.1f %7.3f %9.1f %7.3f" % ("second - first, one instant", p99 / 1e3, p99 / GOAL_P99_NS, worst / 1e3,
                                                worst / GOAL_WORST_NS))
    if keyed_truth[0][0].startswith("vm") and len(clock):
        synchronised, estimated, maximum = clock[-1, 1], clock[-1, 2], clock[-1, 3]
        print("  the serving host's clock as the recording states it: %s, estimated error %.3f ms, maximum %.3f ms"
              % ("synchronised" if synchronised else "not synchronised", estimated / 1e6, maximum / 1e6))
    if first.rate == second.rate:
        print("  one reference: true rates %.6f and %.6f S/s; set n of device 1 sampled %d ns after set n of device 0"
              % (first.rate, second.rate, second.trigger - first.trigger))
    # --align-on: the pulses reach both at the same instants, so the offset it found is the
    # difference of the two placements over its window.
    if alignment.get("align_outcome") == 1:  # found
        window = reference_ns + alignment["align_window_start_s"] * 1e9 - first.origin
        across = np.arange(window, window + alignment["align_window_seconds"] * 1e9, 1e6)
        expected = float(np.mean(difference(across)))
        print("  --align-on: %+.3f us (bound %.3f us); the tables' placements differ by %+.3f us on average over its "
              "window: %.3f us apart" % (alignment["align_offset_ns"] / 1e3, alignment["align_bound_ns"] / 1e3,
                                         expected / 1e3, (alignment["align_offset_ns"] - expected) / 1e3))
    else:
        print("  --align-on: outcome %s (1 found)" % alignment.get("align_outcome"))
    sys.stdout.flush()
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--cases", default="local,remote")
    arguments = parser.parse_args()
    bench_dir = os.path.abspath(os.environ.get("BENCH_DIR", "build"))
    cases = arguments.cases.split(",")
    ok = True
    if "local" in cases:
        for busy in (False, True):
            for name, settings in CASES:
                ok = run_case(bench_dir, name, settings, arguments.seconds, busy) and ok
    if "remote" in cases:
        namespaces = align_bench.Namespaces() if os.geteuid() == 0 and shutil.which("ip") else None
        try:
            for busy in (False, True):
                ok = run_remote(bench_dir, arguments.seconds, busy, namespaces) and ok
        finally:
            if namespaces:
                namespaces.remove()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
