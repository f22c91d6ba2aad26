#!/usr/bin/python3
"""Where the reader thread's time goes: build/bench/limit_bench under `perf record`, its samples
split by the innermost frame of the library that each one is in.

    bench/tools/thread_split.py one|limit|sixteen [seconds] [--latency MS[,MS]]
                                             (10 s by default; --warm always)

The reader thread (orvex-reader) does three kinds of work, one after the other on its own
thread: the virtual device's (the firmware model making records and the virtual wire filling
requests, which on a real device the device and the host controller do), the decoder's (records
to volts into the rings), and the reader's own (queueing and collecting requests, waiting).
Samples are taken 4,000 times per second of CPU time (cpu-clock) with their call chains (DWARF),
from the moment the benchmark begins to measure (after the rings' first pass) to its end. Prints
the benchmark's line, then per kind of work its share of the samples, the CPU, as a share of one
core, that the benchmark measured for the library's threads split in those shares, and the
functions most of its samples were in. With --latency (limit_bench's: two values give the devices
the one and the other in turn, side by side in one run) the same per latency, for its devices'
reader threads, per device.
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "build", "bench", "limit_bench")

# The innermost frame of the library decides; a sample in none of these is the reader's own.
MODEL = re.compile(r"orvex::sim::|VirtualStreamEndpoint::Serve|VirtualDevice|WireQueue")
DECODER = re.compile(r"DecodeTransfer|SetRun|Stream::Decode|ReservePlaces|PublishSets")


def kind_of(frames):
    """frames: symbol names, innermost first."""
    for symbol in frames:
        if MODEL.search(symbol):
            return "model"
        if DECODER.search(symbol):
            return "decoder"
        if symbol.startswith("orvex::"):
            return "reader"
    return "reader"


def split(script, tids):
    """Counts of kinds and leaf functions over the orvex-reader samples of threads `tids` (all
    readers when None)."""
    counts, leaves, total = {}, {}, 0
    for sample in script.split("\n\n"):
        lines = [l for l in sample.strip().splitlines() if l.strip()]
        if not lines or not lines[0].startswith("orvex-reader"):
            continue
        head = lines[0].split()
        if tids is not None and (len(head) < 2 or head[1] not in tids):
            continue
        frames = [l.split(None, 1)[1] if len(l.split(None, 1)) > 1 else "" for l in lines[1:]]
        kind = kind_of(frames)
        counts[kind] = counts.get(kind, 0) + 1
        leaf = re.sub(r"\(.*", "", frames[0]) if frames else "?"
        leaves.setdefault(kind, {})[leaf] = leaves.setdefault(kind, {}).get(leaf, 0) + 1
        total += 1
    return counts, leaves, total


def report(title, counts, leaves, total, reader_cpu, getai):
    """reader_cpu, getai: shares of a core (in %) that the split applies to."""
    print("%s: orvex-reader samples: %d" % (title, total))
    for kind in ("reader", "decoder", "model"):
        share = counts.get(kind, 0) / total if total else 0.0
        print("  %-8s %5.1f %% of the samples, %.3f %% of a core" % (kind, 100 * share, reader_cpu * share))
        top = sorted(leaves.get(kind, {}).items(), key=lambda item: -item[1])[:6]
        print("           " + ", ".join("%s %d" % (name, n) for name, n in top))
    library_share = reader_cpu * (counts.get("reader", 0) + counts.get("decoder", 0)) / total if total else 0.0
    print("  library (reader + decoder + GetAi): %.3f %% of a core" % (library_share + getai))


def main():
    args = [a for a in sys.argv[1:]]
    latency = []
    if "--latency" in args:
        at = args.index("--latency")
        latency = ["--latency", args[at + 1]]
        del args[at:at + 2]
    if not args or args[0] not in ("one", "limit", "sixteen"):
        sys.exit(__doc__)
    seconds = args[1] if len(args) > 1 else "10"
    rate = {"one": 100_000.0, "limit": 1_664_062.5, "sixteen": 100_000.0}[args[0]]
    # limit_bench measures from the rings' first pass on (2,000,000 sets, then half a second).
    delay_ms = int((2_000_000 / rate + 0.5) * 1000) + 300
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "perf.data")
        run = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "--call-graph", "dwarf,16384",
                              "-D", str(delay_ms), "-o", data, BENCH, args[0], seconds, "--warm"] + latency,
                             capture_output=True, text=True)
        output = run.stdout.strip()
        print(output)
        line = output.splitlines()[0] if output else ""
        if run.returncode not in (0, 2) or "library_threads_cpu=" not in line:
            sys.exit("thread_split: the benchmark failed: " + run.stderr)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,ip,sym"],
                                capture_output=True, text=True, check=True).stdout
    groups = re.findall(r"latency=(\d+)ms\S* devices=(\d+) reader_cpu_per_device=([0-9.]+)% "
                        r"getai_cpu_per_device=([0-9.]+)% reader_wakes_per_second=([0-9.]+) readers=(\S+)", output)
    if latency and groups:
        for ms, devices, reader_cpu, getai, wakes, tids in groups:
            counts, leaves, total = split(script, set(tids.split(",")))
            report("latency %s ms, per device (%s devices, reader %s %%, %s wakes/s)" % (ms, devices, reader_cpu, wakes),
                   counts, leaves, total, float(reader_cpu), float(getai))
        return
    counts, leaves, total = split(script, None)
    library = float(re.search(r"library_threads_cpu=([0-9.]+)%", line).group(1))
    getai = float(re.search(r"getai_cpu=([0-9.]+)%", line).group(1))
    report("all readers", counts, leaves, total, library, getai)


if __name__ == "__main__":
    main()
