// SPDX-License-Identifier: MIT
// The kolpack command's optional threads where the memory for a thread's
// state cannot be had: the caller goes on without the thread, and nothing
// escapes to end the program.
#include "spare_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "progress_bar.hpp"

namespace {

// While set, this thread's allocations fail, as when memory runs out.
thread_local bool refuse_memory = false;

struct RefusedMemory {
  RefusedMemory() { refuse_memory = true; }
  ~RefusedMemory() { refuse_memory = false; }
};

}  // namespace

// The replacements take their memory from malloc; GCC's check of matching
// allocation functions does not know that of a replaced operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (refuse_memory) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace kolpack::tool {
namespace {

TEST(SpareThread, StartsWhenItCanAndAnswersFalseWhenNoMemory) {
  std::atomic<int> ran{0};
  std::thread thread;
  bool started;
  {
    RefusedMemory refused;
    started = StartSpareThread(thread, [&ran] { ++ran; });
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(thread.joinable());

  ASSERT_TRUE(StartSpareThread(thread, [&ran] { ++ran; }));
  thread.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(SpareThread, ProgressBarWithoutMemoryForItsThreadStillPrints) {
  std::string printed;
  {
    RefusedMemory refused;
    ProgressBar bar(std::uint64_t{100}, false);
    bar.Add(50);
    bar.Message([&printed] { printed = "message"; });
    bar.Finish();
  }
  EXPECT_EQ(printed, "message");
}

}  // namespace
}  // namespace kolpack::tool
