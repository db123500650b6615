// SPDX-License-Identifier: MIT
// The two whole-file operations over a chosen platform. The exports run
// them on the system's platform; tests run them on one that fails calls.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace kolpack {

inline constexpr unsigned NameCopySize = 80;  // 79 characters and a zero byte

std::uint16_t PackFile(Platform& host, const char* input, const char* output);
std::uint16_t UnpackFile(Platform& host, const char* input, const char* output);

void MakeOemName(Platform& host, const char* name, char (&copy)[NameCopySize]);
bool IsSameFile(Platform& host, const char* input, const char* output);

}  // namespace kolpack
