// SPDX-License-Identifier: MIT
// POSIX implementation of the platform seam: each call maps onto the
// matching system call, and errno onto a DOS error number.

// Files beyond 4 GiB also on 32-bit systems.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/platform.hpp"

namespace kolpack {
namespace {

enum class Direction { Reading, Writing, Other };

std::uint16_t DosError(int error, Direction direction) {
  switch (error) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return 5;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case EIO:
      if (direction == Direction::Writing) return 29;
      if (direction == Direction::Reading) return 30;
      return 31;
    default:
      return 31;
  }
}

bool FullDisk(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                S_ISREG(st.st_mode)};
}

std::uint16_t AttributesOf(const struct stat& st) {
  std::uint16_t word = 0;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) word |= AttrReadOnly;
  if (S_ISDIR(st.st_mode)) word |= AttrDirectory;
  else word |= AttrArchive;  // POSIX keeps no archive bit: files always read as changed
  return word;
}

class PosixPlatform final : public Platform {
 public:
  std::uint16_t Create(const char* name, FileHandle& handle) override {
    return OpenWith(name, O_WRONLY | O_CREAT | O_TRUNC, handle);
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
    if ((current ^ attributes) & ~AttrReadOnly) return 5;
    if (current == attributes) return 0;
    mode_t mode = st.st_mode & 07777;
    if (attributes & AttrReadOnly) mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else mode |= S_IWUSR;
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

  // A name that is a link was created through: the file to remove is the
  // one it leads to, not the link.
  std::uint16_t Delete(const char* name, const FileId& expected) override {
    struct stat st;
    if (::lstat(name, &st) != 0) return DosError(errno, Direction::Other);
    std::unique_ptr<char, decltype(&std::free)> resolved(nullptr, &std::free);
    if (S_ISLNK(st.st_mode)) {
      resolved.reset(::realpath(name, nullptr));
      if (!resolved) return DosError(errno, Direction::Other);
      name = resolved.get();
      if (::lstat(name, &st) != 0) return DosError(errno, Direction::Other);
    }
    FileId found = IdOf(st);
    if (!found.regular || !expected.regular || found.volume != expected.volume ||
        found.index != expected.index)
      return 5;
    if (::unlink(name) != 0) return DosError(errno, Direction::Other);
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

  // Per-thread, like the cursor of a task.
  static thread_local CursorHandle cursor_;
};

thread_local CursorHandle PosixPlatform::cursor_ = 0;

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace kolpack
