// SPDX-License-Identifier: MIT
// What kolpack says: one job's messages, kept until they can be printed in
// the order of the inputs, and the one table that turns an errno value into
// words and into the library's reasons.
#pragma once

#include <string>
#include <string_view>

#include "kolpack/kolpack.hpp"

namespace kolpack::tool {

// The exit status of a run: 0, 1 after an error, 2 after warnings alone.
inline constexpr int ExitOk = 0;
inline constexpr int ExitError = 1;
inline constexpr int ExitWarning = 2;

// The reason of a failed system call in words, e.g. "disk full".
std::string Words(int error);

// A name as the messages and the list show it: each control character (a
// byte below 32, 127, and the UTF-8 form of U+0080 to U+009F) as a
// backslash and three octal digits. A name that someone else chose then
// cannot move the cursor, retitle or clear the terminal, or begin a line
// of its own that reads as another message.
std::string Shown(std::string_view name);

// The library's reason for a failed system call, for a callback that has to
// hand one back; the words come from Words() on the same value.
kolpack::Error ErrnoError(int error, bool writing);

// What one job has to say, printed in the order of the inputs whatever order
// the jobs finish in.
struct Report {
  std::string out;  // for standard output (the list)
  std::string err;  // for standard error
  int status = ExitOk;
  bool quiet = false;  // warnings still count, but are not shown

  // "kolpack: NAME: REASON", and the run exits 1.
  void Fail(std::string_view name, std::string_view reason);
  // The same words, shown unless quiet, and the run exits 2 at least.
  void Warn(std::string_view name, std::string_view reason);
  // A line for a verbose run, with no effect on the exit status.
  void Note(std::string_view line) { err.append(line).append("\n"); }
};

}  // namespace kolpack::tool
