// SPDX-License-Identifier: MIT
// Byte source and sink over memory, for the in-memory interface, tests,
// benchmarks and fuzzers. Reset keeps the position: it only starts a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kolpack {

struct MemorySource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Pos = 0;

  void Reset() {}
  bool GetByte(std::uint8_t& byte) {
    if (Pos == Size) return false;
    byte = Data[Pos++];
    return true;
  }
  const std::uint8_t* Buffered() const { return Data + Pos; }
  std::size_t Available() const { return Size - Pos; }
  void Skip(unsigned n) { Pos += n; }
};

// Hands out a MemorySource's bytes one at a time only, so that no coding
// loop takes them from a buffer.
struct OneByteSource {
  MemorySource Bytes;
  void Reset() {}
  bool GetByte(std::uint8_t& byte) { return Bytes.GetByte(byte); }
};

struct VectorSink {
  std::vector<std::uint8_t>& Bytes;

  void Reset() {}
  std::uint16_t PutByte(std::uint8_t byte) {
    Bytes.push_back(byte);
    return 0;
  }
  std::uint16_t PutBytes(const std::uint8_t* bytes, unsigned n) {
    Bytes.insert(Bytes.end(), bytes, bytes + n);
    return 0;
  }
};

}  // namespace kolpack
