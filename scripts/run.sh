#!/usr/bin/env bash
# Installs what running needs (not the test tools), builds everything the README uses (the
# library, the panel, the tool build/tools/orvex, the Python package staged in
# build/lib/python3/dist-packages, the example) and starts the panel on a virtual device. Where no
# display can be reached it says so in one line and runs the text example instead.
set -euo pipefail
cd "$(dirname "$0")/.."

run_only=()
[ -n "${WAYLAND_DISPLAY:-}" ] && run_only+=(qt6-wayland)  # Qt's platform plugin for Wayland
scripts/install-deps.sh run "${run_only[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF
cmake --build build --parallel "$(nproc)" --target OrvexPanel orvex orvex_python first_light

text_example() {
  echo "$1: running the text example build/examples/first_light instead of the panel."
  exec build/examples/first_light
}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  text_example "No display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
fi
# A display that is named but cannot be reached: the panel says why in one line.
if ! reason=$(build/panel/OrvexPanel --check-display 2>&1); then
  text_example "${reason#OrvexPanel: }"
fi
exec build/panel/OrvexPanel --simulate "$@"
