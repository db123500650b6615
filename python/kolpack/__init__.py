# SPDX-License-Identifier: MIT
"""Reading and writing KOLPACK compressed data.

The shape follows the standard gzip and lzma modules:

    kolpack.compress(data) / kolpack.decompress(data)    bytes-like to bytes
    kolpack.open(file, mode="rb")                        a file object
    KolpackCompressor / KolpackDecompressor              data in pieces

A compressed stream is the 8-byte signature ``ZEVLZSS1`` followed by the
token stream. It has no length, no checksum and no end marker, so a stream
ends where its input ends, and bytes appended after it would be decoded as
part of it. Failures raise KolpackError, an OSError that carries the
library's DOS error number as ``code``.
"""

import builtins
import errno
import io
import operator
import os
import threading

from . import _kolpack
from ._errors import KolpackError

__all__ = [
    "KolpackError",
    "KolpackCompressor",
    "KolpackDecompressor",
    "KolpackFile",
    "compress",
    "decompress",
    "open",
]

__version__ = _kolpack.library_version

# Compressed bytes read from the underlying file at a time. A piece of
# compressed data restores to at most 144/17 of its size.
READ_SIZE = 64 * 1024


def compress(data):
    """Compress a bytes-like object and return the compressed bytes."""
    return _kolpack.compress(data)


def decompress(data):
    """Restore a compressed bytes-like object.

    Raises KolpackError (code 11) when the data does not start with the
    signature.
    """
    return _kolpack.decompress(data)


class KolpackCompressor:
    """Compresses data given in pieces, as lzma.LZMACompressor does.

    compress(data) returns the compressed bytes that are ready, possibly
    none; flush() ends the stream and returns the rest. The pieces joined
    are exactly compress() of all the data.
    """

    def __init__(self):
        self._encoder = _kolpack.Encoder()

    def compress(self, data):
        """Take more data; return the compressed bytes that are ready."""
        return self._encoder.feed(data)

    def flush(self):
        """End the stream and return the compressed bytes still held back."""
        return self._encoder.finish()


class KolpackDecompressor:
    """Restores compressed data given in pieces, as lzma.LZMADecompressor does.

    The format has no end marker, so the decompressor cannot see the end of
    a stream by itself: flush() tells it that the input is complete, returns
    what is left, and sets ``eof``. ``unused_data`` is always empty, since
    everything after the signature belongs to the stream.
    """

    def __init__(self):
        self._decoder = _kolpack.Decoder()
        self._lock = threading.Lock()
        self._held = b""
        self._offset = 0
        self.eof = False
        self.unused_data = b""

    @property
    def needs_input(self):
        """False while output that max_length held back is still waiting."""
        return self._offset == len(self._held)

    def decompress(self, data, max_length=-1):
        """Take more compressed data; return restored bytes.

        With max_length >= 0 at most that many bytes are returned and the
        rest is kept for the next call (``needs_input`` is then False).
        Raises KolpackError (code 11) as soon as the first eight bytes are
        not the signature.
        """
        # Checked before the data is taken, which a late error would lose.
        max_length = operator.index(max_length)
        with self._lock:
            if self.eof:
                raise EOFError("the end of the stream has been reached")
            out = self._decoder.feed(data)
            if self._offset < len(self._held):
                out = self._held[self._offset :] + out
            if 0 <= max_length < len(out):
                self._held, self._offset = out, max_length
                return out[:max_length]
            self._held, self._offset = b"", 0
            return out

    def flush(self):
        """End the input and return every restored byte not yet returned.

        Raises KolpackError (code 11) when fewer than eight bytes came in
        all, since then the signature is missing.
        """
        with self._lock:
            if self.eof:
                raise EOFError("the end of the stream has been reached")
            out = self._held[self._offset :] + self._decoder.finish()
            self._held, self._offset = b"", 0
            self.eof = True
            return out


class _Reader(io.RawIOBase):
    """The restored bytes of a compressed file object, read in order.

    Seeking forward decodes and drops the bytes in between; seeking back
    starts again from the beginning of the compressed data, when the file
    object can seek.
    """

    def __init__(self, fp):
        self._fp = fp
        try:
            self._start = fp.tell() if fp.seekable() else None
        except (AttributeError, OSError):
            self._start = None
        self._restart()

    def _restart(self):
        self._decompressor = KolpackDecompressor()
        self._chunk = b""
        self._offset = 0
        self._pos = 0
        self._ended = False

    def readable(self):
        return True

    def seekable(self):
        return self._start is not None

    def tell(self):
        return self._pos

    def _next_chunk(self):
        """Fill the chunk with restored bytes; False at the end of the data,
        None while a non-blocking file object has no bytes for now."""
        while self._offset == len(self._chunk):
            if self._ended:
                return False
            packed = self._fp.read(READ_SIZE)
            if packed is None:
                return None
            if packed:
                self._chunk = self._decompressor.decompress(packed)
            else:
                self._chunk = self._decompressor.flush()
                self._ended = True
            self._offset = 0
        return True

    def readinto(self, buffer):
        with memoryview(buffer) as view, view.cast("B") as out:
            if len(out) == 0:
                return 0
            ready = self._next_chunk()
            if not ready:
                return None if ready is None else 0
            n = min(len(out), len(self._chunk) - self._offset)
            out[:n] = memoryview(self._chunk)[self._offset : self._offset + n]
            self._offset += n
            self._pos += n
            return n

    def _skip(self, count):
        while count > 0:
            ready = self._next_chunk()
            if ready is None:
                raise BlockingIOError(errno.EAGAIN, "no compressed data to seek through for now")
            if not ready:
                break
            n = min(count, len(self._chunk) - self._offset)
            self._offset += n
            self._pos += n
            count -= n

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            self._skip(float("inf"))
            target = self._pos + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if target < 0:
            raise OSError("negative seek position")
        if target < self._pos:
            if self._start is None:
                raise OSError("cannot seek back in a file object that cannot seek")
            self._fp.seek(self._start)
            self._restart()
        self._skip(target - self._pos)
        return self._pos


def _write_all(fp, data):
    """Write all of `data`: an unbuffered file object (a pipe's, a socket's)
    may take part of it and say how much."""
    # An unbuffered one answers None when it would block, having taken
    # nothing; any other file object that answers None does not count,
    # having taken it all.
    unbuffered = isinstance(fp, io.RawIOBase)
    while True:
        written = fp.write(data)
        if written is None:
            if unbuffered:
                raise BlockingIOError(errno.EAGAIN, "the file object would block")
            return
        if written >= len(data):
            return
        data = data[written:]


def _file_mode(mode):
    """The kind of access that a KolpackFile mode asks for: "r", "w" or "x"."""
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    if "a" in mode:
        raise ValueError(
            f"invalid mode {mode!r}: appending is not supported, since a compressed "
            "stream has no end marker and appended data would be decoded as part of it"
        )
    kinds = {"r": "r", "rb": "r", "w": "w", "wb": "w", "x": "x", "xb": "x"}
    if mode not in kinds:
        raise ValueError(f"invalid mode {mode!r}")
    return kinds[mode]


class KolpackFile(io.BufferedIOBase):
    """A compressed file seen as its restored bytes.

    ``filename`` is a path (str, bytes or os.PathLike) or a file object
    opened in binary mode. Modes: "r"/"rb" to read, "w"/"wb" to write and
    "x"/"xb" to create a file that must not exist yet. Reading and seeking
    are as in gzip.GzipFile: seek decodes forward, and in a file being
    written it can only move forward, writing zero bytes.

    Once a write or flush of the underlying file object has failed (a full
    disk, or a non-blocking one that took part of a piece), the compressed
    bytes of that piece are lost from the middle of the stream: the file
    then refuses every write and flush, and close() closes it without
    ending the stream and raises OSError, so that the failure cannot pass
    for success. Leaving a ``with`` block on an exception closes it quietly,
    that exception going on.
    """

    def __init__(self, filename, mode="r"):
        self._fp = None
        self._close_fp = False
        self._buffer = None
        self._compressor = None
        # What a failed write or flush of self._fp said, when one did.
        self._failure = None
        kind = _file_mode(mode)
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, kind + "b")
            self._close_fp = True
            self.name = filename
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike object, or a file object")
        self._reading = kind == "r"
        if self._reading:
            self._buffer = io.BufferedReader(_Reader(self._fp), io.DEFAULT_BUFFER_SIZE)
        else:
            self._compressor = KolpackCompressor()
            self._pos = 0
        self.mode = "rb" if self._reading else "wb"

    # --- state

    @property
    def closed(self):
        return self._fp is None

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("file not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._reading:
            raise io.UnsupportedOperation("file not open for writing")
        self._check_whole()

    def _check_whole(self):
        if self._failure is not None:
            raise OSError(
                "the compressed stream is incomplete: an earlier write to the file failed "
                f"({self._failure})"
            )

    def _note_failure(self, error):
        self._failure = f"{type(error).__name__}: {error}"

    def readable(self):
        self._check_open()
        return self._reading

    def writable(self):
        self._check_open()
        return not self._reading

    def seekable(self):
        self._check_open()
        return True if not self._reading else self._buffer.seekable()

    def fileno(self):
        """The descriptor of the underlying compressed file."""
        return self._fp.fileno()

    def close(self):
        fp = self._fp
        if fp is None:
            return
        try:
            if not self._reading:
                self._check_whole()
                _write_all(fp, self._compressor.flush())
        finally:
            self._fp = None
            try:
                if self._buffer is not None:
                    self._buffer.close()
            finally:
                if self._close_fp:
                    fp.close()

    def __exit__(self, exc_type, exc, traceback):
        # The error that broke the stream is on its way already; closing must
        # not put the news of it in its place.
        try:
            self.close()
        except OSError:
            if exc_type is None or self._failure is None:
                raise

    # --- reading

    def read(self, size=-1):
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_reading()
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_reading()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_reading()
        return self._buffer.readinto1(b)

    def readline(self, size=-1):
        self._check_reading()
        return self._buffer.readline(size)

    def peek(self, size=0):
        self._check_reading()
        return self._buffer.peek(size)

    # --- writing

    def write(self, data):
        self._check_writing()
        with memoryview(data) as view:
            length = view.nbytes
            try:
                out = self._compressor.compress(view)
            except KolpackError as error:
                # The coder took the piece and dropped what it made of it.
                self._note_failure(error)
                raise
        try:
            if out:
                _write_all(self._fp, out)
        except BaseException as error:
            self._note_failure(error)
            raise
        self._pos += length
        return length

    def flush(self):
        # The coder may hold back bytes until the stream ends; the file
        # object below gets everything that is ready.
        self._check_open()
        if self._reading:
            return
        self._check_whole()
        if hasattr(self._fp, "flush"):
            try:
                self._fp.flush()
            except BaseException as error:
                self._note_failure(error)
                raise

    # --- position

    def tell(self):
        self._check_open()
        return self._buffer.tell() if self._reading else self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_open()
        if self._reading:
            return self._buffer.seek(offset, whence)
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence != io.SEEK_SET:
            raise ValueError("seek from the end is not supported in a file being written")
        if offset < self._pos:
            raise OSError("a file being written can only seek forward")
        zeros = bytes(min(offset - self._pos, 1024 * 1024))
        while self._pos < offset:
            self.write(zeros[: offset - self._pos])
        return self._pos


class _TextFile(io.TextIOWrapper):
    """The text layer of a KolpackFile: leaving a ``with`` block on the
    error that broke the stream below lets that error go on, as the
    KolpackFile itself does, rather than the news of it from close()."""

    def __exit__(self, exc_type, exc, traceback):
        broken = self.buffer._failure is not None
        try:
            self.close()
        except OSError:
            if exc_type is None or not broken:
                raise


def open(filename, mode="rb", *, encoding=None, errors=None, newline=None):
    """Open a compressed file in binary or text mode.

    ``filename`` is a path or a binary file object. ``mode`` is "r", "w" or
    "x" with "b" (binary, the default) or "t" (text through an
    io.TextIOWrapper, which takes encoding, errors and newline, and leaves
    a ``with`` block after a failed write as a KolpackFile does). Binary
    modes return a KolpackFile. Append modes are refused: a compressed
    stream has no end marker to append after.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode {mode!r}")
    else:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument '{name}' not supported in binary mode")
    binary = KolpackFile(filename, mode.replace("t", ""))
    if "t" not in mode:
        return binary
    try:
        # io.text_encoding (Python 3.10 on) only names the default that
        # TextIOWrapper takes from None before it.
        if hasattr(io, "text_encoding"):
            encoding = io.text_encoding(encoding)
        return _TextFile(binary, encoding, errors, newline)
    except BaseException:
        binary.close()
        raise
