// SPDX-License-Identifier: MIT
// The DOS numbers that the library gives but kolpack.h has no macro for,
// since no caller of the C interface is meant to test for them: the two
// that only the C++ interface answers, and the one a Windows create passes
// on. Every other code is spelled by its kolpack.h macro.
#pragma once

#include <cstdint>

namespace kolpack::dos {

inline constexpr std::uint16_t InvalidCall = 1;       // a streaming object after its finish()
inline constexpr std::uint16_t FileExists = 80;       // from ERROR_ALREADY_EXISTS
inline constexpr std::uint16_t BufferTooSmall = 122;  // the Win32 number, for a caller's buffer

}  // namespace kolpack::dos
