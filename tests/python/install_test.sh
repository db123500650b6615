#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix and imports the package from
# there, away from the build tree: the installed extension must find the
# installed library on its own.
# Usage: install_test.sh BUILD_DIR SCRATCH PYTHON LOCAL_SITE SYSTEM_SITE
# (the package's folders below a prefix such as /usr/local, and below /usr)
set -euo pipefail
build=$1 scratch=$2 python=$3 local_site=$4 system_site=$5
rm -rf "$scratch"
mkdir -p "$scratch/work"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
site=$prefix/$local_site
for f in __init__.py __main__.py _errors.py; do
  [ -f "$site/kolpack/$f" ] || { echo "not installed: $site/kolpack/$f"; exit 1; }
done
ls "$site"/kolpack/_kolpack*.so > /dev/null

cd "$scratch/work"
env -u PYTHONPATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" - "$prefix" <<'PY'
import sys, kolpack
prefix = sys.argv[1]
assert kolpack.__file__.startswith(prefix), kolpack.__file__
assert kolpack._kolpack.__file__.startswith(prefix), kolpack._kolpack.__file__
data = b"round trip through the installed package\n" * 100
assert kolpack.decompress(kolpack.compress(data)) == data
PY
printf 'through the installed module\n' > note
env -u PYTHONPATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -m kolpack note
env -u PYTHONPATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -m kolpack -dc note.kol | cmp - note
# No run path of the installed extension leads back into the build tree.
if readelf -d "$site"/kolpack/_kolpack*.so | grep -i 'runpath\|rpath' | grep -q "$build"; then
  echo "the installed extension's run path names the build tree"; exit 1
fi
# The package's component alone, under a staging folder for /usr as cpack
# makes it: the system's folder for packages.
cmake --install "$build" --component python --prefix "$scratch/stage/usr" > "$scratch/stage.log"
(cd "$scratch/stage/usr" && find . -type f | sort) > "$scratch/staged"
printf './%s\n' "$system_site"/kolpack/{__init__.py,__main__.py,_errors.py} > "$scratch/expected"
ls "$scratch/stage/usr/$system_site"/kolpack/_kolpack*.so | sed "s|^$scratch/stage/usr|.|" >> "$scratch/expected"
sort -o "$scratch/expected" "$scratch/expected"
diff "$scratch/expected" "$scratch/staged" || { echo "the python component holds other files"; exit 1; }
echo "python install test passed"
