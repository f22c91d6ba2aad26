#!/usr/bin/env bash
# Soak: long runs of the library against virtual devices (scripts/soak/orvex_soak.cpp).
#   1,000 StartRead/StopRead cycles and 1,000 OpenDevice/CloseDevice cycles: resident memory flat
#   (both run beside the next phase; they mostly sleep in StopRead's settle times);
#   10 minutes unpaced in counting mode, 8 channels: no set lost, repeated or changed (the first
#   and last set of every block checked on every channel, and every value of one block in four);
#   8 virtual devices, 8 channels at 100 kS/s each, for a minute: no set lost;
#   valgrind memcheck of a short acquisition with a calibration: no error, no leak.
# Usage: scripts/soak.sh [--quick]   (--quick: 100 cycles, 30 s and 10 s, for a try-out)
# The report goes to standard output and to build/soak-report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=1000
unpaced_seconds=600
eight_seconds=60
if [ "${1:-}" = "--quick" ]; then
  cycles=100
  unpaced_seconds=30
  eight_seconds=10
fi

scripts/install-deps.sh test valgrind
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Orvex >/dev/null
soak=build/soak/orvex_soak
mkdir -p build/soak
c++ -std=c++20 -O2 -g -ffp-contract=off -Wall -Wextra -Ilib scripts/soak/orvex_soak.cpp -o "$soak" \
    -Lbuild/lib -lOrvex -Wl,-rpath,"$PWD/build/lib" -pthread

report=build/soak-report.txt
exec > >(tee "$report") 2>&1
status=0
echo "Soak of $(git rev-parse --short HEAD 2>/dev/null || echo 'this tree') on $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
"$soak" start-stop "$cycles" > build/soak/start-stop.log 2>&1 &
start_stop=$!
"$soak" open-close "$cycles" > build/soak/open-close.log 2>&1 &
open_close=$!
# The unpaced stream fills the rings' 2,000,000 sets in about 20 ms: a consumer held up longer
# than that by other work on the machine loses sets (counted, never silently). It runs at a
# higher priority where that may be had.
nice -n -10 true 2>/dev/null && unpaced_nice=(nice -n -10) || unpaced_nice=()
"${unpaced_nice[@]}" "$soak" unpaced "$unpaced_seconds" || status=1
wait "$start_stop" || status=1
wait "$open_close" || status=1
tail -n 1 build/soak/start-stop.log
tail -n 1 build/soak/open-close.log
"$soak" eight "$eight_seconds" || status=1
valgrind --tool=memcheck --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite,indirect \
         --log-file=build/soak/valgrind.log "$soak" short || status=1
grep -E "ERROR SUMMARY|in use at exit|definitely lost|indirectly lost|All heap blocks" build/soak/valgrind.log | sed 's/^==[0-9]*== /valgrind: /'
if [ "$status" -eq 0 ]; then echo "soak: passed"; else echo "soak: FAILED"; fi
exit "$status"
