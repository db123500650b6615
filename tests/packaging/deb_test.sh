#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user gets them: CPack builds one per component;
# each must hold its files and none of another's, carry its copyright file
# and changelog, ship stripped binaries without run paths and compressed
# manual pages, and pass lintian with no error or warning. Then all of them
# are installed with dpkg into a scratch root (its own admin database, so
# the machine's packages are untouched), a consumer is built against the
# installed -dev package by CMake and by pkg-config, the installed programs
# are run, and everything is purged again without a trace.
# Usage: deb_test.sh BUILD_DIR SCRATCH LIBDIR DEB_VERSION CONSUMER_SOURCE CXX
set -uo pipefail
build=$1 scratch=$2 libdir=$3 version=$4 consumer=$5 cxx=$6
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$scratch"
mkdir -p "$scratch/work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v lintian >/dev/null || { echo "lintian is not installed (apt-get install lintian)"; exit 1; }
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }

# What each package must hold (paths under its root). Every package holds
# its copyright file and changelog as well; those are checked for all.
declare -A holds=(
  [libkolpack1]="usr/$libdir/libkolpack.so.1 usr/$libdir/libkolpack_cpp.so.1"
  [libkolpack-dev]="usr/include/kolpack/kolpack.h usr/include/kolpack/kolpack.hpp
    usr/$libdir/libkolpack.so usr/$libdir/libkolpack_cpp.so
    usr/$libdir/cmake/kolpack/kolpackConfig.cmake usr/$libdir/cmake/kolpack/kolpackTargets.cmake
    usr/$libdir/pkgconfig/kolpack.pc usr/$libdir/pkgconfig/kolpack_cpp.pc
    usr/$libdir/kolpack/koldemo usr/share/man/man1/koldemo.1.gz"
  [kolpack]="usr/bin/kolpack usr/share/man/man1/kolpack.1.gz
    usr/share/bash-completion/completions/kolpack usr/share/kolpack/kolpack.magic"
)
# Paths (extended regular expressions) that a package must not hold.
declare -A lacks=(
  [libkolpack1]="^usr/$libdir/[^/]+\.so$ ^usr/include/ ^usr/bin/"
  [libkolpack-dev]="^usr/bin/ \.so\.[0-9.]+$"
  [kolpack]="^usr/lib/ ^usr/include/ koldemo"
)

# The Python module's package, in a build that makes it.
python_site=usr/lib/python3/dist-packages/kolpack
if grep -qx 'KOLPACK_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  holds[python3-kolpack]="$python_site/__init__.py $python_site/__main__.py $python_site/_errors.py
    $python_site/_kolpack\..*\.so"
  lacks[python3-kolpack]="^usr/bin/ ^usr/include/ ^usr/$libdir/"
fi

debs=("$scratch"/debs/*.deb)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
[ "$(printf '%s\n' "${names[@]}" | sort)" = "$(printf '%s\n' "${!holds[@]}" | sort)" ] ||
  fail "packages made: ${names[*]}; expected: ${!holds[*]}"

for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  tree=$scratch/tree/$pkg
  mkdir -p "$tree"
  dpkg-deb --raw-extract "$deb" "$tree"
  contents=$(cd "$tree" && find . -path ./DEBIAN -prune -o \( -type f -o -type l \) -print | sed 's|^\./||' | sort)

  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg: version $(dpkg-deb -f "$deb" Version)"
  for f in ${holds[$pkg]:-}; do
    grep -qx "$f" <<<"$contents" || fail "$pkg: does not hold $f"
  done
  for pattern in ${lacks[$pkg]:-}; do
    if grep -E "$pattern" <<<"$contents" | grep -q .; then
      fail "$pkg: holds $(grep -E "$pattern" <<<"$contents" | tr '\n' ' ')"
    fi
  done

  # The copyright file carries the licence, line for line.
  copyright=$tree/usr/share/doc/$pkg/copyright
  if [ -f "$copyright" ]; then
    grep -qx 'License: MIT' "$copyright" || fail "$pkg: copyright names no MIT licence"
    sed -n '/^Copyright (c) /s//Copyright: /p' "$source_dir/LICENSE" | grep -qxFf - "$copyright" ||
      fail "$pkg: copyright lacks the holders of LICENSE"
    while IFS= read -r line; do
      [ -z "$line" ] || grep -qxF " $line" "$copyright" || fail "$pkg: copyright lacks '$line'"
    done < <(sed '1,/^Copyright (c) /d' "$source_dir/LICENSE")
  else
    fail "$pkg: no usr/share/doc/$pkg/copyright"
  fi
  changelog=$tree/usr/share/doc/$pkg/changelog.Debian.gz
  if [ -f "$changelog" ]; then
    zcat "$changelog" | head -1 | grep -q "^kolpack ($version) " || fail "$pkg: changelog is not for $version"
  else
    fail "$pkg: no changelog.Debian.gz"
  fi

  # Binaries: stripped, no run path, and a Depends on libkolpack1 of this
  # very version wherever they load one of its libraries.
  needs_ours=no
  while IFS= read -r f; do
    [ -f "$tree/$f" ] && [ ! -L "$tree/$f" ] || continue
    [ "$(head -c4 "$tree/$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    dynamic=$(readelf -d "$tree/$f")
    grep -qE 'RPATH|RUNPATH' <<<"$dynamic" && fail "$pkg: $f has a run path: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
    readelf -S "$tree/$f" | grep -q '\.symtab' && fail "$pkg: $f is not stripped"
    grep -qE 'NEEDED.*\[libkolpack(_cpp)?\.so\.1\]' <<<"$dynamic" && needs_ours=yes
  done <<<"$contents"
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ "$needs_ours" = yes ] && ! grep -qF "libkolpack1 (= $version)" <<<"$depends"; then
    fail "$pkg: loads libkolpack but depends on: $depends"
  fi

  # Manual pages compressed; no maintainer scripts (there is nothing for one
  # to do: ldconfig runs by trigger).
  grep -E '^usr/share/man/.*[^z]$' <<<"$contents" | grep -q . &&
    fail "$pkg: uncompressed manual pages: $(grep -E '^usr/share/man/.*[^z]$' <<<"$contents")"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$tree/DEBIAN/$script" ] || fail "$pkg: has a $script script"
  done

  lintian --no-cfg --fail-on error,warning "$deb" >"$scratch/lintian-$pkg.log" 2>&1 ||
    fail "$pkg: lintian: $(grep -v '^running with root' "$scratch/lintian-$pkg.log" | tr '\n' '|')"
  echo "$pkg: $(wc -l <<<"$contents") files; lintian: $(grep -cE '^[EW]: ' "$scratch/lintian-$pkg.log") errors and warnings"
done

# The library package: both SONAMEs as file names and in the shlibs file,
# and ldconfig by trigger.
tree=$scratch/tree/libkolpack1
for lib in libkolpack libkolpack_cpp; do
  soname=$(readelf -d "$tree/usr/$libdir/$lib.so.1" 2>/dev/null | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = "$lib.so.1" ] || fail "libkolpack1: $lib.so.1 has SONAME '$soname'"
  grep -qx "$lib 1 libkolpack1 .*" "$tree/DEBIAN/shlibs" 2>/dev/null || fail "libkolpack1: shlibs lacks $lib"
done
grep -qx 'activate-noawait ldconfig' "$tree/DEBIAN/triggers" 2>/dev/null || fail "libkolpack1: no ldconfig trigger"

# --- Installed into a scratch root.
root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# The scratch database knows none of the machine's packages, so libc6 and
# the other system dependencies cannot be satisfied inside it.
dpkg_scratch=(dpkg --admindir="$admin" --instdir="$root" --force-depends)
[ "$(id -u)" = 0 ] || dpkg_scratch+=(--force-not-root)
if ! "${dpkg_scratch[@]}" -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log"
  exit 1
fi
for pkg in "${names[@]}"; do
  dpkg --admindir="$admin" -s "$pkg" | grep -q '^Status: install ok installed$' || fail "$pkg: not installed"
done

# The programs and the consumers load the installed libraries, which the
# loader finds on its own path in a real root.
export LD_LIBRARY_PATH=$root/usr/$libdir
cd "$scratch/work"
seq 1 20000 >numbers
cp numbers input
"$root/usr/bin/kolpack" -q input || fail "the installed kolpack failed to compress"
"$root/usr/bin/kolpack" -dc input.kol | cmp -s - numbers || fail "the installed kolpack did not restore its file"
"$root/usr/$libdir/kolpack/koldemo" e numbers by-koldemo >/dev/null || fail "the installed koldemo failed"
cmp -s by-koldemo input.kol || fail "koldemo and kolpack wrote different bytes"
echo "installed kolpack and koldemo: $(stat -c %s numbers) bytes -> $(stat -c %s input.kol)"
if [ -n "${holds[python3-kolpack]:-}" ]; then
  PYTHONPATH=$root/${python_site%/kolpack} /usr/bin/python3 -c '
import sys, kolpack
assert kolpack.__file__.startswith(sys.argv[1]), kolpack.__file__
assert kolpack.compress(open("numbers", "rb").read()) == open("input.kol", "rb").read()
' "$root/" || fail "the installed Python module did not write kolpack's bytes"
fi

echo "== CMake consumer of the installed libkolpack-dev"
if cmake -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
     -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/cmake-configure.log" 2>&1 &&
   cmake --build "$scratch/cmake-build" >"$scratch/cmake-build.log" 2>&1; then
  grep -q "^kolpack_DIR:PATH=$root/usr/$libdir/cmake/kolpack$" "$scratch/cmake-build/CMakeCache.txt" ||
    fail "the CMake consumer found another kolpack: $(grep '^kolpack_DIR' "$scratch/cmake-build/CMakeCache.txt")"
  mkdir -p cmake
  "$scratch/cmake-build/consumer" "$PWD/cmake" || fail "the CMake consumer failed"
else
  fail "the CMake consumer did not build: $(tail -5 "$scratch"/cmake-*.log)"
fi

echo "== pkg-config consumer, with the flags the .pc files give and no others"
pkg_config=$(command -v pkg-config || command -v pkgconf)
export PKG_CONFIG_PATH=$root/usr/$libdir/pkgconfig
cflags=$("$pkg_config" --cflags kolpack_cpp)
grep -qw -- '-std=c++20' <<<"$cflags" || fail "kolpack_cpp.pc gives no -std=c++20: $cflags"
# shellcheck disable=SC2046
if "$cxx" -o pc-consumer "$consumer/consumer.cpp" $("$pkg_config" --cflags --libs kolpack_cpp kolpack) \
     2>"$scratch/pc-build.log"; then
  mkdir -p pc
  ./pc-consumer "$PWD/pc" || fail "the pkg-config consumer failed"
else
  fail "the pkg-config consumer did not build: $(head -5 "$scratch/pc-build.log")"
fi
unset LD_LIBRARY_PATH

# --- Purged: nothing of them is left outside dpkg's own database.
"${dpkg_scratch[@]}" --purge "${names[@]}" >>"$scratch/dpkg.log" 2>&1 || fail "purge failed"
left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
[ -z "$left" ] || fail "left after the purge: $(tr '\n' ' ' <<<"$left")"

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "${#names[@]} Debian packages built, clean under lintian, installed, used and purged"
