#!/usr/bin/python3
"""Two builds of decoder_bench side by side: invocations of the one and the other in turn, so
that both meet the same machine, and per set size and cache state the second build's figure
over the first's.

    bench/tools/decoder_before_after.py BEFORE AFTER [--rounds N] [TRANSFER_BYTES...]

BEFORE and AFTER are decoder_bench commands (e.g. one built from an earlier commit, copied aside,
and build/bench/decoder_bench; a command may carry arguments after the executable, quoted as one,
such as "build/bench/decoder_bench --clipped", which go after the transfer size). Each round runs BEFORE then AFTER (AFTER first in every
other round) for every transfer size (2048 unless named). Each invocation measures the decoder
against memcpy to the same ring places in its own run; the figure compared is that ratio, so a
neighbour's load that slows both alike cancels. Prints, per transfer size, set size and cache
state, the median over the rounds of AFTER's ratio over BEFORE's, with the lowest and highest
round, and the decoders' median records per second.
"""
import re
import shlex
import statistics
import subprocess
import sys

CACHES = ("warm", "cold", "in cache")
ROW = re.compile(r"^\s+(\d)\s+(.*)$")
CELL = re.compile(r"([0-9.]+)x /\s*([0-9.]+)x /\s*([0-9.]+)x \(\s*([0-9]+)\)")


def run(bench, size):
    command = shlex.split(bench)
    out = subprocess.run([command[0], str(size)] + command[1:], capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        row = ROW.match(line)
        if not row:
            continue
        cells = CELL.findall(row.group(2))
        for cache, cell in zip(CACHES, cells):
            figures[(int(row.group(1)), cache)] = (float(cell[1]), float(cell[3]))  # median ratio, Mrec/s
    return figures


def main():
    args = sys.argv[1:]
    rounds = 6
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    before, after, sizes = args[0], args[1], [int(s) for s in args[2:]] or [2048]
    results = {size: {"before": [], "after": []} for size in sizes}
    for r in range(rounds):
        for size in sizes:
            order = ("before", "after") if r % 2 == 0 else ("after", "before")
            for which in order:
                results[size][which].append(run(before if which == "before" else after, size))
    for size in sizes:
        print("%d-byte transfers, %d rounds: after / before of the decoder's ratio to memcpy,"
              " median (lowest, highest round); decoders' median Mrecords/s before -> after" % (size, rounds))
        print("  set size  " + "".join("%-34s" % cache for cache in CACHES))
        for set_size in range(1, 9):
            line = "  %8d  " % set_size
            for cache in CACHES:
                key = (set_size, cache)
                pairs = [(a[key][0] / b[key][0]) for a, b in zip(results[size]["after"], results[size]["before"])]
                rate_b = statistics.median(b[key][1] for b in results[size]["before"])
                rate_a = statistics.median(a[key][1] for a in results[size]["after"])
                line += "%5.3f (%5.3f, %5.3f) %5.0f->%-5.0f " % (statistics.median(pairs), min(pairs), max(pairs),
                                                                rate_b, rate_a)
            print(line)
        everything = [a[k][0] / b[k][0] for a, b in zip(results[size]["after"], results[size]["before"])
                      for k in a]
        print("  all cells: median %.3f, lowest %.3f, highest %.3f\n" % (statistics.median(everything),
                                                                         min(everything), max(everything)))


if __name__ == "__main__":
    main()
