#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with CPack, checks its contents and control
# fields, and installs it with dpkg into a scratch folder of its own (its own
# admin database and install root, so the machine's packages are untouched).
# Usage: deb_test.sh BUILD_DIR SCRATCH
set -euo pipefail
build=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" > "$scratch/cpack.log"
deb=$(ls "$scratch"/kolpack_*.deb)
dpkg-deb -I "$deb" > "$scratch/info"
dpkg-deb -c "$deb" > "$scratch/contents"
grep -q '^ Package: kolpack$' "$scratch/info"
grep -q '^ Depends: .*libc6' "$scratch/info"
for f in ./usr/bin/kolpack ./usr/include/kolpack/kolpack.h ./usr/include/kolpack/kolpack.hpp \
         ./usr/share/man/man1/kolpack.1 ./usr/lib/libkolpack.so.1.0.0 \
         ./usr/lib/libkolpack_cpp.so.1.0.0 ./usr/lib/cmake/kolpack/kolpackConfig.cmake \
         ./usr/lib/pkgconfig/kolpack.pc; do
  grep -q " $f\$\| $f -> " "$scratch/contents" || { echo "missing in package: $f"; exit 1; }
done

root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# The maintainer scripts run outside a chroot: a stand-in ldconfig keeps them
# off the machine's own library cache.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/ldconfig"
chmod +x "$scratch/bin/ldconfig"
# The scratch database knows none of the machine's packages, so the
# dependencies (libc6, libstdc++6) cannot be satisfied inside it.
PATH=$scratch/bin:$PATH dpkg --admindir="$admin" --instdir="$root" --force-depends --force-not-root \
  --force-script-chrootless --no-triggers -i "$deb" > "$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; exit 1; }
dpkg --admindir="$admin" -s kolpack | grep -q '^Status: install ok installed$'
"$root/usr/bin/kolpack" -V
# And it leaves again without a trace.
PATH=$scratch/bin:$PATH dpkg --admindir="$admin" --instdir="$root" --force-not-root \
  --force-script-chrootless --no-triggers -r kolpack >> "$scratch/dpkg.log" 2>&1
[ ! -e "$root/usr/bin/kolpack" ] && [ ! -e "$root/usr/lib/libkolpack.so.1" ] ||
  { echo "files left after removal"; exit 1; }
echo "debian package test passed"
