#!/usr/bin/env bash
# Installs the Debian packages of one set, when they are missing:
#   run   what building and running the library, the tool, the panel, the Python package and the
#         example need
#   test  that and what the tests, benchmarks, fuzz targets and the package checks need
# Usage: scripts/install-deps.sh run|test [PACKAGE...]   (further packages are installed too)
set -euo pipefail

run_packages=(build-essential cmake ninja-build pkg-config
              libusb-1.0-0-dev
              qt6-base-dev
              libcli11-dev libhdf5-dev libsndfile1-dev zlib1g-dev
              python3 python3-numpy
              python3-matplotlib python3-tk)
# Network streams: ZeroMQ (libzmq with libsodium for CURVE, cppzmq, pyzmq) and nlohmann-json.
run_packages+=(libzmq3-dev cppzmq-dev nlohmann-json3-dev python3-zmq)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev
               umockdev libumockdev-dev
               python3-pytest man-db python3-h5py python3-soundfile sox
               python3-venv python3-pip python3-setuptools
               debhelper dh-python lintian
               clang-14 libclang-rt-14-dev
               flac hdf5-tools)

case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test [PACKAGE...]" >&2; exit 2 ;;
esac
shift
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
