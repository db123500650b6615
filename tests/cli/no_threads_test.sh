#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kolpack where the system gives no thread at all (a preloaded
# pthread_create that always fails): every -T still does its work, on the
# threads it has, with the bytes of one thread; nothing aborts.
#
# Usage: no_threads_test.sh KOLPACK NO_THREADS_LIBRARY SOURCE_DIR
set -euo pipefail
kolpack=$1
shim=$2
src=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

for i in $(seq 60); do cat "$src"/README.md "$src"/docs/*.md; done > all
head -c 6000000 all > big
head -c 300000 big > a
tail -c 400000 big > b
head -c 2000000 big | tail -c 500000 > c
"$kolpack" -c big > one

# A sanitizer's runtime would refuse to come after the preloaded library.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
refused() { LD_PRELOAD=$shim "$@" 2>> refusals; }

# A regular file of megabytes, read by position; a pipe; several files.
refused "$kolpack" -T4 -c big > four
cmp one four
refused "$kolpack" -T4 -c < big > piped
cmp one piped
refused "$kolpack" -T3 -k a b c
for f in a b c; do "$kolpack" -c "$f" | cmp - "$f.kol"; done
# Decompression of several files, and with the progress bar forced.
for f in a b c; do mv "$f.kol" "x$f.kol"; done
refused "$kolpack" -T3 -d xa.kol xb.kol xc.kol
for f in a b c; do cmp "$f" "x$f"; done
refused "$kolpack" -T4 -c --progress big > shown
cmp one shown
# The library was loaded and refused threads.
grep -q "no_threads: thread refused" refusals
echo "every -T without threads: the bytes of one thread"
