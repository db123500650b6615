// SPDX-License-Identifier: MIT
// The progress bar of the kolpack command: one line on standard error,
// redrawn a few times a second by a thread of its own, showing the share of
// all input bytes done, the speed and the time left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kolpack::tool {

class ProgressBar {
 public:
  // `total`: the input bytes of the whole run, when every size is known.
  // `forced`: draw at once and at the end, even when standard error is not a
  // terminal; otherwise the bar shows only after the work has run a while.
  ProgressBar(std::optional<std::uint64_t> total, bool forced);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Add(std::uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
  // Runs `print` with the bar taken off the screen, so that a message never
  // lands in the middle of it.
  template <class Print>
  void Message(Print print) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    print();
  }
  // Draws the last state (when forced) and takes the bar off the screen.
  void Finish();

 private:
  void Run();
  void Draw();
  void Clear();

  std::optional<std::uint64_t> total_;
  bool forced_;
  std::atomic<std::uint64_t> done_{0};
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace kolpack::tool
