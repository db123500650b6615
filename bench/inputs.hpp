// SPDX-License-Identifier: MIT
// Inputs built to stress the match finder's walk, shared by the benchmark
// and the input writer: long runs, small alphabets, strings that rise (each
// new string larger than the last, so walks run down one side and splay) and
// random bytes. Each is a deterministic function of its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kolpack::bench {

using Bytes = std::vector<std::uint8_t>;

// xorshift64: fast, and the same bytes on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

inline Bytes FromAlphabet(std::string_view letters, std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  Random random(seed);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(letters[(random.Next() >> 32) % letters.size()]);
  return out;
}

// Four-byte records: a marker byte, then a 24-bit counter, high byte first.
inline Bytes Rising(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t k = static_cast<std::uint32_t>(i / 4);
    unsigned shift = 8 * (3 - static_cast<unsigned>(i % 4));
    out[i] = i % 4 == 0 ? 0x01 : static_cast<std::uint8_t>(k >> shift);
  }
  return out;
}

struct WorstCase {
  const char* Name;
  Bytes (*Make)(std::size_t size);
};

inline constexpr WorstCase WorstCases[] = {
    {"run", [](std::size_t n) { return Bytes(n, 'a'); }},
    {"two_letters", [](std::size_t n) { return FromAlphabet("ab", n, 2); }},
    {"four_letters", [](std::size_t n) { return FromAlphabet("acgt", n, 4); }},
    {"rising", Rising},
    {"random",
     [](std::size_t n) {
       Bytes out(n);
       Random random(0x9E3779B97F4A7C15u);
       for (auto& b : out) b = static_cast<std::uint8_t>(random.Next() >> 56);
       return out;
     }},
};

}  // namespace kolpack::bench
