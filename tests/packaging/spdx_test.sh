#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source file names its licence in its opening comment: the
# line "SPDX-License-Identifier: MIT" (in the file's own comment syntax)
# first, or second after a #! line. Source files are C and C++ sources and
# headers, CMake files and templates, shell and Python scripts, manual
# pages, module-definition, linker-script and magic files, and any other
# file that starts with #!.
# Usage: spdx_test.sh SOURCE_DIR   (exits 77, skipped, outside a git checkout)
set -uo pipefail
cd "$1" || exit 1
if ! files=$(git ls-files 2>/dev/null) || [ -z "$files" ]; then
  echo "not a git checkout: no list of tracked files"
  exit 77
fi

source_pattern='\.(c|cc|cpp|h|hpp|cmake|in|sh|py|[1-8]|def|map|magic)$|(^|/)CMakeLists\.txt$'
checked=0 missing=0
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  first=$(head -c2 "$f")
  grep -qE "$source_pattern" <<<"$f" || [ "$first" = '#!' ] || continue
  checked=$((checked + 1))
  if [ "$first" = '#!' ]; then
    line=$(sed -n 2p "$f")
  else
    line=$(sed -n 1p "$f")
  fi
  if ! grep -q 'SPDX-License-Identifier: MIT\b' <<<"$line"; then
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done <<<"$files"
echo "$checked source files, $missing without the SPDX line"
[ "$checked" -gt 0 ] && [ "$missing" = 0 ]
