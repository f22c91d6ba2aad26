#!/usr/bin/env python3
"""orvex acquire from a paced virtual device beside a bare C loop over GetAi on the same stream
(the baseline: the same reads in the tool's 50 ms blocks, nothing written), rounds alternating:

- raw at eight channels x 1.66 MS/s (the USB 2.0 maximum), the virtual device's cheapest records
  (counting mode) and its analog signal;
- CSV at eight channels x 200 kS/s, analog signal.

For each case: rounds without any loss (the tool's own verdict, exit status 0), sets written
against planned, and CPU time per recorded second of the tool against the baseline.

    BENCH_DIR=build /usr/bin/python3 bench/tools/acquire_bench.py build/tools/orvex \
        build/bench/tools/getai_paced [SECONDS] [ROUNDS]
"""

import os
import re
import resource
import subprocess
import sys
import tempfile


def timed(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(command, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return result, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def number(pattern, text):
    return int(re.search(pattern, text).group(1).replace(",", ""))


def case(tool, baseline, fmt, rate, counting, seconds, rounds, folder):
    path = os.path.join(folder, "bench." + fmt)
    extra = ["--counting"] if counting else []
    tool_clean = base_clean = 0
    tool_cpu = base_cpu = 0.0
    exact = True
    for _ in range(rounds):
        result, cpu = timed([tool, "acquire", "--simulate", *extra, "--no-calibrate", "--rate", str(rate),
                             "--duration", str(seconds), "--format", fmt, "-o", path])
        exact &= number(r"asked\), ([\d,]+) sets", result.stderr) == number(r"wrote ([\d,]+) sets", result.stderr)
        tool_clean += result.returncode == 0
        tool_cpu += cpu
        os.remove(path)
        base, cpu = timed([baseline, str(rate), str(seconds), "counting" if counting else "analog"])
        base_clean += re.fullmatch(r"overwritten 0, transfers lost 0, dropped by the device 0", base.stdout) is not None
        base_cpu += cpu
    print("%-3s 8 x %7d S/s, %-8s: tool %d of %d rounds without loss (baseline %d of %d), all planned sets "
          "written: %s; CPU per recorded second tool %.3f, baseline %.3f, tool/baseline %.2fx"
          % (fmt, rate, "counting" if counting else "analog", tool_clean, rounds, base_clean, rounds,
             "yes" if exact else "NO", tool_cpu / rounds / seconds, base_cpu / rounds / seconds,
             tool_cpu / max(base_cpu, 1e-9)))


def main():
    tool, baseline = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        case(tool, baseline, "raw", 1660000, True, seconds, rounds, folder)
        case(tool, baseline, "raw", 1660000, False, seconds, rounds, folder)
        case(tool, baseline, "csv", 200000, False, seconds, rounds, folder)


if __name__ == "__main__":
    main()
