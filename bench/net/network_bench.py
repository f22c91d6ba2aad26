#!/usr/bin/env python3
"""orvex serve to recorders (orvex acquire --from) at eight channels x 1.664 MS/s per device, for
1, 2 and 4 virtual devices, beside a bare ZeroMQ publisher and subscribers moving the same bytes
in the same message sizes at the same pace (bench/net/zmq_pair_bench), rounds alternating, on
loopback and across two network namespaces joined by a veth pair (as root).

For each case: bytes delivered per second against the baseline's, sets lost by cause (network,
host, device; for the baseline messages lost), CPU per device of the server (its busiest threads named) and of
the recorders (and of the baseline's publisher and subscribers), and the latency from a block's stamp to its
arrival at a subscriber (net_probe_bench: one more subscriber on each source, whose arrivals also
give the throughput), median and 99th percentile. With --load, every core this process may use runs a busy loop at nice 19
meanwhile.

    sudo taskset -c 2-14 env BENCH_DIR=build /usr/bin/python3 bench/net/network_bench.py \\
        [--seconds 8] [--devices 1,2,4] [--paths loopback,veth] [--load]
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

RATE = 1664062.5
CHANNELS = 8
BLOCK_SETS = round(RATE / 50)  # as orvex serve sends them
MESSAGE_BYTES = BLOCK_SETS * CHANNELS * 4
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU of a process and its threads so far, or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError):
        return None


def thread_cpu(pid):
    """CPU seconds per thread name of a process."""
    split = {}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                    name = comm.read().strip()
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                name = re.sub(r"\d+$", "", name)
                split[name] = split.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS
            except OSError:
                pass
    except OSError:
        pass
    return split


class Namespaces:
    SERVER, RECEIVER = "10.78.0.1", "10.78.0.2"

    def __init__(self):
        suffix = str(os.getpid() % 100000)
        self.server, self.receiver = "obsrv" + suffix, "obrcv" + suffix
        veth = ("obs" + suffix, "obr" + suffix)
        for command in (["ip", "netns", "add", self.server], ["ip", "netns", "add", self.receiver],
                        ["ip", "link", "add", veth[0], "netns", self.server, "type", "veth", "peer", "name", veth[1],
                         "netns", self.receiver],
                        ["ip", "-n", self.server, "addr", "add", self.SERVER + "/24", "dev", veth[0]],
                        ["ip", "-n", self.receiver, "addr", "add", self.RECEIVER + "/24", "dev", veth[1]],
                        ["ip", "-n", self.server, "link", "set", veth[0], "up"],
                        ["ip", "-n", self.receiver, "link", "set", veth[1], "up"],
                        ["ip", "-n", self.server, "link", "set", "lo", "up"],
                        ["ip", "-n", self.receiver, "link", "set", "lo", "up"]):
            subprocess.run(command, check=True, capture_output=True)

    def remove(self):
        for name in (self.server, self.receiver):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Path:
    """Where the server and the receivers run, and the address between them."""

    def __init__(self, name, namespaces=None):
        self.name = name
        self.namespaces = namespaces
        self.address = namespaces.SERVER if namespaces else "127.0.0.1"

    def server_side(self):
        return ["ip", "netns", "exec", self.namespaces.server] if self.namespaces else []

    def receiver_side(self):
        return ["ip", "netns", "exec", self.namespaces.receiver] if self.namespaces else []

    def free_port(self):
        if self.namespaces:
            return 5790  # a fresh namespace has every port free
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            return probe.getsockname()[1]


def start_load():
    cores = sorted(os.sched_getaffinity(0))
    loops = []
    for core in cores:
        loops.append(subprocess.Popen(["taskset", "-c", str(core), "nice", "-n", "19", sys.executable, "-c",
                                       "while True: pass"]))
    return loops


def measure(processes, seconds):
    """CPU seconds each process used over the `seconds` from now, and their threads' split."""
    before = {p.pid: cpu_seconds(p.pid) for p in processes}
    threads_before = {p.pid: thread_cpu(p.pid) for p in processes}
    time.sleep(seconds)
    used, split = {}, {}
    for p in processes:
        now = cpu_seconds(p.pid)
        used[p.pid] = (now - before[p.pid]) if now is not None and before[p.pid] is not None else 0.0
        after = thread_cpu(p.pid)
        split[p.pid] = {name: after[name] - threads_before[p.pid].get(name, 0.0) for name in after}
    return used, split


def orvex_round(tool, probe, path, devices, seconds):
    bind = ["--bind", path.address, "--insecure"] if path.namespaces else []
    server = subprocess.Popen([*path.server_side(), tool, "serve", "--simulate=%d" % devices, "--rate", str(RATE),
                               "--no-calibrate", "--counting", "--port", "0", *bind],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in server.stderr:
        lines.append(line)
        if len([l for l in lines if l.startswith("orvex: source ")]) == devices:
            break
    threading.Thread(target=lambda: [lines.append(l) for l in server.stderr], daemon=True).start()
    port = int(re.search(r"tcp://\S+:(\d+) \(requests\)", "".join(lines)).group(1))
    sources = re.findall(r"^orvex: source (\S+): ", "".join(lines), re.M)
    endpoint = "tcp://%s:%d" % (path.address, port)
    window = seconds
    recorders = [subprocess.Popen([*path.receiver_side(), tool, "acquire", "--from", "%s/%s" % (endpoint, source),
                                   "--duration", str(window + 3), "--format", "raw", "-o", "-"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                 for source in sources]
    probers = [subprocess.Popen([*path.receiver_side(), probe, "%s/%s" % (endpoint, source), str(window + 2)],
                                stdout=subprocess.PIPE, text=True) for source in sources]
    time.sleep(1.5)  # every subscriber in, streams settled
    used, split = measure([server, *recorders], window)
    summaries = [r.communicate(timeout=60)[1] for r in recorders]
    probes = [json.loads(p.communicate(timeout=60)[0]) for p in probers]
    probed = {
        "bytes_per_second": sum(p["bytes_per_second"] for p in probes),
        **{key: sum(p[key] for p in probes) for key in ("network_lost_sets", "host_lost_sets", "device_dropped_sets")},
        # The worst source's.
        **{key: max(p[key] for p in probes) for key in ("latency_median_us", "latency_p99_us",
                                                        "last_set_latency_median_us", "last_set_latency_p99_us")},
    }
    server.send_signal(signal.SIGTERM)
    server.wait(30)
    sets = 0
    lost = {"network": 0, "host": 0, "device": 0}
    for summary, recorder in zip(summaries, recorders):
        written = re.search(r"wrote ([\d,]+) sets", summary)
        sets += int(written.group(1).replace(",", "")) if written else 0
        for cause in lost:
            found = re.search(r"%s: ([\d,]+) sets" % cause, summary)
            lost[cause] += int(found.group(1).replace(",", "")) if found else 0
        if recorder.returncode not in (0,):
            lost.setdefault("failed", []).append(summary.strip().splitlines()[-1] if summary.strip() else "?")
    threads = split[server.pid]
    return {
        "bytes_per_second": probed["bytes_per_second"],
        "recorded_sets": sets,
        "planned_sets": devices * round((window + 3) * RATE),
        "lost": lost,
        "server_cpu_per_device": used[server.pid] / window / devices,
        "server_threads": {name: cpu / window / devices for name, cpu in threads.items() if cpu > 0.01 * window},
        "recorder_cpu_per_device": sum(used[r.pid] for r in recorders) / window / devices,
        "probe": probed,
    }


def bare_round(pair, path, devices, seconds):
    port = path.free_port()
    publisher = subprocess.Popen([*path.server_side(), pair, "pub", "tcp://%s:%d" % (path.address, port), str(devices),
                                  str(MESSAGE_BYTES), str(RATE / BLOCK_SETS), str(seconds + 4)],
                                 stdout=subprocess.DEVNULL)
    subscribers = [subprocess.Popen([*path.receiver_side(), pair, "sub", "tcp://%s:%d" % (path.address, port),
                                     str(stream), str(seconds + 3)], stdout=subprocess.PIPE, text=True)
                   for stream in range(devices)]
    time.sleep(1.5)
    used, _ = measure([publisher, *subscribers], seconds)
    results = [json.loads(s.communicate(timeout=60)[0]) for s in subscribers]
    publisher.wait(30)
    return {
        "bytes_per_second": sum(r["bytes_per_second"] for r in results),
        "lost_messages": sum(r["lost_messages"] for r in results),
        "publisher_cpu_per_device": used[publisher.pid] / seconds / devices,
        "subscriber_cpu_per_device": sum(used[s.pid] for s in subscribers) / seconds / devices,
        "latency_median_us": max(r["latency_median_us"] for r in results),
        "latency_p99_us": max(r["latency_p99_us"] for r in results),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--devices", default="1,2,4")
    parser.add_argument("--paths", default="loopback,veth")
    parser.add_argument("--load", action="store_true")
    options = parser.parse_args()
    build = os.environ.get("BENCH_DIR", "build")
    tool = os.path.join(build, "tools", "orvex")
    pair = os.path.join(build, "bench", "net", "zmq_pair_bench")
    probe = os.path.join(build, "bench", "net", "net_probe_bench")
    cores = len(os.sched_getaffinity(0))
    print("network benchmark: %d cores (of %d on the machine), %s, %g s per case, messages of %d bytes "
          "(%d sets x %d channels) at %.3f a second per device" % (
              cores, os.cpu_count(), "every core busy at nice 19" if options.load else "no extra load",
              options.seconds, MESSAGE_BYTES, BLOCK_SETS, CHANNELS, RATE / BLOCK_SETS), flush=True)
    load = start_load() if options.load else []
    namespaces = None
    try:
        for path_name in options.paths.split(","):
            if path_name == "veth":
                if os.geteuid() != 0:
                    print("veth: skipped, making network namespaces needs root")
                    continue
                namespaces = Namespaces()
                path = Path("veth", namespaces)
            else:
                path = Path("loopback")
            for devices in [int(n) for n in options.devices.split(",")]:
                theirs = bare_round(pair, path, devices, options.seconds)
                ours = orvex_round(tool, probe, path, devices, options.seconds)
                report(path.name, devices, ours, theirs)
            if namespaces:
                namespaces.remove()
                namespaces = None
    finally:
        for loop in load:
            loop.kill()
        if namespaces:
            namespaces.remove()


def report(path, devices, ours, theirs):
    probe = ours["probe"]
    print("\n%s, %d device%s:" % (path, devices, "" if devices == 1 else "s"))
    print("  delivered     to one subscriber per device, as it arrived: orvex %.2f MB/s, bare ZeroMQ %.2f MB/s: %.3fx; "
          "the recorders wrote %d of %d planned sets" % (
              ours["bytes_per_second"] / 1e6, theirs["bytes_per_second"] / 1e6,
              ours["bytes_per_second"] / theirs["bytes_per_second"] if theirs["bytes_per_second"] else 0.0,
              ours["recorded_sets"], ours["planned_sets"]))
    print("  lost          orvex recorders: %s sets (network, host, device)%s; probe: %d network, %d host, %d device; "
          "bare: %d messages" % (
              ", ".join(str(ours["lost"][c]) for c in ("network", "host", "device")),
              "; failed: %s" % ours["lost"]["failed"] if "failed" in ours["lost"] else "",
              probe["network_lost_sets"], probe["host_lost_sets"], probe["device_dropped_sets"],
              theirs["lost_messages"]))
    print("  CPU/device    server %.1f %% of a core (%s), recorder %.1f %%; bare publisher %.1f %%, subscriber %.1f %%" % (
        100 * ours["server_cpu_per_device"],
        ", ".join("%s %.1f %%" % (name, 100 * cpu) for name, cpu in sorted(ours["server_threads"].items(),
                                                                           key=lambda item: -item[1])),
        100 * ours["recorder_cpu_per_device"], 100 * theirs["publisher_cpu_per_device"],
        100 * theirs["subscriber_cpu_per_device"]))
    print("  latency       (worst source) stamp to arrival median %.2f ms, p99 %.2f ms (last set of a block: %.2f, %.2f); "
          "bare send to arrival median %.2f ms, p99 %.2f ms" % (
              probe["latency_median_us"] / 1000, probe["latency_p99_us"] / 1000,
              probe["last_set_latency_median_us"] / 1000, probe["last_set_latency_p99_us"] / 1000,
              theirs["latency_median_us"] / 1000, theirs["latency_p99_us"] / 1000), flush=True)


if __name__ == "__main__":
    main()
