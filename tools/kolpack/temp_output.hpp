// SPDX-License-Identifier: MIT
// The output file before it has its name, and the signal cleanup.
//
// A result is written into a file of its own in the target's folder: an
// unnamed one (O_TMPFILE) where the file system has them, so that even a
// killed process leaves nothing behind, else one under a short hidden name
// (.kolXXXXXX) that fits beside any name. An unnamed file that replaces a
// name takes a hidden one for its rename, the one step where SIGKILL can
// leave it behind (whole, beside the kept old file). Everything is done on its
// descriptor; it is linked or renamed into place, relative to the folder
// opened once, only when it is whole. A signal that ends the run removes the
// hidden names still in use.
#pragma once

#include <string>

namespace kolpack::tool {

// The most jobs at once: one cleanup slot each.
inline constexpr unsigned MaxWorkers = 128;

// Installs the cleanup for the signals that end a process, leaving alone
// those that were ignored when the run began (nohup) or already have a
// handler.
void CatchSignals();

class TempOutput {
 public:
  // A new, empty file in the folder `dir_fd`, readable by its owner only.
  TempOutput(int dir_fd, unsigned slot);
  // Removes the file unless Commit() gave it its name.
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  int error() const { return error_; }
  int fd() const { return fd_; }

  // Gives the file the name `base` in the folder. Without `replace` an
  // existing name is kept and EEXIST comes back. Answers 0 or an errno value.
  int Commit(const std::string& base, bool replace);

 private:
  int MakeHidden();
  int LinkHidden();
  void DropHidden();

  int dir_fd_;
  unsigned slot_;
  int fd_ = -1;
  int error_ = 0;
  bool named_ = false;  // it has a hidden name, in slot_
};

}  // namespace kolpack::tool
