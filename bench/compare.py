#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program comparison of koldemo and kolpack with gzip, lz4 and zstd.

Builds a Release tree, then runs every tool alternately on the same files
(each corpus file, the corpus concatenated four times, and the set of
ordinary data that bench/ordinary_set.py assembles from this machine, kept
in the build folder), round after
round, and reports medians: compressed size and ratio, compress and
decompress MB/s, and each tool's time over koldemo's. It also measures peak
resident memory against an empty C program for a 1 MB and a 100 MB input,
and koldemo's time on the worst inputs for the match finder at 1 MB and
10 MB. In one process, on the corpus concatenated four times, it also runs
the C++ interface against zlib (compress2 at level 6, uncompress) and LZ4's
library (LZ4_compress_default, LZ4_decompress_safe) through
kolpack_api_bench, when zlib1g-dev and liblz4-dev are installed. kolpack
runs as a stream tool (kolpack -c, kolpack -dc), and its times are also
given over gzip -6's and lz4 -d's, the goals it is held to. Results go to
bench/results/ (table.md, results.json, chart.png).

    bench/compare.py [--build DIR] [--corpus DIR] [--rounds N]
                     [--baseline CMD]   (another coder run as: CMD e|d in out)
                     [--no-ordinary]    (the corpus only)
                     [--kinds k1,k2,...] (of the ordinary set; all by default)

Every round trip it times must give back the input, and every tool it
names must be on the machine: it stops otherwise, before it measures.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import ordinary_set

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
# The programs the comparison runs, and the Debian package of each.
NEEDED = {"gzip": "gzip", "lz4": "lz4", "zstd": "zstd", "gnuplot": "gnuplot-nox", "cc": "gcc",
          "cmake": "cmake", "ninja": "ninja-build"}


def check_tools(names):
    """Stops, naming the packages, when a program of `names` is not on PATH."""
    missing = [n for n in names if not shutil.which(n)]
    if missing:
        sys.exit(f"not on this machine: {', '.join(missing)} "
                 f"(apt-get install {' '.join(NEEDED[n] for n in missing)})")


def run(cmd, stdout=None):
    subprocess.run(cmd, check=True, stdout=stdout or subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def timed(cmd, out_path=None):
    """Wall time of one whole process; stdout to out_path when given."""
    start = time.perf_counter()
    if out_path is None:
        run(cmd)
    else:
        with open(out_path, "wb") as out:
            run(cmd, stdout=out)
    return time.perf_counter() - start


class Tool:
    """A coder: how it compresses `src` to `dst` and restores `dst` to `back`."""

    def __init__(self, name, pack, unpack):
        self.name, self._pack, self._unpack = name, pack, unpack

    def pack(self, src, dst):
        cmd, to_stdout = self._pack(src, dst)
        return timed(cmd, dst if to_stdout else None)

    def unpack(self, dst, back):
        cmd, to_stdout = self._unpack(dst, back)
        return timed(cmd, back if to_stdout else None)


def file_tool(name, exe):
    return Tool(name, lambda s, d: ([*exe, "e", s, d], False),
                lambda d, b: ([*exe, "d", d, b], False))


def stream_tool(name, exe, level):
    return Tool(name, lambda s, d: ([exe, level, "-c", s], True),
                lambda d, b: ([exe, "-d", "-c", d], True))


def build(build_dir):
    """Configures and builds; True when kolpack_api_bench is built too."""
    # Errors go to the terminal. The writer of worst inputs lives beside the
    # benchmarks, so Google Benchmark (libbenchmark-dev) is asked for.
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DKOLPACK_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    targets = ["koldemo", "kolpack_write_inputs", "kolpack_tool"]
    # A target only where zlib and LZ4's library are installed; where it is
    # one, it must build.
    listed = subprocess.run(["cmake", "--build", str(build_dir), "--target", "help"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    api_bench = "kolpack_api_bench:" in listed
    if api_bench:
        targets.append("kolpack_api_bench")
    subprocess.run(["cmake", "--build", str(build_dir), "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)
    return api_bench


NO_API_BENCH = "kolpack_api_bench not built (zlib1g-dev, liblz4-dev): no in-process rows"


def in_process(bench, corpus_x4, rounds):
    """The C++ interface, zlib and LZ4's library on one input in one process,
    each in turn per round; medians. No rows when the bench was not built."""
    if bench is None:
        print(NO_API_BENCH, file=sys.stderr)
        return []
    done = subprocess.run([bench, f"--rounds={rounds}", "--json", str(corpus_x4)], check=True,
                          stdout=subprocess.PIPE, text=True)
    rows = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    for r in rows:
        r["file"] = corpus_x4.name
        r["tool"] = f"{r['tool']} (in process)"
    return rows


def charted(in_process_rows):
    """The in-process rows the chart shows: kolpack over spans and the two
    libraries; the other forms of kolpack sit beside it and stay in the table."""
    return [r for r in in_process_rows
            if not r["tool"].startswith(("kolpack vector", "kolpack streaming", "kolpack callbacks",
                                         "kolpack spans, 4 threads"))]


def in_process_table(rows):
    lines = ["| in one process, corpus_x4 | packed | ratio | pack MB/s | unpack MB/s | "
             "pack time / kolpack spans | unpack time / kolpack spans |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    ref = rows[0]
    for r in rows:
        # No restoring time where the row restores with another row's function.
        timed = r["unpack_s"] is not None
        unpack = f"{mbps(r['size'], r['unpack_s']):.1f}" if timed else "-"
        unpack_ratio = f"{r['unpack_s'] / ref['unpack_s']:.2f}" if timed else "-"
        lines.append(f"| {r['tool']} | {r['packed']} | {r['packed'] / r['size']:.3f} | "
                     f"{mbps(r['size'], r['pack_s']):.1f} | {unpack} | "
                     f"{r['pack_s'] / ref['pack_s']:.2f} | {unpack_ratio} |")
    return "\n".join(lines)


def compare(tools, files, rounds, scratch):
    rows = []
    for path in files:
        size = path.stat().st_size
        times = {t.name: ([], []) for t in tools}
        packed = {}
        for _ in range(rounds):
            for t in tools:
                dst = scratch / f"{path.name}.{t.name}"
                back = scratch / f"{path.name}.{t.name}.back"
                # None left from the round before: koldemo exits 0 even when
                # it fails, and would then be timed on that round's output.
                dst.unlink(missing_ok=True)
                times[t.name][0].append(t.pack(path, dst))
                times[t.name][1].append(t.unpack(dst, back))
                if not back.exists() or back.read_bytes() != path.read_bytes():
                    sys.exit(f"{t.name} did not restore {path.name}")
                packed[t.name] = dst.stat().st_size
                back.unlink()
        for t in tools:
            rows.append({"file": path.name, "size": size, "tool": t.name,
                         "packed": packed[t.name],
                         "pack_s": statistics.median(times[t.name][0]),
                         "unpack_s": statistics.median(times[t.name][1])})
    return rows


# Forks from a small process, so that the child's high-water mark starts low
# (a fork of this Python process would carry its own size into the child's).
RSS_WRAPPER = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  fprintf(stderr, "%ld\n", usage.ru_maxrss);
  return 0;
}
"""


def peak_rss_kib(wrapper, cmd):
    """Peak resident set of a process in KiB, from getrusage of the child."""
    done = subprocess.run([str(wrapper), *map(str, cmd)], check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(done.stderr.split()[-1])


def memory(koldemo, corpus_x4, scratch, rounds):
    empty, wrapper = scratch / "empty", scratch / "rss"
    for exe, source in ((empty, "int main(void) { return 0; }\n"), (wrapper, RSS_WRAPPER)):
        exe.with_suffix(".c").write_text(source)
        run(["cc", "-O2", "-o", str(exe), str(exe.with_suffix(".c"))])
    data = corpus_x4.read_bytes()
    rows = []
    for label, size in (("1 MB", 1_000_000), ("100 MB", 100_000_000)):
        src = scratch / f"rss_{size}"
        with open(src, "wb") as out:
            left = size
            while left > 0:
                out.write(data[:left])
                left -= len(data)
        dst, back = scratch / f"rss_{size}.kp", scratch / f"rss_{size}.back"
        n = rounds if size < 10_000_000 else 1
        base = statistics.median(peak_rss_kib(wrapper, [str(empty)]) for _ in range(n))
        pack, unpack = [], []
        for _ in range(n):
            for p in (dst, back):
                p.unlink(missing_ok=True)
            pack.append(peak_rss_kib(wrapper, [koldemo, "e", str(src), str(dst)]))
            unpack.append(peak_rss_kib(wrapper, [koldemo, "d", str(dst), str(back)]))
            # koldemo exits 0 even when it fails: the bytes tell.
            if not back.exists() or back.read_bytes() != src.read_bytes():
                sys.exit(f"koldemo did not restore the {label} input")
        pack, unpack = statistics.median(pack), statistics.median(unpack)
        rows.append({"input": label, "empty_kib": base, "pack_kib": pack, "unpack_kib": unpack})
        for p in (src, dst, back):
            p.unlink()
    return rows


def linearity(koldemo, writer, scratch, rounds):
    rows = []
    small, large = scratch / "small", scratch / "large"
    small.mkdir()
    large.mkdir()
    run([writer, str(small), str(1 << 20)])
    run([writer, str(large), str(10 << 20)])
    for name in sorted(p.name for p in small.iterdir()):
        t = {}
        for _ in range(rounds):
            for d in (small, large):
                packed, back = scratch / "lin.kp", scratch / "lin.back"
                t.setdefault(d.name, []).append(timed([koldemo, "e", str(d / name), str(packed)]))
                # koldemo exits 0 even when it fails: each timed output must restore.
                run([koldemo, "d", str(packed), str(back)])
                if not back.exists() or back.read_bytes() != (d / name).read_bytes():
                    sys.exit(f"koldemo did not restore {d.name}/{name}")
                packed.unlink()
                back.unlink()
        s, l = statistics.median(t["small"]), statistics.median(t["large"])
        rows.append({"input": name, "small_s": s, "large_s": l, "ratio": l / s})
    return rows


def ordinary_files(build_dir, kinds=None):
    """The ordinary data set, assembled once per build folder; stops when a
    kind asked for is not on this machine (ordinary_set.py says which)."""
    cmd = [sys.executable, str(ROOT / "bench" / "ordinary_set.py"), str(build_dir / "ordinary")]
    done = subprocess.run(cmd + (["--kinds", kinds] if kinds else []), stdout=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("the ordinary data set is not whole (see above): --kinds takes some of its "
                 "kinds, --no-ordinary none")
    return [Path(line) for line in done.stdout.decode().splitlines()]


def short_kind_lines(files):
    """The kinds of the ordinary set that are shorter than a full slice: their
    figures come from less data than another machine's may."""
    short = [f"{f.name} {f.stat().st_size / 1e6:.1f} MB" for f in files
             if f.stat().st_size < ordinary_set.SIZE]
    if not short:
        return []
    return [f"Shorter than the set's {ordinary_set.SIZE / 1e6:.0f} MB slices on this machine: "
            f"{', '.join(short)}.", ""]


def geometric_mean_lines(rows, files, tool="gzip-6"):
    """Over the given files: the geometric mean of tool's time over koldemo's."""
    names = {f.name for f in files}
    ref = {r["file"]: r["pack_s"] for r in rows if r["tool"] == "koldemo" and r["file"] in names}
    ratios = [ref[r["file"]] / r["pack_s"] for r in rows if r["tool"] == tool and r["file"] in ref]
    if not ratios:
        return []
    mean = statistics.geometric_mean(ratios)
    return [f"Ordinary data set: koldemo's compress time over {tool}'s, geometric mean {mean:.2f} "
            f"(per file {min(ratios):.2f} to {max(ratios):.2f}).", ""]


def mbps(size, seconds):
    return size / seconds / 1e6


def table(rows):
    lines = ["| file | size | tool | packed | ratio | pack MB/s | unpack MB/s | pack time / koldemo | unpack time / koldemo |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|"]
    ref = {r["file"]: r for r in rows if r["tool"] == "koldemo"}
    for r in rows:
        k = ref[r["file"]]
        lines.append(f"| {r['file']} | {r['size']} | {r['tool']} | {r['packed']} | "
                     f"{r['packed'] / r['size']:.3f} | {mbps(r['size'], r['pack_s']):.1f} | "
                     f"{mbps(r['size'], r['unpack_s']):.1f} | {r['pack_s'] / k['pack_s']:.2f} | "
                     f"{r['unpack_s'] / k['unpack_s']:.2f} |")
    return "\n".join(lines)


def kolpack_goals(rows, file_name="corpus_x4"):
    """kolpack -c over gzip -6 -c and kolpack -dc over lz4 -dc, from the same rounds."""
    by = {r["tool"]: r for r in rows if r["file"] == file_name}
    if not {"kolpack", "gzip-6", "lz4-1"} <= by.keys():
        return ""
    pack = by["kolpack"]["pack_s"] / by["gzip-6"]["pack_s"]
    unpack = by["kolpack"]["unpack_s"] / by["lz4-1"]["unpack_s"]
    return "\n".join([
        f"| kolpack on {file_name} | time ratio | goal |", "|---|---:|---:|",
        f"| kolpack -c / gzip -6 -c | {pack:.2f} | 0.95 |",
        f"| kolpack -dc / lz4 -dc | {unpack:.2f} | 0.80 |"])


def chart(rows, file_name, png):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("gnuplot not found: no chart", file=sys.stderr)
        return
    data = png.with_suffix(".dat")
    points = [(r["tool"], r["packed"] / r["size"], mbps(r["size"], r["pack_s"]),
               mbps(r["size"], r["unpack_s"])) for r in rows if r["file"] == file_name]

    def label_heights(col):
        # Points that lie almost on one another (the same bytes at about the
        # same speed) get their labels stacked, a step up each, instead of
        # printed over each other; taken from the slowest up, so that the
        # higher point has the higher label.
        heights, placed = [0.0] * len(points), []
        for i in sorted(range(len(points)), key=lambda i: points[i][col]):
            p = points[i]
            y = p[col] * 1.35
            while any(abs(p[1] - q[0]) < 0.04 and abs(y / q[1] - 1) < 0.2 for q in placed):
                y *= 1.25
            placed.append((p[1], y))
            heights[i] = y
        return heights

    with open(data, "w") as out:
        for p, up, down in zip(points, label_heights(2), label_heights(3)):
            out.write(f"\"{p[0]}\" {p[1]:.4f} {p[2]:.2f} {p[3]:.2f} {up:.2f} {down:.2f}\n")
    script = f"""
set terminal pngcairo noenhanced size 1100,450 font ",10"
set output "{png}"
set multiplot layout 1,2 title "{file_name}: speed against compressed size (medians; whole process, or in one process memory to memory)"
set xlabel "compressed size / original size (left is better)"
set logscale y
set grid
set key off
set offsets 0.01, 0.03, 0, 0
set ylabel "compress MB/s"
plot "{data}" using 2:3 with points pt 7 ps 1.5, "" using 2:5:1 with labels
set ylabel "decompress MB/s"
plot "{data}" using 2:4 with points pt 7 ps 1.5, "" using 2:6:1 with labels
unset multiplot
"""
    subprocess.run([gnuplot], input=script.encode(), check=True)
    data.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build-bench"))
    ap.add_argument("--corpus", default=os.environ.get("KOLPACK_CORPUS", str(ROOT.parent / "shared" / "corpus")))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline", help="another coder, run as: CMD e|d in out")
    ap.add_argument("--no-ordinary", action="store_true", help="leave out the ordinary data set")
    ap.add_argument("--kinds", help="kinds of the ordinary set to take (default: all)")
    args = ap.parse_args()

    check_tools(NEEDED)
    build_dir = Path(args.build)
    has_api_bench = build(build_dir)
    koldemo = str(build_dir / "driver" / "koldemo")
    writer = str(build_dir / "bench" / "kolpack_write_inputs")
    api_bench = str(build_dir / "bench" / "kolpack_api_bench") if has_api_bench else None
    files = sorted(p for p in Path(args.corpus).iterdir() if p.is_file() and p.name != "README.md")
    ordinary = [] if args.no_ordinary else ordinary_files(build_dir, args.kinds)

    tools = [file_tool("koldemo", [koldemo])]
    if args.baseline:
        tools.append(file_tool("baseline", args.baseline.split()))
    tools += [stream_tool("gzip-1", "gzip", "-1"), stream_tool("gzip-6", "gzip", "-6"),
              stream_tool("lz4-1", "lz4", "-1"), stream_tool("zstd-1", "zstd", "-1")]
    # kolpack takes -6 as gzip does, and ignores it: the format has one level.
    tools.append(stream_tool("kolpack", str(build_dir / "tools" / "kolpack" / "kolpack"), "-6"))

    RESULTS.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kolpack-compare-") as tmp:
        scratch = Path(tmp)
        corpus_x4 = scratch / "corpus_x4"
        with open(corpus_x4, "wb") as out:
            for _ in range(4):
                for f in files:
                    out.write(f.read_bytes())
        rows = compare(tools, files + [corpus_x4] + ordinary, args.rounds, scratch)
        inproc = in_process(api_bench, corpus_x4, args.rounds)
        mem = memory(koldemo, corpus_x4, scratch, args.rounds)
        lin = linearity(koldemo, writer, scratch, args.rounds)

    text = [f"Medians of {args.rounds} alternating runs, whole process.", "", table(rows), ""]
    text += geometric_mean_lines(rows, ordinary) + short_kind_lines(ordinary)
    if inproc:
        text += [f"Medians of {args.rounds} rounds in one process (kolpack_api_bench), each "
                 "coder in turn, memory to memory.", "", in_process_table(inproc), ""]
    else:
        text += [NO_API_BENCH + ".", ""]
    text += ["| peak RSS (KiB) | empty C program | koldemo e | koldemo d |", "|---|---:|---:|---:|"]
    text += [f"| {m['input']} | {m['empty_kib']} | {m['pack_kib']} | {m['unpack_kib']} |" for m in mem]
    text += ["", "| koldemo e, worst input | 1 MiB s | 10 MiB s | time ratio (10x input) |", "|---|---:|---:|---:|"]
    text += [f"| {l['input']} | {l['small_s']:.3f} | {l['large_s']:.3f} | {l['ratio']:.2f} |" for l in lin]
    text += ["", kolpack_goals(rows)]
    report = "\n".join(text) + "\n"
    print(report)
    (RESULTS / "table.md").write_text(report)
    (RESULTS / "results.json").write_text(json.dumps({"rounds": args.rounds, "rows": rows,
                                                      "in_process": inproc, "memory": mem,
                                                      "linearity": lin}, indent=1) + "\n")
    chart(rows + charted(inproc), "corpus_x4", RESULTS / "chart.png")


if __name__ == "__main__":
    main()
