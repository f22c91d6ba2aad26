#!/usr/bin/env bash
# Longer fuzzing runs than the test command's: each target for SECONDS (default 600) on JOBS
# workers (default: half the cores). New inputs collect in build/fuzz/corpus/<target>; a crash
# leaves its input in build/fuzz/crashes/. Usage: scripts/fuzz.sh [SECONDS [JOBS]]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
jobs=${2:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
scripts/install-deps.sh test
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --parallel "$(nproc)"
mkdir -p build/fuzz/crashes
for target in decoder firmware_commands clock_search wire; do
  echo "== fuzz_$target: $seconds s on $jobs workers"
  mkdir -p "build/fuzz/corpus/$target"
  (cd build/fuzz && ./fuzz_$target -max_total_time="$seconds" -fork="$jobs" -print_final_stats=1 \
       -timeout=30 -rss_limit_mb=4096 -artifact_prefix=crashes/ \
       "corpus/$target" "../../fuzz/corpus/$target" > "fuzz-$target.log" 2>&1) || {
    echo "fuzz_$target FAILED: see build/fuzz/fuzz-$target.log and build/fuzz/crashes/"; exit 1; }
  grep -E "^#[0-9]+: cov:" "build/fuzz/fuzz-$target.log" | tail -n 1 || true
done
