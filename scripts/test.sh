#!/usr/bin/env bash
# Installs what is missing, builds everything (with the sanitizer test variants and the
# benchmarks, which it builds but does not run) and runs all tests:
# the GoogleTest suites, the pytest suites of the Python package and the orvex tool, and the
# install, pip and embedding checks, all under CTest; then builds the Debian packages and checks
# them unpacked (scripts/check-packages.sh); then builds the fuzz targets with clang's libFuzzer
# and runs each for a short while. At the end it says how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
jobs=$(nproc)
# A compiler cache when one is installed: every build below goes through ccache (the nested
# CMake builds of the checks and the Debian package build through the environment).
launcher=()
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
took=()
step_done() { took+=("$1 $(( SECONDS - started )) s"); started=$SECONDS; }
started=$SECONDS

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVEX_BUILD_TESTS=ON -DORVEX_SANITIZER_TESTS=ON -DORVEX_BUILD_BENCH=ON "${launcher[@]}"
cmake --build build --parallel "$jobs"
step_done build
# Most tests spend their time waiting (on virtual devices that deliver in real time, on
# timeouts), not computing: CTest runs four at a time per core, at most 16.
test_jobs=$(( jobs * 4 < 16 ? jobs * 4 : 16 ))
(( test_jobs >= jobs )) || test_jobs=$jobs
(cd build && ctest --output-on-failure --parallel "$test_jobs")
step_done tests
scripts/check-packages.sh
step_done packages

# Fuzzing: ORVEX_FUZZ_SECONDS per target (30 by default); scripts/fuzz.sh runs longer.
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-30}" "${launcher[@]}"
cmake --build build/fuzz --parallel "$jobs"
(cd build/fuzz && ctest --output-on-failure --parallel "$jobs" -L fuzz)
step_done fuzzing
echo "scripts/test.sh passed on $jobs cores in $SECONDS s: $(IFS=,; echo "${took[*]}" | sed 's/,/, /g')"
