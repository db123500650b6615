#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows release zip (scripts/package-windows) as a user unpacks it:
# exactly the expected files; in x86/ and x64/ a DLL, a program and an
# import library for that machine (i386 and x86-64, read from the PE and
# COFF headers), each DLL exporting the three plain names; the .def and
# the header as in the tree; and each DLL, taken from the zip and put
# beside the C caller of its own build, compresses and restores a file
# under wine.
#
# Usage: zip_test.sh ZIP SOURCE_DIR WINE_RUN
# The callers come from SOURCE_DIR/build-win32/bin and SOURCE_DIR/build-win/bin.
set -uo pipefail
zip=$(realpath "$1") source_dir=$(realpath "$2") wine_run=$(realpath "$3")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || { echo "cannot unpack $zip"; exit 1; }

expected="LICENSE
README.md
include/kolpack/kolpack.h
x64/koldemo.exe
x64/kolpack.def
x64/kolpack.dll
x64/libkolpack.dll.a
x86/koldemo.exe
x86/kolpack.def
x86/kolpack.dll
x86/libkolpack.dll.a"
found=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the zip holds: $(tr '\n' ' ' <<<"$found")"

# The machine field of a PE image: the two bytes after "PE\0\0", which
# starts at the offset kept at 0x3c.
pe_machine() {
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  [ "$(od -An -c -j"$offset" -N2 "$1" | tr -d ' ')" = PE ] || { echo none; return; }
  od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}

declare -A machine=([x86]=014c [x64]=8664)
declare -A objdump=([x86]=i686-w64-mingw32-objdump [x64]=x86_64-w64-mingw32-objdump)
declare -A coff=([x86]=pe-i386 [x64]=pe-x86-64)
declare -A build=([x86]=build-win32 [x64]=build-win)
for arch in x86 x64; do
  dir=$work/unpacked/$arch
  for image in kolpack.dll koldemo.exe; do
    [ -f "$dir/$image" ] || continue
    seen=$(pe_machine "$dir/$image")
    [ "$seen" = "${machine[$arch]}" ] || fail "$arch/$image: machine $seen, expected ${machine[$arch]}"
  done
  if [ -f "$dir/libkolpack.dll.a" ]; then
    formats=$("${objdump[$arch]}" -a "$dir/libkolpack.dll.a" | sed -n 's/.*file format //p' | sort -u)
    [ "$formats" = "${coff[$arch]}" ] || fail "$arch/libkolpack.dll.a: members in $formats"
  fi
  if [ -f "$dir/kolpack.dll" ]; then
    names=$("${objdump[$arch]}" -p "$dir/kolpack.dll" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
    [ "$names" = "LZSSPACKFILE LZSSUNPACKFILE WEP " ] || fail "$arch/kolpack.dll exports: $names"
  fi
  cmp -s "$dir/kolpack.def" "$source_dir/library/kolpack.def" || fail "$arch/kolpack.def differs from the tree's"

  # The packed DLL at work, beside the C caller of the same machine.
  caller=$source_dir/${build[$arch]}/bin/kolpack_dll_caller.exe
  if [ -f "$caller" ] && [ -f "$dir/kolpack.dll" ]; then
    mkdir -p "$work/run-$arch"
    cp "$caller" "$dir/kolpack.dll" "$work/run-$arch/"
    seq 1 20000 >"$work/run-$arch/input"
    (cd "$work/run-$arch" && "$wine_run" "$work/prefix" ./kolpack_dll_caller.exe input packed restored) ||
      fail "$arch/kolpack.dll: the C caller failed with it"
    cmp -s "$work/run-$arch/input" "$work/run-$arch/restored" || fail "$arch/kolpack.dll: no round trip"
    [ "$(head -c 8 "$work/run-$arch/packed")" = ZEVLZSS1 ] || fail "$arch/kolpack.dll: no signature"
  else
    fail "no $caller to run $arch/kolpack.dll with"
  fi
  echo "$arch: machine $(pe_machine "$dir/kolpack.dll"), exports ${names:-none}"
done
cmp -s "$work/unpacked/include/kolpack/kolpack.h" "$source_dir/library/include/kolpack/kolpack.h" ||
  fail "include/kolpack/kolpack.h differs from the tree's"
cmp -s "$work/unpacked/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs from the tree's"

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the Windows zip holds both machines' DLLs, programs and import libraries"
