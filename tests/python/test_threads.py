# SPDX-License-Identifier: MIT
"""The GIL is released while the library codes, and calls on several threads
give the bytes of the same calls made one after another. The release is shown
without a clock: Python code on another thread keeps running during one long
call. How much faster four threads are is a benchmark, not a test:
bench/python_threads.py measures it."""

import threading
import time

import kolpack
from conftest import CORPUS, sample_text

THREADS = 4


def buffers():
    """Four different buffers of about 3 MB, each a few tenths of a second of
    compression."""
    if CORPUS:
        whole = b"".join(p.read_bytes() for p in CORPUS)
    else:
        whole = sample_text(3_000_000, seed=8)
    return [whole[i * 1000 :] + whole[: i * 1000] for i in range(THREADS)]


def one_after_another(inputs):
    return [kolpack.compress(data) for data in inputs]


def side_by_side(inputs):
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


def test_other_threads_run_python_during_a_call():
    data = buffers()[0] * 4  # about half a second of compression
    entering = threading.Event()
    done = threading.Event()

    def work():
        entering.set()
        kolpack.compress(data)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    entering.wait()
    # Each wake-up needs the GIL: held through the call, it would let this
    # loop wake once or twice before the call returned; released, the loop
    # wakes every millisecond or so while the worker codes.
    wakeups = 0
    while not done.is_set():
        time.sleep(0.001)
        wakeups += 1
    worker.join()
    assert wakeups >= 20


def test_four_threads_side_by_side_give_the_bytes_of_one_after_another():
    inputs = buffers()
    assert side_by_side(inputs) == one_after_another(inputs)


def test_threads_sharing_one_compressor_take_turns():
    # Every thread feeds the same piece, so whatever order the calls take,
    # the stream is that of the piece repeated, and each call's output is a
    # piece of it; a torn state would show.
    piece = sample_text(3000, seed=6)
    calls = 200
    compressor = kolpack.KolpackCompressor()
    outputs = [[] for _ in range(THREADS)]
    start = threading.Barrier(THREADS)

    def work(i):
        start.wait()
        for _ in range(calls):
            outputs[i].append(compressor.compress(piece))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tail = compressor.flush()
    expected = kolpack.compress(piece * (THREADS * calls))
    chunks = [chunk for o in outputs for chunk in o if chunk]
    assert sum(map(len, chunks)) + len(tail) == len(expected)
    assert all(chunk in expected for chunk in chunks)
    assert expected.endswith(tail)
