// SPDX-License-Identifier: MIT
// The job over one input, from its descriptor to its output's name.
#include "job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "fd_io.hpp"
#include "platform/posix_names.hpp"
#include "stream_end.hpp"
#include "temp_output.hpp"

namespace kolpack::tool {
namespace {

constexpr std::string_view CutShort =
    "ends where the compressor never ends a stream: it was cut short";
constexpr std::string_view ChangedWhileRead = "changed while it was read (size or change time)";
constexpr const char* TheirFifo = "another user's FIFO or device in a shared folder; not written";
constexpr const char* TheirFolder =
    "another user's link in a shared folder on its way; not followed";

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Flushes `fd` to the disk; a file that cannot be flushed by its nature (a
// pipe, a terminal) or where nothing can be (a read-only file system)
// counts as flushed.
bool Flushed(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A folder is opened for the calls on names in it only, as posix::OpenFolder
// opens it.
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A folder opened once, for every call on the names in it.
class Folder {
 public:
  // `walked.given`: the length of the part of `path` that the user gave,
  // when the rest was found by the walk of -r. That part must still be the
  // folder that the walk began in, and below it each folder is opened in
  // the one before it, never through a link: one put there since the walk
  // would lead out of the tree.
  explicit Folder(const std::string& path, const Walked& walked = {}) {
    std::string::size_type cut = path.rfind('/');
    std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    base_ = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::size_t given = walked.given;
    if (given == 0 || cut == std::string::npos) {
      // A step at a time: another user's link on the way in a folder that
      // others may write is not followed (EPERM).
      error_ = posix::OpenFolder(AT_FDCWD, dir.c_str(), fd_);
      return;
    }
    if (int error = posix::OpenFolder(AT_FDCWD, path.substr(0, given).c_str(), fd_)) {
      error_ = error;
      return;
    }
    struct stat top;
    if (fd_ >= 0 && (::fstat(fd_, &top) != 0 || !walked.known || top.st_dev != walked.dev ||
                     top.st_ino != walked.ino)) {
      ::close(fd_);
      fd_ = -1;
      errno = ELOOP;
    }
    for (std::size_t at = given; fd_ >= 0 && at < cut;) {
      std::size_t end = path.find('/', at);
      std::string step = path.substr(at, end - at);
      at = end + 1;
      if (step.empty()) continue;
      int next = ::openat(fd_, step.c_str(), FolderFlags | O_NOFOLLOW);
      if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) errno = ELOOP;
      ::close(fd_);
      fd_ = next;
    }
    if (fd_ < 0) error_ = errno;
  }
  // The same folder, for the name `path` in it.
  Folder(const Folder& folder, const std::string& path) {
    std::string::size_type cut = path.rfind('/');
    base_ = cut == std::string::npos ? path : path.substr(cut + 1);
    fd_ = ::fcntl(folder.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) error_ = errno;
  }
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

struct Runner::Input {
  std::string name;   // as given, "-" for standard input
  std::string shown;  // in messages
  bool is_stdin = false;
  // Its folder, opened once: the output beside it and its removal go there
  // even if a folder on the way is swapped meanwhile.
  std::unique_ptr<Folder> folder;
  int fd = -1;
  struct stat st = {};  // when the job began

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (!is_stdin && fd >= 0) ::close(fd);
  }
};

struct Runner::Coded {
  kolpack::Error error;
  int read_errno = 0;
  int write_errno = 0;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  bool cut = false;
};

std::string ListLine(std::uint64_t packed, std::uint64_t original, std::string_view name) {
  char text[64];
  if (packed > 0)
    std::snprintf(text, sizeof text, "%12llu  %12llu  %7.3f  ",
                  static_cast<unsigned long long>(packed),
                  static_cast<unsigned long long>(original),
                  static_cast<double>(original) / static_cast<double>(packed));
  else
    std::snprintf(text, sizeof text, "%12llu  %12llu  %7s  ",
                  static_cast<unsigned long long>(packed),
                  static_cast<unsigned long long>(original), "-");
  return text + std::string(name) + "\n";
}

Report Runner::Run(const std::string& name, unsigned slot, const Walked& walked) {
  Report report;
  report.quiet = options_.verbosity == 0;
  Input in;
  in.name = name;
  if (name == "-") {
    in.is_stdin = true;
    in.shown = "stdin";
    in.fd = STDIN_FILENO;
    if (start_.stdin_closed) {
      report.Fail(in.shown, Words(EBADF));
      return report;
    }
    if (::fstat(in.fd, &in.st) != 0) {
      report.Fail(in.shown, Words(errno));
      return report;
    }
    RunInput(in, report, slot);
    return report;
  }
  in.shown = Shown(name);
  // Only a job that writes to a stream reads what is not a regular file, and
  // only one that the user named: the others must not wait on a FIFO they
  // will refuse, nor on one that someone put in a tree that -r walks.
  bool any_kind = !walked.found && (options_.to_stdout || options_.mode == Mode::Test ||
                                    options_.mode == Mode::List);
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (any_kind ? 0 : O_NONBLOCK) |
              (options_.force ? 0 : O_NOFOLLOW);
  const std::size_t given = walked.given;
  in.folder = std::make_unique<Folder>(name, walked);
  if (given > 0 && in.folder->error() == ELOOP) {
    report.Warn(name, "a folder on its way was replaced -- ignored");
    return report;
  }
  if (in.folder->error() == 0 && !in.folder->base().empty()) {
    in.fd = ::openat(in.folder->fd(), in.folder->base().c_str(), flags);
  } else if (given > 0) {
    if (in.folder->error() == EPERM) {
      report.Fail(name, TheirFolder);
      return report;
    }
    report.Fail(name, Words(in.folder->error() != 0 ? in.folder->error() : ENOENT));
    return report;
  } else {
    // A folder that cannot be opened alone, or a name that ends in one.
    in.folder.reset();
    in.fd = ::open(name.c_str(), flags);
  }
  if (in.fd < 0) {
    struct stat link;
    if (errno == ELOOP && !options_.force && ::lstat(name.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode))
      report.Warn(name, "is a symbolic link -- ignored (use -f to follow it)");
    else
      report.Fail(name, Words(errno));
    return report;
  }
  if (::fstat(in.fd, &in.st) != 0) {
    report.Fail(name, Words(errno));
    return report;
  }
  if (S_ISDIR(in.st.st_mode)) {
    report.Warn(name, "is a directory -- ignored");
    return report;
  }
  if (walked.found && !S_ISREG(in.st.st_mode)) {
    report.Warn(name, "not a regular file -- ignored");
    return report;
  }
  if (!any_kind) ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  RunInput(in, report, slot);
  return report;
}

void Runner::RunInput(Input& in, Report& report, unsigned slot) {
  if (!Packing() && !options_.force && ::isatty(in.fd))
    return report.Fail(in.shown, "compressed data not read from a terminal (use -f to force)");
  if (options_.mode == Mode::Test || options_.mode == Mode::List) return Check(in, report);
  if (options_.to_stdout) return ToStdout(in, report);
  if (in.is_stdin) {
    if (options_.output) return ToFile(in, *options_.output, false, report, slot);
    return ToStdout(in, report);
  }
  if (!S_ISREG(in.st.st_mode)) return report.Warn(in.name, "not a regular file -- ignored");
  if ((in.st.st_mode & (S_ISUID | S_ISGID)) && !options_.force)
    return report.Warn(in.name, "is set-user-ID or set-group-ID -- ignored (use -f)");
  std::string target;
  bool beside = false;
  const std::string& suffix = options_.suffix;
  if (options_.output) {
    target = *options_.output;
  } else if (Packing()) {
    if (EndsWith(in.name, suffix) && !options_.force)
      return report.Warn(in.name, "already has the " + suffix + " suffix -- unchanged");
    target = in.name + suffix;
    beside = true;
  } else {
    if (!EndsWith(in.name, suffix) || in.name.size() == suffix.size() ||
        in.name[in.name.size() - suffix.size() - 1] == '/')
      return report.Warn(in.name, "unknown suffix -- ignored");
    target = in.name.substr(0, in.name.size() - suffix.size());
    beside = true;
  }
  ToFile(in, target, beside, report, slot);
}

Runner::Coded Runner::Code(Input& in, int out_fd) {
  StreamEnd end;
  FdInput reader(in.fd, Packing() ? nullptr : &end);
  FdOutput writer(out_fd);
  std::uint64_t last = 0;
  ProgressFn progress;
  if (bar_ != nullptr)
    progress = [this, &last](std::uint64_t done, std::optional<std::uint64_t>) {
      bar_->Add(done - last);
      last = done;
    };
  Coded coded;
  const CompressOptions options{options_.file_threads > 1 ? options_.file_threads : 0};
  // A regular file read from its start, of a megabyte or more for each
  // thread, is read by position: the threads then each code a stretch of
  // it. Shorter files, and those whose stated size is no guide (the
  // kernel's files state 0 or a page), are read to their end. So is
  // standard input that is such a file, which is then left at its end, as
  // reading it through would have left it for whoever reads it next.
  const auto size = static_cast<std::uint64_t>(in.st.st_size);
  const bool by_position = Packing() && options.threads > 1 && S_ISREG(in.st.st_mode) &&
                           size >= (std::uint64_t{options.threads} << 20) &&
                           ::lseek(in.fd, 0, SEEK_CUR) == 0;
  if (by_position) {
    coded.error = compress(reader.AtReader(), size, writer.Writer(), options, progress);
    if (in.is_stdin && !coded.error) ::lseek(in.fd, static_cast<off_t>(size), SEEK_SET);
  } else if (Packing())
    coded.error = compress(reader.Reader(), writer.Writer(), options, progress);
  else
    coded.error = decompress(reader.Reader(), writer.Writer(), progress);
  if (!coded.error)
    if (int failed = writer.Finish()) coded.error = ErrnoError(failed, true);
  coded.read_errno = reader.error();
  coded.write_errno = writer.error();
  coded.read = by_position && !coded.error ? size : reader.bytes();
  coded.written = writer.bytes();
  coded.cut = !Packing() && !coded.error && !end.WriterEnd();
  return coded;
}

bool Runner::Failed(const Coded& coded, const Input& in, const std::string& out_name,
                    Report& report) {
  if (!coded.error) return false;
  if (coded.write_errno != 0)
    report.Fail(out_name, Words(coded.write_errno));
  else if (coded.read_errno != 0)
    report.Fail(in.shown, Words(coded.read_errno));
  else
    report.Fail(in.shown, coded.error.message());
  return true;
}

bool Runner::Changed(const Input& in) const {
  if (in.is_stdin || !S_ISREG(in.st.st_mode)) return false;
  struct stat now;
  if (::fstat(in.fd, &now) != 0) return true;
  return now.st_size != in.st.st_size || now.st_ctim.tv_sec != in.st.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != in.st.st_ctim.tv_nsec;
}

void Runner::Listed(Report& report, std::uint64_t packed, std::uint64_t original,
                    const std::string& name) {
  if (options_.mode == Mode::List) {
    report.out += ListLine(packed, original, name);
    totals.packed += packed;
    totals.original += original;
    ++totals.files;
  } else if (options_.verbosity > 1) {
    report.Note(name + ": OK");
  }
}

void Runner::Check(Input& in, Report& report) {
  Coded coded = Code(in, -1);
  if (Failed(coded, in, "", report)) return;
  if (coded.cut) {
    if (options_.mode == Mode::Test) return report.Fail(in.shown, CutShort);
    report.Warn(in.shown, CutShort);
  }
  if (Changed(in)) report.Warn(in.shown, ChangedWhileRead);
  Listed(report, coded.read, coded.written, in.shown);
}

void Runner::ToStdout(Input& in, Report& report) {
  if (start_.stdout_closed) return report.Fail("stdout", Words(EBADF));
  // Standard output that is the input itself would be read back as it is
  // written (kolpack -c file >> file), growing without end.
  struct stat out;
  if (S_ISREG(in.st.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 && Same(out, in.st))
    return report.Fail(in.shown, "input and output are the same file");
  if (Packing() && !options_.force && ::isatty(STDOUT_FILENO))
    return report.Fail("stdout", "compressed data not written to a terminal (use -f to force)");
  Coded coded = Code(in, STDOUT_FILENO);
  if (Failed(coded, in, "stdout", report)) return;
  if (options_.sync && !Flushed(STDOUT_FILENO)) return report.Fail("stdout", Words(errno));
  if (coded.cut) report.Warn(in.shown, CutShort);
  if (Changed(in)) report.Warn(in.shown, ChangedWhileRead);
}

void Runner::ToDevice(Input& in, const std::string& target, int fd, Report& report) {
  if (Packing() && !options_.force && ::isatty(fd)) {
    ::close(fd);
    return report.Fail(target, "compressed data not written to a terminal (use -f to force)");
  }
  Coded coded = Code(in, fd);
  ::close(fd);
  if (Failed(coded, in, target, report)) return;
  if (coded.cut) report.Warn(in.shown, CutShort);
  if (Changed(in)) report.Warn(in.shown, ChangedWhileRead);
  if (options_.verbosity > 1) report.Note(in.shown + ": -- written to " + Shown(target));
}

void Runner::ToFile(Input& in, const std::string& target, bool beside, Report& report,
                    unsigned slot) {
  // Without the input's folder (standard input, or a name given whole whose
  // folder could not be opened alone) the target's is opened by its name.
  Folder folder = beside && in.folder ? Folder(*in.folder, target) : Folder(target);
  if (folder.error() != 0)
    return report.Fail(target, folder.error() == ENOENT || folder.error() == ENOTDIR
                                   ? "no such folder"
                               : folder.error() == EPERM ? TheirFolder
                                                         : Words(folder.error()));
  const std::string& base = folder.base();
  if (base.empty() || base == "." || base == "..") return report.Fail(target, "is a directory");

  bool replace = false;
  struct stat link;
  if (::fstatat(folder.fd(), base.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
    // In a folder that others may write, a name that someone else put there
    // (neither we nor the folder's owner) is not followed and not written
    // into: it may lead to a FIFO that they read.
    struct stat dir;
    bool foreign = ::fstat(folder.fd(), &dir) != 0 || posix::Foreign(dir, link);
    if (foreign && (S_ISCHR(link.st_mode) || S_ISFIFO(link.st_mode)))
      return report.Fail(target, TheirFifo);
    struct stat there = link;
    bool followed = !foreign && (!S_ISLNK(link.st_mode) ||
                                 ::fstatat(folder.fd(), base.c_str(), &there, 0) == 0);
    if (S_ISREG(in.st.st_mode) && (Same(link, in.st) || (followed && Same(there, in.st))))
      return report.Fail(in.shown, "input and output are the same file");
    // A name that leads to standard output (/dev/stdout) is standard output.
    struct stat out;
    if (followed && ::fstat(STDOUT_FILENO, &out) == 0 && Same(out, there))
      return ToStdout(in, report);
    if (followed && (S_ISCHR(there.st_mode) || S_ISFIFO(there.st_mode))) {
      // Devices and FIFOs are written into, never replaced: only the very
      // one that the look found, and through links only where each of them
      // and the end pass the rule above in their own folders.
      posix::Place place;
      posix::Reach reach = posix::Reach::Absent;
      struct stat seen;
      if (int error = posix::Resolve(folder.fd(), base.c_str(), place, reach, seen))
        return report.Fail(target, error == EPERM ? TheirFifo : Words(error));
      bool changed = reach != posix::Reach::InPlace || !Same(seen, there);
      int fd = changed ? -1 : posix::OpenInPlace(place, seen, changed);
      if (changed) return report.Fail(target, "changed while it was opened; not written");
      if (fd < 0) return report.Fail(target, Words(errno));
      return ToDevice(in, target, fd, report);
    }
    if (followed && S_ISDIR(there.st_mode)) return report.Fail(target, "is a directory");
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode))
      return report.Fail(target, "not a regular file; not replaced");
    if (!options_.force) return report.Warn(target, "already exists; not overwritten (use -f)");
    replace = true;
  } else if (errno != ENOENT) {
    return report.Fail(target, Words(errno));
  }

  TempOutput temp(folder.fd(), slot);
  if (temp.error() != 0) return report.Fail(target, Words(temp.error()));
  Coded coded = Code(in, temp.fd());
  if (Failed(coded, in, target, report)) return;
  bool changed = Changed(in);

  // The group where allowed, then the permission bits and the time stamp,
  // all on the descriptor; the owner only once the file has its name.
  // Set-id and sticky bits never travel.
  mode_t mode = start_.new_mode;
  bool owner_after = false;
  if (!in.is_stdin) {
    // The new file's owner is ours and its group ours or its folder's.
    struct stat made;
    bool known = ::fstat(temp.fd(), &made) == 0;
    if (!known || made.st_gid != in.st.st_gid)
      ::fchown(temp.fd(), static_cast<uid_t>(-1), in.st.st_gid);  // a group of ours may do
    // Another owner is for the superuser. Under a hidden name in a folder
    // that others may write, a file of theirs could be exchanged by them
    // for one of their own, which the rename would then make the output.
    owner_after = !known || made.st_uid != in.st.st_uid;
    mode = in.st.st_mode & 0777;
    // Under another group than the input's, the group gets no more than
    // everyone: its members may be those the input kept out.
    if (::fstat(temp.fd(), &made) != 0 || made.st_gid != in.st.st_gid)
      mode &= ~static_cast<mode_t>(070) | ((mode & 07) << 3);
  }
  if (::fchmod(temp.fd(), mode) != 0) return report.Fail(target, Words(errno));
  if (!in.is_stdin) {
    struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
    ::futimens(temp.fd(), times);  // a time stamp that cannot be set is no failure
  }
  bool durable = options_.sync || options_.remove_input;
  if (durable && ::fsync(temp.fd()) != 0) return report.Fail(target, Words(errno));
  if (int failed = temp.Commit(base, replace)) {
    if (failed == EEXIST) return report.Warn(target, "already exists; not overwritten (use -f)");
    return report.Fail(target, Words(failed));
  }
  if (owner_after && ::fchown(temp.fd(), in.st.st_uid, static_cast<gid_t>(-1)) == 0 && durable)
    ::fsync(temp.fd());
  const char* kept = options_.remove_input ? "; input kept" : "";
  if (durable) {
    // The name is on the disk only with its folder: an input is never
    // removed, and --sync never succeeds, without it.
    int dir = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool flushed = dir >= 0 && Flushed(dir);
    int error = errno;
    if (dir >= 0) ::close(dir);
    if (!flushed)
      return report.Fail(target, "its folder was not flushed to the disk: " + Words(error) + kept);
  }

  if (options_.verbosity > 1) {
    std::string line = in.shown + ":";
    if (Packing() && coded.read > 0) {
      char percent[32];
      std::snprintf(
          percent, sizeof percent, " %.1f%%",
          100.0 * (1.0 - static_cast<double>(coded.written) / static_cast<double>(coded.read)));
      line += percent;
    }
    report.Note(line + " -- created " + Shown(target));
  }
  if (coded.cut) report.Warn(in.shown, std::string(CutShort) + kept);
  if (changed) report.Warn(in.shown, std::string(ChangedWhileRead) + kept);
  if (options_.remove_input && !in.is_stdin && !coded.cut && !changed) RemoveInput(in, report);
}

void Runner::RemoveInput(const Input& in, Report& report) {
  Folder folder = in.folder ? Folder(*in.folder, in.name) : Folder(in.name);
  struct stat link, there;
  if (folder.error() == EPERM)
    return report.Fail(in.name, std::string("not removed: ") + TheirFolder);
  if (folder.error() != 0 ||
      ::fstatat(folder.fd(), folder.base().c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
    return report.Fail(in.name, "cannot remove: " + Words(folder.error() ? folder.error() : errno));
  bool same = Same(link, in.st) ||
              (S_ISLNK(link.st_mode) &&
               ::fstatat(folder.fd(), folder.base().c_str(), &there, 0) == 0 && Same(there, in.st));
  if (!same) return report.Warn(in.name, "was replaced while it was read; not removed");
  if (::unlinkat(folder.fd(), folder.base().c_str(), 0) != 0)
    report.Fail(in.name, "cannot remove: " + Words(errno));
}

}  // namespace kolpack::tool
