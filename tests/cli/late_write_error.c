// SPDX-License-Identifier: MIT
// Preloaded into a program, plays a file system that reports a failed write
// only when a descriptor is closed, as one that writes back later (over a
// network) may: closing a descriptor open for writing on a regular file that
// holds bytes closes it and then answers EIO. It says so on standard error,
// so that a test can tell that it was loaded.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int close(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  struct stat st;
  const int fails = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 &&
                    S_ISREG(st.st_mode) && st.st_size > 0;
  if (syscall(SYS_close, fd) != 0) return -1;
  if (!fails) return 0;
  static const char said[] = "late_write_error: close failed\n";
  (void)!write(2, said, sizeof said - 1);
  errno = EIO;
  return -1;
}
