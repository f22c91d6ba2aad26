#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example on a virtual device.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target first_light
exec build/examples/first_light "$@"
