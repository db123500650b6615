// SPDX-License-Identifier: MIT
// The encoder that cuts its input into segments must write the
// single-threaded bytes whatever the data, the number of threads, the
// segments' lengths and their warm-up: when the forests have forgotten
// their start (long warm-ups), when they have not (short ones, and data
// whose trees keep their history), when items cross every edge, and when
// the workers wait for room for their items.
#include "segment_encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failing_sink.hpp"
#include "hard_inputs.hpp"
#include "memory_io.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

constexpr unsigned ThreadCounts[] = {2, 3, 4, 7};

struct Setup {
  unsigned threads;
  std::uint64_t segment, warmup;
  std::uint16_t splay_at = SplayDepth;
  std::size_t ring = 0;
  std::uint64_t every = std::uint64_t{1} << 18;  // positions between snapshots
  bool probe = false;                            // the trial that may hand the input to the trees
};

Bytes Segmented(const Bytes& input, const Setup& s, SegmentEncoder::Counts* counts = nullptr) {
  SegmentEncoder encoder(s.threads, s.segment, s.warmup);
  encoder.SplayAt = s.splay_at;
  encoder.RingBytes = s.ring;
  encoder.SnapshotEvery = s.every;
  encoder.Probe = s.probe;
  Bytes out;
  SpanSource in{input.data(), input.size()};
  VectorSink sink{out};
  EXPECT_FALSE(encoder.Encode(in, sink));
  if (counts) *counts = encoder.Stats();
  return out;
}

Bytes Single(const Bytes& input, std::uint16_t splay_at = SplayDepth) {
  auto state = std::make_unique<EncoderState>();
  state->Forest.tuning.splay_at = splay_at;
  return Encode(input, *state);
}

// Segments a few thousand positions long, with warm-ups from none (every
// comparison fails: each worker goes through the segments after its own,
// or meets them at a later snapshot) to longer than a segment; the input's
// end falls anywhere in a segment.
TEST(SegmentEncoder, ShortSegmentsWriteTheSingleThreadedBytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(30011);
  inputs.emplace_back("words", Words(40000, 8));
  inputs.emplace_back("numbers", NumbersInput());
  for (std::uint64_t warmup : {0, 1, 500, 6000, 20000}) {
    for (std::uint64_t segment : {100, 2999, 7000}) {
      SCOPED_TRACE("warm-up " + std::to_string(warmup) + ", segments " + std::to_string(segment));
      for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const Bytes expected = Single(input);
        for (unsigned t : ThreadCounts)
          for (std::uint64_t every : {std::uint64_t{1} << 18, std::uint64_t{700}})
            EXPECT_TRUE(Segmented(input, {t, segment, warmup, SplayDepth, 0, every}) == expected)
                << t << " threads, snapshots every " << every;
      }
    }
  }
}

// Inputs of a few positions, at the stream's start and end.
TEST(SegmentEncoder, TinyInputsWriteTheSingleThreadedBytes) {
  for (std::size_t size : {1, 2, 17, 18, 19, 40}) {
    const Bytes input = Words(size, 1);
    const Bytes expected = Single(input);
    for (unsigned t : ThreadCounts)
      for (std::uint64_t segment : {1, 5})
        EXPECT_TRUE(Segmented(input, {t, segment, 3}) == expected) << size << " bytes, " << t;
  }
  EXPECT_TRUE(Segmented(Bytes{}, {4, 10, 10}).empty());
}

// With a warm-up long enough, the forests forget (random bytes do within
// 64 KiB) and every snapshot compared matches; frequent splays change the
// trees all the time, matched or not.
TEST(SegmentEncoder, ForestsThatForgetMatchTheirSnapshots) {
  Bytes input(600000);
  std::mt19937 rng(5);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < input.size(); i += 5000) input[i] = input[i + 1] = 'a';
  for (std::uint16_t depth : {std::uint16_t{SplayDepth}, std::uint16_t{3}}) {
    SCOPED_TRACE(depth);
    const Bytes expected = Single(input, depth);
    for (unsigned t : ThreadCounts) {
      SegmentEncoder::Counts counts;
      EXPECT_TRUE(Segmented(input, {t, 50000, 70000, depth}, &counts) == expected) << t;
      EXPECT_GE(counts.segments, 2u * t);
      if (depth == SplayDepth) {
        EXPECT_EQ(counts.differed, 0u) << t << " threads";
      }
    }
  }
}

// A stretch whose trees keep their history between two that forget: the
// segments in it differ from the stream's forest at every snapshot, so the
// worker that goes through them gives them up as it passes, and their
// workers take the segments after it instead. Whether one is given up or
// reached before its worker begins it (and then taken over) depends on how
// the threads are scheduled: on a busy processor none may be in a run, so
// the run is repeated until one is, the bytes checked every time.
TEST(SegmentEncoder, SegmentsThatNoForestMatchesAreGivenUp) {
  Bytes input(240000);
  std::mt19937 rng(7);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const Bytes letters = HardInputs(200000)[1].second;
  input.insert(input.begin() + 120000, letters.begin(), letters.end());
  const Bytes expected = Single(input);
  constexpr int Runs = 20;
  for (unsigned t : ThreadCounts) {
    std::uint64_t given_up = 0;
    for (int run = 0; run < Runs && given_up == 0; ++run) {
      SegmentEncoder::Counts counts;
      EXPECT_TRUE(Segmented(input, {t, 30000, 70000, SplayDepth, 0, 10000}, &counts) == expected)
          << t << " threads, run " << run;
      given_up = counts.given_up;
    }
    EXPECT_GT(given_up, 0u) << t << " threads, " << Runs << " runs";
  }
}

// Ends the test program when body has not returned within a minute: a
// hang, whose threads cannot be stopped.
template <class Body>
void WithinAMinute(Body body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
      std::fputs("still running after a minute: hung\n", stderr);
      std::abort();
    }
  });
  body();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watch.join();
}

// Two workers, four segments of random bytes; the second's warm-up runs
// over two letters, so the first worker gives it up, its items filling the
// other's ring, goes through the third and meets the fourth at its start.
// The other worker, on the fourth, waits for room behind the items given
// up, which the caller frees once it comes to the fourth and must wake it
// for. A slow progress call lets the worker settle into its wait first.
TEST(SegmentEncoder, AWorkerWaitingBehindItemsGivenUpIsWoken) {
  constexpr std::size_t length = 200000;
  Bytes input(4 * length);
  std::mt19937 rng(3);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = length / 2; i < length; ++i)
    input[i] = static_cast<std::uint8_t>('a' + rng() % 2);
  SegmentEncoder encoder(2, length, 70000);
  encoder.RingBytes = 1;
  encoder.Probe = false;
  Bytes out;
  SpanSource in{input.data(), input.size()};
  VectorSink sink{out};
  WithinAMinute([&] {
    EXPECT_FALSE(encoder.Encode(in, sink, [](std::uint64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  });
  EXPECT_TRUE(out == Single(input));
  EXPECT_EQ(encoder.Stats().given_up, 1u);
}

// Pieces of up to 120000 bytes of seven kinds (random bytes, two and four
// letters, mostly zeros, a run, zeros with a random byte now and then,
// words), chosen by a seeded generator.
Bytes Patchwork(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t size = rng() % 4 == 0 ? rng() % 3000 : rng() % 400000;
  static const char* const words[] = {"the ", "tree ", "node ", "splay ", "\n", "deep "};
  Bytes out;
  while (out.size() < size) {
    const std::size_t n = std::min<std::size_t>(size - out.size(), 1 + rng() % 120000);
    const unsigned kind = rng() % 7;
    for (std::size_t i = 0; i < n; ++i) {
      switch (kind) {
        case 0:
          out.push_back(static_cast<std::uint8_t>(rng()));
          break;
        case 1:
          out.push_back(static_cast<std::uint8_t>('a' + rng() % 2));
          break;
        case 2:
          out.push_back(static_cast<std::uint8_t>("acgt"[rng() % 4]));
          break;
        case 3:
          out.push_back(rng() % 8 == 0 ? static_cast<std::uint8_t>(rng()) : 0);
          break;
        case 4:
          out.push_back('a');
          break;
        case 5:
          out.push_back(rng() % 64 == 0 ? static_cast<std::uint8_t>(rng()) : 0);
          break;
        default:
          for (const char* w = words[rng() % 6]; *w && i < n; ++w, ++i)
            out.push_back(static_cast<std::uint8_t>(*w));
          --i;
      }
    }
  }
  return out;
}

// With no warm-up a segment's forest starts right before its first
// position, which must still be inserted: its match chooses the segment's
// first item, and a match never recorded (whatever a worker's stack held)
// gave items whose lengths disagreed with their bytes, and the chain met
// them at the wrong place. It went wrong in some runs only, so a few.
TEST(SegmentEncoder, NoWarmUpStillInsertsEachSegmentsFirstPosition) {
  const Bytes input = Patchwork(4002);
  const Bytes expected = Single(input);
  for (int run = 0; run < 12; ++run)
    EXPECT_TRUE(Segmented(input, {7, 53546, 0, SplayDepth, 65536, 18025}) == expected) << run;
}

// The trial forest, a warm-up before a position in the first segment,
// against the true one: where short warm-ups leave the trees of text
// unlike the true ones, the split by trees takes the input; where long ones
// let random bytes forget, the segments keep it. The bytes are the same.
TEST(SegmentEncoder, ATrialDecidesBetweenSegmentsAndTrees) {
  Bytes noise(600000);
  std::mt19937 rng(11);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  struct Case {
    const char* name;
    Bytes input;
    std::uint64_t warmup;
    bool trees;
  } cases[] = {
      {"words, short warm-up", Words(300000, 5), 300, true},
      {"other words, shorter warm-up", Words(250000, 9), 64, true},
      {"random bytes, long warm-up", noise, 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = Single(c.input);
    for (unsigned t : ThreadCounts)
      for (std::size_t ring : {std::size_t{0}, std::size_t{1}}) {
        SegmentEncoder::Counts counts;
        EXPECT_TRUE(Segmented(c.input,
                              {t, 150000, c.warmup, SplayDepth, ring, std::uint64_t{1} << 18, true},
                              &counts) == expected)
            << t << " threads";
        // The smallest ring cannot hold the first worker's items until the
        // verdict: no trial then.
        EXPECT_EQ(counts.trees, c.trees && ring == 0) << t << " threads";
      }
  }
}

// The trial as callers get it, with the default segments and warm-up, on
// inputs of two megabytes: random bytes forget, and the segments keep
// them; small alphabets and vocabularies, and mostly zeros, keep their
// trees' history (identical strings take each other's places), and the
// trees take them. Runs and rising strings may go either way.
// The shortest warm-ups: the trial forest then starts a step or so after
// the stream's start, or not at all.
TEST(SegmentEncoder, TrialsAfterTheShortestWarmUps) {
  const Bytes input = Words(20000, 2);
  const Bytes expected = Single(input);
  for (std::uint64_t warmup : {1, 2, 3, 4, 5})
    for (unsigned t : ThreadCounts)
      EXPECT_TRUE(Segmented(input, {t, 2000, warmup, SplayDepth, 0, std::uint64_t{1} << 18,
                                    true}) == expected)
          << "warm-up " << warmup << ", " << t << " threads";
}

TEST(SegmentEncoder, TheDefaultTrialDecidesOnMegabytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(2000000);
  inputs.emplace_back("words", Words(2000000, 4));
  const std::map<std::string, bool> trees = {{"random", false},
                                             {"two letters", true},
                                             {"four letters", true},
                                             {"mostly zeros", true},
                                             {"words", true}};
  for (const auto& [name, input] : inputs) {
    SegmentEncoder encoder(4);
    Bytes out;
    SpanSource in{input.data(), input.size()};
    VectorSink sink{out};
    EXPECT_FALSE(encoder.Encode(in, sink));
    EXPECT_TRUE(out == Single(input)) << name;
    if (trees.count(name)) {
      EXPECT_EQ(encoder.Stats().trees, trees.at(name)) << name;
    }
  }
}

TEST(SegmentEncoder, CorpusWritesTheSingleThreadedBytes) {
  const auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project (set KOLPACK_CORPUS)";
  Bytes all;
  for (const auto& path : files) {
    const Bytes input = ReadFile(path);
    all.insert(all.end(), input.begin(), input.end());
  }
  const Bytes expected = Single(all);
  for (unsigned t : ThreadCounts)
    EXPECT_TRUE(Segmented(all, {t, 1 << 20, 1 << 18}) == expected) << t << " threads";
}

// The smallest pool of blocks for the rings: workers wait for room while
// the segment before theirs is coded, and the ones before them go through
// theirs.
TEST(SegmentEncoder, WorkersWaitingForRoomWriteTheSameBytes) {
  std::vector<std::pair<std::string, Bytes>> inputs = HardInputs(200000);
  inputs.emplace_back("words", Words(300000, 3));
  std::uint64_t waited = 0;
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const Bytes expected = Single(input);
    for (unsigned t : ThreadCounts)
      for (std::uint64_t warmup : {100, 30000}) {
        SegmentEncoder::Counts counts;
        EXPECT_TRUE(Segmented(input, {t, 25000, warmup, SplayDepth, 1}, &counts) == expected)
            << t << " threads, warm-up " << warmup;
        waited += counts.waited;
      }
  }
  EXPECT_GT(waited, 0u);
}

// Through the segments, and through the trees after the trial.
TEST(SegmentEncoder, AFailedWriteEndsTheStreamWhereTheSingleThreadedOneEnds) {
  const Bytes input = Words(200000, 3);
  const std::size_t whole = Single(input).size();
  for (bool probe : {false, true}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{5}, whole / 3, whole - 1}) {
      SCOPED_TRACE(std::to_string(limit) + (probe ? ", trial" : ""));
      const Bytes expected = SingleUntilFailure(input, limit);
      Bytes got;
      SpanSource in{input.data(), input.size()};
      FailingSink sink{got, limit};
      SegmentEncoder encoder(4, 20000, 5000);
      encoder.Probe = probe;
      EXPECT_EQ(encoder.Encode(in, sink), Status::FromSystem(29));
      EXPECT_TRUE(got == expected);
      EXPECT_EQ(encoder.Stats().trees, probe);
    }
  }
}

// A source read by position that fails at some byte: the stream fails with
// a read fault, whichever worker meets it.
struct FailingSource {
  const Bytes& Input;
  std::uint64_t FailAt;
  std::uint64_t Size() const { return Input.size(); }
  bool Read(std::uint64_t pos, std::size_t n, std::uint8_t* into) const {
    if (pos + n > FailAt) return false;
    std::copy_n(Input.data() + pos, n, into);
    return true;
  }
};

// Through the segments (a long warm-up) and through the trees after the
// trial (a short one).
TEST(SegmentEncoder, ReadsByPositionWriteTheSameBytesAndReportAFault) {
  const Bytes input = Words(300000, 6);
  const Bytes expected = Single(input);
  for (std::uint64_t warmup : {20000, 300}) {
    SegmentEncoder encoder(3, 30000, warmup);
    for (std::uint64_t fail_at : {std::uint64_t{10}, std::uint64_t{150000}, std::uint64_t{280000},
                                  std::uint64_t{input.size()} + 1}) {
      SCOPED_TRACE("warm-up " + std::to_string(warmup) + ", failing at " + std::to_string(fail_at));
      Bytes out;
      FailingSource in{input, fail_at};
      VectorSink sink{out};
      const Status result = encoder.Encode(in, sink);
      if (fail_at > input.size()) {
        EXPECT_FALSE(result);
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(encoder.Stats().trees, warmup == 300);
      } else {
        EXPECT_EQ(result, Status::FromSystem(KOLPACK_DOS_READ_FAULT));
      }
    }
  }
}

// An input of `Length` bytes, up to the largest size there is, that fails
// its first read: the layout is all that the encoder gets to make.
struct HugeSource {
  std::uint64_t Length;
  std::uint64_t Size() const { return Length; }
  bool Read(std::uint64_t, std::size_t, std::uint8_t*) const { return false; }
};

// A size whose cut would take more records than fit in memory, or whose
// figures pass 2^64 on the way, goes to the trees, which meet the read
// fault; a terabyte is cut as ever.
TEST(SegmentEncoder, InputsNear2To64GoToTheTrees) {
  constexpr std::uint64_t Largest = UINT64_MAX;
  const std::pair<std::uint64_t, bool> cases[] = {
      {Largest, true},
      {Largest - 1, true},
      {Largest - (std::uint64_t{1} << 22), true},
      {std::uint64_t{1} << 63, true},
      {std::uint64_t{1} << 50, true},
      {std::uint64_t{1} << 40, false},
  };
  for (unsigned threads : {2u, 8u, 64u}) {
    for (const auto& [size, trees] : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " bytes");
      SegmentEncoder encoder(threads);
      encoder.Probe = false;
      HugeSource in{size};
      Bytes out;
      VectorSink sink{out};
      EXPECT_EQ(encoder.Encode(in, sink), Status::FromSystem(KOLPACK_DOS_READ_FAULT));
      EXPECT_EQ(encoder.Stats().trees, trees);
      if (trees) {
        EXPECT_EQ(encoder.Stats().segments, 0u);
      } else {
        EXPECT_GT(encoder.Stats().segments, size / (std::uint64_t{4} << 20));
        EXPECT_LE(encoder.Stats().segments, SegmentEncoder::MostSegments);
      }
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace kolpack::test
