#!/usr/bin/env python3
"""Python's Device.read of 0.1 s blocks against a C loop over GetAi, side by side in one run.

Both read eight channels at the USB 2.0 maximum rate from an unpaced virtual device in counting
mode (the cheapest records for it to make), so the
consumer's own cost sets the pace. The rounds alternate C and Python; the ratio of the medians is
the figure.

    PYTHONPATH=build/lib/python3/dist-packages /usr/bin/python3 bench/tools/python_read_bench.py \
        build/bench/tools/getai_loop [SECONDS] [ROUNDS]
"""

import statistics
import subprocess
import sys
import time

import orvex


def python_sets_per_second(seconds):
    orvex.simulate(1)
    orvex._lib.SetSimPacing(0, 0)
    orvex._lib.SetSimCounting(0, 1)
    with orvex.Device(0) as dev:
        rate = dev.configure(rate=1660000, calibrate=False)
        block = int(rate / 10)
        sets = 0
        with dev.stream():
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                dev.read(block, timeout=1.0)
                sets += block
            elapsed = time.monotonic() - start
    orvex.simulate(0)
    return sets / elapsed


def c_sets_per_second(program, seconds):
    output = subprocess.run([program, str(seconds)], capture_output=True, text=True, check=True).stdout
    return float(output.split()[1])


def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    c_rates, python_rates = [], []
    for round_number in range(rounds):
        c_rates.append(c_sets_per_second(program, seconds))
        python_rates.append(python_sets_per_second(seconds))
        print("round %d: C %.3g sets/s, Python %.3g sets/s, ratio %.3f"
              % (round_number + 1, c_rates[-1], python_rates[-1], python_rates[-1] / c_rates[-1]))
    ratio = statistics.median(python_rates) / statistics.median(c_rates)
    print("median: C %.3g sets/s, Python %.3g sets/s; Python/C %.3f (target at least 0.9)"
          % (statistics.median(c_rates), statistics.median(python_rates), ratio))


if __name__ == "__main__":
    main()
