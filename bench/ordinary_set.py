#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Assembles a benchmark set of ordinary data from what a Debian system holds.

Each file of the set is a fixed-size slice (20 MB by default) of one kind of
data: tars of the C headers, of the documentation folder and of the Python
standard library, the shared libraries and the executables, dpkg's package
lists, and the manual pages as plain text. Nothing of it is committed: the
set is rebuilt from the machine, and is the same bytes on one machine for as
long as its installed files stay the same (names sorted, tar headers without
owners or dates).

    bench/ordinary_set.py DIR [--size BYTES] [--kinds k1,k2,...]

Writes DIR/<kind> for each kind and prints the paths. A file already in DIR
is kept as it is; a new one gets its name only once it is whole. A kind of
which the machine holds less than the size is as long as what it holds.
"""
import argparse
import glob
import gzip
import os
import subprocess
import sys
from pathlib import Path

SIZE = 20_000_000
TAR = ["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
       "--format=gnu", "--ignore-failed-read", "--warning=no-failed-read",
       "--warning=no-file-changed", "-cf", "-"]


def tar_of(*paths, exclude=()):
    def produce():
        cmd = TAR + [f"--exclude={e}" for e in exclude] + ["-C", "/"]
        cmd += [p.lstrip("/") for p in paths if os.path.exists(p)]
        with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as proc:
            yield from iter(lambda: proc.stdout.read(1 << 20), b"")
            proc.stdout.close()
    return produce


def files_of(pattern_list, decompress=False):
    """The regular files that match the patterns, sorted, whole, one after another."""
    def produce():
        names = sorted({n for pat in pattern_list for n in glob.glob(pat, recursive=True)
                        if os.path.isfile(n) and not os.path.islink(n)})
        for name in names:
            try:
                if decompress and name.endswith(".gz"):
                    with gzip.open(name, "rb") as f:
                        yield f.read()
                else:
                    with open(name, "rb") as f:
                        yield f.read()
            except (OSError, EOFError):
                continue
    return produce


# Kind: where its bytes come from. The first five are the kinds the encoder
# was found slow on; executables and manual pages add a binary and a text kind.
LIB = "/usr/lib/x86_64-linux-gnu"
KINDS = {
    "headers.tar": tar_of("/usr/include"),
    "doc.tar": tar_of("/usr/share/doc"),
    "libs": files_of([f"{LIB}/*.so*", f"{LIB}/**/*.so*", "/lib/x86_64-linux-gnu/*.so*"]),
    "python.tar": tar_of(*sorted(glob.glob("/usr/lib/python3.[0-9]*")), exclude=("__pycache__",)),
    "dpkg": files_of(["/var/lib/dpkg/status", "/var/lib/dpkg/available", "/var/lib/dpkg/info/*.list"]),
    "bin": files_of(["/usr/bin/*"]),
    "man": files_of(["/usr/share/man/man[0-9]*/*"], decompress=True),
}


def build(path, produce, size):
    tmp = path.with_name(f".{path.name}.{os.getpid()}.part")
    left = size
    with open(tmp, "xb") as out:
        for chunk in produce():
            if left == 0:
                break
            out.write(chunk[:left])
            left -= min(left, len(chunk))
    if left:
        print(f"{path.name}: only {size - left} bytes on this machine", file=sys.stderr)
    try:
        os.link(tmp, path)  # fails rather than replace a file that appeared meanwhile
    finally:
        tmp.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--size", type=int, default=SIZE)
    ap.add_argument("--kinds", default=",".join(KINDS))
    args = ap.parse_args()
    out = Path(args.dir)
    out.mkdir(parents=True, exist_ok=True)
    for kind in args.kinds.split(","):
        path = out / kind
        if not path.exists():
            build(path, KINDS[kind], args.size)
        print(path)


if __name__ == "__main__":
    main()
