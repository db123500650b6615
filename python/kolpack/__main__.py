# SPDX-License-Identifier: MIT
"""python3 -m kolpack: compress or restore files from the command line.

    python3 -m kolpack FILE...        compress each FILE into FILE.kol
    python3 -m kolpack -d FILE.kol... restore each into FILE
    python3 -m kolpack [-d] [-]       standard input to standard output
    -c writes to standard output; -f replaces existing outputs and follows
    symbolic links.

Several inputs are not compressed to standard output: the format holds one
file, and streams joined end to end would restore as one.

Only regular files are compressed or restored into files (-c reads a FIFO
or a device too). A symbolic link named as an input is left alone unless -f
is given, as by the kolpack command. The input is kept. Each output is
written under a temporary name beside its target and takes its name only
when it is whole; it gets the input's permission bits (never set-ID or
sticky bits) and times. Exit code 0: success, 1: an error (an output that
exists, several inputs to standard output), 2: an unknown option, or a
warning: an input changed while it was read (its output is kept), or one
that is not a regular file (a folder, a link), one to restore without the
suffix, or one to compress whose name has it already (-f compresses it),
was left alone. A standard output closed early (a pipe into head) ends the
run quietly by SIGPIPE.
"""

import argparse
import errno
import os
import shutil
import signal
import stat
import sys
import tempfile

import kolpack

SUFFIX = ".kol"
COPY_SIZE = 128 * 1024
# The warning of the kolpack command for an input that changed as it was read.
CHANGED_WHILE_READ = "changed while it was read (size or change time)"


class UsageError(Exception):
    """A file that cannot be worked on as asked; the others still are."""


class Skipped(Exception):
    """An input left alone, as the kolpack command leaves it: a warning."""


# Signals whose default ends the process: while one of them is at its
# default, it is taken over so that a temporary output is removed first.
# One ignored since the run began (nohup) stays ignored.
CAUGHT_SIGNALS = [
    getattr(signal, name)
    for name in ("SIGHUP", "SIGINT", "SIGTERM", "SIGQUIT", "SIGALRM", "SIGUSR1", "SIGUSR2",
                 "SIGXCPU", "SIGVTALRM", "SIGPROF")
    if hasattr(signal, name)
]


class OutputGone(BaseException):
    """Standard output is a pipe whose reader has gone (kolpack -dc x | head)."""


class Signalled(BaseException):
    """A caught signal, raised where the program stands to unwind it."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _on_signal(number, frame):
    # Another signal during the unwinding must not cut the cleanup short.
    for caught in CAUGHT_SIGNALS:
        if signal.getsignal(caught) is _on_signal:
            signal.signal(caught, signal.SIG_IGN)
    raise Signalled(number)


def _catch_signals():
    for number in CAUGHT_SIGNALS:
        if signal.getsignal(number) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(number, _on_signal)


def _hold_signals(how):
    """Hold the caught signals back (SIG_BLOCK) or let them come (SIG_UNBLOCK)."""
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(how, CAUGHT_SIGNALS)


def _copy(source, target, decompressing):
    """Compress or restore everything of the binary file object `source`."""
    if decompressing:
        with kolpack.KolpackFile(source, "rb") as restored:
            shutil.copyfileobj(restored, target, COPY_SIZE)
    else:
        with kolpack.KolpackFile(target, "wb") as packed:
            shutil.copyfileobj(source, packed, COPY_SIZE)


def _changed(source, info):
    """The warning for a regular file whose size or change time is no longer
    what `info` said when it was opened, else None."""
    if not stat.S_ISREG(info.st_mode):
        return None
    now = os.fstat(source.fileno())
    if now.st_size != info.st_size or now.st_ctime_ns != info.st_ctime_ns:
        return CHANGED_WHILE_READ
    return None


def _output_name(name, decompressing, force):
    """The output's name beside the input; an input whose name does not
    suit is left alone (a warning), as the kolpack command leaves it."""
    if not decompressing:
        if name.endswith(SUFFIX) and not force:
            raise Skipped(f"already has the {SUFFIX} suffix -- unchanged")
        return name + SUFFIX
    if not name.endswith(SUFFIX) or name == SUFFIX or name.endswith(os.sep + SUFFIX):
        raise Skipped("unknown suffix -- ignored")
    return name[: -len(SUFFIX)]


def _place(temporary, target, force):
    """Give the finished output its name; keep an existing file unless forced."""
    if force:
        os.replace(temporary, target)
        return
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise UsageError(f"{target} already exists (-f replaces it)") from None
    except OSError:
        # A file system without hard links: check, then rename.
        if os.path.lexists(target):
            raise UsageError(f"{target} already exists (-f replaces it)") from None
        os.rename(temporary, target)
        return
    os.unlink(temporary)


def _open_input(name, force, flags=0):
    """The descriptor of an input and its state. A symbolic link in the
    name's last part is followed only with -f, and a folder is not read:
    both are left alone, as the kolpack command leaves them (a warning)."""
    follow = 0 if force else getattr(os, "O_NOFOLLOW", 0)
    try:
        fd = os.open(name, os.O_RDONLY | flags | follow)
    except OSError as error:
        if error.errno == errno.ELOOP and follow and os.path.islink(name):
            raise Skipped("is a symbolic link -- ignored (use -f to follow it)") from None
        raise
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise Skipped("is a directory -- ignored")
    except BaseException:
        os.close(fd)
        raise
    return fd, info


def _open_regular(name, force):
    """Open an input whose output is a file: a regular file only, as the
    kolpack command takes. A FIFO is not waited on, nor a device read
    into a file without end; -c reads either."""
    nonblocking = getattr(os, "O_NONBLOCK", 0)
    fd, info = _open_input(name, force, nonblocking)
    try:
        if not stat.S_ISREG(info.st_mode):
            raise Skipped("not a regular file -- ignored")
        if nonblocking:
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb"), info
    except BaseException:
        os.close(fd)
        raise


def _to_file(name, decompressing, force):
    source, info = _open_regular(name, force)
    with source:
        target = _output_name(name, decompressing, force)
        if not force and os.path.lexists(target):
            raise UsageError(f"{target} already exists (-f replaces it)")
        folder = os.path.dirname(target) or "."
        # A signal waits until the name is known to the cleanup below.
        _hold_signals(signal.SIG_BLOCK)
        try:
            # A short hidden name, that fits wherever the target's name does.
            fd, temporary = tempfile.mkstemp(dir=folder, prefix=".kol")
        except BaseException:
            _hold_signals(signal.SIG_UNBLOCK)
            raise
        try:
            _hold_signals(signal.SIG_UNBLOCK)
            with os.fdopen(fd, "wb") as out:
                _copy(source, out, decompressing)
                warning = _changed(source, info)
                out.flush()  # before the times, which a later write would change
                # The permission bits only: a set-user-ID output of another
                # user's bytes would run with the rights of the one writing it.
                mode = info.st_mode & 0o777
                # Made under the folder's group (one that hands its group to
                # new files): the input's group, or where that cannot be, a
                # group that may do no more than everyone, for its members
                # may be those the input kept out.
                if hasattr(os, "fchown") and os.fstat(out.fileno()).st_gid != info.st_gid:
                    try:
                        os.fchown(out.fileno(), -1, info.st_gid)
                    except OSError:
                        pass
                    if os.fstat(out.fileno()).st_gid != info.st_gid:
                        mode &= ~0o070 | ((mode & 0o007) << 3)
                os.fchmod(out.fileno(), mode)
                os.utime(out.fileno(), ns=(info.st_atime_ns, info.st_mtime_ns))
            _place(temporary, target, force)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
    return warning


def _same_file(source, out):
    """Whether standard output is the regular file being read."""
    try:
        read = os.fstat(source.fileno())
        written = os.fstat(out.fileno())
    except (OSError, ValueError, AttributeError):
        return False
    return stat.S_ISREG(read.st_mode) and os.path.samestat(read, written)


def _standard(stream, shown=None):
    """The binary side of a standard stream; one closed when the run began is None."""
    if stream is None:
        words = os.strerror(errno.EBADF)
        raise UsageError(f"{shown}: {words}" if shown else words)
    return stream.buffer


def _to_stdout(name, decompressing, force):
    try:
        return _write_stdout(name, decompressing, force)
    except BrokenPipeError:
        # Only standard output is written here.
        raise OutputGone() from None


def _write_stdout(name, decompressing, force):
    out = _standard(sys.stdout, "standard output")
    if not decompressing and not force and out.isatty():
        raise UsageError("compressed data not written to a terminal (-f writes it)")
    if name == "-":
        if decompressing and not force and sys.stdin is not None and sys.stdin.isatty():
            raise UsageError("compressed data not read from a terminal (-f reads it)")
        _stream(_standard(sys.stdin), out, decompressing)
        warning = None
    else:
        fd, info = _open_input(name, force)
        with os.fdopen(fd, "rb") as source:
            _stream(source, out, decompressing)
            warning = _changed(source, info)
    out.flush()
    return warning


def _stream(source, out, decompressing):
    # Standard output that is the input would be read back as it is written
    # (-c file >> file), and grow without end.
    if _same_file(source, out):
        raise UsageError("input and output are the same file")
    _copy(source, out, decompressing)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m kolpack",
        description="Compress FILEs into FILE.kol, or restore them with -d. "
        "Without FILE, or with -, standard input goes to standard output.",
    )
    parser.add_argument("-d", "--decompress", action="store_true", help="restore instead of compressing")
    parser.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    parser.add_argument("-f", "--force", action="store_true", help="replace existing outputs, follow symbolic links")
    parser.add_argument("files", nargs="*", metavar="FILE")
    args = parser.parse_args(argv)
    names = args.files or ["-"]
    if not args.decompress and sum(1 for n in names if n == "-" or args.stdout) > 1:
        # Streams joined end to end would restore as one file with the
        # second signature among its bytes.
        parser.exit(1, f"{parser.prog}: one compressed stream holds one file; "
                    "several inputs cannot be compressed to standard output\n")

    status = 0
    for name in names:
        shown = "(standard input)" if name == "-" else name
        try:
            if name == "-" or args.stdout:
                warning = _to_stdout(name, args.decompress, args.force)
            else:
                warning = _to_file(name, args.decompress, args.force)
        except (OSError, UsageError) as error:
            detail = error.strerror if isinstance(error, OSError) and error.strerror else error
            _say(f"{parser.prog}: {shown}: {detail}")
            status = 1
        except Skipped as skipped:
            _say(f"{parser.prog}: {shown}: {skipped}")
            status = status or 2
        else:
            if warning:
                _say(f"{parser.prog}: {shown}: {warning}")
                # An error counts for more.
                status = status or 2
    return status


def _say(message):
    # Closed standard error: print() would write to standard output.
    if sys.stderr is not None:
        print(message, file=sys.stderr)


def _run():
    _catch_signals()
    try:
        return main()
    except OutputGone:
        # Nothing is left to say and nowhere to say it: end quietly, as
        # SIGPIPE ends the kolpack command. Python ignores SIGPIPE, and
        # would write to the pipe once more on its way out.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        if hasattr(signal, "SIGPIPE"):
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGPIPE)
        return 1
    except Signalled as caught:
        # Cleaned up: end as the signal would have ended us.
        signal.signal(caught.number, signal.SIG_DFL)
        _hold_signals(signal.SIG_UNBLOCK)
        os.kill(os.getpid(), caught.number)
        raise


if __name__ == "__main__":
    sys.exit(_run())
