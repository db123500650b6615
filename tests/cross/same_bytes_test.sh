#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# koldemo of a cross-build, run under its emulator, against koldemo of the
# build machine: each input must compress to the same bytes on both and come
# back whole from the cross-built program. This is where a byte-order slip or
# an assumption about one processor would show.
#
# Usage: same_bytes_test.sh HOST_KOLDEMO TARGET_KOLDEMO CORPUS_DIR EMULATOR [ARGS...]
# Exits 77 (skipped) when the build machine's koldemo is not there.
set -uo pipefail
host=$1 target=$(realpath "$2") corpus=$3
shift 3
emulator=("$@")
if [ ! -x "$host" ]; then
  echo "no koldemo of the build machine at $host"
  exit 77
fi
host=$(realpath "$host")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
: >"$work/in/empty"
seq 1 30000 >"$work/in/numbers"
cp "$target" "$work/in/program"
if [ -d "$corpus" ]; then
  for f in "$corpus"/*; do
    [ -f "$f" ] && [ "$(basename "$f")" != README.md ] && cp "$f" "$work/in/corpus-$(basename "$f")"
  done
else
  echo "no corpus at $corpus: generated inputs only"
fi

# koldemo ends with 0 whether or not the job succeeded; its box tells which.
done_box=$'ZEV LZSS TEST\n(!) All done.'
failures=0 count=0
cd "$work"
for input in in/*; do
  name=$(basename "$input")
  if [ "$("$host" e "$input" host.kol)" != "$done_box" ]; then
    echo "FAIL: $name: the build machine's koldemo failed"
    failures=$((failures + 1))
    continue
  fi
  if [ "$("${emulator[@]}" "$target" e "$input" target.kol)" != "$done_box" ] ||
    [ "$("${emulator[@]}" "$target" d target.kol target.out)" != "$done_box" ]; then
    echo "FAIL: $name: the cross-built koldemo failed"
    failures=$((failures + 1))
  elif ! cmp -s host.kol target.kol; then
    echo "FAIL: $name: the compressed files differ"
    failures=$((failures + 1))
  elif ! cmp -s "$input" target.out; then
    echo "FAIL: $name: the cross-built koldemo did not restore it"
    failures=$((failures + 1))
  else
    echo "$name: $(stat -c %s "$input") bytes -> $(stat -c %s target.kol) bytes on both"
    count=$((count + 1))
  fi
  rm -f host.kol target.kol target.out
done
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "$count inputs: the same bytes from both builds"
