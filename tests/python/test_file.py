# SPDX-License-Identifier: MIT
"""kolpack.open and KolpackFile: every mode, text line ends, reading in
pieces, lines, seeking, file objects, and bad data read through a file."""

import errno
import io
import os
import pathlib

import pytest

import kolpack
from kolpack import _kolpack
from conftest import corpus_params, sample_text

DATA = sample_text(150000, seed=2)


@pytest.fixture
def packed_file(tmp_path):
    path = tmp_path / "data.kol"
    path.write_bytes(kolpack.compress(DATA))
    return path


@pytest.mark.parametrize("mode", ["wb", "w", "xb", "x"])
def test_writing_modes_write_the_one_shot_bytes(mode, tmp_path):
    path = tmp_path / "out.kol"
    with kolpack.open(path, mode) as f:
        assert isinstance(f, kolpack.KolpackFile) and isinstance(f, io.BufferedIOBase)
        assert f.writable() and not f.readable()
        for start in range(0, len(DATA), 10000):
            assert f.write(DATA[start : start + 10000]) == len(DATA[start : start + 10000])
        assert f.tell() == len(DATA)
    assert f.closed
    assert path.read_bytes() == kolpack.compress(DATA)


@pytest.mark.parametrize("mode", ["xb", "x", "xt"])
def test_exclusive_modes_keep_an_existing_file(mode, tmp_path):
    path = tmp_path / "there"
    path.write_bytes(b"keep me")
    with pytest.raises(FileExistsError):
        kolpack.open(path, mode)
    assert path.read_bytes() == b"keep me"


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_reading_modes_restore_the_data(mode, packed_file):
    with kolpack.open(packed_file, mode) as f:
        assert f.readable() and not f.writable()
        assert f.read() == DATA
        assert f.read() == b""


@pytest.mark.parametrize("mode", ["ab", "a", "at", "a+b"])
def test_append_modes_are_refused_with_the_reason(mode, tmp_path):
    path = tmp_path / "there.kol"
    path.write_bytes(kolpack.compress(b"first"))
    with pytest.raises(ValueError, match="append"):
        kolpack.open(path, mode)
    assert kolpack.decompress(path.read_bytes()) == b"first"


@pytest.mark.parametrize("mode", ["", "rw", "r+", "rb+", "wx", "rtb", "U", "br"])
def test_other_modes_are_refused(mode, tmp_path):
    with pytest.raises(ValueError):
        kolpack.open(tmp_path / "f", mode)
    assert not (tmp_path / "f").exists()


TEXT_ARGUMENTS = {"encoding": "utf-8", "errors": "strict", "newline": "\n"}


@pytest.mark.parametrize("name", TEXT_ARGUMENTS)
def test_text_arguments_are_refused_in_binary_mode(name, packed_file):
    with pytest.raises(ValueError, match=name):
        kolpack.open(packed_file, "rb", **{name: TEXT_ARGUMENTS[name]})


# newline argument, bytes stored for TEXT written in "wt", text read back in
# "rt": None translates on both sides, "" and "\n" never, "\r\n" and "\r" on
# writing only.
TEXT = "one\ntwo\r\nthree\rfour \u20ac\n"
LINE_ENDS = [
    (None, TEXT.replace("\n", os.linesep).encode(), "one\ntwo\nthree\nfour \u20ac\n"),
    ("", TEXT.encode(), TEXT),
    ("\n", TEXT.encode(), TEXT),
    ("\r\n", "one\r\ntwo\r\r\nthree\rfour \u20ac\r\n".encode(), "one\r\ntwo\r\r\nthree\rfour \u20ac\r\n"),
    ("\r", "one\rtwo\r\rthree\rfour \u20ac\r".encode(), "one\rtwo\r\rthree\rfour \u20ac\r"),
]


@pytest.mark.parametrize("newline, stored, read_back", LINE_ENDS, ids=["None", "empty", "LF", "CRLF", "CR"])
@pytest.mark.parametrize("write_mode", ["wt", "xt"])
def test_text_modes_translate_line_ends(newline, stored, read_back, write_mode, tmp_path):
    path = tmp_path / "text.kol"
    with kolpack.open(path, write_mode, encoding="utf-8", newline=newline) as f:
        assert isinstance(f, io.TextIOWrapper)
        f.write(TEXT)
    assert kolpack.decompress(path.read_bytes()) == stored
    with kolpack.open(path, "rt", encoding="utf-8", newline=newline) as f:
        assert f.read() == read_back


@pytest.mark.parametrize("encoding", [None, "utf-8"], ids=["default", "given"])
def test_text_modes_open_on_an_interpreter_without_text_encoding(encoding, tmp_path, monkeypatch):
    # io.text_encoding came with Python 3.10; the package is built for 3.8 on.
    monkeypatch.delattr(io, "text_encoding")
    path = tmp_path / "text.kol"
    with kolpack.open(path, "wt", encoding=encoding) as f:
        f.write("plain ascii\n")
    assert kolpack.decompress(path.read_bytes()) == b"plain ascii\n"
    with kolpack.open(path, "rt", encoding=encoding) as f:
        assert f.read() == "plain ascii\n"


def test_text_lines_and_encoding_errors(tmp_path):
    path = tmp_path / "text.kol"
    path.write_bytes(kolpack.compress(b"caf\xe9\r\nline\rlast"))
    with kolpack.open(path, "rt", encoding="latin-1") as f:
        assert list(f) == ["caf\u00e9\n", "line\n", "last"]
    with kolpack.open(path, "rt", encoding="utf-8", errors="replace", newline="") as f:
        assert f.readline() == "caf\ufffd\r\n"
    with kolpack.open(path, "rt", encoding="utf-8") as f:
        with pytest.raises(UnicodeDecodeError):
            f.read()


def read_in_pieces(f, size, use_readinto):
    out = bytearray()
    buffer = bytearray(size)
    while True:
        if use_readinto:
            n = f.readinto(buffer)
            piece = bytes(buffer[:n])
        else:
            piece = f.read(size)
        assert len(piece) <= size
        if not piece:
            return bytes(out)
        out += piece


@pytest.mark.parametrize("use_readinto", [False, True], ids=["read", "readinto"])
@pytest.mark.parametrize("size", [1, 7, 65536])
def test_reading_in_pieces_restores_the_data(size, use_readinto, packed_file):
    with kolpack.open(packed_file) as f:
        assert read_in_pieces(f, size, use_readinto) == DATA


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_files_read_in_pieces_of_7(path, tmp_path):
    data = path.read_bytes()
    packed = tmp_path / "c.kol"
    packed.write_bytes(kolpack.compress(data))
    with kolpack.open(packed) as f:
        assert read_in_pieces(f, 7, False) == data
    with kolpack.open(packed) as f:
        assert read_in_pieces(f, 65536, True) == data


def test_lines_and_iteration(packed_file):
    lines = DATA.splitlines(keepends=True)
    # Binary lines end at b"\n" only.
    expected = io.BytesIO(DATA).readlines()
    assert len(expected) < len(lines)
    with kolpack.open(packed_file) as f:
        assert list(f) == expected
    with kolpack.open(packed_file) as f:
        assert f.readline() == expected[0]
        assert f.readline(3) == expected[1][:3]
        assert f.readlines() == [expected[1][3:]] + expected[2:]


def test_seeking_forward_back_and_from_the_end(packed_file):
    with kolpack.open(packed_file) as f:
        assert f.seekable()
        assert f.seek(100000) == 100000
        assert f.read(10) == DATA[100000:100010]
        assert f.seek(5, io.SEEK_CUR) == 100015
        assert f.read(5) == DATA[100015:100020]
        assert f.seek(10) == 10
        assert f.tell() == 10
        assert f.read(3) == DATA[10:13]
        assert f.seek(-4, io.SEEK_END) == len(DATA) - 4
        assert f.read() == DATA[-4:]
        assert f.seek(len(DATA) + 50) == len(DATA)
        assert f.read() == b""
        with pytest.raises(OSError):
            f.seek(-1)


def test_seeking_in_a_file_being_written_goes_forward_only(tmp_path):
    path = tmp_path / "holes.kol"
    with kolpack.open(path, "wb") as f:
        f.write(b"abc")
        assert f.seek(10) == 10
        assert f.seek(2, io.SEEK_CUR) == 12
        f.write(b"z")
        with pytest.raises(OSError):
            f.seek(5)
        assert f.tell() == 13
    assert kolpack.decompress(path.read_bytes()) == b"abc" + bytes(9) + b"z"


def test_reading_the_start_reads_only_the_start_of_the_file(tmp_path):
    data = sample_text(4 * 1024 * 1024, seed=3)
    path = tmp_path / "big.kol"
    path.write_bytes(kolpack.compress(data))
    with open(path, "rb") as raw, kolpack.KolpackFile(raw) as f:
        assert f.read(10) == data[:10]
        assert raw.tell() <= kolpack.READ_SIZE < path.stat().st_size // 4
        assert f.seek(2 * 1024 * 1024) == 2 * 1024 * 1024
        assert raw.tell() < path.stat().st_size * 3 // 4


def test_file_objects_are_used_and_left_open():
    target = io.BytesIO()
    with kolpack.KolpackFile(target, "wb") as f:
        f.write(memoryview(DATA))
    assert not target.closed
    assert target.getvalue() == kolpack.compress(DATA)

    # Reading starts where the file object stands, and seeking back returns there.
    source = io.BytesIO(b"head" + target.getvalue())
    source.seek(4)
    with kolpack.KolpackFile(source) as f:
        assert f.read(5) == DATA[:5]
        f.seek(0)
        assert f.read() == DATA
    assert not source.closed


class Trickle(io.RawIOBase):
    """An unbuffered file object that takes at most 1000 bytes a write, as a
    pipe or a socket may: the caller writes the rest again."""

    def __init__(self):
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, data):
        with memoryview(data) as view:
            piece = view[:1000].tobytes()
        self.taken += piece
        return len(piece)


@pytest.mark.parametrize(
    "steps",
    [[DATA], [DATA[i : i + 7000] for i in range(0, len(DATA), 7000)], [DATA[:5], 100000, DATA]],
    ids=["whole", "in pieces", "seek forward"],
)
def test_an_unbuffered_file_object_that_takes_part_of_a_write_gets_all(steps):
    # Bytes are written; a number is a position sought, with zeros between.
    target = Trickle()
    expected = bytearray()
    with kolpack.KolpackFile(target, "wb") as f:
        for step in steps:
            if isinstance(step, int):
                f.seek(step)
                expected += bytes(step - len(expected))
            else:
                f.write(step)
                expected += step
    assert kolpack.decompress(target.taken) == expected


def test_a_non_blocking_source_without_data_is_not_the_end():
    # A non-blocking pipe with half of the stream in it: reading gives what
    # that half restores to, and goes on once the rest has come.
    packed = kolpack.compress(DATA)
    half = len(packed) // 2  # each half fits in the pipe
    readable, writable = os.pipe()
    os.set_blocking(readable, False)
    with open(readable, "rb", buffering=0) as pipe, kolpack.KolpackFile(pipe) as f:
        os.write(writable, packed[:half])
        first = f.read()
        os.write(writable, packed[half:])
        os.close(writable)
        rest = f.read()
    assert first and len(first) < len(DATA)
    assert first + rest == DATA


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_every_kind_of_name_opens(kind, packed_file):
    name = kind(os.fsencode(packed_file)) if kind is bytes else kind(packed_file)
    with kolpack.open(name) as f:
        assert f.read(100) == DATA[:100]
        assert f.name == name


def test_a_name_of_another_type_is_refused():
    with pytest.raises(TypeError):
        kolpack.KolpackFile(12.5)


def test_a_closed_file_and_the_wrong_direction_are_refused(packed_file, tmp_path):
    f = kolpack.open(packed_file)
    with pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    f.close()
    f.close()
    for call in (f.read, f.readline, lambda: f.seek(0), f.tell):
        with pytest.raises(ValueError):
            call()
    w = kolpack.open(tmp_path / "w.kol", "wb")
    with pytest.raises(io.UnsupportedOperation):
        w.read()
    w.close()
    with pytest.raises(ValueError):
        w.write(b"x")


def test_the_underlying_descriptor_is_the_compressed_files(packed_file):
    with kolpack.open(packed_file) as f:
        assert os.fstat(f.fileno()).st_size == packed_file.stat().st_size


@pytest.mark.parametrize("size", [0, 5, 100])
def test_reading_data_without_the_signature_raises_code_11(size, tmp_path):
    path = tmp_path / "plain.txt"
    path.write_bytes(b"plain text, not compressed "[:size] * (1 + size // 27))
    with kolpack.open(path) as f:
        with pytest.raises(kolpack.KolpackError) as caught:
            f.read()
    assert caught.value.code == 11


def test_a_truncated_file_reads_as_far_as_it_goes(tmp_path):
    packed = kolpack.compress(DATA)
    path = tmp_path / "cut.kol"
    path.write_bytes(packed[: len(packed) // 2])
    with kolpack.open(path) as f:
        restored = f.read()
    assert 0 < len(restored) < len(DATA)
    assert DATA.startswith(restored)


class FailingWriter(io.RawIOBase):
    """An unbuffered file object whose `fail_at`-th write fails as `failure`
    says: "full" raises ENOSPC, "blocked" takes half of the bytes and raises
    BlockingIOError, as a buffered non-blocking pipe does, and "would block"
    takes none and returns None, as an unbuffered one does. Every other write
    is taken."""

    def __init__(self, fail_at, failure):
        self.taken = bytearray()
        self.calls = 0
        self.fail_at = fail_at
        self.failure = failure

    def writable(self):
        return True

    def write(self, data):
        self.calls += 1
        with memoryview(data) as view:
            if self.calls != self.fail_at:
                self.taken += view
                return len(view)
            if self.failure == "full":
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            if self.failure == "would block":
                return None
            half = len(view) // 2
            self.taken += view[:half]
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN), half)


class FailingEncoder:
    """The compiled encoder, whose `fail_at`-th piece fails for want of memory
    as the library's does: the piece is taken and what it made is dropped."""

    Encoder = _kolpack.Encoder

    def __init__(self, fail_at):
        self._encoder = self.Encoder()
        self._calls = 0
        self._fail_at = fail_at

    def feed(self, data):
        self._calls += 1
        made = self._encoder.feed(data)
        if self._calls == self._fail_at:
            raise kolpack.KolpackError(8, "not enough memory")
        return made

    def finish(self):
        return self._encoder.finish()


# What fails, and the errno of what it raises.
WRITE_FAILURES = {
    "full": errno.ENOSPC,
    "blocked": errno.EAGAIN,
    "would block": errno.EAGAIN,
    "no memory": None,
}


@pytest.fixture(params=WRITE_FAILURES)
def failing_target(request, monkeypatch):
    """A file object to write a KolpackFile into, on whose second piece a
    write of the file object or the coder fails; and the failure."""
    if request.param == "no memory":
        monkeypatch.setattr(_kolpack, "Encoder", lambda: FailingEncoder(2))
        return FailingWriter(0, None), request.param
    return FailingWriter(2, request.param), request.param


def write_pieces(f):
    for start in range(0, len(DATA), 10000):
        f.write(DATA[start : start + 10000])


def test_a_failed_write_is_never_followed_by_a_stream_that_looks_whole(failing_target):
    # The piece that failed is lost to the stream: the file refuses to go on,
    # and close() writes no ending and raises.
    target, failure = failing_target
    f = kolpack.KolpackFile(target, "wb")
    with pytest.raises(OSError) as caught:
        write_pieces(f)
    assert caught.value.errno == WRITE_FAILURES[failure]
    taken = bytes(target.taken)
    calls = target.calls
    for later in (lambda: f.write(b"more"), f.flush, lambda: f.seek(f.tell() + 10)):
        with pytest.raises(OSError, match="failed"):
            later()
    with pytest.raises(OSError, match="failed"):
        f.close()
    assert f.closed
    f.close()
    assert (bytes(target.taken), target.calls) == (taken, calls)


def test_a_failed_write_in_a_with_block_leaves_with_its_own_error(failing_target):
    target, failure = failing_target
    with pytest.raises(OSError) as caught:
        with kolpack.KolpackFile(target, "wb") as f:
            write_pieces(f)
    assert caught.value.errno == WRITE_FAILURES[failure]
    assert "failed" not in str(caught.value)
    assert f.closed
    assert kolpack.compress(DATA).startswith(bytes(target.taken))
    assert len(target.taken) < len(kolpack.compress(DATA[:20000]))


def test_a_failed_write_in_a_text_with_block_leaves_with_its_own_error(failing_target):
    # Text mode closes its KolpackFile through the text layer, which must not
    # put the news of the broken stream in place of the error that broke it.
    target, failure = failing_target
    text = DATA.decode("utf-8")
    with pytest.raises(OSError) as caught:
        with kolpack.open(target, "wt", encoding="utf-8", newline="") as f:
            for start in range(0, len(text), 10000):
                f.write(text[start : start + 10000])
    assert caught.value.errno == WRITE_FAILURES[failure]
    assert "failed" not in str(caught.value)
    assert f.closed and f.buffer.closed
    assert kolpack.compress(DATA).startswith(bytes(target.taken))


def test_a_text_file_whose_stream_broke_still_raises_when_closed(failing_target):
    # Leaving the block without an error, or closing by hand, says so.
    target, failure = failing_target
    text = DATA.decode("utf-8")
    with pytest.raises(OSError, match="incomplete"):
        with kolpack.open(target, "wt", encoding="utf-8", newline="") as f:
            try:
                for start in range(0, len(text), 10000):
                    f.write(text[start : start + 10000])
            except OSError:
                pass
    assert f.closed
