// SPDX-License-Identifier: MIT
// The progress bar's thread and the line it draws.
#include "progress_bar.hpp"

#include <unistd.h>

#include <cstdio>

#include "spare_thread.hpp"

namespace kolpack::tool {
namespace {

// Work that ends sooner than this gets no bar at all.
constexpr auto ShowAfter = std::chrono::milliseconds(800);
constexpr auto Redraw = std::chrono::milliseconds(200);
constexpr int BarWidth = 24;

// Rounds to the nearest second, so 59.6 gives "1:00"; hours appear only from 3600 on, as 3725
// gives "1:02:05".
std::string Clock(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::optional<std::uint64_t> total, bool forced)
    : total_(total), forced_(forced), start_(std::chrono::steady_clock::now()) {
  // No thread to draw with: the work goes on without a bar.
  StartSpareThread(thread_, [this] { Run(); });
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, such as the destructor's after an explicit Finish(), ends here, so the
    // closing line is not printed twice.
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // The lock must be free by now: Run() has to take mutex_ again to see stop_ and return. Without
  // a started thread there is nothing to join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (forced_) {
    Draw();
    std::fputs("\n", stderr);
    shown_ = false;
  } else {
    Clear();
  }
}

void ProgressBar::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait gives up mutex_ while it sleeps, which lets Message() and Finish() in; a timeout
  // draws, stop_ ends the loop.
  while (!wake_.wait_for(lock, Redraw, [this] { return stop_; })) {
    if (forced_ || std::chrono::steady_clock::now() - start_ >= ShowAfter) Draw();
  }
}

// The caller holds mutex_, which guards shown_ and keeps messages out of the line.
void ProgressBar::Draw() {
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? done / seconds : 0;  // bytes per second
  char line[160];
  if (total_ && *total_ > 0) {
    // Capped at 1, or BarWidth - filled could go negative below. With 50 of 200 bytes done, share
    // is 0.25: 6 '#', 18 '.' and 25%.
    const double share = done >= *total_ ? 1.0 : static_cast<double>(done) / *total_;
    const int filled = static_cast<int>(share * BarWidth);
    std::string bar(filled, '#');
    bar.append(BarWidth - filled, '.');
    std::string left = rate > 0 ? Clock((*total_ - (done < *total_ ? done : *total_)) / rate)
                                : std::string("-:--");
    std::snprintf(line, sizeof line, "\r%3d%% [%s] %7.1f MB/s  %s left ",
                  static_cast<int>(share * 100), bar.c_str(), rate / 1e6, left.c_str());
  } else {
    std::snprintf(line, sizeof line, "\r%9.1f MB done  %7.1f MB/s  %s ", done / 1e6, rate / 1e6,
                  Clock(seconds).c_str());
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  shown_ = true;
}

// The caller holds mutex_. With no bar drawn, no escape sequence is written.
void ProgressBar::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace kolpack::tool
