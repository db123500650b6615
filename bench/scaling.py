#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How compressing one file scales with kolpack's threads.

Builds a Release tree, then compresses each file with `kolpack -T N -c` for
N = 1, 2, 4 and 8 and with `gzip -6 -c`, the runs taking turns round after
round, and reports medians: each thread count's speed-up over -T1, its time
over gzip -6's, and the peak resident memory of -T4 on a 100 MB input. The
files are the corpus concatenated four times and the ordinary data set of
bench/ordinary_set.py. Every output must equal -T1's, and -T1's and gzip's
must restore the input. Results go to bench/results/ (scaling.md,
scaling.png).

    bench/scaling.py [--build DIR] [--corpus DIR] [--rounds N] [--kinds k1,k2,...]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402  (the timing and memory helpers)

ROOT = compare.ROOT
RESULTS = compare.RESULTS
THREADS = (1, 2, 4, 8)


def build(build_dir):
    # Errors go to the terminal.
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "kolpack_tool"], check=True,
                   stdout=subprocess.DEVNULL)


def restores(cmd, packed, original):
    """Whether `cmd packed` writes the original's bytes to standard output."""
    done = subprocess.run([*cmd, str(packed)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.returncode == 0 and done.stdout == original.read_bytes()


def measure(kolpack, files, rounds, scratch):
    rows = []
    for path in files:
        times = {n: [] for n in THREADS}
        times["gzip"] = []
        reference = gzipped = None
        for _ in range(rounds):
            for n in THREADS:
                out = scratch / f"{path.name}.T{n}"
                times[n].append(compare.timed([kolpack, f"-T{n}", "-c", str(path)], out))
                data = out.read_bytes()
                if reference is None:
                    if not restores([kolpack, "-dc"], out, path):
                        sys.exit(f"kolpack -T{n} -c output does not restore {path.name}")
                    reference = data
                elif data != reference:
                    sys.exit(f"kolpack -T{n} wrote other bytes than -T1 for {path.name}")
                out.unlink()
            out = scratch / f"{path.name}.gz"
            times["gzip"].append(compare.timed(["gzip", "-6", "-c", str(path)], out))
            data = out.read_bytes()
            if gzipped is None:
                if not restores(["gzip", "-dc"], out, path):
                    sys.exit(f"gzip -6 -c output does not restore {path.name}")
                gzipped = data
            elif data != gzipped:
                sys.exit(f"gzip -6 wrote other bytes than in the round before for {path.name}")
            out.unlink()
        med = {k: statistics.median(v) for k, v in times.items()}
        rows.append({"file": path.name, "size": path.stat().st_size, **{str(k): v for k, v in med.items()}})
    return rows


def peak_memory(kolpack, corpus_x4, scratch):
    wrapper = scratch / "rss"
    wrapper.with_suffix(".c").write_text(compare.RSS_WRAPPER)
    compare.run(["cc", "-O2", "-o", str(wrapper), str(wrapper.with_suffix(".c"))])
    src = scratch / "rss_100MB"
    data = corpus_x4.read_bytes()
    with open(src, "wb") as out:
        left = 100_000_000
        while left > 0:
            out.write(data[:left])
            left -= len(data)
    packed = Path(str(src) + ".kol")
    kib = {}
    for n in (1, 4):
        packed.unlink(missing_ok=True)
        kib[n] = compare.peak_rss_kib(wrapper, [kolpack, f"-T{n}", "-k", "-f", str(src)])
        if not restores([kolpack, "-dc"], packed, src):
            sys.exit(f"kolpack -T{n} did not compress the 100 MB input to what restores it")
    src.unlink()
    packed.unlink()
    return kib


def chart(rows, png):
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no chart", file=sys.stderr)
        return
    data = png.with_suffix(".dat")
    with open(data, "w") as out:
        for n in THREADS:
            out.write(f"{n} " + " ".join(f"{r['1'] / r[str(n)]:.3f}" for r in rows) + f" {n}\n")
    plots = [f'"{data}" using 1:{i + 2} with linespoints lw 2 pt 7 title "{r["file"]}"'
             for i, r in enumerate(rows)]
    plots.append(f'"{data}" using 1:{len(rows) + 2} with lines dt 2 lc rgb "gray" title "ideal"')
    script = f"""
set terminal pngcairo noenhanced size 900,500 font ",10"
set output "{png}"
set title "kolpack -T N on one file: speed-up over -T1 (whole process, median)"
set xlabel "threads"
set ylabel "speed-up over -T1"
set xtics (1, 2, 4, 8)
set grid
set key left top
plot {", ".join(plots)}
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    data.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build-bench"))
    ap.add_argument("--corpus", default=os.environ.get("KOLPACK_CORPUS", str(ROOT.parent / "shared" / "corpus")))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--kinds", help="kinds of the ordinary set to take (default: all)")
    args = ap.parse_args()

    compare.check_tools(["gzip", "gnuplot", "cc", "cmake", "ninja"])
    build_dir = Path(args.build)
    build(build_dir)
    kolpack = str(build_dir / "tools" / "kolpack" / "kolpack")
    corpus = sorted(p for p in Path(args.corpus).iterdir() if p.is_file() and p.name != "README.md")
    ordinary = compare.ordinary_files(build_dir, args.kinds)

    RESULTS.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kolpack-scaling-") as tmp:
        scratch = Path(tmp)
        corpus_x4 = scratch / "corpus_x4"
        with open(corpus_x4, "wb") as out:
            for _ in range(4):
                for f in corpus:
                    out.write(f.read_bytes())
        rows = measure(kolpack, [corpus_x4] + ordinary, args.rounds, scratch)
        kib = peak_memory(kolpack, corpus_x4, scratch)

    lines = [f"Medians of {args.rounds} alternating runs of `kolpack -T N -c FILE` and `gzip -6 -c FILE`, "
             f"whole process; {len(os.sched_getaffinity(0))} processors to run on.", "",
             "| file | MB | -T1 s | speed-up -T2 | -T4 | -T8 | -T1 / gzip -6 | -T4 / gzip -6 |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['file']} | {r['size'] / 1e6:.1f} | {r['1']:.3f} | {r['1'] / r['2']:.2f} | "
                     f"{r['1'] / r['4']:.2f} | {r['1'] / r['8']:.2f} | {r['1'] / r['gzip']:.2f} | "
                     f"{r['4'] / r['gzip']:.2f} |")
    lines += ["", f"Peak resident memory compressing a 100 MB file: -T1 {kib[1]} KiB, -T4 {kib[4]} KiB.", ""]
    report = "\n".join(lines)
    print(report)
    (RESULTS / "scaling.md").write_text(report)
    chart(rows, RESULTS / "scaling.png")


if __name__ == "__main__":
    main()
