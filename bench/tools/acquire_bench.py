#!/usr/bin/env python3
"""orvex acquire from a paced virtual device: raw at eight channels x 1.66 MS/s (the USB 2.0
maximum) and CSV at eight channels x 200 kS/s, each for a number of seconds, beside a bare C loop
over GetAi at the same rate (the baseline: the same stream, nothing written).

Reports for each run the sets written against the sets planned, the loss counters and the tool's
CPU time per second of recording, against the baseline's.

    /usr/bin/python3 bench/tools/acquire_bench.py build/tools/orvex build/bench/tools/getai_paced [SECONDS]
"""

import os
import re
import resource
import subprocess
import sys
import tempfile
import time


def timed(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result, wall, cpu


def acquire(tool, baseline, fmt, rate, seconds, folder):
    path = os.path.join(folder, "bench." + fmt)
    result, wall, cpu = timed([tool, "acquire", "--simulate", "--rate", str(rate), "--duration", str(seconds),
                               "--no-calibrate", "--format", fmt, "-o", path])
    planned = int(re.search(r"achieved, ([\d,]+) sets", result.stderr).group(1).replace(",", ""))
    written = int(re.search(r"wrote ([\d,]+) sets", result.stderr).group(1).replace(",", ""))
    losses = re.search(r"sets overwritten .*", result.stderr).group(0)
    size = os.path.getsize(path)
    os.remove(path)
    base, base_wall, base_cpu = timed([baseline, str(rate), str(seconds)])
    print("%s at 8 x %s S/s for %s s: exit %d, %d of %d sets (%.4fx), %s, %.1f MB at %.1f MB/s;"
          % (fmt, rate, seconds, result.returncode, written, planned, written / planned, losses,
             size / 1e6, size / 1e6 / seconds))
    print("    tool CPU %.3f s per recorded second, bare GetAi loop %.3f (%s); tool/baseline %.2fx"
          % (cpu / seconds, base_cpu / seconds, base.stdout.strip(), cpu / max(base_cpu, 1e-9)))


def main():
    tool, baseline = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        acquire(tool, baseline, "raw", 1660000, seconds, folder)
        acquire(tool, baseline, "csv", 200000, seconds, folder)
        acquire(tool, baseline, "wav", 1660000, seconds, folder)


if __name__ == "__main__":
    main()
