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
source "$(dirname "${BASH_SOURCE[0]}")/../support/same_bytes.sh"
wine_run=$(realpath "$1") prefix=$(realpath -m "$2") windows=$(realpath "$3") linux=$4
shift 4
if [ ! -x "$linux" ]; then
  echo "no Linux build at $linux"
  exit 77
fi
linux=$(realpath "$linux")

reference() { "$linux" "$1" "$2" linux.out; }
candidate() { "$wine_run" "$prefix" "$windows" "$1" "$2" "$3"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_inputs "$work" "$windows" "$linux" -- "$@"
compare_builds "$work"
