// SPDX-License-Identifier: MIT
// Reading and writing descriptors in large pieces for the library's reader
// and writer callbacks: the library asks for and hands over a few kilobytes
// at a time, the system sees a call per 256 KiB. A failure keeps its errno,
// so that the message can name the file and say what went wrong.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolpack/kolpack.hpp"
#include "stream_end.hpp"

namespace kolpack::tool {

inline constexpr std::size_t BigIo = 256 * 1024;

class FdInput {
 public:
  // `end`, when given, sees every byte that is read.
  explicit FdInput(int fd, StreamEnd* end = nullptr);
  ReadFn Reader();
  // Reads by position (a regular file), from any thread at once; the
  // descriptor's own position does not move.
  ReadAtFn AtReader();
  int error() const { return error_ != 0 ? error_ : at_error_.load(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  Result<std::size_t> Read(std::span<std::uint8_t> into);

  int fd_;
  StreamEnd* end_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0, count_ = 0;
  bool ended_ = false;
  int error_ = 0;
  std::atomic<int> at_error_{0};
  std::uint64_t bytes_ = 0;
};

class FdOutput {
 public:
  // fd -1: the bytes are counted and dropped.
  explicit FdOutput(int fd);
  WriteFn Writer();
  // Writes what is still held; answers 0 or an errno value.
  int Flush();
  // Flush(), and then the file system's own answer for every byte: one
  // that writes back later (over a network) may report a failed write only
  // when a descriptor is closed, so a second descriptor is closed here,
  // before the output is given its name.
  int Finish();
  int error() const { return error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  kolpack::Error Write(std::span<const std::uint8_t> bytes);
  int WriteAll(const std::uint8_t* data, std::size_t size);

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t count_ = 0;
  int error_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kolpack::tool
