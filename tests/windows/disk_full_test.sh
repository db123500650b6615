#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A full disk under the Windows build: the output name is a link to
# /dev/full, where wine's WriteFile fails with ERROR_DISK_FULL. Both
# operations must answer 5, and the name, which does not lead to a file that
# the pass created, must stay as it was.
#
# Usage: disk_full_test.sh WINE_RUN DEFAULT_PREFIX WINDOWS_ROUNDTRIP
set -uo pipefail
wine_run=$(realpath "$1") prefix=$(realpath -m "$2") roundtrip=$(realpath "$3")
[ -c /dev/full ] || { echo "no /dev/full"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
seq 1 20000 >in.txt  # several output halves
failures=0

# expect NAME EXPECTED_MESSAGE ARGS...: the round-trip sample's report.
expect() {
  local name=$1 message=$2
  shift 2
  local said
  said=$("$wine_run" "$prefix" "$roundtrip" "$@" 2>&1 >/dev/null | tr -d '\r')
  if [ "$said" != "$message" ]; then
    echo "FAIL: $name: '$said', expected '$message'"
    failures=$((failures + 1))
  fi
  if [ "$(readlink full)" != /dev/full ]; then
    echo "FAIL: $name: the link to /dev/full was changed"
    failures=$((failures + 1))
    ln -sfn /dev/full full
  fi
  echo "$name: $said"
}

ln -s /dev/full full
expect compress_to_full_disk "pack result 5, unpack result 0" in.txt full restored.txt
expect decompress_to_full_disk "pack result 0, unpack result 5" in.txt packed.kol full
[ -s packed.kol ] || { echo "FAIL: packed.kol is missing"; failures=$((failures + 1)); }

[ "$failures" = 0 ] || exit 1
