# SPDX-License-Identifier: MIT
# The comparison shared by the tests that hold one build's bytes against
# another's: a set of inputs (empty, text, a program, the corpus), each
# compressed by both builds, whose compressed files must be the same bytes
# and whose restored file from the build under test must be the input.
#
# Sourced by a test script, which defines two functions and then calls
# compare_builds:
#   reference INPUT PACKED          compress INPUT into PACKED
#   candidate INPUT PACKED RESTORED compress INPUT into PACKED, restore it
# Each answers non-zero when its run failed.

# make_inputs DIR PROGRAM... [-- CORPUS_DIR...]: DIR/in with the generated
# inputs, a copy of each PROGRAM and the files of the first CORPUS_DIR that
# exists.
make_inputs() {
  local dir=$1 file found=
  shift
  mkdir -p "$dir/in"
  : >"$dir/in/empty"
  seq 1 30000 >"$dir/in/numbers"
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    cp "$1" "$dir/in/$(basename "$1")"
    shift
  done
  [ $# -gt 0 ] && shift
  for corpus in "$@"; do
    [ -d "$corpus" ] || continue
    for file in "$corpus"/*; do
      [ -f "$file" ] && [ "$(basename "$file")" != README.md ] &&
        cp "$file" "$dir/in/corpus-$(basename "$file")"
    done
    found=yes
    break
  done
  [ -n "$found" ] || echo "no corpus: generated inputs only"
}

# compare_builds DIR: runs both builds over every input under DIR/in, in DIR.
# Exits 1 after the last input when any failed.
compare_builds() {
  local failures=0 count=0 input name
  cd "$1" || exit 1
  for input in in/*; do
    name=$(basename "$input")
    if ! reference "$input" reference.kol; then
      echo "FAIL: $name: the reference build failed"
      failures=$((failures + 1))
    elif ! candidate "$input" candidate.kol candidate.out; then
      echo "FAIL: $name: the build under test failed"
      failures=$((failures + 1))
    elif ! cmp -s reference.kol candidate.kol; then
      echo "FAIL: $name: the compressed files differ"
      failures=$((failures + 1))
    elif ! cmp -s "$input" candidate.out; then
      echo "FAIL: $name: the build under test did not restore it"
      failures=$((failures + 1))
    else
      echo "$name: $(stat -c %s "$input") bytes -> $(stat -c %s candidate.kol) bytes on both"
      count=$((count + 1))
    fi
    rm -f reference.kol candidate.kol candidate.out
  done
  [ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
  echo "$count inputs: the same bytes from both builds"
}
