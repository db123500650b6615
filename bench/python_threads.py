#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How much faster the Python module compresses on four threads than on one.

Four different buffers of about 3 MB (the corpus, rotated) are compressed one
after another and then on four threads side by side; the two take turns for
--rounds rounds and the medians are compared. The GIL is released while the
library codes, so on four free processors the side-by-side run should take
little more than a quarter of the time. Every output must equal the serial
one's.

    bench/python_threads.py [--build DIR] [--corpus DIR] [--rounds N]
"""
import argparse
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THREADS = 4


def buffers(corpus):
    files = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
    whole = b"".join(p.read_bytes() for p in files)
    return [whole[i * 1000:] + whole[:i * 1000] for i in range(THREADS)]


def one_after_another(kolpack, inputs):
    return [kolpack.compress(data) for data in inputs]


def side_by_side(kolpack, inputs):
    results = [None] * len(inputs)
    start = threading.Barrier(len(inputs))

    def work(i):
        start.wait()
        results[i] = kolpack.compress(inputs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "python"))
    import kolpack

    inputs = buffers(args.corpus)
    expected = one_after_another(kolpack, inputs)
    serial, parallel = [], []
    for _ in range(args.rounds):
        for function, times in ((one_after_another, serial), (side_by_side, parallel)):
            begin = time.perf_counter()
            results = function(kolpack, inputs)
            times.append(time.perf_counter() - begin)
            if results != expected:
                sys.exit("threaded outputs differ from the serial ones")
    s, p = statistics.median(serial), statistics.median(parallel)
    print(f"{THREADS} buffers of {len(inputs[0])} bytes, {args.rounds} rounds, medians: "
          f"one after another {s:.3f} s, side by side {p:.3f} s: {s / p:.2f}x")


if __name__ == "__main__":
    main()
