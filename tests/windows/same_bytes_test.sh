#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same inputs through the Linux build and the Windows build: each
# compressed file must be the same bytes from both, and each must restore
# its input. The Windows program runs under wine.
#
# Usage: same_bytes_test.sh WINE_RUN DEFAULT_PREFIX WINDOWS_ROUNDTRIP LINUX_ROUNDTRIP [CORPUS_DIR...]
# Both programs are the round-trip sample (input, packed, restored). Exits 77
# (skipped) when the Linux build is not there.
set -uo pipefail
wine_run=$(realpath "$1") prefix=$(realpath -m "$2") windows=$(realpath "$3") linux=$4
shift 4
if [ ! -x "$linux" ]; then
  echo "no Linux build at $linux"
  exit 77
fi
linux=$(realpath "$linux")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
: >"$work/in/empty"
seq 1 30000 >"$work/in/numbers"
cp "$windows" "$work/in/windows-program"
cp "$linux" "$work/in/linux-program"
for dir in "$@"; do
  if [ -d "$dir" ]; then
    for f in "$dir"/*; do
      [ -f "$f" ] && [ "$(basename "$f")" != README.md ] && cp "$f" "$work/in/corpus-$(basename "$f")"
    done
    break
  fi
done

failures=0 count=0
cd "$work"
for input in in/*; do
  name=$(basename "$input")
  "$linux" "$input" "linux.kol" "linux.out" || { echo "FAIL: $name: Linux run failed"; failures=$((failures + 1)); continue; }
  "$wine_run" "$prefix" "$windows" "$input" "windows.kol" "windows.out" ||
    { echo "FAIL: $name: Windows run failed"; failures=$((failures + 1)); continue; }
  if ! cmp -s linux.kol windows.kol; then
    echo "FAIL: $name: the compressed files differ"
    failures=$((failures + 1))
  elif ! cmp -s "$input" windows.out; then
    echo "FAIL: $name: the Windows build did not restore it"
    failures=$((failures + 1))
  fi
  echo "$name: $(stat -c %s "$input") bytes -> $(stat -c %s windows.kol) bytes on both"
  count=$((count + 1))
done
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "$count inputs: the same bytes from both builds"
