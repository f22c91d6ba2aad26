#!/usr/bin/env bash
# Builds a parent project that adds Orvex with add_subdirectory, with the README's first program
# (taken from README.md as it stands) as its own, and checks that it gets the library alone: no
# tests, tools, panel, Python package, examples or manual pages, and no build type of Orvex's
# when it sets none; that the program builds with #include <orvex/orvex.h> as an installed Orvex
# gives it, without the library's inner headers on its include path, and runs; and that the
# panel comes when the parent asks for it. The parent builds with RelWithDebInfo and the flags
# Orvex's own build has for it (C_FLAGS, CXX_FLAGS), so that a compiler cache (scripts/test.sh)
# holds the library's objects.
#
#   check_embedding.sh SOURCE_DIR WORK_DIR [C_FLAGS CXX_FLAGS]
set -euo pipefail
source=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }

# The parent's tree lies outside Orvex's, as another project's would.
rm -rf "$work" "$work-src"
mkdir -p "$work-src"
cp "$here/parent/CMakeLists.txt" "$work-src/"
"$here/readme_program.sh" "$source/README.md" > "$work-src/first.c"

cmake -S "$work-src" -B "$work" -G Ninja -DORVEX_SOURCE_DIR="$source" > "$work.log"
grep -q "^CMAKE_BUILD_TYPE:STRING=$" "$work/CMakeCache.txt" || fail "Orvex set the parent's build type"
targets=$(ninja -C "$work" -t targets all | sed 's/:.*//')
for unwanted in OrvexPanel orvex/tools/orvex first_light device_tests orvex_python orvex.1 orvex.3; do
  grep -qE "(^|/)$unwanted\$" <<< "$targets" && fail "the parent would build $unwanted"
done
ninja -C "$work" -t commands parent_app | grep -- "first.c" | grep -qE -- "-I *$source/lib( |$)" \
  && fail "the parent's program sees the library's inner headers ($source/lib)"
release_flags=()
[ $# -lt 4 ] || release_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="$3" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$4")
cmake -S "$work-src" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${release_flags[@]}" > "$work.log"
cmake --build "$work" --parallel "$(nproc)" > "$work-build.log" || { cat "$work-build.log"; fail "build"; }
"$work/parent_app" || fail "the README's program failed"
ls "$work"/orvex/lib/libOrvex.so.* > /dev/null || fail "no library built"
[ -z "$(find "$work" -name '*_tests' -type f)" ] || fail "tests were built"

# Asked for, the panel is there.
cmake -S "$work-src" -B "$work" -DORVEX_BUILD_PANEL=ON > "$work.log"
targets=$(ninja -C "$work" -t targets all)
grep -q "^orvex/panel/OrvexPanel:" <<< "$targets" || fail "ORVEX_BUILD_PANEL=ON gave no panel"
echo "embedding check passed"
