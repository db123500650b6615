// SPDX-License-Identifier: MIT
// Inputs that the encoders on several threads are tested on.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoder.hpp"
#include "failing_sink.hpp"
#include "memory_io.hpp"
#include "test_util.hpp"

namespace kolpack::test {

// Text of a small vocabulary: long matches, and items that run across
// every block edge.
inline Bytes Words(std::size_t size, unsigned seed) {
  static const char* const vocabulary[] = {"the ", "tree ", "trees ", "walk ", "node ", "splay ",
                                           "\n",   "  ",    "deep ",  "a ",    "nodes "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const std::string w = vocabulary[rng() % std::size(vocabulary)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// Inputs whose walks are long (runs, small alphabets), that splay (rising
// strings) or that find nothing (random bytes), and one tree that takes
// nearly all the work (zeros with a little else).
inline std::vector<std::pair<std::string, Bytes>> HardInputs(std::size_t size) {
  std::mt19937 rng(7);
  Bytes run(size, 'a'), two(size), four(size), rising(size), random(size), zeros(size);
  for (auto& b : two) b = static_cast<std::uint8_t>('a' + rng() % 2);
  for (auto& b : four) b = static_cast<std::uint8_t>("acgt"[rng() % 4]);
  for (std::size_t i = 0; i < size; ++i) {
    const auto k = static_cast<std::uint32_t>(i / 4);
    rising[i] = i % 4 == 0 ? 0x01 : static_cast<std::uint8_t>(k >> (8 * (3 - i % 4)));
  }
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  for (auto& b : zeros) b = rng() % 8 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
  return {{"run", run},       {"two letters", two}, {"four letters", four},
          {"rising", rising}, {"random", random},   {"mostly zeros", zeros}};
}

// What the single-threaded encoder writes of `input` before a sink that
// takes `limit` bytes fails (with DOS 29) where the encoders on threads must
// fail as well.
inline Bytes SingleUntilFailure(const Bytes& input, std::size_t limit) {
  Bytes written;
  MemorySource in{input.data(), input.size()};
  FailingSink sink{written, limit};
  auto state = std::make_unique<EncoderState>();
  EXPECT_EQ(EncodeStream(*state, in, sink), Status::FromSystem(29));
  return written;
}

}  // namespace kolpack::test
