// SPDX-License-Identifier: MIT
// The encoder on several threads must write the single-threaded bytes, for
// any number of threads, on inputs that cross the block edges, on the
// corpus and on inputs that make the walks long or splay often.
#include "threaded_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "failing_sink.hpp"
#include "hard_inputs.hpp"
#include "memory_io.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

constexpr unsigned ThreadCounts[] = {1, 2, 3, 4, 7};
constexpr std::size_t B = ThreadedEncoder::DefaultBlock;

// The whole input through an encoder set up by the caller.
Bytes Encoded(ThreadedEncoder& encoder, const Bytes& input) {
  Bytes out;
  MemorySource in{input.data(), input.size()};
  VectorSink sink{out};
  EXPECT_FALSE(encoder.Encode(in, sink));
  EXPECT_EQ(in.Pos, input.size()) << "the whole input read";
  return out;
}

Bytes Threaded(const Bytes& input, unsigned threads, std::uint16_t splay_at = SplayDepth,
               std::size_t block = B) {
  ThreadedEncoder encoder(threads, block);
  encoder.SplayAt = splay_at;
  return Encoded(encoder, input);
}

Bytes Single(const Bytes& input, std::uint16_t splay_at = SplayDepth) {
  auto state = std::make_unique<EncoderState>();
  state->Forest.tuning.splay_at = splay_at;
  return Encode(input, *state);
}

TEST(ThreadedEncoder, EdgeCasesWriteTheSingleThreadedBytes) {
  // Sizes about the block edges: the tail of 17 bytes that a block's last
  // steps store, and items that end exactly at an edge or run across it.
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 17, 18, 19, 20, 4095, 4096, 4097, 4113};
  for (std::size_t edge : {B, 2 * B})
    for (std::size_t d : {0, 1, 2, 16, 17, 18, 19})
      for (std::size_t s : {edge - d, edge + d}) sizes.push_back(s);
  const Bytes words = Words(2 * B + 19, 1);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes input(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(size));
    const Bytes expected = Single(input);
    for (unsigned t : ThreadCounts) EXPECT_TRUE(Threaded(input, t) == expected) << t << " threads";
  }
  // Spaces at the start refer into the ring's initial spaces, whose tree
  // the owner of the space byte fills first.
  for (std::size_t size : {1, 3, 18, 19, 20, 5000}) {
    SCOPED_TRACE(size);
    Bytes spaces(size, ' ');
    spaces.back() = 'x';
    const Bytes expected = Single(spaces);
    for (unsigned t : ThreadCounts) EXPECT_TRUE(Threaded(spaces, t) == expected) << t << " threads";
  }
}

// Small blocks put an edge within every few items: blocks shorter than the
// 17 bytes that a block's last steps store, and than the longest item.
TEST(ThreadedEncoder, SmallBlocksWriteTheSingleThreadedBytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(2500);
  inputs.emplace_back("words", Words(6000, 8));
  for (std::size_t block : {1, 17, 18, 100, 4096}) {
    SCOPED_TRACE(block);
    for (const auto& [name, input] : inputs) {
      SCOPED_TRACE(name);
      const Bytes expected = Single(input);
      for (unsigned t : ThreadCounts)
        EXPECT_TRUE(Threaded(input, t, SplayDepth, block) == expected) << t << " threads";
    }
  }
}

TEST(ThreadedEncoder, CorpusWritesTheSingleThreadedBytes) {
  const auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project (set KOLPACK_CORPUS)";
  Bytes all;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes input = ReadFile(path);
    all.insert(all.end(), input.begin(), input.end());
    const Bytes expected = Single(input);
    for (unsigned t : ThreadCounts) EXPECT_TRUE(Threaded(input, t) == expected) << t << " threads";
  }
  const Bytes expected = Single(all);
  for (unsigned t : ThreadCounts)
    EXPECT_TRUE(Threaded(all, t) == expected) << t << " threads, the whole corpus as one input";
}

TEST(ThreadedEncoder, HardInputsWriteTheSingleThreadedBytes) {
  for (const auto& [name, input] : HardInputs(B + B / 2)) {
    SCOPED_TRACE(name);
    const Bytes expected = Single(input);
    for (unsigned t : ThreadCounts) EXPECT_TRUE(Threaded(input, t) == expected) << t << " threads";
  }
}

// Splays from a shallow depth happen all the time, in every tree, and
// move the nodes that insertions without a walk count the depth of.
TEST(ThreadedEncoder, ShallowSplaysWriteTheSingleThreadedBytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(100000);
  inputs.emplace_back("words", Words(B + 1000, 2));
  inputs.emplace_back("numbers", NumbersInput());
  for (std::uint16_t depth : {2, 3, 7}) {
    SCOPED_TRACE(depth);
    for (const auto& [name, input] : inputs) {
      SCOPED_TRACE(name);
      const Bytes expected = Single(input, depth);
      for (unsigned t : {2, 3})
        EXPECT_TRUE(Threaded(input, t, depth) == expected) << t << " threads";
    }
  }
}

TEST(ThreadedEncoder, AFailedWriteEndsTheStreamWhereTheSingleThreadedOneEnds) {
  const Bytes input = Words(3 * B, 3);
  const std::size_t whole = Single(input).size();
  for (std::size_t limit : {std::size_t{0}, std::size_t{5}, whole / 3, whole - 1}) {
    SCOPED_TRACE(limit);
    const Bytes expected = SingleUntilFailure(input, limit);
    Bytes got;
    for (unsigned t : {1, 4}) {
      got.clear();
      MemorySource in{input.data(), input.size()};
      FailingSink sink{got, limit};
      ThreadedEncoder encoder(t);
      EXPECT_EQ(encoder.Encode(in, sink), Status::FromSystem(29)) << t << " threads";
      EXPECT_TRUE(got == expected) << t << " threads";
    }
  }
}

TEST(ThreadedEncoder, OneEncoderCodesOneInputAfterAnother) {
  ThreadedEncoder encoder(3);
  for (const Bytes& input : {Words(B + 77, 4), Bytes(1000, 'z'), Words(3000, 5), Bytes{}}) {
    EXPECT_TRUE(Encoded(encoder, input) == Single(input)) << input.size() << " bytes";
  }
}

// Input pushed in pieces: one byte, odd sizes, pieces that end exactly at a
// slot's edge (a block and its 17-byte tail) and the whole at once.
TEST(ThreadedEncoder, PiecesOfAnySizeWriteTheSameBytes) {
  constexpr std::size_t block = 100;
  const Bytes input = Words(3017, 9);  // the last slot full to its edge
  const Bytes expected = Single(input);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, block + 17, block, input.size()}) {
    SCOPED_TRACE(piece);
    Bytes out;
    VectorSink sink{out};
    ThreadedEncoder encoder(3, block);
    encoder.Begin();
    for (std::size_t at = 0; at < input.size(); at += piece)
      ASSERT_FALSE(encoder.Feed(input.data() + at, std::min(piece, input.size() - at), sink));
    EXPECT_FALSE(encoder.End(sink));
    EXPECT_TRUE(out == expected);
  }
  // A stream left unfinished ends its workers with the encoder.
  Bytes out;
  VectorSink sink{out};
  ThreadedEncoder encoder(4, block);
  encoder.Begin();
  EXPECT_FALSE(encoder.Feed(input.data(), input.size(), sink));
}

// Workers whose threads the system refuses run on the caller's thread.
TEST(ThreadedEncoder, WorkersWithoutThreadsWriteTheSameBytes) {
  const Bytes input = Words(B + 5000, 10);
  const Bytes expected = Single(input);
  for (unsigned startable : {0u, 1u, 2u}) {
    ThreadedEncoder encoder(3);
    encoder.StartableThreads = startable;
    EXPECT_TRUE(Encoded(encoder, input) == expected) << startable << " of 3 threads started";
  }
}

// Trees that change workers at block edges take their nodes, their splay
// counts and their places in the queue of removals along: the bytes stay
// the same however often they move, with workers on threads of their own
// or on the caller's.
TEST(ThreadedEncoder, TreesThatMoveBetweenWorkersWriteTheSameBytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(3000);
  inputs.emplace_back("words", Words(9000, 11));
  // The heavy trees change midway: letters, then zeros, then numbers.
  Bytes shifting = Words(5000, 12);
  shifting.resize(10000, 0);
  const Bytes numbers = NumbersInput();
  shifting.insert(
      shifting.end(), numbers.begin(),
      numbers.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(numbers.size(), 5000)));
  inputs.emplace_back("shifting", shifting);
  for (std::size_t block : {17, 100, 1000}) {
    SCOPED_TRACE(block);
    std::uint64_t moved = 0;
    for (const auto& [name, input] : inputs) {
      SCOPED_TRACE(name);
      // Shallow splays: a node that takes a twin's place counts its depth
      // from the splay counts that moved with its tree.
      for (std::uint16_t depth : {static_cast<std::uint16_t>(SplayDepth), std::uint16_t{3}}) {
        const Bytes expected = Single(input, depth);
        for (unsigned t : {2, 3, 4, 7}) {
          for (unsigned startable : {ThreadedEncoder::MaxThreads, 1u}) {
            ThreadedEncoder encoder(t, block);
            encoder.SplayAt = depth;
            encoder.SplitEveryBlock = true;
            encoder.StartableThreads = startable;
            EXPECT_TRUE(Encoded(encoder, input) == expected)
                << t << " threads, " << startable << " startable, splays from " << depth;
            moved += encoder.TreesMoved();
          }
        }
      }
    }
    EXPECT_GT(moved, 0u) << "no tree moved";
  }
}

// Streams many times the workers' ring, whose heavy trees change again and
// again, so that trees move at small blocks long after the ring first wraps:
// words, then long runs (most insertions take a twin's place while the
// words' trees wait), then zeros, then numbers, round after round.
TEST(ThreadedEncoder, LongStreamsWithTreesMovingWriteTheSameBytes) {
  const Bytes numbers = NumbersInput();
  Bytes input;
  for (unsigned round = 0; round < 6; ++round) {
    const Bytes words = Words(3000, 20 + round);
    input.insert(input.end(), words.begin(), words.end());
    input.resize(input.size() + 2500, static_cast<std::uint8_t>('a' + round));
    input.resize(input.size() + 2000, 0);
    const auto from = numbers.begin() + static_cast<std::ptrdiff_t>(round * 2500 % numbers.size());
    input.insert(input.end(), from,
                 from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                            2500, static_cast<std::size_t>(numbers.end() - from))));
  }
  const Bytes expected = Single(input);
  std::uint64_t moved = 0;
  for (std::size_t block : {100, 1000, 5000}) {
    for (unsigned t : {2, 3, 4}) {
      ThreadedEncoder encoder(t, block);
      encoder.SplitEveryBlock = true;
      EXPECT_TRUE(Encoded(encoder, input) == expected) << t << " threads, blocks of " << block;
      moved += encoder.TreesMoved();
    }
  }
  EXPECT_GT(input.size(), 6u * 8192) << "the workers' ring wraps several times";
  EXPECT_GT(moved, 0u) << "no tree moved";
}

// A source that shows no buffer: the encoder must take its bytes one by one.
TEST(ThreadedEncoder, ReadsASourceByteByByte) {
  const Bytes input = Words(B + 300, 6);
  Bytes out;
  OneByteSource in{{input.data(), input.size()}};
  VectorSink sink{out};
  ThreadedEncoder encoder(2);
  EXPECT_FALSE(encoder.Encode(in, sink));
  EXPECT_TRUE(out == Single(input));
}

}  // namespace
}  // namespace kolpack::test
