#!/usr/bin/env python3
"""Where a recording of two virtual devices (orvex acquire --device 0,1 --align-on 0, HDF5) places
their sets by the time tables it writes, against the devices' truth (written by
libalign_truth_shim.so, preloaded into the tool, which also feeds both one pulse train on channel
0): per source, between the two at the same instants, and the offset --align-on recorded against
the difference of the tables' placements over its window. Cases: independent clocks 200 ppm apart
(device 1 fast), one shared reference (one clock group at +30 ppm, device 1 starting 20 ms after
device 0); each idle and with a busy loop on every core the run may use.

    taskset -c 2-14 env BENCH_DIR=build /usr/bin/python3 bench/align/recording_bench.py [--seconds 60]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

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


def run_case(bench_dir, name, settings, seconds, busy):
    with tempfile.TemporaryDirectory() as folder:
        truth_path = os.path.join(folder, "truth")
        output = os.path.join(folder, "run.h5")
        environment = dict(os.environ, LD_PRELOAD=os.path.join(bench_dir, "bench", "align", "libalign_truth_shim.so"),
                           ORVEX_ALIGN_TRUTH=truth_path, ORVEX_ALIGN_ORIGIN=str(time.time_ns()), **settings)
        loops = []
        if busy:
            for _ in range(len(os.sched_getaffinity(0))):
                loops.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        try:
            done = subprocess.run([os.path.join(bench_dir, "tools", "orvex"), "acquire", "--simulate=2", "--device",
                                   "0,1", "--rate", "100000", "--duration", str(seconds), "--align-on", "0",
                                   "--progress", "none", "-o", output], env=environment, capture_output=True,
                                  text=True, timeout=seconds + 120)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
        if done.returncode != 0:
            print("case %s: orvex acquire failed (%d):\n%s" % (name, done.returncode, done.stderr))
            return False
        truth = truth_of(truth_path)
        with h5py.File(output, "r") as recording:
            nodes = [recording["sources"]["device%d" % i] for i in (0, 1)]
            sources = [Placed(node, truth[i]) for i, node in enumerate(nodes)]
            lost = [int(node["gaps"][()][:, 1].sum()) if len(node["gaps"]) else 0 for node in nodes]
            alignment = {key: nodes[1].attrs[key] for key in nodes[1].attrs if key.startswith("align_")}
            reference_ns = float(recording.attrs["reference_time_ns"])
    print("case %s%s: 2 virtual devices, 8 x 100000 S/s, %g s; sets lost %d and %d; table rows %d and %d" % (
        name, ", busy (%d loops)" % len(loops) if busy else "", seconds, lost[0], lost[1], len(sources[0].rows),
        len(sources[1].rows)))
    print("  %-24s %8s %7s %9s %7s" % ("placed by the time table", "p99 us", "/goal", "worst us", "/goal"))
    for i, source in enumerate(sources):
        rows = np.arange(source.rows[0] + 10000, source.rows[-1], 500.0)  # after the first 0.1 s
        p99, worst = spread(source.placed(rows) - source.true(rows))
        print("  %-24s %8.1f %7.3f %9.1f %7.3f" % ("device %d" % i, p99 / 1e3, p99 / GOAL_P99_NS, worst / 1e3,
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
    print("  %-24s %8.1f %7.3f %9.1f %7.3f" % ("1 - 0 at one instant", p99 / 1e3, p99 / GOAL_P99_NS, worst / 1e3,
                                                worst / GOAL_WORST_NS))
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
    arguments = parser.parse_args()
    bench_dir = os.path.abspath(os.environ.get("BENCH_DIR", "build"))
    ok = True
    for busy in (False, True):
        for name, settings in CASES:
            ok = run_case(bench_dir, name, settings, arguments.seconds, busy) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
