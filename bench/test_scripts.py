#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmark scripts stop on what would make their figures wrong: a
coder that fails without saying so (koldemo exits 0 when it fails), output
that does not restore, and an ordinary set with a kind missing or cut to
another size. The coders here are small shell scripts.

    python3 bench/test_scripts.py
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ab  # noqa: E402
import compare  # noqa: E402
import ordinary_set  # noqa: E402
import scaling  # noqa: E402


def script(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kolpack-bench-test-")
        self.dir = Path(self._tmp.name)
        self.input = self.dir / "input"
        self.input.write_bytes(b"abcabcabc" * 1000)

    def tearDown(self):
        self._tmp.cleanup()


class Compare(Scratch):
    def test_a_round_that_fails_silently_is_not_timed_on_the_last_output(self):
        # Compresses once, then exits 0 without writing, as koldemo does
        # when it fails (and so does its restoring of a missing file).
        marker = self.dir / "used"
        coder = script(self.dir / "coder", f"""
if [ "$1" = e ]; then
  [ -e {marker} ] && exit 0
  touch {marker}
fi
cp "$2" "$3" 2>/dev/null
exit 0
""")
        scratch = self.dir / "scratch"
        scratch.mkdir()
        with self.assertRaises(SystemExit) as stop:
            compare.compare([compare.file_tool("flaky", [coder])], [self.input], 2, scratch)
        self.assertIn("did not restore", str(stop.exception.code))

    def test_a_coder_that_restores_is_timed(self):
        coder = script(self.dir / "coder", 'cp "$2" "$3"\n')
        scratch = self.dir / "scratch"
        scratch.mkdir()
        rows = compare.compare([compare.file_tool("copy", [coder])], [self.input], 2, scratch)
        self.assertEqual(rows[0]["packed"], self.input.stat().st_size)

    def test_worst_inputs_are_restored(self):
        # Compresses to nothing and exits 0: the old linearity timed it.
        coder = script(self.dir / "coder", "exit 0\n")
        writer = script(self.dir / "writer", 'head -c "$2" /dev/zero > "$1/zeros"\n')
        scratch = self.dir / "scratch"
        scratch.mkdir()
        with self.assertRaises(SystemExit) as stop:
            compare.linearity(coder, writer, scratch, 1)
        self.assertIn("did not restore", str(stop.exception.code))

    def test_a_missing_tool_is_named_with_its_package(self):
        path = os.environ["PATH"]
        os.environ["PATH"] = str(self.dir)
        try:
            with self.assertRaises(SystemExit) as stop:
                compare.check_tools(["gnuplot", "lz4"])
        finally:
            os.environ["PATH"] = path
        self.assertIn("gnuplot, lz4 (apt-get install gnuplot-nox lz4)", str(stop.exception.code))


class Scaling(Scratch):
    def test_output_that_does_not_restore_stops_the_run(self):
        # The same bytes at every -T, so only a restore shows them wrong.
        kolpack = script(self.dir / "kolpack", 'printf x\n')
        scratch = self.dir / "scratch"
        scratch.mkdir()
        with self.assertRaises(SystemExit) as stop:
            scaling.measure(kolpack, [self.input], 1, scratch)
        self.assertIn("restore", str(stop.exception.code))


class Ab(Scratch):
    def test_a_build_whose_output_does_not_restore_is_refused(self):
        args = argparse.Namespace(threads=2)
        wrong = script(self.dir / "wrong", "printf x\n")
        with self.assertRaises(SystemExit):
            ab.tool_check(wrong, args, [str(self.input)])
        # Stores the file as it is: restores, so it is timed.
        plain = script(self.dir / "plain", 'if [ "$1" = -dc ]; then cat; else cat "$3"; fi\n')
        ab.tool_check(plain, args, [str(self.input)])


class OrdinarySet(Scratch):
    def run_main(self, *argv):
        kinds = {"here": ordinary_set.files_of([str(self.input)]),
                 "gone": ordinary_set.tar_of(str(self.dir / "no-such-folder"))}
        err = io.StringIO()
        old_kinds, old_argv = ordinary_set.KINDS, sys.argv
        ordinary_set.KINDS, sys.argv = kinds, ["ordinary_set.py", *argv]
        try:
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
                with self.assertRaises(SystemExit) as stop:
                    ordinary_set.main()
        finally:
            ordinary_set.KINDS, sys.argv = old_kinds, old_argv
        return stop.exception.code, err.getvalue()

    def test_a_missing_kind_fails_and_the_rest_is_built(self):
        out = self.dir / "set"
        code, err = self.run_main(str(out), "--size", "100", "--kinds", "here,gone")
        self.assertEqual(code, 1)
        self.assertIn("gone: nothing of it", err)
        self.assertEqual((out / "here").read_bytes(), self.input.read_bytes()[:100])
        self.assertFalse((out / "gone").exists())

    def test_a_short_kind_is_named_at_every_run(self):
        out = self.dir / "set"
        for _ in range(2):
            code, err = self.run_main(str(out), "--size", "1000000", "--kinds", "here")
            self.assertEqual(code, 0)
            self.assertIn(f"here: {self.input.stat().st_size} bytes, not 1000000", err)

    def test_a_set_of_another_size_is_refused(self):
        out = self.dir / "set"
        self.assertEqual(self.run_main(str(out), "--size", "100", "--kinds", "here")[0], 0)
        code, _ = self.run_main(str(out), "--size", "200", "--kinds", "here")
        self.assertIn("slices of 100 bytes", str(code))
        self.assertEqual((out / "here").stat().st_size, 100)


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    unittest.main()
