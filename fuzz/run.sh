#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (CMake preset "fuzz", clang's libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a while
# on its seed corpus, growing a corpus kept in build-fuzz/corpus. Any crash,
# sanitizer report, failed check or hang (10 s on one input) is a finding:
# the script then prints the end of the target's log, keeps the input in
# build-fuzz/artifacts and exits non-zero.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# Targets: decoder, roundtrip, match_finder, threaded_encoder, segment_encoder,
# file_pass, cpp_api, streaming (all by default, 300 s each).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder roundtrip match_finder threaded_encoder segment_encoder file_pass cpp_api streaming)

build=build-fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" --target fuzz_seeds $(printf '%s_fuzz ' "${targets[@]}") >/dev/null
rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$build/seeds"
mkdir -p "$build/artifacts"

# The match finder's target checks the whole forest after every change, so
# its inputs are kept shorter; a whole operation needs inputs of several
# blocks.
declare -A max_len=([decoder]=4096 [roundtrip]=4096 [match_finder]=2048 [threaded_encoder]=20000 [segment_encoder]=30000 [file_pass]=40000 [cpp_api]=8192 [streaming]=40000)

status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/fuzz-$t.log"
  result=ok
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1; then
    result=FINDING
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  corpus=$(ls "$build/corpus/$t" | wc -l)
  echo "fuzz $t: ${runs:-?} executions in ${secs:-?} s, corpus $corpus inputs, $result"
  if [ "$result" != ok ]; then
    tail -n 40 "$log"
    ls "$build/artifacts" | sed "s|^|  artifact: $build/artifacts/|"
  fi
done
exit $status
