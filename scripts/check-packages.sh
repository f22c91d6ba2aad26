#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of this tree (dpkg-buildpackage -b -us -uc), runs
# lintian on them (errors fail, warnings are listed), then unpacks them with dpkg -x into a
# scratch root and uses them from there alone, installing nothing on this machine: every package
# holds what it should, `orvex list --simulate=2` runs, C programs build with
# `pkg-config --cflags --libs orvex` and #include <orvex/orvex.h> and run (the README's first
# program among them, built as the README says), `import orvex` works under /usr/bin/python3,
# the panel finds its library, and the manual pages render.
# Everything goes to build/deb/.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
started=$(date +%s)

version=$(sed -n 's/^#define ORVEX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' lib/orvex.h | paste -sd.)
out=$source_dir/build/deb
tree=$out/orvex-$version
root=$out/root
rm -rf "$out"
mkdir -p "$tree" "$root"
step() { echo "--- packages: $*"; }
fail() { echo "FAILED: packages: $*" >&2; exit 1; }

[ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] \
  || fail "debian/changelog is not at version $version of lib/orvex.h"

step "dpkg-buildpackage -b -us -uc in $tree"
# The files git knows (committed or new), not build output.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc) > "$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log"; fail "dpkg-buildpackage (log: $out/build.log)"; }
changes=$(ls "$out"/orvex_"$version"_*.changes)

step "lintian"
lintian --fail-on error --display-info "$changes" > "$out/lintian.log" 2>&1 || { cat "$out/lintian.log"; fail "lintian errors"; }
grep -E "^[EWI]: " "$out/lintian.log" | sed 's/^/    /' || echo "    lintian: nothing to report"

step "contents"
declare -A expected=(
  [liborvex0]="usr/lib/*/libOrvex.so.$version usr/lib/*/libOrvex.so.${version%%.*} usr/lib/udev/rules.d/60-orvex.rules"
  [liborvex-dev]="usr/include/orvex/orvex.h usr/include/orvex/orvex_sim.h usr/lib/*/libOrvex.so usr/lib/*/pkgconfig/orvex.pc usr/lib/*/cmake/Orvex/OrvexConfig.cmake usr/share/man/man3/orvex.3.gz"
  [orvex-tools]="usr/bin/orvex usr/share/man/man1/orvex.1.gz lib/systemd/system/orvex-serve@.service"
  [orvex-panel]="usr/bin/OrvexPanel usr/share/man/man1/OrvexPanel.1.gz usr/share/applications/orvex-panel.desktop usr/share/icons/hicolor/scalable/apps/orvex-panel.svg"
  [python3-orvex]="usr/lib/python3/dist-packages/orvex/__init__.py usr/lib/python3/dist-packages/orvex/device.py"
)
for package in "${!expected[@]}"; do
  deb=$(ls "$out"/"${package}"_"$version"_*.deb 2>/dev/null) || fail "no package $package"
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  for pattern in ${expected[$package]}; do
    grep -qx "${pattern//\*/[^/]*}" <<< "$listing" || fail "$package lacks $pattern"
  done
  dpkg -x "$deb" "$root"
done
libdir=$(dirname "$(ls "$root"/usr/lib/*/libOrvex.so.0)")

step "orvex list --simulate=2 from the unpacked packages"
LD_LIBRARY_PATH=$libdir "$root/usr/bin/orvex" list --simulate=2 | tee "$out/list.txt"
[ "$(grep -c '^[01] .* virtual  *yes$' "$out/list.txt")" -eq 2 ] || fail "orvex list did not show two virtual devices that open"
[ -z "$(readelf -d "$root/usr/bin/orvex" "$root/usr/bin/OrvexPanel" | grep -E 'R(UN)?PATH')" ] \
  || fail "an installed program carries a RUNPATH"

step "a C program through pkg-config --cflags --libs orvex"
# The package's orvex.pc names /usr itself; the unpacked tree stands in for it as the sysroot.
prefix=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=prefix orvex)
[ "$prefix" = /usr ] || fail "orvex.pc gives the prefix $prefix, not /usr"
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orvex)
include_dir=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=includedir orvex)
[ "$(realpath "$include_dir")" = "$(realpath "$root/usr/include")" ] || fail "pkg-config gives the headers in $include_dir"
# shellcheck disable=SC2086
cc -o "$out/consumer" tests/install/consumer/consumer.c $flags -lm
LD_LIBRARY_PATH=$libdir "$out/consumer"

step "the README's first program, built as the README says"
tests/embedding/readme_program.sh README.md > "$out/first.c"
# shellcheck disable=SC2046
(cd "$out" && cc first.c $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orvex) -o first)
LD_LIBRARY_PATH=$libdir "$out/first"

step "import orvex under /usr/bin/python3"
(cd "$out" && env -u ORVEX_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 \
   "$source_dir/tests/install/read_channel.py" python3-orvex "$root" 1)

step "the panel finds libOrvex.so.0 on the library path"
status=0
LD_LIBRARY_PATH=$libdir QT_QPA_PLATFORM=offscreen "$root/usr/bin/OrvexPanel" --simulate=17 \
  > /dev/null 2> "$out/panel.txt" || status=$?
[ "$status" -eq 2 ] && grep -q "17 virtual devices: -9" "$out/panel.txt" \
  || { cat "$out/panel.txt"; fail "the panel did not reach its library (status $status)"; }

step "manual pages"
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=100 man --warnings=all -l "$page" 2>&1 > /dev/null || true)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

echo "packages checked in $(( $(date +%s) - started )) s: $(cd "$out" && ls ./*.deb | sed 's|^\./||' | paste -sd' ')"
