// SPDX-License-Identifier: MIT
// Operations on many threads at once: each keeps its state in its own
// block, so every output must equal the bytes of the same operation run alone.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolpack/kolpack.h"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

Bytes Sample(unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(20000 + seed * 1500);
  unsigned alphabet = 2 + seed % 30;  // from two letters up: different tree shapes
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
  return out;
}

TEST(Threads, MixedPacksAndUnpacksMatchTheirOneAtATimeBytes) {
  constexpr unsigned Threads = 16, Rounds = 6;
  ScratchDir dir;
  std::vector<std::string> plain(Threads), packed(Threads);
  std::vector<Bytes> original(Threads), expected(Threads);
  for (unsigned t = 0; t < Threads; ++t) {
    plain[t] = dir / ("plain" + std::to_string(t));
    packed[t] = dir / ("packed" + std::to_string(t));
    original[t] = Sample(t);
    WriteFile(plain[t], original[t]);
    ASSERT_EQ(LZSSPACKFILE(plain[t].c_str(), packed[t].c_str()), 0);
    expected[t] = ReadFile(packed[t]);
  }

  std::atomic<unsigned> failures{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Threads; ++t) {
    pool.emplace_back([&, t] {
      for (unsigned round = 0; round < Rounds; ++round) {
        const std::string out = dir / ("out" + std::to_string(t) + "-" + std::to_string(round));
        // Odd threads start with an unpack, so both kinds overlap throughout.
        bool pack = (t + round) % 2 == 0;
        std::uint16_t result = pack ? LZSSPACKFILE(plain[t].c_str(), out.c_str())
                                    : LZSSUNPACKFILE(packed[t].c_str(), out.c_str());
        if (result != 0 || ReadFile(out) != (pack ? expected[t] : original[t])) ++failures;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
}  // namespace kolpack::test
