#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the install alone, as another project would:
# a C program through pkg-config and through find_package(Orvex), both with
# #include <orvex/orvex.h>; the tool; the Python package with only PYTHONPATH set. The prefix is
# then moved, and the pkg-config build repeated, to show that the install is relocatable.
#
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

step() { echo "--- $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
cat "$work/install.log" | grep -i udev
grep -q "udev rule installed to $prefix/lib/udev/rules.d/60-orvex.rules" "$work/install.log" \
  || fail "install does not say where the udev rule went"
grep -q "/etc/udev/rules.d and /usr/lib/udev/rules.d" "$work/install.log" \
  || fail "install does not say where udev reads rules"

libdir=$(dirname "$(find "$prefix" -name 'libOrvex.so' | head -1)")
for file in "$libdir/libOrvex.so" "$prefix/include/orvex/orvex.h" "$prefix/include/orvex/orvex_sim.h" \
            "$libdir/pkgconfig/orvex.pc" "$libdir/cmake/Orvex/OrvexConfig.cmake" "$prefix/bin/orvex" \
            "$prefix/lib/python3/dist-packages/orvex/__init__.py" "$prefix/lib/udev/rules.d/60-orvex.rules" \
            "$prefix/share/man/man1/orvex.1" "$prefix/share/man/man3/orvex.3"; do
  [ -e "$file" ] || fail "missing $file"
done
# The panel is part of the install whenever the build has it.
if [ -e "$build/panel/OrvexPanel" ]; then
  for file in "$prefix/bin/OrvexPanel" "$prefix/share/man/man1/OrvexPanel.1"; do
    [ -e "$file" ] || fail "missing $file"
  done
fi
soname=$(objdump -p "$libdir/libOrvex.so" | awk '/SONAME/ {print $2}')
[ -L "$libdir/libOrvex.so" ] && [ -L "$libdir/$soname" ] || fail "soname links missing ($soname)"
[ -f "$(readlink -f "$libdir/$soname")" ] || fail "$soname does not lead to the library"

build_with_pkg_config() {
  local root=$1 out=$2
  local pc_dir
  pc_dir=$(dirname "$(find "$root" -name orvex.pc | head -1)")
  local flags
  flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs orvex)
  local lib_dir
  lib_dir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir orvex)
  # shellcheck disable=SC2086
  cc -o "$out" "$source/tests/install/consumer/consumer.c" $flags -lm -Wl,-rpath,"$lib_dir"
}

step "C program through pkg-config"
build_with_pkg_config "$prefix" "$work/consumer-pc"
"$work/consumer-pc"

step "C program through find_package(Orvex)"
cmake -S "$source/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/consumer-build" > /dev/null
"$work/consumer-build/consumer"

step "the installed tool"
"$prefix/bin/orvex" list --simulate=2
"$prefix/bin/orvex" acquire --simulate --channels 0,7 --samples 100 --no-calibrate -o "$work/run.csv" 2> /dev/null
[ "$(wc -l < "$work/run.csv")" -eq 101 ] || fail "bin/orvex did not record 100 sets"

step "the Python package with only PYTHONPATH set"
env -u LD_LIBRARY_PATH -u ORVEX_LIBRARY PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 \
  "$source/tests/install/read_channel.py" python "$prefix" 2

step "a moved install still builds through pkg-config"
mv "$prefix" "$work/moved"
build_with_pkg_config "$work/moved" "$work/consumer-moved"
"$work/consumer-moved"
echo "install check passed"
