#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# koldemo.exe as a user runs it, under wine on a virtual X display: every
# run shows one message box, which is found by its caption, photographed,
# checked for its icon, and closed with the Return key; then the exit code
# and the files on disk are checked.
#
# Usage: boxes_test.sh KOLDEMO_EXE KOLPACK_DLL BOX_TEXT_EXE SCREENSHOT_DIR WINE_RUN DEFAULT_PREFIX
# BOX_TEXT_EXE prints the texts of the box's controls (box_text.cpp).
# The screenshots (one PNG per box) stay in SCREENSHOT_DIR as artifacts.
set -uo pipefail
koldemo=$(realpath "$1") dll=$(realpath "$2") box_text=$(realpath "$3")
shots=$(realpath -m "$4") wine_run=$(realpath "$5") prefix=$(realpath -m "$6")
caption='ZEV LZSS TEST'

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A display of our own; Xvfb picks a free number and writes it to fd 5.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# The program folder holds only the two files: the runtimes are linked in.
mkdir -p "$work/app" "$work/data" "$shots"
cp "$koldemo" "$dll" "$work/app/"
cd "$work/data"
printf 'The quick brown fox jumps over the lazy dog. %.0s' $(seq 200) > text.txt

# Which icon a box shows, from the colours of its screenshot: the
# exclamation mark is drawn in yellow and orange, the information sign in
# blue. Prints "exclamation", "information" or "none".
icon_of() {
  xwdtopnm "$1" 2>/dev/null | pnmtoplainpnm | tail -n +4 | tr -s ' \t' '\n\n' | awk '
    NF { v[n % 3] = $1; n++
         if (n % 3 == 0) {
           r = v[0]; g = v[1]; b = v[2]
           if (r > 200 && g > 80 && b < 100) warm++
           if (b > 150 && r < 120 && g < 200) blue++
         } }
    END { if (warm > 20 && warm > blue) print "exclamation"
          else if (blue > 20) print "information"; else print "none" }'
}

# run NAME EXPECTED_ICON EXPECTED_TEXT EXPECTED_EXIT ARGS...: starts
# koldemo.exe with ARGS, waits for its box, reads and photographs it, closes
# it with Return and checks the text, the one OK button, the icon and the
# exit code.
run() {
  local name=$1 icon=$2 text=$3 expected=$4
  shift 4
  "$wine_run" "$prefix" "$work/app/koldemo.exe" "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  local window=
  # Polled rather than --sync: a search fails outright when a window of the
  # previous run is destroyed while it looks at it.
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.2
  done
  if [ -z "$window" ]; then
    fail "$name: no window captioned '$caption'"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  sleep 0.3  # let the box finish drawing before the picture is taken
  xwd -id "$window" -silent >"$work/$name.xwd"
  xwdtopnm "$work/$name.xwd" 2>/dev/null | pnmtopng >"$shots/$name.png" 2>/dev/null
  local said
  said=$("$wine_run" "$prefix" "$box_text" "$caption" | tr -d '\r' | grep -v '^Static: $' | sort)
  [ "$said" = "$(printf 'Button: OK\nStatic: %s' "$text" | sort)" ] ||
    fail "$name: the box says: $(echo "$said" | tr '\n' '|'), expected the text '$text' and one OK button"
  local seen
  seen=$(icon_of "$work/$name.xwd")
  [ "$seen" = "$icon" ] || fail "$name: icon $seen, expected $icon"
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Return
  local code=0
  if ! timeout 60 tail --pid="$pid" -f /dev/null; then
    fail "$name: the program did not end after Return"
    kill "$pid" 2>/dev/null
  fi
  wait "$pid"
  code=$?
  [ "$code" = "$expected" ] || fail "$name: exit code $code, expected $expected"
  echo "$name: box '$text', $seen icon, exit code $code, screenshot $shots/$name.png"
}

# Fewer than three words: the usage box, whose OK answer is the exit code.
usage='USAGE:  KOLDEMO e|d infile outfile' success='All done.'
error='ERROR #--, unable to complete operation.'
run usage information "$usage" 1
run usage_two_words information "$usage" 1 e text.txt
[ -z "$(ls | grep -v '^text.txt$')" ] || fail "usage: files were made: $(ls)"

# Compression, then decompression: the success box, exit code 0.
run compress exclamation "$success" 0 E text.txt text.kol extra words
[ "$(head -c 8 text.kol 2>/dev/null)" = "ZEVLZSS1" ] || fail "compress: text.kol has no signature"
[ "$(stat -c %s text.kol 2>/dev/null || echo 0)" -lt "$(stat -c %s text.txt)" ] ||
  fail "compress: text.kol is not smaller than text.txt"
run decompress exclamation "$success" 0 x text.kol restored.txt
cmp -s text.txt restored.txt || fail "decompress: restored.txt differs from text.txt"

# Failures: the error box with the information icon, exit code still 0.
run not_packed information "$error" 0 d text.txt out.txt
[ ! -e out.txt ] || fail "not_packed: out.txt was left behind"
cp text.txt before.txt
run same_file information "$error" 0 e text.txt text.txt
cmp -s text.txt before.txt || fail "same_file: text.txt was changed"

# Without the DLL beside it the loader refuses to start the program: no
# box, no file, a failing exit code.
mkdir -p "$work/alone"
cp "$koldemo" "$work/alone/"
"$wine_run" "$prefix" "$work/alone/koldemo.exe" e text.txt alone.kol >"$work/alone.log" 2>&1
code=$?
[ "$code" != 0 ] || fail "without the DLL: exit code 0"
[ ! -e alone.kol ] || fail "without the DLL: alone.kol was written"
if xdotool search --onlyvisible --name "^${caption}\$" >/dev/null 2>&1; then
  fail "without the DLL: a box was shown"
fi
echo "without the DLL: not started, exit code $code"

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all boxes as expected"
