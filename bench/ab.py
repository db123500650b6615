#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Two builds side by side: is a change faster, and by more than the noise?

Runs an old and a new binary in turns, round after round, the order
alternating and each pinned to the same core, and prints new / old per file
by minimum and by median. With --aa the old binary also runs against itself
in the same rounds: the spread of that ratio is what the machine's noise
alone gives, and a change that stays inside it has not been measured.

Two kinds of binary:
  bench   kolpack_bench, Encode (or Decode) of each file of a folder, from
          memory, as Google Benchmark times it;
  tool    kolpack -T N -c FILE to /dev/null, the whole process, wall and
          processor time (N threads; the cores to pin to with --cpus);
          each binary's output of each file must first restore it.

    bench/ab.py bench OLD NEW --corpus DIR [--decode] [--rounds N] [--cpus C] [--aa] [FILE ...]
    bench/ab.py tool OLD NEW [--threads N] [--rounds N] [--cpus C] [--aa] FILE ...
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402  (the timing helper)


def bench_round(binary, args, names):
    pattern = ("Decode/" if args.decode else "Encode/") + "(" + "|".join(
        n.replace(".", "\\.") for n in names) + ")$"
    out = subprocess.run(["taskset", "-c", args.cpus, binary, "--corpus=" + args.corpus,
                          "--benchmark_filter=" + pattern, "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], capture_output=True, text=True, check=True)
    benchmarks = json.loads(out.stdout)["benchmarks"]
    for b in benchmarks:
        if b.get("error_occurred"):  # a decode that did not give the input back, say
            sys.exit(f"{binary}: {b['name']}: {b.get('error_message')}")
    times = {b["name"].split("/", 1)[1]: b["real_time"] for b in benchmarks}
    missing = set(names) - times.keys()
    if missing:
        sys.exit(f"{binary} has no benchmark for {', '.join(sorted(missing))} in {args.corpus}")
    return times


def tool_round(binary, args, names):
    times = {}
    for path in names:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = compare.timed(["taskset", "-c", args.cpus, binary, f"-T{args.threads}", "-c", path])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        times[os.path.basename(path)] = wall
        times[os.path.basename(path) + " (cpu)"] = cpu
    return times


def tool_check(binary, args, names):
    """Each file's output must restore it: a faster build that writes wrong
    bytes has not been measured. Once per binary, before the rounds."""
    for path in names:
        packed = subprocess.run([binary, f"-T{args.threads}", "-c", path], check=True,
                                stdout=subprocess.PIPE).stdout
        back = subprocess.run([binary, "-dc"], input=packed, stdout=subprocess.PIPE).stdout
        if back != Path(path).read_bytes():
            sys.exit(f"{binary} -T{args.threads} -c: the output does not restore {path}")


def ratio_line(name, old, new):
    return (f"{name:22s} by minimum {min(new) / min(old):.3f}   "
            f"by median {statistics.median(new) / statistics.median(old):.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=("bench", "tool"))
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("files", nargs="*", help="bench: names in the folder (all by default)")
    ap.add_argument("--corpus", help="bench: the folder of files")
    ap.add_argument("--decode", action="store_true", help="bench: Decode instead of Encode")
    ap.add_argument("--threads", type=int, default=1, help="tool: -T N")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--cpus", default="1", help="taskset's list of cores")
    ap.add_argument("--aa", action="store_true", help="also run the old binary against itself")
    args = ap.parse_intermixed_args()
    if args.kind == "bench":
        if not args.corpus:
            ap.error("bench needs --corpus")
        names = args.files or sorted(n for n in os.listdir(args.corpus)
                                     if n != "README.md" and not n.startswith("."))
        one = bench_round
    else:
        if not args.files:
            ap.error("tool needs the files to compress")
        names = args.files
        one = tool_round
        for binary in (args.old, args.new):
            tool_check(binary, args, names)
    runs = {"old": args.old, "new": args.new}
    if args.aa:
        runs["old again"] = args.old
    times = {key: {} for key in runs}
    order = list(runs)
    for r in range(args.rounds):
        for key in (order if r % 2 == 0 else order[::-1]):
            for name, t in one(runs[key], args, names).items():
                times[key].setdefault(name, []).append(t)
    print(f"new / old, {args.rounds} rounds, pinned to {args.cpus}")
    for name in times["old"]:
        print(ratio_line(name, times["old"][name], times["new"][name]))
    if args.aa:
        print("old / old (the noise)")
        for name in times["old"]:
            print(ratio_line(name, times["old"][name], times["old again"][name]))


if __name__ == "__main__":
    main()
