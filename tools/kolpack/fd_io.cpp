// SPDX-License-Identifier: MIT
// Large reads and writes over descriptors.
#include "fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "messages.hpp"

namespace kolpack::tool {

FdInput::FdInput(int fd, StreamEnd* end) : fd_(fd), end_(end), buffer_(new std::uint8_t[BigIo]) {}

// The returned callback holds `this`, so the object must outlive it and stay at the same address;
// the same goes for AtReader() and FdOutput::Writer().
ReadFn FdInput::Reader() {
  return [this](std::span<std::uint8_t> into) { return Read(into); };
}

ReadAtFn FdInput::AtReader() {
  return [this](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    std::size_t done = 0;
    // pread may return less than asked, so the loop goes on until the span is full; a short count
    // therefore means the end of the file. Neither bytes_ nor end_ learns of these reads.
    while (done < into.size()) {
      const ssize_t n =
          ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int first = 0;
        const int e = errno;
        // Several threads may fail at once: the exchange succeeds only while at_error_ is 0, so
        // the first errno stays.
        at_error_.compare_exchange_strong(first, e);
        return ErrnoError(e, false);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
}

Result<std::size_t> FdInput::Read(std::span<std::uint8_t> into) {
  if (pos_ == count_) {
    if (ended_) return std::size_t{0};
    ssize_t n;
    do n = ::read(fd_, buffer_.get(), BigIo);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno;
      ended_ = true;
      return ErrnoError(error_, false);
    }
    if (n == 0) {
      // The end stays the end: a terminal or pipe is not asked again.
      ended_ = true;
      return std::size_t{0};
    }
    pos_ = 0;
    count_ = static_cast<std::size_t>(n);
    bytes_ += count_;
    if (end_ != nullptr) end_->Feed(buffer_.get(), count_);
  }
  // May answer less than asked: with 1000 bytes left and 4096 wanted it hands over 1000, and the
  // next call refills.
  std::size_t n = count_ - pos_ < into.size() ? count_ - pos_ : into.size();
  std::memcpy(into.data(), buffer_.get() + pos_, n);
  pos_ += n;
  return n;
}

FdOutput::FdOutput(int fd) : fd_(fd), buffer_(fd >= 0 ? new std::uint8_t[BigIo] : nullptr) {}

WriteFn FdOutput::Writer() {
  return [this](std::span<const std::uint8_t> bytes) { return Write(bytes); };
}

int FdOutput::WriteAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a full disk, as trying again could loop forever.
    if (n <= 0) return error_ = n < 0 ? errno : ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

kolpack::Error FdOutput::Write(std::span<const std::uint8_t> bytes) {
  bytes_ += bytes.size();
  if (fd_ < 0) return kolpack::Error();
  if (error_ != 0) return ErrnoError(error_, true);
  // Held bytes go out first to keep the order. With 200000 held, 100000 more would pass 262144, so
  // the 200000 are written and the new piece is then buffered; a piece of 262144 or more skips the
  // buffer.
  if (count_ + bytes.size() > BigIo) {
    if (Flush() != 0) return ErrnoError(error_, true);
    if (bytes.size() >= BigIo)
      return WriteAll(bytes.data(), bytes.size()) == 0 ? kolpack::Error()
                                                       : ErrnoError(error_, true);
  }
  std::memcpy(buffer_.get() + count_, bytes.data(), bytes.size());
  count_ += bytes.size();
  return kolpack::Error();
}

int FdOutput::Flush() {
  // After a failure nothing more is written, and each later call answers the same errno.
  if (error_ != 0 || fd_ < 0 || count_ == 0) return error_;
  int failed = WriteAll(buffer_.get(), count_);
  count_ = 0;
  return failed;
}

int FdOutput::Finish() {
  if (int failed = Flush()) return failed;
  if (fd_ < 0) return 0;
  // Closing a duplicate leaves fd_ open for the caller, who still owns it.
  int second = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return error_ = errno;
  // The descriptor is gone even when close reports an error.
  if (::close(second) != 0 && errno != EINTR) return error_ = errno;
  return 0;
}

}  // namespace kolpack::tool
