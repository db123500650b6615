#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program of the Windows cross-build under wine: the emulator that
# ctest puts in front of every Windows test.
#
# Usage: wine-run.sh DEFAULT_PREFIX PROGRAM [ARGS...]
# WINEPREFIX, when set, wins over DEFAULT_PREFIX (scripts/check points it at
# one scratch prefix per run). A missing prefix is created first, once, under
# a lock, since ctest starts several tests at the same time.
set -euo pipefail
default_prefix=$1
shift
export WINEPREFIX=${WINEPREFIX:-$default_prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No downloads of .NET or HTML engines when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/.kolpack-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kolpack-ready" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$WINEPREFIX/.kolpack-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
