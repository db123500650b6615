// SPDX-License-Identifier: MIT
// Files beyond 4 GiB also on 32-bit systems, as in the rest of the platform.
#define _FILE_OFFSET_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // O_PATH
#endif
#include "platform/posix_names.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace kolpack::posix {
namespace {

// The kernel's own links, in /proc (/proc/self/fd/1, where /dev/stdout
// leads), name what they reach by no path that could be followed a step at
// a time; no one else can make or change them.
bool KernelsOwn(int folder) {
#if defined(__linux__)
  constexpr long ProcMagic = 0x9fa0;
  struct statfs fs;
  return ::fstatfs(folder, &fs) == 0 && static_cast<long>(fs.f_type) == ProcMagic;
#else
  (void)folder;
  return false;
#endif
}

// openat, again where a signal broke it off.
int OpenAt(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The name itself, held without opening what it names, and its state: the
// descriptor, or -1 with errno.
int HoldAt(int folder, const char* name, struct stat& st) {
  const int held = OpenAt(folder, name, O_PATH | O_NOFOLLOW);
  if (held < 0 || ::fstat(held, &st) == 0) return held;
  const int error = errno;
  ::close(held);
  errno = error;
  return -1;
}

// Moves p past slashes to the next name of a path, and answers its end.
const char* NextName(const char*& p) {
  while (*p == '/') ++p;
  const char* end = p;
  while (*end != '\0' && *end != '/') ++end;
  return end;
}

// Opens the folder `path` names (relative to `base`) one step at a time, so
// that a link on the way is looked at in its own folder: one that is
// someone else's in a folder that others may write is not followed (EPERM).
// `hops` counts the links followed, as the kernel counts them.
int WalkFolder(int base, const char* path, int& out, int& hops) {
  // An absolute name starts with its first step taken from the root in one
  // call: the root is no folder that others may write, so a link in it has
  // nothing to be judged for, and "/" looked up alone goes astray where
  // absolute names are mapped to another tree (an emulator's system of
  // another processor) while "/tmp" is still found.
  const char* p = path;
  char first[NAME_MAX + 2] = "/";
  if (*p == '/') {
    const char* end = NextName(p);
    const auto length = static_cast<std::size_t>(end - p);
    if (length > NAME_MAX) return ENAMETOOLONG;
    std::memcpy(first + 1, p, length);
    first[length + 1] = '\0';
    p = end;
  }
  int at = *path == '/' ? OpenAt(AT_FDCWD, first, O_PATH | O_DIRECTORY)
                        : OpenAt(base, ".", O_PATH | O_DIRECTORY);
  if (at < 0) return errno;
  char step[NAME_MAX + 1];
  while (*p != '\0') {
    const char* end = NextName(p);
    const auto length = static_cast<std::size_t>(end - p);
    if (length == 0 || (length == 1 && *p == '.')) {
      p = end;
      continue;
    }
    int error = 0;
    if (length > NAME_MAX) error = ENAMETOOLONG;
    if (error == 0) {
      std::memcpy(step, p, length);
      step[length] = '\0';
    }
    p = end;
    int next = -1;
    if (error == 0) {
      next = OpenAt(at, step, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (next < 0) error = errno;
    }
    if (error == ENOTDIR || error == ELOOP) {
      // A link, or not a folder at all: the link itself is held, looked at
      // and read, so that one put under its name since passes no look.
      error = 0;
      struct stat link, folder;
      int reached = -1;
      next = HoldAt(at, step, link);
      if (next < 0 || ::fstat(at, &folder) != 0)
        error = errno;
      else if (S_ISDIR(link.st_mode))
        std::swap(reached, next);  // a folder put back under its name since: the one held
      else if (!S_ISLNK(link.st_mode))
        error = ENOTDIR;
      else if (Foreign(folder, link))
        error = EPERM;
      else if (++hops > 40)
        error = ELOOP;
      if (error != 0 || reached >= 0) {
        // Nothing more to follow.
      } else if (KernelsOwn(at)) {
        // /proc's links lead by no path that could be walked.
        reached = OpenAt(at, step, O_PATH | O_DIRECTORY);
        if (reached < 0) error = errno;
      } else {
        // On the heap: each link followed walks on a level deeper, and 40
        // of them must not take a thread's whole stack.
        std::unique_ptr<char[]> text(new (std::nothrow) char[PATH_MAX]);
        const ssize_t n = text ? ::readlinkat(next, "", text.get(), PATH_MAX - 1) : -1;
        if (!text) {
          error = ENOMEM;
        } else if (n < 0) {
          error = errno;
        } else {
          text[n] = '\0';
          error = WalkFolder(at, text.get(), reached, hops);
        }
      }
      if (next >= 0) ::close(next);
      next = reached;
    }
    ::close(at);
    if (error != 0) return error;
    at = next;
  }
  out = at;
  return 0;
}

// Splits `path` at its last slash and opens the folder part relative to
// `base`; "a/" names the folder a itself, which no file can replace.
int OpenPlace(int base, const char* path, Place& place) {
  const char* slash = std::strrchr(path, '/');
  const char* leaf = slash != nullptr ? slash + 1 : path;
  if (*leaf == '\0') return EISDIR;
  if (std::strlen(leaf) > NAME_MAX) return ENAMETOOLONG;
  std::string_view folder_part = slash == nullptr ? std::string_view(".")
                                 : slash == path  ? std::string_view("/")
                                                  : std::string_view(path, slash - path);
  char folder[PATH_MAX];
  if (folder_part.size() >= sizeof folder) return ENAMETOOLONG;
  std::memcpy(folder, folder_part.data(), folder_part.size());
  folder[folder_part.size()] = '\0';
  int fd = -1;
  if (int error = OpenFolder(base, folder, fd)) return error;
  if (place.folder >= 0) ::close(place.folder);
  place.folder = fd;
  std::strcpy(place.leaf, leaf);
  return 0;
}

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int Hold(const Place& place, struct stat& st) { return HoldAt(place.folder, place.leaf, st); }

}  // namespace

bool Foreign(const struct stat& folder, const struct stat& entry) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && entry.st_uid != ::geteuid() &&
         entry.st_uid != folder.st_uid;
}

// The walk, its folder then moved to the lowest free descriptor: the steps
// leave it on one of two numbers by the count of the names on the way, and
// a caller who knows which descriptors are free can tell the next one.
int OpenFolder(int base, const char* path, int& fd) {
  int hops = 0;
  if (int error = WalkFolder(base, path, fd, hops)) return error;
  const int lowest = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lowest >= 0 && lowest < fd) {
    ::close(fd);
    fd = lowest;
  } else if (lowest >= 0) {
    ::close(lowest);
  }
  return 0;
}

Place::~Place() {
  if (folder >= 0) ::close(folder);
}

int Resolve(int base, const char* name, Place& place, Reach& reach, struct stat& seen) {
  if (int error = OpenPlace(base, name, place)) return error;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::fstatat(place.folder, place.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      reach = Reach::Absent;
      return 0;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode)) {
      reach = Reach::Regular;
      return 0;
    }
    struct stat folder;
    if (::fstat(place.folder, &folder) != 0) return errno;
    // Anyone else's link may lead to a file that is not theirs to have
    // replaced, and their FIFO to a reader of what we write.
    if (Foreign(folder, st)) return EPERM;
    if (!S_ISLNK(st.st_mode)) {
      reach = Reach::InPlace;
      seen = st;
      return 0;
    }
    if (KernelsOwn(place.folder)) {
      struct stat end;
      if (::fstatat(place.folder, place.leaf, &end, 0) == 0) {
        if (S_ISDIR(end.st_mode)) return EISDIR;
        if (!S_ISREG(end.st_mode)) {
          reach = Reach::InPlace;  // a terminal or pipe
          seen = end;
          return 0;
        }
      } else if (errno != ENOENT) {
        return errno;
      }
    }
    // The text is read from the very link looked at above: one put under
    // its name since, by someone who may write the folder, has passed no look.
    struct stat now;
    const int link = Hold(place, now);
    if (link < 0) return errno;
    if (!Same(now, st)) {
      ::close(link);
      return EPERM;
    }
    char text[PATH_MAX];
    ssize_t n = ::readlinkat(link, "", text, sizeof text - 1);
    const int read_error = errno;
    ::close(link);
    if (n < 0) return read_error;
    text[n] = '\0';
    if (int error = OpenPlace(place.folder, text, place)) return error;
  }
  return ELOOP;
}

int OpenInPlace(const Place& place, const struct stat& seen, bool& changed) {
  changed = false;
  // The name is taken once, without opening what it names, and must still
  // be what was found; then that very file is opened through /proc. Opened
  // by name, a FIFO put there since by someone who may write the folder
  // would be waited on until they gave it a reader, and a link put there
  // would open where it leads. (The kernel's own links in /proc, which no
  // one else can change, are opened by name.)
  int fd = -1;
  struct stat st;
  const int held = Hold(place, st);
  if (held < 0) return -1;
  if (!S_ISLNK(st.st_mode)) {
    if (!Same(st, seen)) {
      ::close(held);
      changed = true;
      return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", held);
    fd = OpenAt(AT_FDCWD, path, O_WRONLY | O_NOCTTY);
    const int error = errno;
    ::close(held);
    // Without /proc, by name as below: the look afterwards still holds.
    if (fd < 0 && error != ENOENT) {
      errno = error;
      return -1;
    }
  } else {
    ::close(held);
  }
  if (fd < 0) {
    fd = OpenAt(place.folder, place.leaf, O_WRONLY | O_NOCTTY);
    if (fd < 0) return -1;
  }
  if (::fstat(fd, &st) != 0 || !Same(st, seen)) {
    ::close(fd);
    changed = true;
    return -1;
  }
  return fd;
}

}  // namespace kolpack::posix
