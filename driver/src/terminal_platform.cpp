// SPDX-License-Identifier: MIT
// Terminal implementation of the driver's platform seam.
#include "terminal_platform.hpp"

#include <cstdio>

namespace koldemo {

TerminalPlatform::TerminalPlatform(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine_ += ' ';
    commandLine_ += argv[i];
  }
}

int TerminalPlatform::ShowBox(const char* caption, const char* text, BoxIcon icon) {
  bool exclamation = icon == BoxIcon::Exclamation;
  std::string box = caption;
  box += '\n';
  box += exclamation ? "(!) " : "(i) ";
  box += text;
  box += '\n';
  // One write per box, so the box is never interleaved with other output.
  std::FILE* stream = exclamation ? stdout : stderr;
  bool shown = std::fwrite(box.data(), 1, box.size(), stream) == box.size();
  shown = std::fflush(stream) == 0 && shown;
  return shown ? BoxAnswerOk : 0;
}

}  // namespace koldemo
