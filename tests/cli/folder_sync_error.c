// SPDX-License-Identifier: MIT
// Preloaded into a program, plays a file system whose folders cannot be
// flushed to the disk: fsync on a descriptor of a folder answers EIO, on any
// other file it does its work. It says so on standard error, so that a test
// can tell that it was loaded and reached.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return (int)syscall(SYS_fsync, fd);
  static const char said[] = "folder_sync_error: fsync failed\n";
  (void)!write(2, said, sizeof said - 1);
  errno = EIO;
  return -1;
}
