// SPDX-License-Identifier: MIT
// Process entry of koldemo on POSIX systems.
#include "koldemo_main.hpp"
#include "terminal_platform.hpp"

int main(int argc, char** argv) {
  koldemo::TerminalPlatform platform(argc, argv);
  // The exit code is the low 8 bits of the routine's status.
  return koldemo::KolDemoMain(platform, platform.CommandLine()) & 0xFF;
}
