// SPDX-License-Identifier: MIT
// What the fuzz targets share: the end of a run on a fault, settings taken
// off the front of the input, piece sizes drawn from a seed, and the coding
// core over memory with its round trip.
//
// A fault aborts: libFuzzer reports the run as a crash and keeps its input
// as an artifact. Everything random comes from the input itself, so that an
// artifact replays the run exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoder.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "memory_io.hpp"

namespace kolpack::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Ends the run with `what` on standard error.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz target fault: %s\n", what);
  std::abort();
}

inline void Check(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// An input cut in two: its first bytes choose the run's settings, the rest
// is the data.
struct Split {
  const std::uint8_t* settings;
  const std::uint8_t* data;
  std::size_t size;

  Bytes Data() const { return Bytes(data, data + size); }
};

// False when the input is too short to hold `settings` bytes: nothing to run.
inline bool SplitInput(const std::uint8_t* input, std::size_t size, std::size_t settings,
                       Split& split) {
  if (size < settings) return false;
  split = {input, input + settings, size - settings};
  return true;
}

// A seed spread over 32 bits from one settings byte.
inline std::uint32_t Seed(std::uint8_t byte) { return byte * 2654435761u; }

// Sizes of the pieces in which data is read, written or fed, from a small
// generator seeded by the input.
class Pieces {
 public:
  explicit Pieces(std::uint32_t seed) : state_(seed) {}

  // 1 to `most`, evenly.
  std::size_t Upto(std::size_t most) { return 1 + Next() % most; }

  // Runs of single bytes, small pieces around an item's and a group's
  // size, and large ones past the staging block.
  std::size_t Mixed() {
    const std::uint32_t r = Next();
    switch (r % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + (r >> 2) % 20;
      case 2:
        return 1 + (r >> 2) % 600;
      default:
        return 1 + (r >> 2) % 20000;
    }
  }

 private:
  std::uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 8;
  }

  std::uint32_t state_;
};

// The token stream of `data`, from the core; a failure is a fault.
template <class Source = MemorySource>
Bytes Encode(EncoderState& state, const std::uint8_t* data, std::size_t size) {
  Bytes out;
  Source source{data, size};
  VectorSink sink{out};
  Check(!EncodeStream(state, source, sink), "encoding failed");
  return out;
}

inline Bytes Encode(const std::uint8_t* data, std::size_t size) {
  auto state = std::make_unique<EncoderState>();
  return Encode(*state, data, size);
}

// What a token stream decodes to, from the core; every stream decodes.
inline Bytes Decode(const std::uint8_t* stream, std::size_t size) {
  auto window = std::make_unique<std::uint8_t[]>(WindowBytes);
  Bytes out;
  MemorySource source{stream, size};
  VectorSink sink{out};
  Check(!DecodeStream(window.get(), source, sink), "decoding failed");
  return out;
}

// The signature followed by `bytes`: a compressed file of that stream.
inline Bytes WithSignature(const std::uint8_t* bytes, std::size_t size) {
  Bytes out(Signature, Signature + SignatureSize);
  out.insert(out.end(), bytes, bytes + size);
  return out;
}

inline bool Same(const Bytes& got, const std::uint8_t* data, std::size_t size) {
  return got.size() == size && std::equal(got.begin(), got.end(), data);
}

// The round trip through the core: the stream of `data` must decode back
// to it. Gives the stream.
inline Bytes RoundTrip(EncoderState& state, const std::uint8_t* data, std::size_t size) {
  Bytes stream = Encode(state, data, size);
  Check(Same(Decode(stream.data(), stream.size()), data, size), "round trip changed the bytes");
  return stream;
}

}  // namespace kolpack::fuzz
