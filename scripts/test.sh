#!/usr/bin/env bash
# Installs what is missing, builds everything (with the sanitizer test variants) and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZER_TESTS=ON
cmake --build build --parallel "$jobs"
cd build
ctest --output-on-failure --parallel "$jobs"
