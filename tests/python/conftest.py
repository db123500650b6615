# SPDX-License-Identifier: MIT
"""Fixtures of the Python package's tests: the corpus, the C interface through
ctypes (the reference for byte equality), and sample data."""

import ctypes
import os
import pathlib
import random

import pytest


def corpus_files():
    """The corpus files, found as the C++ tests find them: $KOLPACK_CORPUS,
    else the build's corpus folder (ctest passes it), else the shared folder
    beside the checkout."""
    place = (os.environ.get("KOLPACK_CORPUS") or os.environ.get("KOLPACK_CORPUS_DIR")
             or pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "corpus")
    place = pathlib.Path(place)
    if not place.is_dir():
        return []
    return sorted(p for p in place.iterdir() if p.is_file() and p.name != "README.md")


CORPUS = corpus_files()


def corpus_params():
    if not CORPUS:
        return [pytest.param(None, marks=pytest.mark.skip(reason="no corpus (set KOLPACK_CORPUS)"))]
    return [pytest.param(p, id=p.name) for p in CORPUS]


def sample_text(size, seed=1):
    """Compressible text-like bytes: words from a small vocabulary, line ends of
    every kind, and some rarer bytes."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\xe2\x82\xac", b"zeta", b"42", b"\t"]
    ends = [b"\n", b"\r\n", b"\r", b" "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.choice(ends)
    return bytes(out[:size])


class CInterface:
    """LZSSPACKFILE and LZSSUNPACKFILE of libkolpack.so on scratch files."""

    def __init__(self, path, scratch):
        self._lib = ctypes.CDLL(path)
        for name in ("LZSSPACKFILE", "LZSSUNPACKFILE"):
            function = getattr(self._lib, name)
            function.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
            function.restype = ctypes.c_uint16
        self._scratch = scratch

    def _run(self, function, data):
        source = self._scratch / "c-in"
        target = self._scratch / "c-out"
        source.write_bytes(data)
        if target.exists():
            target.unlink()
        code = function(bytes(source), bytes(target))
        return code, (target.read_bytes() if code == 0 else None)

    def pack(self, data):
        code, out = self._run(self._lib.LZSSPACKFILE, data)
        assert code == 0
        return out

    def unpack(self, data):
        """(result code, restored bytes or None)."""
        return self._run(self._lib.LZSSUNPACKFILE, data)


@pytest.fixture
def c_interface(tmp_path):
    path = os.environ.get("KOLPACK_C_LIBRARY")
    if not path:
        pytest.skip("KOLPACK_C_LIBRARY names no library (run the tests through ctest)")
    return CInterface(path, tmp_path)
