// SPDX-License-Identifier: MIT
// Child processes for tests that run an operation or a program apart from
// the test itself: so that several run at once, one can be killed mid-way,
// or one runs under limits of its own (POSIX only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kolpack::test {

// Runs `body` in a child process, whose exit code is what `body` returns
// (124 when it throws). The child ends there: it never returns to the test.
pid_t StartChild(const std::function<int()>& body);

// A program run with exactly `args` as its arguments, no shell between.
struct Program {
  std::string path = {};
  std::vector<std::string> args = {};   // the first is the program's own name
  std::string folder = {};              // started in it; empty: the test's folder
  std::string output = {};              // file for its standard output; empty: /dev/null
  std::string errors = {};              // file for its standard error; empty: /dev/null
  std::vector<std::string> unset = {};  // environment variables it does not get
};

// Starts the program with standard input from /dev/null. The child exits
// with 125 when it cannot set up its streams or folder, 126 when the
// program cannot be started.
pid_t StartProgram(const Program& program);

// Waits for the child: its exit code, or minus the signal that ended it
// (and -1000 when there is no such child).
int WaitChild(pid_t pid);

inline int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

// For a child process: takes it into a mount namespace of its own in which
// /proc is unmounted; true when /proc is then gone (Linux, as root).
bool LeaveProc();
// Why a child process cannot do so here, or nullptr when it can.
const char* WhyProcStays();
inline int RunProgram(const Program& program) { return WaitChild(StartProgram(program)); }

}  // namespace kolpack::test
