// SPDX-License-Identifier: MIT
// The library's encoder held against the plain one (plain_encoder.hpp): each
// build of it, the generic one and the one for LZCNT, fed from one buffer,
// from short buffers one after the other, or a byte at a time, writes the
// plain encoder's bytes. The inputs are long enough for the window to wrap
// many times, and shaped for deep trees, identical strings, neighbours with
// equal leading bytes (insertions in one tree) and splays.
#include "plain_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoder.hpp"
#include "memory_io.hpp"
#include "test_util.hpp"

namespace kolpack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A source that shows its bytes in short buffers of Chunk bytes, as a file
// source shows its halves: the coder keeps changing between taking bytes
// from the buffer and asking for them one at a time.
struct ShortBuffers : MemorySource {
  std::size_t Chunk;
  ShortBuffers(const Bytes& input, std::size_t chunk)
      : MemorySource{input.data(), input.size()}, Chunk(chunk) {}
  std::size_t Available() const { return std::min(Size, (Pos / Chunk + 1) * Chunk) - Pos; }
};

template <class Source>
Bytes Encode(Source source, bool lzcnt, std::uint16_t splay_at = SplayDepth) {
  Bytes out;
  VectorSink sink{out};
  auto state = std::make_unique<EncoderState>();
  state->Forest.tuning.splay_at = splay_at;
#if KOLPACK_X86_64
  if (lzcnt) {
    EncodeStreamLzcnt(*state, source, sink);
    return out;
  }
#endif
  (void)lzcnt;
  EncodeStream(*state, source, sink);
  return out;
}

std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::mt19937 rng(20261222);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::vector<std::pair<std::string, Bytes>> inputs;
  Bytes words, doubled, two, runs, random, numbers;
  const char* vocabulary[] = {"the ",   "a ",    "tree ",  "trees ", "walk ",
                              "walks ", "node ", "nodes ", "deep ",  "splay ",
                              "\n",     "ll",    "ss",     "ee ",    "   "};
  while (words.size() < 60000) {
    std::string w = vocabulary[pick(std::size(vocabulary))];
    words.insert(words.end(), w.begin(), w.end());
  }
  while (doubled.size() < 40000) {  // neighbours that lead with the same byte
    std::uint8_t c = static_cast<std::uint8_t>('a' + pick(6));
    doubled.insert(doubled.end(), 1 + pick(3), c);
  }
  for (unsigned i = 0; i < 40000; ++i) two.push_back(static_cast<std::uint8_t>('a' + pick(2)));
  while (runs.size() < 40000)
    runs.insert(runs.end(), 1 + pick(40), static_cast<std::uint8_t>(pick(4)));
  for (unsigned i = 0; i < 30000; ++i) random.push_back(static_cast<std::uint8_t>(rng()));
  for (unsigned i = 0; i < 6000; ++i) {
    char text[8];
    std::snprintf(text, sizeof text, "%05u ", i);
    numbers.insert(numbers.end(), text, text + 6);
  }
  inputs = {{"words", words}, {"doubled", doubled}, {"two letters", two},
            {"runs", runs},   {"random", random},   {"numbers", numbers}};
  for (const auto& path : test::CorpusFiles()) {
    std::ifstream file(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bytes.resize(std::min<std::size_t>(bytes.size(), 150000));
    inputs.emplace_back(path.filename().string(), std::move(bytes));
  }
  return inputs;
}

TEST(PlainEncoder, EveryBuildWritesItsBytes) {
  bool lzcnt = false;
#if KOLPACK_X86_64
  lzcnt = HasLzcnt();
#endif
  for (const auto& [name, input] : Inputs()) {
    SCOPED_TRACE(name);
    const Bytes expected = plain::Encode(input.data(), input.size());
    for (bool build : {false, true}) {
      if (build && !lzcnt) continue;
      SCOPED_TRACE(build ? "LZCNT build" : "generic build");
      EXPECT_TRUE(Encode(MemorySource{input.data(), input.size()}, build) == expected)
          << "one buffer";
      EXPECT_TRUE(Encode(ShortBuffers(input, 23), build) == expected) << "buffers of 23 bytes";
      EXPECT_TRUE(Encode(OneByteSource{{input.data(), input.size()}}, build) == expected)
          << "a byte at a time";
    }
  }
}

// At the usual depth few insertions splay, and hardly any of those that
// take the place of an identical string without a walk; shallow depths
// splay them all the time, and an error in the depth they count moves the
// splays.
TEST(PlainEncoder, ShallowSplaysWriteItsBytes) {
  bool lzcnt = false;
#if KOLPACK_X86_64
  lzcnt = HasLzcnt();
#endif
  const auto inputs = Inputs();
  for (std::uint16_t depth : {2, 3, 4, 7}) {
    SCOPED_TRACE(depth);
    for (const auto& [name, input] : inputs) {
      SCOPED_TRACE(name);
      const Bytes expected = plain::Encode(input.data(), input.size(), depth);
      EXPECT_TRUE(Encode(MemorySource{input.data(), input.size()}, false, depth) == expected);
      if (lzcnt) {
        EXPECT_TRUE(Encode(MemorySource{input.data(), input.size()}, true, depth) == expected);
      }
    }
  }
}

}  // namespace
}  // namespace kolpack
