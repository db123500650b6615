// SPDX-License-Identifier: MIT
// The main routine of koldemo: splits the command line into a mode word and
// two file names, runs the library operation that the mode selects, and
// reports the outcome in one message box.
#pragma once

#include <cstdint>

#include "driver_platform.hpp"

namespace koldemo {

inline constexpr const char* Caption = "ZEV LZSS TEST";
inline constexpr const char* UsageText = "USAGE:  KOLDEMO e|d infile outfile";
inline constexpr const char* SuccessText = "All done.";
inline constexpr const char* ErrorText = "ERROR #--, unable to complete operation.";

// Runs one job for `command_line` (zero-terminated, read only) and answers
// the status the process ends with: 0 once the library was called, whatever
// it answered; otherwise the usage box's answer.
std::uint16_t KolDemoMain(DriverPlatform& platform, const char* command_line);

}  // namespace koldemo
