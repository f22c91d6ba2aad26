#!/usr/bin/env python3
"""orvex acquire from a paced virtual device beside a baseline on the same stream, rounds
alternating:

- raw at eight channels x 1.66 MS/s (the USB 2.0 maximum), the virtual device's cheapest records
  (counting mode) and its analog signal, and CSV at eight channels x 200 kS/s: against a bare C
  loop over GetAi (the same reads in the tool's 50 ms blocks, nothing written);
- HDF5, FLAC and WAV at eight channels x 200 kS/s, analog signal: against the tool writing the
  same samples raw to the same folder, so that the ratio is the writer's own cost.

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


def record(tool, fmt, rate, counting, seconds, folder):
    """One recording: (exit status 0, all planned sets written, CPU seconds)."""
    path = os.path.join(folder, "bench." + fmt)
    extra = ["--counting"] if counting else []
    result, cpu = timed([tool, "acquire", "--simulate", *extra, "--no-calibrate", "--rate", str(rate),
                         "--duration", str(seconds), "--format", fmt, "-o", path])
    exact = number(r"asked\), ([\d,]+) sets", result.stderr) == number(r"wrote ([\d,]+) sets", result.stderr)
    for leftover in (path, path + ".json"):
        if os.path.exists(leftover):
            os.remove(leftover)
    return result.returncode == 0, exact, cpu


def alternate(first, second, rounds):
    """Runs the two in turn, `rounds` times each: for each, [rounds without loss, all planned sets
    written in every round, CPU seconds]."""
    totals = [[0, True, 0.0], [0, True, 0.0]]
    for _ in range(rounds):
        for total, run in zip(totals, (first, second)):
            clean, exact, cpu = run()
            total[0] += clean
            total[1] &= exact
            total[2] += cpu
    return totals


def case(tool, baseline, fmt, rate, counting, seconds, rounds, folder):
    def loop():
        base, cpu = timed([baseline, str(rate), str(seconds), "counting" if counting else "analog"])
        return re.fullmatch(r"overwritten 0, transfers lost 0, dropped by the device 0", base.stdout) is not None, True, cpu

    (clean, exact, cpu), (base_clean, _, base_cpu) = alternate(
        lambda: record(tool, fmt, rate, counting, seconds, folder), loop, rounds)
    print("%-4s 8 x %7d S/s, %-8s: tool %d of %d rounds without loss (GetAi loop %d of %d), all planned sets "
          "written: %s; CPU per recorded second tool %.3f, GetAi loop %.3f, tool/loop %.2fx"
          % (fmt, rate, "counting" if counting else "analog", clean, rounds, base_clean, rounds,
             "yes" if exact else "NO", cpu / rounds / seconds, base_cpu / rounds / seconds, cpu / max(base_cpu, 1e-9)))


def writer_case(tool, fmt, rate, seconds, rounds, folder):
    """The format against the tool writing raw: the same device, signal, rate and folder."""
    (clean, exact, cpu), (raw_clean, _, raw_cpu) = alternate(
        lambda: record(tool, fmt, rate, False, seconds, folder), lambda: record(tool, "raw", rate, False, seconds, folder),
        rounds)
    print("%-4s 8 x %7d S/s, analog  : %d of %d rounds without loss (raw %d of %d), all planned sets written: %s; "
          "CPU per recorded second %.3f, writing raw %.3f, %s/raw %.2fx"
          % (fmt, rate, clean, rounds, raw_clean, rounds, "yes" if exact else "NO", cpu / rounds / seconds,
             raw_cpu / rounds / seconds, fmt, cpu / max(raw_cpu, 1e-9)))


def main():
    tool, baseline = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        case(tool, baseline, "raw", 1660000, True, seconds, rounds, folder)
        case(tool, baseline, "raw", 1660000, False, seconds, rounds, folder)
        case(tool, baseline, "csv", 200000, False, seconds, rounds, folder)
        for fmt in ("hdf5", "flac", "wav"):
            writer_case(tool, fmt, 200000, seconds, rounds, folder)


if __name__ == "__main__":
    main()
