# SPDX-License-Identifier: MIT
"""python3 -m kolpack as a user runs it: files, -d, -c, standard input and
output, existing outputs, and failures that leave nothing behind."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import kolpack
from conftest import sample_text

DATA = sample_text(100000, seed=4)


def run(*args, stdin=b""):
    return subprocess.run(
        [sys.executable, "-m", "kolpack", *map(str, args)], input=stdin, capture_output=True
    )


def leftovers(folder, *expected):
    return sorted(set(os.listdir(folder)) - set(expected))


def test_a_file_is_compressed_beside_itself_and_restored(tmp_path):
    source = tmp_path / "notes.txt"
    source.write_bytes(DATA)
    os.chmod(source, 0o640)
    os.utime(source, ns=(1_500_000_000_123_456_789, 1_600_000_000_987_654_321))

    result = run(source)
    assert (result.returncode, result.stderr) == (0, b"")
    packed = tmp_path / "notes.txt.kol"
    assert packed.read_bytes() == kolpack.compress(DATA)
    assert source.read_bytes() == DATA
    assert packed.stat().st_mode & 0o777 == 0o640
    assert packed.stat().st_mtime_ns == 1_600_000_000_987_654_321

    source.unlink()
    result = run("-d", packed)
    assert (result.returncode, result.stderr) == (0, b"")
    assert source.read_bytes() == DATA
    assert source.stat().st_mtime_ns == 1_600_000_000_987_654_321
    assert packed.exists()
    assert leftovers(tmp_path, "notes.txt", "notes.txt.kol") == []


def test_several_files_and_standard_output(tmp_path):
    names = []
    for i in range(3):
        path = tmp_path / f"f{i}"
        path.write_bytes(DATA[i * 1000 :])
        names.append(path)
    assert run(*names).returncode == 0
    for i, path in enumerate(names):
        packed = path.with_name(path.name + ".kol")
        assert kolpack.decompress(packed.read_bytes()) == DATA[i * 1000 :]
        result = run("-dc", packed)
        assert (result.returncode, result.stdout) == (0, DATA[i * 1000 :])
        result = run("-c", "-d", packed)
        assert result.stdout == DATA[i * 1000 :]
    result = run("-c", names[0])
    assert (result.returncode, result.stdout) == (0, kolpack.compress(DATA))


@pytest.mark.parametrize("args", [(), ("-",)], ids=["no file", "dash"])
def test_standard_input_to_standard_output(args):
    result = run(*args, stdin=DATA)
    assert (result.returncode, result.stdout) == (0, kolpack.compress(DATA))
    result = run("-d", *args, stdin=result.stdout)
    assert (result.returncode, result.stdout) == (0, DATA)


@pytest.mark.parametrize(
    "mode, kept",
    [(0o4755, 0o755), (0o2750, 0o750), (0o1644, 0o644), (0o6711, 0o711)],
    ids=["set-user-ID", "set-group-ID", "sticky", "both set-IDs"],
)
@pytest.mark.parametrize("restore", [False, True], ids=["compress", "restore"])
def test_set_id_and_sticky_bits_never_reach_an_output(mode, kept, restore, tmp_path):
    # Another user's file, as root finds it in a shared folder: a set-user-ID
    # output would run with the rights of the one who wrote it.
    source = tmp_path / ("in.kol" if restore else "in")
    source.write_bytes(kolpack.compress(DATA) if restore else DATA)
    if os.geteuid() == 0:
        os.chown(source, 65534, 65534)
    os.chmod(source, mode)
    if source.stat().st_mode & 0o7777 != mode:
        pytest.skip("this user cannot give the input those bits")
    result = run(*(["-d"] if restore else []), source)
    assert (result.returncode, result.stderr) == (0, b"")
    output = tmp_path / ("in" if restore else "in.kol")
    assert output.stat().st_mode & 0o7777 == kept


@pytest.mark.parametrize(
    "as_nobody, group, mode",
    [(False, 0, 0o640), (True, 65534, 0o600)],
    ids=["the input's group", "a group we are not in"],
)
def test_the_outputs_group_is_the_inputs_or_has_no_more_than_others(as_nobody, group, mode):
    # In a folder that hands its own group to new files, an input of another
    # group: the output's group members must not read what the input kept
    # from them.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv, to run as another user")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "sg")
        os.mkdir(folder)
        os.chown(folder, 0, 65534)
        os.chmod(folder, 0o2777)
        source = os.path.join(folder, "theirs")
        with open(source, "wb") as f:
            f.write(DATA)
        os.chown(source, 65534, 0)
        os.chmod(source, 0o640)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        prefix = nobody if as_nobody else []
        result = subprocess.run(
            [*prefix, sys.executable, "-m", "kolpack", source], capture_output=True
        )
        assert (result.returncode, result.stderr) == (0, b"")
        made = os.stat(source + ".kol")
        assert (made.st_gid, made.st_mode & 0o7777) == (group, mode)
    finally:
        shutil.rmtree(top)


def test_an_existing_output_is_kept_unless_forced(tmp_path):
    source = tmp_path / "a"
    source.write_bytes(DATA)
    target = tmp_path / "a.kol"
    target.write_bytes(b"precious")
    result = run(source)
    assert result.returncode == 1
    assert b"a.kol" in result.stderr and b"exists" in result.stderr
    assert target.read_bytes() == b"precious"
    assert leftovers(tmp_path, "a", "a.kol") == []
    assert run("-f", source).returncode == 0
    assert target.read_bytes() == kolpack.compress(DATA)


# A name without the suffix is left alone, as by the kolpack command: a
# warning (2); the others are errors (1).
@pytest.mark.parametrize(
    "name, content, message, status",
    [
        ("plain.kol", b"not compressed at all", b"not a compressed file", 1),
        ("short.kol", b"ZEV", b"not a compressed file", 1),
        ("data.bin", kolpack.compress(b"x"), b"unknown suffix -- ignored", 2),
        ("missing.kol", None, b"No such file", 1),
        ("missing.bin", None, b"No such file", 1),
    ],
    ids=["no signature", "short", "wrong suffix", "missing", "missing, wrong suffix"],
)
def test_a_failed_restore_reports_and_leaves_nothing(name, content, message, status, tmp_path):
    source = tmp_path / name
    if content is not None:
        source.write_bytes(content)
    result = run("-d", source)
    assert result.returncode == status
    assert message in result.stderr and name.encode() in result.stderr
    assert os.listdir(tmp_path) == ([name] if content is not None else [])


def test_one_failure_does_not_stop_the_other_files(tmp_path):
    good = tmp_path / "good"
    good.write_bytes(DATA)
    result = run(tmp_path / "missing", good)
    assert result.returncode == 1
    assert kolpack.decompress((tmp_path / "good.kol").read_bytes()) == DATA


@pytest.mark.parametrize("args", [("-c", "a", "b"), ("-c", "a", "-"), ("a", "-", "-")])
def test_several_inputs_are_not_compressed_to_one_stream(args, tmp_path):
    for name in ("a", "b"):
        (tmp_path / name).write_bytes(DATA)
    result = subprocess.run(
        [sys.executable, "-m", "kolpack", *args], cwd=tmp_path, input=DATA, capture_output=True
    )
    assert result.returncode == 1
    assert b"one file" in result.stderr
    assert result.stdout == b""
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


def test_one_input_to_standard_output_beside_files(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    result = subprocess.run(
        [sys.executable, "-m", "kolpack", "a", "-"], cwd=tmp_path, input=b"piped", capture_output=True
    )
    assert (result.returncode, result.stdout) == (0, kolpack.compress(b"piped"))
    assert (tmp_path / "a.kol").read_bytes() == kolpack.compress(DATA)


def test_several_inputs_are_restored_to_standard_output_one_after_another(tmp_path):
    (tmp_path / "a.kol").write_bytes(kolpack.compress(b"first\n"))
    (tmp_path / "b.kol").write_bytes(kolpack.compress(b"second\n"))
    result = run("-dc", tmp_path / "a.kol", tmp_path / "b.kol")
    assert (result.returncode, result.stdout) == (0, b"first\nsecond\n")


@pytest.mark.parametrize(
    "args, side",
    [((), "stdout"), (("-d",), "stdin")],
    ids=["compressed data to a terminal", "compressed data from a terminal"],
)
def test_a_terminal_is_refused_where_it_would_carry_compressed_data(args, side):
    pty = pytest.importorskip("pty")
    leader, follower = pty.openpty()
    streams = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, side: follower}
    try:
        result = subprocess.run(
            [sys.executable, "-m", "kolpack", *args], stderr=subprocess.PIPE, timeout=60, **streams
        )
    finally:
        os.close(follower)
        os.close(leader)
    assert result.returncode == 1
    assert b"terminal" in result.stderr


@pytest.mark.parametrize(
    "args, from_stdin, restore",
    [(("-c", "data"), False, False), (("-dc", "data"), False, True), ((), True, False)],
    ids=["compress a file", "restore a file", "compress standard input"],
)
def test_standard_output_that_is_the_input_is_refused(args, from_stdin, restore, tmp_path):
    # kolpack -c data >> data: what is written would be read back as input,
    # and the file would grow without end.
    path = tmp_path / "data"
    content = kolpack.compress(DATA) if restore else os.urandom(100000)
    path.write_bytes(content)
    with open(path, "ab") as out, open(path if from_stdin else os.devnull, "rb") as source:
        process = subprocess.Popen(
            [sys.executable, "-m", "kolpack", *args], cwd=tmp_path,
            stdin=source, stdout=out, stderr=subprocess.PIPE,
        )
        try:
            _, stderr = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            pytest.fail("still running after 20 s, the input growing")
    assert process.returncode == 1
    assert b"same file" in stderr
    assert path.read_bytes() == content


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGUSR1],
                         ids=lambda n: signal.Signals(n).name)
def test_a_signal_removes_the_temporary_output(number, tmp_path):
    # The input is a gigabyte of zeros, a hole that takes no room, which
    # takes seconds to compress: the job is sure to be under way, its
    # temporary output made, when the signal comes.
    source = tmp_path / "in"
    with open(source, "wb") as hole:
        hole.truncate(1 << 30)
    process = subprocess.Popen([sys.executable, "-m", "kolpack", source], stderr=subprocess.PIPE)
    try:
        for _ in range(2000):
            if leftovers(tmp_path, "in"):
                break
            time.sleep(0.005)
        assert leftovers(tmp_path, "in") != []  # the temporary output
        process.send_signal(number)
        process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == -number
    assert leftovers(tmp_path, "in") == []


@pytest.mark.parametrize("restore", [False, True], ids=["compress", "restore"])
def test_names_as_long_as_the_folder_allows(restore, tmp_path):
    # The compressed name is the longest that the folder allows; the
    # temporary name beside an output must fit as well as the output's.
    stem = tmp_path / ("n" * (os.pathconf(tmp_path, "PC_NAME_MAX") - len(".kol")))
    packed = tmp_path / (stem.name + ".kol")
    if restore:
        source, output, expected = packed, stem, DATA
    else:
        source, output, expected = stem, packed, kolpack.compress(DATA)
    source.write_bytes(kolpack.compress(DATA) if restore else DATA)
    result = run(*(["-d"] if restore else []), source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert output.read_bytes() == expected
    assert leftovers(tmp_path, stem.name, packed.name) == []


@pytest.mark.parametrize(
    "args, closed",
    [(("-c", "data"), 1), (("-",), 0), (("-d", "-"), 0)],
    ids=["standard output", "standard input", "standard input to restore"],
)
def test_a_closed_standard_stream_is_reported_as_a_bad_descriptor(args, closed, tmp_path):
    # Started with the descriptor closed (kolpack -c data >&-).
    (tmp_path / "data").write_bytes(DATA)
    result = subprocess.run(
        [sys.executable, "-m", "kolpack", *args], cwd=tmp_path, stderr=subprocess.PIPE,
        preexec_fn=lambda: os.close(closed),
    )
    assert result.returncode == 1
    assert b"Bad file descriptor" in result.stderr
    assert b"Traceback" not in result.stderr


@pytest.mark.parametrize("args", [("-dc", "a.kol", "missing"), ("-dc", "missing", "a.kol")])
def test_messages_never_reach_standard_output_when_standard_error_is_closed(args, tmp_path):
    # print() to a standard error that Python found closed writes to
    # standard output: here, into the restored data.
    (tmp_path / "a.kol").write_bytes(kolpack.compress(b"restored\n"))
    result = subprocess.run(
        [sys.executable, "-m", "kolpack", *args], cwd=tmp_path, stdout=subprocess.PIPE,
        preexec_fn=lambda: os.close(2),
    )
    assert (result.returncode, result.stdout) == (1, b"restored\n")


@pytest.mark.parametrize(
    "args, stdin",
    [(("-dc", "a.kol"), None), (("-dc", "a.kol", "a.kol"), None), (("-c", "a"), None),
     (("-",), "a"), (("-d", "-"), "a.kol")],
    ids=["restore", "restore two", "compress", "compress standard input", "restore standard input"],
)
def test_standard_output_closed_early_ends_the_run_as_sigpipe_does(args, stdin, tmp_path):
    # kolpack -dc a.kol | head -c1: the reader is gone before the output is
    # written. The kolpack command ends by SIGPIPE, with no message, and so
    # does this one; no later file is worked on.
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.kol").write_bytes(kolpack.compress(DATA))
    readable, writable = os.pipe()
    os.close(readable)
    with open(tmp_path / (stdin or "a"), "rb") as source:
        result = subprocess.run(
            [sys.executable, "-m", "kolpack", *args], cwd=tmp_path, stdin=source,
            stdout=writable, stderr=subprocess.PIPE,
        )
    os.close(writable)
    assert (result.returncode, result.stderr) == (-signal.SIGPIPE, b"")
    assert leftovers(tmp_path, "a", "a.kol") == []


@pytest.mark.parametrize("args, name", [((), "in"), (("-d",), "in.kol"), (("-f",), "in")],
                         ids=["compress", "restore", "forced"])
def test_a_fifo_is_not_read_into_a_file(args, name, tmp_path):
    # As the kolpack command: only regular files are written to files. A
    # FIFO without a writer is not waited on, no output is made, and the
    # input left alone is a warning.
    fifo = tmp_path / name
    os.mkfifo(fifo)
    try:
        result = subprocess.run([sys.executable, "-m", "kolpack", *args, fifo],
                                capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("still waiting on the FIFO after 20 s")
    assert result.returncode == 2
    assert b"not a regular file -- ignored" in result.stderr
    assert leftovers(tmp_path, name) == []


@pytest.mark.parametrize("args, status, made", [((), 2, None), (("-f",), 0, "y.kol.kol"),
                                               (("-c",), 0, None)],
                         ids=["kept", "forced", "to standard output"])
def test_a_name_with_the_suffix_is_compressed_only_when_forced(args, status, made, tmp_path):
    # As the kolpack command: y.kol is most likely compressed already, and
    # y.kol.kol would be no use; -f asks for it, -c writes no name.
    packed = kolpack.compress(DATA)
    (tmp_path / "y.kol").write_bytes(packed)
    result = subprocess.run([sys.executable, "-m", "kolpack", *args, "y.kol"], cwd=tmp_path,
                            capture_output=True)
    assert result.returncode == status
    warning = b"python3 -m kolpack: y.kol: already has the .kol suffix -- unchanged\n"
    assert result.stderr == (warning if status else b"")
    assert result.stdout == (kolpack.compress(packed) if "-c" in args else b"")
    assert leftovers(tmp_path, "y.kol") == ([made] if made else [])
    if made:
        assert (tmp_path / made).read_bytes() == kolpack.compress(packed)


@pytest.mark.parametrize("args", [(), ("-c",), ("-d",), ("-dc",)],
                         ids=["compress", "to standard output", "restore",
                              "restore to standard output"])
def test_a_folder_is_left_alone_with_a_warning(args, tmp_path):
    # As the kolpack command: "is a directory -- ignored", exit code 2, and
    # the other inputs still worked on.
    (tmp_path / "d.kol").mkdir()
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.kol").write_bytes(kolpack.compress(DATA))
    restore, to_stdout = "d" in "".join(args), "c" in "".join(args)
    # An input after the folder is still worked on (none where compressing
    # to standard output, which takes one input); its output is there
    # already, hence -f.
    others = [] if to_stdout and not restore else ["a.kol" if restore else "a"]
    result = subprocess.run([sys.executable, "-m", "kolpack", *args, "-f", "d.kol", *others],
                            cwd=tmp_path, capture_output=True)
    assert result.returncode == 2
    assert result.stderr == b"python3 -m kolpack: d.kol: is a directory -- ignored\n"
    if to_stdout:
        assert result.stdout == (DATA if others else b"")
    assert leftovers(tmp_path, "a", "a.kol", "d.kol") == []
    assert os.listdir(tmp_path / "d.kol") == []


@pytest.mark.parametrize("args, made",
                         [((), None), (("-c",), None), (("-f",), "file"),
                          (("-f", "-c"), "stdout")],
                         ids=["to a file", "to standard output", "forced", "forced -c"])
@pytest.mark.parametrize("restore", [False, True], ids=["compress", "restore"])
def test_a_symbolic_link_is_followed_only_when_forced(args, made, restore, tmp_path):
    # As the kolpack command: a link named as an input is left alone, with a
    # warning and nothing written, unless -f is given.
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.kol").write_bytes(kolpack.compress(DATA))
    link = "link.kol" if restore else "link"
    os.symlink("a.kol" if restore else "a", tmp_path / link)
    result = subprocess.run([sys.executable, "-m", "kolpack", *(["-d"] if restore else []), *args,
                             link], cwd=tmp_path, capture_output=True)
    expected = DATA if restore else kolpack.compress(DATA)
    if made is None:
        assert result.returncode == 2
        assert b"is a symbolic link -- ignored (use -f to follow it)" in result.stderr
        assert result.stdout == b""
        assert leftovers(tmp_path, "a", "a.kol", link) == []
    elif made == "stdout":
        assert (result.returncode, result.stderr, result.stdout) == (0, b"", expected)
        assert leftovers(tmp_path, "a", "a.kol", link) == []
    else:
        output = "link" if restore else "link.kol"
        assert (result.returncode, result.stderr) == (0, b"")
        assert leftovers(tmp_path, "a", "a.kol", link) == [output]
        assert (tmp_path / output).read_bytes() == expected


@pytest.mark.parametrize("restore", [False, True], ids=["compress", "restore"])
def test_a_fifo_is_read_to_standard_output(restore, tmp_path):
    fifo = tmp_path / "in"
    os.mkfifo(fifo)
    process = subprocess.Popen([sys.executable, "-m", "kolpack", "-c", *(["-d"] if restore else []),
                                fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with open(fifo, "wb") as writer:
            writer.write(kolpack.compress(DATA) if restore else DATA)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, stderr) == (0, b"")
    assert stdout == (DATA if restore else kolpack.compress(DATA))


@pytest.mark.parametrize("args", [(), ("-c",)], ids=["to a file", "to standard output"])
def test_an_input_that_changes_while_it_is_read_is_reported(args, tmp_path):
    # As the kolpack command: a warning, exit code 2, and the output kept.
    # The input is 64 MiB of zeros, a hole that takes a moment to compress;
    # it grows by a byte once its output is under way.
    source = tmp_path / "in"
    with open(source, "wb") as hole:
        hole.truncate(64 << 20)
    with open(tmp_path / "out", "wb") as out:
        process = subprocess.Popen([sys.executable, "-m", "kolpack", *args, source], cwd=tmp_path,
                                   stdout=out, stderr=subprocess.PIPE)
        try:
            for _ in range(2000):
                if leftovers(tmp_path, "in", "out") or (tmp_path / "out").stat().st_size:
                    break
                time.sleep(0.005)
            with open(source, "ab") as grow:
                grow.write(b"x")
            _, stderr = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    assert process.returncode == 2
    assert b"changed while it was read" in stderr
    packed = tmp_path / ("out" if args else "in.kol")
    assert packed.read_bytes().startswith(b"ZEVLZSS1")
    assert leftovers(tmp_path, "in", "out", "in.kol") == []
