// SPDX-License-Identifier: MIT
// Sources and sinks over memory, for the in-memory interface, tests,
// benchmarks and fuzzers. Reset keeps the position: it only starts a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coder.hpp"

namespace kolpack {

struct MemorySource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Pos = 0;

  void Reset() {}
  const std::uint8_t* Peek() const { return Data + Pos; }
  std::size_t Available() const { return Size - Pos; }
  void Skip(std::size_t n) { Pos += n; }
  bool Refill() { return false; }  // everything is shown at once
};

// Shows a MemorySource's bytes one at a time only, so that no coding loop
// takes many of them at once.
struct OneByteSource {
  MemorySource Bytes;
  void Reset() {}
  const std::uint8_t* Peek() const { return Bytes.Peek(); }
  std::size_t Available() const { return Bytes.Available() > 0 ? 1 : 0; }
  void Skip(std::size_t n) { Bytes.Skip(n); }
  bool Refill() { return false; }
};

// Output into a caller's buffer of fixed size; no room beyond it.
struct BufferSink {
  static constexpr bool Contiguous = true;
  std::uint8_t* Data;
  std::size_t Capacity;
  std::size_t Size = 0;

  void Reset() {}
  Room AppendBuffer(std::size_t) { return {Data + Size, Capacity - Size}; }
  Status Commit(std::size_t n) {
    Size += n;
    return {};
  }
  std::uint8_t* Begin() { return Data; }
};

// Appends to a vector, which grows for the room asked for and is cut back to
// the committed bytes at every commit. Bytes already in the vector stay in
// front of the output.
struct VectorSink {
  static constexpr bool Contiguous = true;
  std::vector<std::uint8_t>& Bytes;
  std::size_t Start;
  std::size_t Used;

  explicit VectorSink(std::vector<std::uint8_t>& bytes)
      : Bytes(bytes), Start(bytes.size()), Used(bytes.size()) {}
  void Reset() {}
  Room AppendBuffer(std::size_t n) {
    Bytes.resize(Used + n);
    return {Bytes.data() + Used, n};
  }
  Status Commit(std::size_t n) {
    Used += n;
    Bytes.resize(Used);
    return {};
  }
  std::uint8_t* Begin() { return Bytes.data() + Start; }
};

}  // namespace kolpack
