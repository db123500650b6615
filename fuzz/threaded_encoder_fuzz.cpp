// SPDX-License-Identifier: MIT
// Fuzz target: the encoder on several threads against the single-threaded
// one. Three bytes of settings come first: the number of threads (1 to 8),
// the block size (1 to 4336 positions, so that inputs meet many block
// edges, blocks shorter than an item among them) and the splay depth (2 to
// 9 for a first byte below 64, which splays in every tree all the time;
// else the usual 30). The rest is the input. The two must give the same
// bytes and both succeed.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "encoder.hpp"
#include "fuzz_common.hpp"
#include "memory_io.hpp"
#include "threaded_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  kolpack::fuzz::Split split;
  if (!kolpack::fuzz::SplitInput(input, size, 3, split)) return 0;
  const std::uint8_t* settings = split.settings;
  const unsigned threads = 1 + (settings[0] & 7);
  const std::size_t block = 1 + std::size_t{settings[1]} * 17;
  const std::uint16_t splay_at =
      settings[2] < 64 ? static_cast<std::uint16_t>(2 + settings[2] % 8) : kolpack::SplayDepth;

  auto state = std::make_unique<kolpack::EncoderState>();
  state->Forest.tuning.splay_at = splay_at;
  const kolpack::fuzz::Bytes expected = kolpack::fuzz::Encode(*state, split.data, split.size);

  kolpack::fuzz::Bytes got;
  kolpack::ThreadedEncoder encoder(threads, block);
  encoder.SplayAt = splay_at;
  kolpack::MemorySource in{split.data, split.size};
  kolpack::VectorSink out{got};
  kolpack::fuzz::Check(!encoder.Encode(in, out) && in.Pos == split.size,
                       "threaded encoder failed or left input unread");
  if (got != expected) {
    std::fprintf(stderr, "%zu bytes where %zu were expected, %u threads, blocks of %zu\n",
                 got.size(), expected.size(), threads, block);
    kolpack::fuzz::Fail("threaded encoder: other bytes than the single-threaded ones");
  }
  return 0;
}
