// SPDX-License-Identifier: MIT
// Constants of the compressed file format and the packing of its tokens.
//
// A compressed file is the signature followed by groups: a flag byte whose
// bits (from bit 0 up, 1 = literal) describe the next eight items, each a
// literal byte or a two-byte reference to an absolute ring position (12 bits)
// and a length of 3 to 18 bytes.
#pragma once

#include <cstdint>

namespace kolpack {

inline constexpr unsigned WindowSize = 4096;
inline constexpr unsigned MaxMatch = 18;
inline constexpr unsigned MatchThreshold = 2;
inline constexpr unsigned StartPos = WindowSize - MaxMatch;  // 4078
inline constexpr unsigned IoChunk = 8192;
inline constexpr unsigned SplayDepth = 30;
inline constexpr unsigned RingMask = WindowSize - 1;
// The ring plus shadow copies of positions 0..16, so 18-byte reads never wrap.
inline constexpr unsigned WindowBytes = WindowSize + MaxMatch - 1;
inline constexpr std::uint8_t FillByte = 0x20;
inline constexpr unsigned GroupBytes = 17;  // a flag byte and eight references

inline constexpr char Signature[8] = {'Z', 'E', 'V', 'L', 'Z', 'S', 'S', '1'};
inline constexpr unsigned SignatureSize = sizeof(Signature);

// First and second byte of a reference to `position` of `length` (3..18).
inline constexpr std::uint8_t ReferenceLow(unsigned position) {
  return static_cast<std::uint8_t>(position & 0xFF);
}
inline constexpr std::uint8_t ReferenceHigh(unsigned position, unsigned length) {
  return static_cast<std::uint8_t>(((position >> 4) & 0xF0) | (length - (MatchThreshold + 1)));
}
inline constexpr unsigned ReferencePosition(std::uint8_t low, std::uint8_t high) {
  return low | (static_cast<unsigned>(high & 0xF0) << 4);
}
inline constexpr unsigned ReferenceLength(std::uint8_t high) {
  return (high & 0x0Fu) + MatchThreshold + 1;
}

}  // namespace kolpack
