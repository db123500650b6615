// SPDX-License-Identifier: MIT
// The DOS numbers that the library answers, raises or maps a system's error
// onto, each under one name. The C interface's macros in kolpack.h carry the
// same values for callers; exports.cpp checks that the two agree.
#pragma once

#include <cstdint>

namespace kolpack::dos {

inline constexpr std::uint16_t Ok = 0;
inline constexpr std::uint16_t InvalidCall = 1;
inline constexpr std::uint16_t FileNotFound = 2;
inline constexpr std::uint16_t PathNotFound = 3;
inline constexpr std::uint16_t TooManyOpen = 4;
inline constexpr std::uint16_t AccessDenied = 5;
inline constexpr std::uint16_t SameFile = 5;  // input and output are one file
inline constexpr std::uint16_t DiskFull = 5;  // a write stored fewer bytes than asked
inline constexpr std::uint16_t InvalidHandle = 6;
inline constexpr std::uint16_t NoMemory = 8;
inline constexpr std::uint16_t NotPacked = 11;
inline constexpr std::uint16_t WriteFault = 29;
inline constexpr std::uint16_t ReadFault = 30;
inline constexpr std::uint16_t GeneralFailure = 31;
inline constexpr std::uint16_t FileExists = 80;
inline constexpr std::uint16_t BufferTooSmall = 122;  // the Win32 number

}  // namespace kolpack::dos
