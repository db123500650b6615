#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How much faster the Python module compresses on four threads than on one.

Four different buffers of about 3 MB (the corpus, rotated) are compressed one
after another and then on four threads side by side; the two take turns for
--rounds rounds and the medians are compared. The GIL is released while the
library codes, so on four free processors the side-by-side run should take
little more than a quarter of the time. Every output must equal the serial
one's.

    /usr/bin/python3 bench/python_threads.py [--build DIR] [--corpus DIR] [--rounds N]

Run it with the interpreter the module was built for (Debian's python3, with
python3-pytest: the buffers and the two ways of calling come from the test),
not with another python3 that comes first on PATH.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    # The module from the build, and the test's own way of loading four
    # threads, so that the benchmark times what the test checks.
    os.environ["KOLPACK_CORPUS"] = str(args.corpus)
    sys.path[:0] = [str(args.build / "python"), str(ROOT / "tests" / "python")]
    from test_threads import buffers, one_after_another, side_by_side

    inputs = buffers()
    expected = one_after_another(inputs)
    serial, parallel = [], []
    for _ in range(args.rounds):
        for function, times in ((one_after_another, serial), (side_by_side, parallel)):
            begin = time.perf_counter()
            results = function(inputs)
            times.append(time.perf_counter() - begin)
            if results != expected:
                sys.exit("threaded outputs differ from the serial ones")
    s, p = statistics.median(serial), statistics.median(parallel)
    print(f"{len(inputs)} buffers of {len(inputs[0])} bytes, {args.rounds} rounds, medians: "
          f"one after another {s:.3f} s, side by side {p:.3f} s: {s / p:.2f}x")


if __name__ == "__main__":
    main()
