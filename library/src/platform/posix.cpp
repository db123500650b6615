// SPDX-License-Identifier: MIT
// POSIX implementation of the platform seam: each call maps onto the
// matching system call, and errno onto a DOS error number.
//
// A new output is made in the folder that its name ends in (the folder of a
// link's target, when the name is a link to a regular file or to nothing),
// opened once and used by descriptor from then on. Where the file system
// allows, it is an unnamed file (O_TMPFILE) that is linked in at the end, so
// that even a killed process leaves nothing; elsewhere it is a short hidden
// name, private (0600) until it is renamed over the output. A name that
// reaches a device, a FIFO or a terminal is opened and written in place. In
// a folder that others may write, a link, device or FIFO that someone else
// put there is neither followed nor written into, whether it is the name
// itself or a step on a link's way (posix_names.hpp): the output is refused
// rather than written where it leads. The output takes the
// input's group where it was made under another.

// Files beyond 4 GiB also on 32-bit systems.
#define _FILE_OFFSET_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // O_TMPFILE, AT_EMPTY_PATH
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolpack/kolpack.h"
#include "platform/platform.hpp"
#include "platform/posix_names.hpp"

namespace kolpack {
namespace {

using posix::Place;
using posix::Reach;

enum class Direction { Reading, Writing, Other };

std::uint16_t DosError(int error, Direction direction) {
  switch (error) {
    case ENOENT:
      return KOLPACK_DOS_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return KOLPACK_DOS_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return KOLPACK_DOS_TOO_MANY_OPEN;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return KOLPACK_DOS_ACCESS_DENIED;
    case EBADF:
      return KOLPACK_DOS_INVALID_HANDLE;
    case ENOMEM:
      return KOLPACK_DOS_NO_MEMORY;
    case EIO:
      if (direction == Direction::Writing) return KOLPACK_DOS_WRITE_FAULT;
      if (direction == Direction::Reading) return KOLPACK_DOS_READ_FAULT;
      return KOLPACK_DOS_GENERAL_FAILURE;
    default:
      return KOLPACK_DOS_GENERAL_FAILURE;
  }
}

bool FullDisk(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

FileId IdOf(const struct stat& st) {
  FileId id;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  id.index = static_cast<std::uint64_t>(st.st_ino);
  id.regular = S_ISREG(st.st_mode);
  id.size = id.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mode = static_cast<std::uint16_t>(st.st_mode & 0777);
  id.group = static_cast<std::uint32_t>(st.st_gid);
  return id;
}

bool SameFile(const struct stat& a, const FileId& b) {
  return static_cast<std::uint64_t>(a.st_dev) == b.volume &&
         static_cast<std::uint64_t>(a.st_ino) == b.index;
}

void CloseQuietly(std::intptr_t fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
}

// Six letters or digits for a temporary name, different on every call.
void RandomSuffix(char* out) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
#if defined(__linux__)
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) bits = 0;
#endif
  bits ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
              0x9E3779B97F4A7C15ull +
          counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull + static_cast<std::uint64_t>(::getpid());
  for (int i = 0; i < 6; ++i) {
    out[i] = letters[bits % 62];
    bits /= 62;
  }
  out[6] = '\0';
}

constexpr char TempPrefix[] = ".kol";

// A new file under a fresh hidden name in `folder`, kept in `name`, created
// with `mode`: its descriptor, or -1 with errno (and `name` empty).
int CreateHidden(int folder, char (&name)[NewFileNameSize], mode_t mode) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::memcpy(name, TempPrefix, sizeof TempPrefix - 1);
    RandomSuffix(name + sizeof TempPrefix - 1);
    do {
      fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) name[0] = '\0';
  return fd;
}

// Removes `name` from `folder` while it is still the file `id` names.
void RemoveIfSame(int folder, const char* name, const FileId& id) {
  struct stat st;
  if (name[0] != '\0' && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, id))
    ::unlinkat(folder, name, 0);
}

// The permission bits that a create with 0666 gives in this process, in
// `folder`. The mask is read, never set: umask() would change it for every
// thread. Without /proc an empty file is made for a moment to show it;
// where even that fails, the most private mask is taken.
std::uint16_t CreateMode(int folder) {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    unsigned mask = 0;
    bool found = false;
    char line[128];
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<std::uint16_t>(0666 & ~mask);
  }
  char probe[NewFileNameSize];
  const int fd = CreateHidden(folder, probe, 0666);
  if (fd < 0) return 0600;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known) RemoveIfSame(folder, probe, IdOf(st));
  ::close(fd);
  return known ? static_cast<std::uint16_t>(st.st_mode & 0666) : 0600;
}

// Links an unnamed file into `folder` under `name`; never replaces a name.
int LinkIn(int fd, int folder, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
  if (error == EEXIST) return error;
#if defined(AT_EMPTY_PATH)
  if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return errno;
#endif
  return error;
}

// Links an unnamed file in under a fresh temporary name, kept in `temp`.
int LinkAsTemp(int fd, int folder, char (&temp)[NewFileNameSize]) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::memcpy(temp, TempPrefix, sizeof TempPrefix - 1);
    RandomSuffix(temp + sizeof TempPrefix - 1);
    int error = LinkIn(fd, folder, temp);
    if (error != EEXIST) {
      if (error != 0) temp[0] = '\0';
      return error;
    }
  }
  temp[0] = '\0';
  return EEXIST;
}

void Release(NewFile& file) {
  CloseQuietly(file.Unnamed);
  CloseQuietly(file.Folder);
  file.Unnamed = -1;
  file.Folder = -1;
  file.Live = false;
}

std::uint16_t AttributesOf(const struct stat& st) {
  std::uint16_t word = 0;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) word |= AttrReadOnly;
  if (S_ISDIR(st.st_mode))
    word |= AttrDirectory;
  else
    word |= AttrArchive;  // POSIX keeps no archive bit: files always read as changed
  return word;
}

class PosixPlatform final : public Platform {
 public:
  explicit PosixPlatform(bool unnamed) : unnamed_(unnamed) {}

  std::uint16_t Create(const char* name, NewFile& file) override {
    Place place;
    Reach reach = Reach::Absent;
    struct stat seen;
    if (int error = posix::Resolve(AT_FDCWD, name, place, reach, seen))
      return DosError(error, Direction::Other);
    if (std::strlen(place.leaf) >= sizeof file.Name) return KOLPACK_DOS_PATH_NOT_FOUND;

    if (reach == Reach::InPlace) {
      // Only what the look found is written in place, never what was put
      // there since.
      bool changed = false;
      int fd = posix::OpenInPlace(place, seen, changed);
      if (fd < 0) return changed ? KOLPACK_DOS_ACCESS_DENIED : DosError(errno, Direction::Other);
      file.Handle = fd;
      file.Direct = true;
      return 0;
    }

    int fd = -1;
    std::uint16_t mode = 0;
    bool mode_known = false;
#if defined(O_TMPFILE)
    if (unnamed_) {
      do {
        fd = ::openat(place.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return DosError(errno, Direction::Other);
    }
    struct stat st;
    if (fd >= 0) {
      // Linked in at the end through /proc; where that is not to be had, a
      // temporary name serves instead.
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      struct stat seen;
      // Its mode is what a create gives, for a temporary name in its place
      // too: without /proc the mask cannot be read otherwise.
      mode_known = ::fstat(fd, &st) == 0;
      if (mode_known) mode = static_cast<std::uint16_t>(st.st_mode & 0777);
      if (!mode_known || ::stat(path, &seen) != 0 || seen.st_ino != st.st_ino ||
          seen.st_dev != st.st_dev) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      int handle = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (handle < 0) {
        ::close(fd);
        return DosError(errno, Direction::Other);
      }
      file.Unnamed = fd;
      fd = handle;
    }
#endif
    if (fd < 0) {
      fd = CreateHidden(place.folder, file.Temp, 0600);
      if (fd < 0) return DosError(errno, Direction::Other);
      if (!mode_known) mode = CreateMode(place.folder);
    }
    struct stat made;
    if (::fstat(fd, &made) != 0) made = {};
    file.Id = IdOf(made);
    file.Handle = fd;
    file.Mode = mode;
    file.Existed = reach == Reach::Regular;
    file.Folder = place.folder;
    place.folder = -1;
    std::strcpy(file.Name, place.leaf);
    file.Live = true;
    return 0;
  }

  std::uint16_t Commit(NewFile& file) override {
    const int folder = static_cast<int>(file.Folder);
    int error = 0;
    if (file.Unnamed >= 0) {
      // Straight under the name when nothing stands there; otherwise under a
      // temporary name first, so that the rename replaces in one step.
      error = file.Existed ? EEXIST : LinkIn(static_cast<int>(file.Unnamed), folder, file.Name);
      if (error == EEXIST)
        error = LinkAsTemp(static_cast<int>(file.Unnamed), folder, file.Temp);
      else if (error == 0)
        file.Temp[0] = '\0';
    }
    if (error == 0 && file.Temp[0] != '\0') {
      struct stat st;
      // The temporary may have been swapped by someone who can write here.
      if (::fstatat(folder, file.Temp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, file.Id))
        error = EACCES;
      else if (::renameat(folder, file.Temp, folder, file.Name) != 0)
        error = errno;
      else
        file.Temp[0] = '\0';
    }
    if (error != 0) return DosError(error, Direction::Other);
    Release(file);
    return 0;
  }

  void Discard(NewFile& file) override {
    if (!file.Live) return;
    // The temporary name goes while it is still the new file itself.
    RemoveIfSame(static_cast<int>(file.Folder), file.Temp, file.Id);
    file.Temp[0] = '\0';
    Release(file);
  }

  bool NamesTarget(const char* name, const NewFile& file) override {
    Place place;
    Reach reach = Reach::Absent;
    struct stat seen, a, b;
    return posix::Resolve(AT_FDCWD, name, place, reach, seen) == 0 && file.Folder >= 0 &&
           ::fstat(place.folder, &a) == 0 && ::fstat(static_cast<int>(file.Folder), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino && std::strcmp(place.leaf, file.Name) == 0;
  }

  std::uint16_t Open(const char* name, FileHandle& handle) override {
    return OpenWith(name, O_RDONLY, handle);
  }

  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override {
    done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
      ssize_t n = ::read(static_cast<int>(handle), bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return DosError(errno, Direction::Reading);
      }
      if (n == 0) break;  // end of the file
      done += static_cast<std::uint32_t>(n);
    }
    return 0;
  }

  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override {
    done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < count) {
      ssize_t n = ::write(static_cast<int>(handle), bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (FullDisk(errno)) return 0;  // a short write: the caller sees the disk full
        return DosError(errno, Direction::Writing);
      }
      if (n == 0) return 0;
      done += static_cast<std::uint32_t>(n);
    }
    return 0;
  }

  std::uint16_t Close(FileHandle handle) override {
    // The descriptor is gone even when close reports an error; never retry it.
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR)
      return DosError(errno, Direction::Writing);
    return 0;
  }

  std::uint16_t GetFileTime(FileHandle handle, FileTime& time) override {
    struct stat st;
    if (::fstat(static_cast<int>(handle), &st) != 0) return DosError(errno, Direction::Other);
    time.seconds = st.st_mtim.tv_sec;
    time.fraction = st.st_mtim.tv_nsec;
    return 0;
  }

  std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays the system's business
    times[1].tv_sec = static_cast<time_t>(time.seconds);
    times[1].tv_nsec = static_cast<long>(time.fraction);
    if (::futimens(static_cast<int>(handle), times) != 0) return DosError(errno, Direction::Other);
    return 0;
  }

  std::uint16_t SetFileMode(FileHandle handle, std::uint16_t mode) override {
    const int fd = static_cast<int>(handle);
    mode &= 0777;
    if (::fchmod(fd, mode) == 0) return 0;
    int error = errno;
    // A file system that keeps no modes of its own will do if it shows none
    // wider than asked.
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) == 0) return 0;
    return DosError(error, Direction::Other);
  }

  std::uint16_t SetFileGroup(FileHandle handle, std::uint32_t group) override {
    if (::fchown(static_cast<int>(handle), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
      return DosError(errno, Direction::Other);
    return 0;
  }

  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override {
    struct stat st;
    if (::stat(name, &st) != 0) return DosError(errno, Direction::Other);
    attributes = AttributesOf(st);
    return 0;
  }

  // Only the read-only value can be stored (as the write permission); any
  // other change fails, leaving the file as it was.
  std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) override {
    struct stat st;
    if (::stat(name, &st) != 0) return DosError(errno, Direction::Other);
    std::uint16_t current = AttributesOf(st);
    if ((current ^ attributes) & ~AttrReadOnly) return KOLPACK_DOS_ACCESS_DENIED;
    if (current == attributes) return 0;
    mode_t mode = st.st_mode & 07777;
    if (attributes & AttrReadOnly)
      mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else
      mode |= S_IWUSR;
    if (::chmod(name, mode) != 0) return DosError(errno, Direction::Other);
    return 0;
  }

  std::uint16_t IdentifyName(const char* name, FileId& id) override {
    struct stat st;
    if (::stat(name, &st) != 0) return DosError(errno, Direction::Other);
    id = IdOf(st);
    return 0;
  }

  std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) override {
    struct stat st;
    if (::fstat(static_cast<int>(handle), &st) != 0) return DosError(errno, Direction::Other);
    id = IdOf(st);
    return 0;
  }

  void* Allocate(std::size_t size) override { return std::malloc(size); }
  void Free(void* block) override { std::free(block); }

  // No task switching, cursor or second character set here.
  void Yield() override {}
  CursorHandle LoadCursor(int resource) override { return static_cast<CursorHandle>(resource); }
  CursorHandle SetCursor(CursorHandle cursor) override {
    CursorHandle previous = cursor_;
    cursor_ = cursor;
    return previous;
  }
  void AnsiToOem(char*) override {}

 private:
  static std::uint16_t OpenWith(const char* name, int flags, FileHandle& handle) {
    int fd;
    do {
      fd = ::open(name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return DosError(errno, Direction::Other);
    handle = fd;
    return 0;
  }

  const bool unnamed_;  // new files start without a name where the system allows
  // Per-thread, like the cursor of a task.
  static thread_local CursorHandle cursor_;
};

thread_local CursorHandle PosixPlatform::cursor_ = 0;

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform(true);
  return platform;
}

Platform& SystemPlatformWithNamedTemporaries() {
  static PosixPlatform platform(false);
  return platform;
}

}  // namespace kolpack
