// SPDX-License-Identifier: MIT
// The driver's own seam to the system it runs on: the command-line text it
// was started with and a message box. The main routine knows nothing else
// of the platform, so a terminal build and a windowed build share it.
#pragma once

namespace koldemo {

// Icons as the windowing platform's message-box style values; the OK button
// is style 0, so each value is the box's whole style.
enum class BoxIcon : unsigned {
  Exclamation = 0x30,
  Information = 0x40,
};

// The answer of a box closed with its OK button.
inline constexpr int BoxAnswerOk = 1;

class DriverPlatform {
 public:
  // The zero-terminated text that follows the program's name on its
  // command line.
  virtual const char* CommandLine() const = 0;

  // Shows a box with an OK button and waits until it is closed. Answers
  // BoxAnswerOk, or 0 when the box could not be shown.
  virtual int ShowBox(const char* caption, const char* text, BoxIcon icon) = 0;

 protected:
  ~DriverPlatform() = default;
};

}  // namespace koldemo
