// SPDX-License-Identifier: MIT
// Fuzz target: the encoder that cuts its input into segments against the
// single-threaded one. Four bytes of settings come first: the number of
// threads (2 to 9), the segments' length (1 to 4081 positions), their
// warm-up (0 to 8160 steps: none at all, where every comparison fails, to
// longer than a segment) and the positions between later snapshots (1 to
// 4081); a first byte of 128 or more gives the rings their smallest size,
// so that workers wait for room, and one with bit 6 set lets the trial of
// the forests' forgetting hand the input to the split by trees. The rest
// is the input. The two must give the same bytes and both succeed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "encoder.hpp"
#include "fuzz_common.hpp"
#include "memory_io.hpp"
#include "segment_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  kolpack::fuzz::Split split;
  if (!kolpack::fuzz::SplitInput(input, size, 4, split)) return 0;
  const std::uint8_t* settings = split.settings;
  const unsigned threads = 2 + (settings[0] & 7);
  const std::uint64_t segment = 1 + std::uint64_t{settings[1]} * 16;
  const std::uint64_t warmup = std::uint64_t{settings[2]} * 32;
  const std::uint64_t every = 1 + std::uint64_t{settings[3]} * 16;

  const kolpack::fuzz::Bytes expected = kolpack::fuzz::Encode(split.data, split.size);

  kolpack::fuzz::Bytes got;
  kolpack::SegmentEncoder encoder(threads, segment, warmup);
  encoder.SnapshotEvery = every;
  if (settings[0] >= 128) encoder.RingBytes = 1;
  encoder.Probe = (settings[0] & 64) != 0;
  kolpack::SpanSource in{split.data, split.size};
  kolpack::VectorSink out{got};
  kolpack::fuzz::Check(!encoder.Encode(in, out), "segment encoder failed");
  if (got != expected) {
    std::fprintf(stderr,
                 "%zu bytes where %zu were expected, %u threads, segments of %llu, warm-up %llu\n",
                 got.size(), expected.size(), threads, static_cast<unsigned long long>(segment),
                 static_cast<unsigned long long>(warmup));
    kolpack::fuzz::Fail("segment encoder: other bytes than the single-threaded ones");
  }
  return 0;
}
