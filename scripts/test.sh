#!/usr/bin/env bash
# Installs what is missing, builds everything (with the sanitizer test variants and the
# benchmarks, which it builds but does not run) and runs all tests:
# the GoogleTest suites, the pytest suites of the Python package and the orvex tool, and the
# install, pip and embedding checks, all under CTest; builds the Debian packages and checks them
# unpacked (scripts/check-packages.sh); builds the fuzz targets with clang's libFuzzer and runs
# each for a short while. At the end it says how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
jobs=$(nproc)
# A compiler cache when one is installed: every build below goes through ccache (the nested
# CMake builds of the checks and the Debian package build through the environment), the
# build folder left out of what it compares, so that the embedding check's build of the library
# finds the objects of the main build.
launcher=()
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
took=()
started=$SECONDS
step_done() { took+=("$1 $(( SECONDS - started )) s"); started=$SECONDS; }

# The build type's optimisation with line tables only (-g1): a backtrace names the same
# functions, files and lines, and it compiles in three quarters of the time of -g.
release_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${release_flags[@]}" \
      -DORVEX_BUILD_TESTS=ON -DORVEX_SANITIZER_TESTS=ON -DORVEX_BUILD_BENCH=ON "${launcher[@]}"
cmake --build build --parallel "$jobs"
step_done build

# Most tests wait (on virtual devices that deliver in real time, on timeouts) rather than
# compute. So CTest runs four at a time per core (at most 16), with no more of those that keep
# a core busy than there are cores (the resource `cores`; orvex_test_schedule in
# tests/CMakeLists.txt); and meanwhile the Debian packages are built and checked and the fuzz
# targets built, at the lowest priority: those builds get the processor time the tests leave.
# Their output follows the tests'.
# Each runs in a process group of its own (job control, set -m), which an interrupt of the
# script ends. Not a session of its own: the kernel's automatic grouping would then share the
# processor between the sessions, whatever their nice values.
set -m
nice -n 19 scripts/check-packages.sh > build/check-packages.log 2>&1 &
packages=$!
(export CC=clang-14 CXX=clang++-14
 nice -n 19 cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-30}" "${launcher[@]}" &&
 nice -n 19 cmake --build build/fuzz --parallel "$jobs") > build/fuzz-build.log 2>&1 &
fuzz_build=$!
set +m
trap 'kill -- "-$packages" "-$fuzz_build" 2> /dev/null; exit 130' INT TERM
test_jobs=$(( jobs * 4 < 16 ? jobs * 4 : 16 ))
(( test_jobs >= jobs )) || test_jobs=$jobs
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' \
       "$jobs" > build/ctest-resources.json
failed=()
(cd build && ctest --output-on-failure --parallel "$test_jobs" --resource-spec-file ctest-resources.json) \
  || failed+=("the tests")
step_done tests
fuzz_built=yes
wait "$fuzz_build" || { tail -n 40 build/fuzz-build.log; failed+=("the fuzz build (build/fuzz-build.log)"); fuzz_built=no; }
step_done "fuzz build after the tests"

# Fuzzing: ORVEX_FUZZ_SECONDS per target (30 by default), each on a core of its own (the
# package build, if it still runs, gets what they leave); scripts/fuzz.sh runs longer.
if [ "$fuzz_built" = yes ]; then
  (cd build/fuzz && ctest --output-on-failure --parallel "$jobs" -L fuzz) || failed+=("the fuzzing")
fi
step_done fuzzing
wait "$packages" || failed+=("the packages (build/check-packages.log)")
cat build/check-packages.log
step_done "packages after the fuzzing"
steps="$jobs cores, $SECONDS s: $(IFS=,; echo "${took[*]}" | sed 's/,/, /g')"
if (( ${#failed[@]} )); then
  echo "scripts/test.sh FAILED: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g') ($steps)" >&2
  exit 1
fi
echo "scripts/test.sh passed on $steps"
