// SPDX-License-Identifier: MIT
// The encoders on several threads when memory runs out on the caller's
// thread: every allocation there fails in turn, once per stream, and each
// stream must end, with a status or std::bad_alloc (which the interface
// turns into the no-memory error), without a hang, a crash or a thread left
// running; the same encoder then writes the single thread's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "encoder.hpp"
#include "memory_io.hpp"
#include "segment_encoder.hpp"
#include "test_util.hpp"
#include "threaded_encoder.hpp"

namespace {

// Allocations on the armed thread count down; the one that reaches zero
// fails. -1: disarmed.
std::atomic<long> countdown{-1};
std::atomic<std::thread::id> armed{};

bool FailHere() {
  return countdown.load() >= 0 && std::this_thread::get_id() == armed.load() &&
         countdown.fetch_sub(1) == 0;
}

}  // namespace

// The replacements pair malloc with free, which GCC takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (FailHere()) throw std::bad_alloc();
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kolpack::test {
namespace {

Bytes TwoLetters(std::size_t size) {
  std::mt19937 rng(7);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>("ab"[rng() & 1]);
  return out;
}

// Runs encode(out) with the n-th allocation of this thread failing, for
// n = 0, 1, ... until one runs without reaching its failure.
template <class Encode>
void EveryFailure(const Bytes& expected, Encode encode) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Bytes out;
    out.reserve(expected.size() * 2);
    armed = std::this_thread::get_id();
    countdown = n;
    bool failed;
    try {
      failed = static_cast<bool>(encode(out));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    const bool reached = countdown.exchange(-1) < 0;
    if (!reached) {
      EXPECT_FALSE(failed);
      EXPECT_TRUE(out == expected);
      break;
    }
    ASSERT_LT(n, 1000) << "no end to the allocations";
  }
  Bytes out;
  EXPECT_FALSE(encode(out));
  EXPECT_TRUE(out == expected);
}

// The segments, given up after the trial for the split by trees (a short
// warm-up on two letters), and kept (the trial off).
TEST(AllocationFailure, SegmentsAndTheTrialEndCleanly) {
  const Bytes input = TwoLetters(600000);
  const Bytes expected = Encode(input);
  for (bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "trial" : "no trial");
    SegmentEncoder encoder(4, 150000, 300);
    encoder.Probe = probe;
    EveryFailure(expected, [&](Bytes& out) {
      SpanSource in{input.data(), input.size()};
      VectorSink sink{out};
      return encoder.Encode(in, sink);
    });
  }
}

TEST(AllocationFailure, TheSplitByTreesEndsCleanly) {
  const Bytes input = TwoLetters(600000);
  const Bytes expected = Encode(input);
  ThreadedEncoder encoder(4, 1 << 14);
  EveryFailure(expected, [&](Bytes& out) {
    MemorySource in{input.data(), input.size()};
    VectorSink sink{out};
    return encoder.Encode(in, sink);
  });
}

}  // namespace
}  // namespace kolpack::test
