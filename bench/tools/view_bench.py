#!/usr/bin/env python3
"""orvex.view writing the PNG of a large recording, against a plain full read of the same file
(orvex.load), side by side: rounds alternate the two, each in a fresh process, and the ratio of
the medians is the figure, with each process's peak memory. A third side times the viewer's one
pass over the file alone (its overview and statistics, no drawing), in a process of its own.

    PYTHONPATH=build/lib/python3/dist-packages /usr/bin/python3 bench/tools/view_bench.py FILE... [--rounds N]

Make the files with the tool, e.g. 2 GiB of eight channels (167 s and 335 s of recording):

    build/tools/orvex acquire --simulate --rate 400000 --samples 67108864 -o big.raw
    build/tools/orvex acquire --simulate --rate 200000 --samples 67108864 -o big.h5

The first round of each file also brings it into the page cache, for both sides alike.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

VIEWER = ("import resource, sys\n"
          "from orvex import view\n"
          "status = view.main([sys.argv[1], '--png', sys.argv[2]])\n"
          "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
          "sys.exit(status)\n")
PASS = ("import resource, sys, time\n"
        "from orvex import _view_envelope, _view_source\n"
        "start = time.perf_counter()\n"
        "_view_envelope.Overview(_view_source.open_recording(sys.argv[1]))\n"
        "print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
FULL_READ = ("import resource, sys, warnings\n"
             "import orvex\n"
             "warnings.simplefilter('ignore')\n"
             "recording = orvex.load(sys.argv[1])\n"
             "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")


def timed(script, *args):
    """(seconds, peak resident memory in MiB) of a fresh interpreter running the script."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, check=True)
    seconds = time.perf_counter() - start
    return seconds, int(done.stdout.split()[-1]) / 1024


def pass_seconds(path):
    """The seconds of the viewer's pass over the file, timed inside a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", PASS, path], capture_output=True, text=True, check=True)
    return float(done.stdout.split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("files", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        picture = os.path.join(folder, "view.png")
        for path in args.files:
            size = os.path.getsize(path) / (1 << 30)
            viewer, full, passes = [], [], []
            for round_number in range(args.rounds):
                viewer.append(timed(VIEWER, path, picture))
                full.append(timed(FULL_READ, path))
                passes.append(pass_seconds(path))
                print("%s round %d: viewer %.2f s (%.0f MiB), orvex.load %.2f s (%.0f MiB), the pass %.2f s"
                      % (os.path.basename(path), round_number + 1, viewer[-1][0], viewer[-1][1], full[-1][0],
                         full[-1][1], passes[-1]), flush=True)
            view_time = statistics.median(t for t, _ in viewer)
            load_time = statistics.median(t for t, _ in full)
            pass_time = statistics.median(passes)
            print("%s (%.2f GiB): viewer to PNG %.2f s, orvex.load %.2f s: %.2fx the time of a full read; "
                  "the pass alone %.2f s (%.2fx); peak memory %.0f MiB against %.0f MiB"
                  % (os.path.basename(path), size, view_time, load_time, view_time / load_time, pass_time,
                     pass_time / load_time, max(m for _, m in viewer), max(m for _, m in full)), flush=True)


if __name__ == "__main__":
    main()
