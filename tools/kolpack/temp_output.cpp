// SPDX-License-Identifier: MIT
// Unnamed and hidden output files, their commit, and the signal cleanup.
#include "temp_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace kolpack::tool {
namespace {

constexpr int HiddenLength = 10;  // ".kol" and six characters

// Hidden names in use, for the signal handler: written before `used` is set.
struct Slot {
  int dir_fd;
  char name[HiddenLength + 1];
  volatile std::sig_atomic_t used;
};
Slot Slots[MaxWorkers];

extern "C" void OnSignal(int signal) {
  for (Slot& slot : Slots)
    if (slot.used) ::unlinkat(slot.dir_fd, slot.name, 0);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void HiddenName(char* name) {
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bits[6];
#if defined(GRND_NONBLOCK)
  bool random = ::getrandom(bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits);
#else
  bool random = false;
#endif
  if (!random) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) * 2654435761u ^ ::getpid();
    for (unsigned char& b : bits) b = static_cast<unsigned char>(mix >>= 5);
  }
  name[0] = '.', name[1] = 'k', name[2] = 'o', name[3] = 'l';
  for (int i = 0; i < 6; ++i) name[4 + i] = Letters[bits[i] % 62];
  name[HiddenLength] = '\0';
}

// Links an unnamed file by its descriptor alone, which Linux allows a
// privileged process when /proc is not there.
int LinkByDescriptor(int fd, int dir_fd, const char* name) {
#if defined(AT_EMPTY_PATH)
  return ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
#else
  (void)fd, (void)dir_fd, (void)name;
  errno = ENOENT;
  return -1;
#endif
}

// Renames without replacing: renameat2 where there is one, else a link and
// an unlink, which never replace either.
int RenameNoReplace(int dir_fd, const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;  // else a file system without the flag
#endif
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  ::unlinkat(dir_fd, from, 0);
  return 0;
}

// Takes over a signal that is still at its default: one ignored since the
// run began (nohup) or handled by a library loaded before it (a
// sanitizer's) stays as it is.
void Catch(int signal) {
  struct sigaction old;
  if (::sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
      old.sa_handler != SIG_DFL)
    return;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void CatchSignals() {
  // Every signal whose default ends the process: sent by another process,
  // by a limit (CPU time, file size) or by a fault.
  for (int s :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF,
        SIGUSR1, SIGUSR2, SIGSYS, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV})
    Catch(s);
#if defined(__linux__)
  // Linux's own, which end the process there (elsewhere some are ignored).
  for (int s : {SIGIO, SIGPWR, SIGSTKFLT}) Catch(s);
#endif
#if defined(SIGRTMIN)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Catch(s);
#endif
}

TempOutput::TempOutput(int dir_fd, unsigned slot) : dir_fd_(dir_fd), slot_(slot) {
  // An unnamed file is linked in through /proc (or, for a privileged user,
  // by its descriptor alone): without /proc, a hidden name is surer.
#if defined(O_TMPFILE)
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
  if (proc) fd_ = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  const bool proc = false;  // no unnamed files on this system
#endif
  if (fd_ >= 0) return;
  if (!proc) {
    error_ = MakeHidden();
    return;
  }
  // File systems without unnamed files answer one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    error_ = errno;
    return;
  }
  error_ = MakeHidden();
}

int TempOutput::MakeHidden() {
  Slot& s = Slots[slot_];
  for (int tries = 0; tries < 100; ++tries) {
    s.used = 0;
    s.dir_fd = dir_fd_;
    HiddenName(s.name);
    s.used = 1;
    fd_ = ::openat(dir_fd_, s.name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      named_ = true;
      return 0;
    }
    s.used = 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Gives an unnamed file a hidden name, as a step on the way to a rename
// that replaces.
int TempOutput::LinkHidden() {
  Slot& s = Slots[slot_];
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  for (int tries = 0; tries < 100; ++tries) {
    s.used = 0;
    s.dir_fd = dir_fd_;
    HiddenName(s.name);
    s.used = 1;
    int done = ::linkat(AT_FDCWD, proc, dir_fd_, s.name, AT_SYMLINK_FOLLOW);
    if (done != 0 && errno == ENOENT) done = LinkByDescriptor(fd_, dir_fd_, s.name);
    if (done == 0) {
      named_ = true;
      return 0;
    }
    s.used = 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void TempOutput::DropHidden() {
  if (!named_) return;
  ::unlinkat(dir_fd_, Slots[slot_].name, 0);
  Slots[slot_].used = 0;
  named_ = false;
}

TempOutput::~TempOutput() {
  if (fd_ >= 0) ::close(fd_);
  DropHidden();
}

int TempOutput::Commit(const std::string& base, bool replace) {
  const char* name = base.c_str();
  if (!named_ && !replace) {
    // An unnamed file straight to its name; link never replaces.
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    int done = ::linkat(AT_FDCWD, proc, dir_fd_, name, AT_SYMLINK_FOLLOW);
    if (done != 0 && errno == ENOENT) done = LinkByDescriptor(fd_, dir_fd_, name);
    return done == 0 ? 0 : errno;
  }
  if (!named_)
    if (int failed = LinkHidden()) return failed;
  const char* hidden = Slots[slot_].name;
  int result = 0;
  if (replace) {
    if (::renameat(dir_fd_, hidden, dir_fd_, name) != 0) result = errno;
  } else {
    result = RenameNoReplace(dir_fd_, hidden, name);
  }
  if (result != 0) {
    DropHidden();
    return result;
  }
  Slots[slot_].used = 0;
  named_ = false;
  return 0;
}

}  // namespace kolpack::tool
