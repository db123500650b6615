// SPDX-License-Identifier: MIT
// Prints what a message box on the screen says: the window whose caption
// is the first argument, then one line per child window, its class and its
// text ("Static: All done.", "Button: OK"). Answers 1 when there is no such
// window. The boxes test runs it beside koldemo.exe to read each box.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

BOOL CALLBACK PrintChild(HWND child, LPARAM) {
  char class_name[64] = {};
  char text[256] = {};
  ::GetClassNameA(child, class_name, sizeof class_name);
  // The box belongs to another process, so its text is asked for by message.
  DWORD_PTR length = 0;
  ::SendMessageTimeoutA(child, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, &length);
  if (::IsWindowVisible(child)) std::printf("%s: %s\n", class_name, text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: box_text CAPTION\n");
    return 2;
  }
  HWND box = ::FindWindowA(nullptr, argv[1]);
  if (box == nullptr) return 1;
  ::EnumChildWindows(box, PrintChild, 0);
  return 0;
}
