#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix, then builds and runs a small
# consumer against it twice: found by CMake, and found by pkg-config.
# The consumer is built with the project's own compiler flags, so that a
# sanitizer build links its runtime into the consumer too.
# Usage: install_test.sh BUILD_DIR SCRATCH CONSUMER_SOURCE CXX [CXXFLAGS [LDFLAGS]]
set -euo pipefail
build=$1 scratch=$2 consumer=$3 cxx=$4 cxxflags=${5:-} ldflags=${6:-}
rm -rf "$scratch"
mkdir -p "$scratch/work"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(cd "$prefix" && dirname "$(find . -name 'libkolpack.so' | head -1)")
libdir=$prefix/${libdir#./}

for f in include/kolpack/kolpack.h include/kolpack/kolpack.hpp bin/kolpack \
         share/man/man1/kolpack.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in libkolpack.so.1 libkolpack_cpp.so.1 cmake/kolpack/kolpackConfig.cmake \
         pkgconfig/kolpack.pc pkgconfig/kolpack_cpp.pc; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done
if find "$prefix" -name '*internal*' | grep -q .; then
  echo "the internal test library was installed"; exit 1
fi
# koldemo, the test driver, lives beside the libraries, off PATH.
if [ -e "$build/driver" ] && [ ! -e "$libdir/kolpack/koldemo" ]; then
  echo "koldemo not installed in $libdir/kolpack"; exit 1
fi
[ ! -e "$prefix/bin/koldemo" ] || { echo "koldemo installed in bin"; exit 1; }

# The installed programs find the installed libraries on their own.
printf 'round trip through the installed command\n' > "$scratch/work/note"
"$prefix/bin/kolpack" -q "$scratch/work/note"
"$prefix/bin/kolpack" -dc "$scratch/work/note.kol" | cmp - "$scratch/work/note"
if [ -e "$build/driver" ]; then
  "$libdir/kolpack/koldemo" e "$scratch/work/note" "$scratch/work/note.demo" >/dev/null
  cmp "$scratch/work/note.kol" "$scratch/work/note.demo"
fi

echo "== CMake consumer"
cmake -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" > "$scratch/cmake-configure.log"
cmake --build "$scratch/cmake-build" > "$scratch/cmake-build.log"
mkdir -p "$scratch/work/cmake"
"$scratch/cmake-build/consumer" "$scratch/work/cmake"

echo "== pkg-config consumer"
pkg_config=$(command -v pkg-config || command -v pkgconf)
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$("$pkg_config" --cflags --libs kolpack_cpp kolpack)
# No -std here: kolpack_cpp.pc gives -std=c++20.
# shellcheck disable=SC2086
"$cxx" $cxxflags -o "$scratch/pc-consumer" "$consumer/consumer.cpp" $flags $ldflags \
  -Wl,-rpath,"$libdir"
mkdir -p "$scratch/work/pc"
"$scratch/pc-consumer" "$scratch/work/pc"
echo "install test passed"
