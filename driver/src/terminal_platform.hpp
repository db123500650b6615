// SPDX-License-Identifier: MIT
// koldemo on a terminal: the command line rebuilt from the program's
// arguments, and message boxes shown as text.
#pragma once

#include <string>

#include "driver_platform.hpp"

namespace koldemo {

class TerminalPlatform final : public DriverPlatform {
 public:
  // The shell has already split the line into arguments; joining them with
  // single spaces gives back the text that the words came from.
  TerminalPlatform(int argc, char** argv);

  const char* CommandLine() const override { return commandLine_.c_str(); }

  // Writes the caption on one line and the icon's marker, "(i)" for
  // information or "(!)" for the exclamation mark, before the text on the
  // next. The exclamation box goes to standard output, the information
  // boxes (usage and error) to standard error. A box counts as closed with
  // OK once it is written; a failed write answers 0.
  int ShowBox(const char* caption, const char* text, BoxIcon icon) override;

 private:
  std::string commandLine_;
};

}  // namespace koldemo
