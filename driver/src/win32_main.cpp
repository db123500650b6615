// SPDX-License-Identifier: MIT
// Process entry of koldemo on Windows: a GUI-subsystem program without a
// window of its own. The command tail comes from the system's start-up code,
// and the boxes are the window manager's own message boxes.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "koldemo_main.hpp"

namespace {

class Win32DriverPlatform final : public koldemo::DriverPlatform {
 public:
  explicit Win32DriverPlatform(const char* command_line) : commandLine_(command_line) {}

  const char* CommandLine() const override { return commandLine_; }

  // No owner window and an OK button only; the icon values are the window
  // manager's style values. MessageBoxA answers IDOK (1) once the box is
  // closed, or 0 when it could not be shown.
  int ShowBox(const char* caption, const char* text, koldemo::BoxIcon icon) override {
    return ::MessageBoxA(nullptr, text, caption, MB_OK | static_cast<UINT>(icon));
  }

 private:
  const char* commandLine_;
};

static_assert(static_cast<UINT>(koldemo::BoxIcon::Exclamation) == MB_ICONEXCLAMATION);
static_assert(static_cast<UINT>(koldemo::BoxIcon::Information) == MB_ICONINFORMATION);
static_assert(koldemo::BoxAnswerOk == IDOK);

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  // The start-up code hands over the text behind the program's name, with
  // the blanks that separate the two already skipped.
  Win32DriverPlatform platform(command_line != nullptr ? command_line : "");
  // The exit code is the low 8 bits of the routine's status.
  return koldemo::KolDemoMain(platform, platform.CommandLine()) & 0xFF;
}
