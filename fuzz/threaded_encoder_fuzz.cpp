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
#include <cstdlib>
#include <memory>
#include <vector>

#include "encoder.hpp"
#include "memory_io.hpp"
#include "threaded_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned threads = 1 + (data[0] & 7);
  const std::size_t block = 1 + std::size_t{data[1]} * 17;
  const std::uint16_t splay_at =
      data[2] < 64 ? static_cast<std::uint16_t>(2 + data[2] % 8) : kolpack::SplayDepth;
  data += 3;
  size -= 3;

  std::vector<std::uint8_t> expected, got;
  {
    auto state = std::make_unique<kolpack::EncoderState>();
    state->Forest.tuning.splay_at = splay_at;
    kolpack::MemorySource in{data, size};
    kolpack::VectorSink out{expected};
    if (kolpack::EncodeStream(*state, in, out)) std::abort();
  }
  kolpack::ThreadedEncoder encoder(threads, block);
  encoder.SplayAt = splay_at;
  kolpack::MemorySource in{data, size};
  kolpack::VectorSink out{got};
  if (encoder.Encode(in, out) || in.Pos != size) {
    std::fprintf(stderr, "threaded encoder failed or left input unread\n");
    std::abort();
  }
  if (got != expected) {
    std::fprintf(stderr,
                 "threaded encoder: %zu bytes where %zu single-threaded ones were expected, %u "
                 "threads, blocks of %zu\n",
                 got.size(), expected.size(), threads, block);
    std::abort();
  }
  return 0;
}
