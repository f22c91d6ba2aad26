#!/usr/bin/env bash
# Installs what is missing, builds everything (with the sanitizer test variants and the
# benchmarks, which it builds but does not run) and runs all tests:
# the GoogleTest suites, the pytest suites of the Python package and the orvex tool, and the
# install, pip and embedding checks, all under CTest; then builds the Debian packages and checks
# them unpacked (scripts/check-packages.sh); then builds the fuzz targets with clang's libFuzzer
# and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVEX_BUILD_TESTS=ON -DORVEX_SANITIZER_TESTS=ON -DORVEX_BUILD_BENCH=ON
cmake --build build --parallel "$jobs"
(cd build && ctest --output-on-failure --parallel "$jobs")
scripts/check-packages.sh

# Fuzzing: ORVEX_FUZZ_SECONDS per target (30 by default); scripts/fuzz.sh runs longer.
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-30}"
cmake --build build/fuzz --parallel "$jobs"
cd build/fuzz
ctest --output-on-failure --parallel "$jobs" -L fuzz
