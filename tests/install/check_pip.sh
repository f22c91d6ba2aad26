#!/usr/bin/env bash
# pip install ./python into a fresh venv, offline, with the system's setuptools; the installed
# package then finds the library through ORVEX_LIBRARY and records from a virtual device.
#
#   check_pip.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$1
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# pip builds in the folder it is given: a copy keeps the source tree clean.
cp -r "$source/python" "$work/python"
rm -rf "$work/python/build" "$work/python"/*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-cache-dir "$work/python" \
  || fail "pip install ./python"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
[ -f "$site/orvex/device.py" ] || fail "the package is not in the venv's site-packages"
version=$("$work/venv/bin/pip" show orvex | awk '/^Version:/ {print $2}')

cd "$work"  # not beside a source tree or build that could be found instead
ORVEX_LIBRARY="$library" "$work/venv/bin/python" "$source/tests/install/read_channel.py" pip "$library" 4 \
  | tee "$work/read.txt"
grep -q "^pip: orvex $version from $site/orvex " "$work/read.txt" \
  || fail "the venv's package $version did not run (or another library version was loaded)"

# A library that cannot be loaded is named, not silently replaced by another one.
if ORVEX_LIBRARY="$work/missing.so" "$work/venv/bin/python" -c "import orvex" 2> "$work/error.txt"; then
  fail "a missing ORVEX_LIBRARY was accepted"
fi
grep -q "ORVEX_LIBRARY=$work/missing.so cannot be loaded" "$work/error.txt" || { cat "$work/error.txt"; fail "no clear error"; }
echo "pip check passed"
