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
which the machine holds less than the size is as long as what it holds, and
is named on standard error at every run, so that its figures are not taken
for a full slice's. A kind of which the machine holds nothing (its folders
missing) gets no file: the others are built, and the exit status is 1. So
is it for a file in DIR longer than the size; a DIR whose slices were cut to
another size (DIR/.size) is refused.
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
        found = [p.lstrip("/") for p in paths if os.path.exists(p)]
        if not found:
            return  # nothing of it here: build() says so
        cmd = TAR + [f"--exclude={e}" for e in exclude] + ["-C", "/"] + found
        with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as proc:
            yield from iter(lambda: proc.stdout.read(1 << 20), b"")
            proc.stdout.close()
        # Reached only when tar's output was read to its end (a slice that is
        # full stops reading, and tar dies of the closed pipe). 1: a file
        # changed while it was read.
        if proc.returncode > 1:
            sys.exit(f"tar of {' '.join(paths)} failed (exit status {proc.returncode})")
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
    try:
        with open(tmp, "xb") as out:
            for chunk in produce():
                if left == 0:
                    break
                out.write(chunk[:left])
                left -= min(left, len(chunk))
        if left < size:
            os.link(tmp, path)  # fails rather than replace a file that appeared meanwhile
    finally:
        tmp.unlink(missing_ok=True)
    return size - left


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--size", type=int, default=SIZE)
    ap.add_argument("--kinds", default=",".join(KINDS))
    args = ap.parse_args()
    kinds = args.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error(f"no kind {', '.join(unknown)}; the kinds: {', '.join(KINDS)}")
    out = Path(args.dir)
    out.mkdir(parents=True, exist_ok=True)
    # The size the folder's slices were cut to, so that a set of another size
    # is never taken for this one.
    record = out / ".size"
    recorded = record.exists()
    if recorded and record.read_text().strip() != str(args.size):
        sys.exit(f"{out} holds slices of {record.read_text().strip()} bytes, not {args.size}: "
                 "give another folder, or remove it")
    if not recorded and not any((out / k).exists() for k in KINDS):
        record.write_text(f"{args.size}\n")
        recorded = True
    failed = False
    for kind in kinds:
        path = out / kind
        if path.exists():
            have = path.stat().st_size
            if have > args.size:
                print(f"{path}: {have} bytes, more than the size {args.size}: built with another "
                      "--size; remove it to build it again", file=sys.stderr)
                failed = True
                continue
            if have < args.size:
                why = "" if recorded else " (or it was cut to a smaller --size)"
                print(f"{path}: {have} bytes, not {args.size}: all this machine held of it when "
                      f"it was built{why}", file=sys.stderr)
        else:
            have = build(path, KINDS[kind], args.size)
            if have == 0:
                print(f"{kind}: nothing of it on this machine: not built", file=sys.stderr)
                failed = True
                continue
            if have < args.size:
                print(f"{path}: {have} bytes, not {args.size}: all this machine holds of it",
                      file=sys.stderr)
        print(path)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
