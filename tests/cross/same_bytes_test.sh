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
source "$(dirname "${BASH_SOURCE[0]}")/../support/same_bytes.sh"
host=$1 target=$(realpath "$2") corpus=$3
shift 3
emulator=("$@")
if [ ! -x "$host" ]; then
  echo "no koldemo of the build machine at $host"
  exit 77
fi
host=$(realpath "$host")

# koldemo ends with 0 whether or not the job succeeded; its box tells which.
done_box=$'ZEV LZSS TEST\n(!) All done.'
reference() { [ "$("$host" e "$1" "$2")" = "$done_box" ]; }
candidate() {
  [ "$("${emulator[@]}" "$target" e "$1" "$2")" = "$done_box" ] &&
    [ "$("${emulator[@]}" "$target" d "$2" "$3")" = "$done_box" ]
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_inputs "$work" "$target" -- "$corpus"
compare_builds "$work"
