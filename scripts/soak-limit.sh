#!/usr/bin/env bash
# Lost sets at the USB 2.0 limit on a busy machine (bench/limit_bench.cpp), run after run:
#   one paced virtual device at 8 x 1,664,062.5 S/s, and sixteen at 8 x 100 kS/s each, with a busy
#   loop on every core; each with the reader at real-time priority where the process may have it,
#   and with ORVEX_REALTIME=0; with --before, also against another build of the library, in turn
#   within each round, so that every configuration meets the same machine.
#   With --cpu, what the library's threads cost instead, on a machine without the busy loops: one
#   device at 8 x 100 kS/s and one at the limit, measured once the rings were written through
#   (limit_bench --warm).
# Usage: scripts/soak-limit.sh [--cpu] [--runs N] [--seconds S] [--before LIBDIR] [--lock FILE]
#   --runs 3 and --seconds 60 (10 with --cpu) by default; --before: the directory holding that build's
#   libOrvex.so; --lock: each round (one scenario, every configuration) runs under flock FILE, so
#   that other benchmarks on the machine take turns with it.
# One line per run goes to standard output and to build/limit-report.txt; the exit status is 1
# when any run lost a set.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
seconds=""
before=""
lock=""
cpu=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpu) cpu=1; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --before) before="$2"; shift 2 ;;
    --lock) lock="$2"; shift 2 ;;
    *) echo "usage: $0 [--cpu] [--runs N] [--seconds S] [--before LIBDIR] [--lock FILE]" >&2; exit 1 ;;
  esac
done
if [ -z "$seconds" ]; then
  seconds=60
  [ "$cpu" = 1 ] && seconds=10
fi
scenarios=(limit sixteen)
mode=(--load)
if [ "$cpu" = 1 ]; then
  scenarios=(one limit)
  mode=(--warm)
fi
if [ -n "$before" ] && [ ! -e "$before/libOrvex.so" ]; then
  echo "soak-limit: no libOrvex.so in $before" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_BENCH=ON >/dev/null
cmake --build build --target limit_bench >/dev/null
bench=build/bench/limit_bench

configs=(realtime normal)
[ -n "$before" ] && configs=(before realtime normal)

report=build/limit-report.txt
[ "$cpu" = 1 ] && report=build/limit-cpu-report.txt
exec > >(tee "$report") 2>&1
echo "limit_bench of $(git rev-parse --short HEAD 2>/dev/null || echo 'this tree') on $(nproc) cores," \
     "$(date -u '+%Y-%m-%d %H:%M UTC'); ${before:+before: $before; }load average $(cut -d' ' -f1-3 /proc/loadavg)"

run_one() {  # config scenario run
  local env=()
  case "$1" in
    before) env=(LD_LIBRARY_PATH="$before") ;;
    realtime) env=(ORVEX_REALTIME=1) ;;
    normal) env=(ORVEX_REALTIME=0) ;;
  esac
  local line
  line=$(env "${env[@]}" "$bench" "$2" "$seconds" "${mode[@]}") || status=1
  echo "config=$1 run=$3 $line"
}

round() {  # scenario run
  for config in "${configs[@]}"; do run_one "$config" "$1" "$2"; done
}

status=0
for run in $(seq 1 "$runs"); do
  for scenario in "${scenarios[@]}"; do
    if [ -n "$lock" ]; then
      # The round's lines come back through a file: flock runs the round in a child shell.
      out=$(mktemp)
      flock "$lock" bash -c "$(declare -f run_one round); $(declare -p configs bench seconds before mode); \
                             status=0; round $scenario $run; exit \$status" > "$out" || status=1
      cat "$out"
      rm -f "$out"
    else
      round "$scenario" "$run"
    fi
  done
done
exit "$status"
