// SPDX-License-Identifier: MIT
// The C++ interface with worker threads (CompressOptions): every way in,
// streams, callbacks and the streaming encoder as well as memory, gives the
// bytes of the call on the caller's thread alone, for any number of
// workers, and a failure still reaches the caller.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.hpp"
#include "child_process.hpp"
#include "kolpack/kolpack.hpp"

namespace kolpack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// About 1.3 MB of text with long repeats: several of the threads' blocks.
Bytes Text() {
  static const char* const words[] = {"the ", "tree ", "walk ", "node ", "thread ", "\n", "block "};
  // The fixed seed makes each call build the same text, so a mismatch can be reproduced.
  std::mt19937 rng(3);
  Bytes out;
  // Whole words are added until the limit is reached, so the size ends between 1300000 and 1300006
  // bytes: the longest word has 7.
  while (out.size() < 1300000) {
    const std::string w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

constexpr unsigned Counts[] = {1, 2, 3, 4};

TEST(CompressThreads, EveryWayInGivesTheOneThreadedBytes) {
  const Bytes input = Text();
  // The call without options sets the reference that each form below must match byte for byte.
  const Result<Bytes> one = compress(input);
  ASSERT_TRUE(one.has_value());
  const Bytes& expected = one.value();
  for (unsigned threads : Counts) {
    SCOPED_TRACE(threads);
    const CompressOptions options{threads};

    const Result<Bytes> vector = compress(input, options);
    ASSERT_TRUE(vector.has_value());
    EXPECT_TRUE(vector.value() == expected) << "into a vector";

    // The buffer starts at the bound for this input size; the returned count then cuts it to the
    // bytes written, without which the unused tail would break the comparison.
    Bytes buffer(compress_bound(input.size()));
    const Result<std::size_t> placed = compress(input, buffer, options);
    ASSERT_TRUE(placed.has_value());
    buffer.resize(placed.value());
    EXPECT_TRUE(buffer == expected) << "into a buffer";

    std::istringstream in(std::string(input.begin(), input.end()));
    std::ostringstream out;
    EXPECT_FALSE(compress(in, out, options));
    const std::string streamed = out.str();
    EXPECT_TRUE(Bytes(streamed.begin(), streamed.end()) == expected) << "streams";

    // The reader keeps a reference to `at` and advances it, so each thread count needs a fresh
    // zero; a leftover position would read as the end of input.
    std::size_t at = 0, reports = 0;
    Bytes written;
    const Error error = compress(test::ChunkReader(input, at), test::VectorWriter(written), options,
                                 [&](std::uint64_t, std::optional<std::uint64_t>) { ++reports; });
    EXPECT_FALSE(error);
    EXPECT_TRUE(written == expected) << "reader and writer";
    EXPECT_GT(reports, 0u) << "progress reported";

    // From many small writes to a single one: 65536 splits the text into 20 pieces, the last one
    // shorter, which is why the length below goes through min.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, input.size()}) {
      Bytes pushed;
      StreamEncoder encoder(pushed, options);
      for (std::size_t p = 0; p < input.size(); p += piece)
        ASSERT_FALSE(encoder.write(std::span(input).subspan(p, std::min(piece, input.size() - p))));
      // The output is complete only after finish, so the comparison has to follow it.
      EXPECT_FALSE(encoder.finish());
      EXPECT_TRUE(pushed == expected) << "streaming, pieces of " << piece;
    }
  }
}

// An input read by position, as a regular file is: long enough for the
// threads to code stretches of their own, and every failure of the reads
// or the writer reaching the caller.
TEST(CompressThreads, AnInputReadByPositionGivesTheOneThreadedBytes) {
  Bytes input;
  const Bytes text = Text();
  while (input.size() < 4800000) input.insert(input.end(), text.begin(), text.begin() + 700001);
  const Result<Bytes> one = compress(input);
  ASSERT_TRUE(one.has_value());
  const Bytes& expected = one.value();
  auto reader = [&input](std::uint64_t offset,
                         std::span<std::uint8_t> into) -> Result<std::size_t> {
    const std::size_t n = std::min<std::size_t>(into.size(), input.size() - offset);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  };
  for (unsigned threads : Counts) {
    SCOPED_TRACE(threads);
    const CompressOptions options{threads};
    const Result<Bytes> vector = compress(input, options);
    ASSERT_TRUE(vector.has_value());
    EXPECT_TRUE(vector.value() == expected) << "memory";
    Bytes written;
    std::uint64_t last = 0;
    const Error error = compress(reader, input.size(), test::VectorWriter(written), options,
                                 [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                   EXPECT_EQ(total, input.size());
                                   EXPECT_GE(done, last);
                                   last = done;
                                 });
    EXPECT_FALSE(error);
    EXPECT_TRUE(written == expected) << "by position";
    EXPECT_EQ(last, input.size()) << "progress to the end";
  }
  const CompressOptions four{4};
  const std::uint64_t bad = input.size() / 2;
  Bytes ignored;
  auto short_read = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset <= bad && bad < offset + into.size()) return bad - offset;
    return reader(offset, into);
  };
  EXPECT_EQ(compress(short_read, input.size(), test::VectorWriter(ignored), four).reason(),
            Reason::ReadFault);
  EXPECT_EQ(compress(reader, input.size() + 1, test::VectorWriter(ignored), four).reason(),
            Reason::ReadFault)
      << "an input shorter than its size";
  auto refused = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset + into.size() > bad) return Error(Reason::AccessDenied);
    return reader(offset, into);
  };
  EXPECT_EQ(compress(refused, input.size(), test::VectorWriter(ignored), four).reason(),
            Reason::AccessDenied);
  auto throws = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset + into.size() > bad) throw std::runtime_error("read");
    return reader(offset, into);
  };
  EXPECT_THROW((void)compress(throws, input.size(), test::VectorWriter(ignored), four),
               std::runtime_error);
  std::size_t calls = 0;
  const Error error = compress(
      reader, input.size(),
      [&](std::span<const std::uint8_t>) -> Error {
        return ++calls == 3 ? Error(Reason::WriteFault) : Error();
      },
      four);
  EXPECT_EQ(error.reason(), Reason::WriteFault);
  EXPECT_EQ(calls, 3u) << "no write after the failed one";
}

// A size far beyond the input, up to the largest there is: a read fault,
// found before the input is cut to that size, so that nothing goes out and
// the call takes no memory for the stretches of an input it does not have.
// In a child process, where the call may crash or grow as it likes.
TEST(CompressThreads, AnInputFarShorterThanItsSizeIsAReadFault) {
  const Bytes input = Text();
  auto reader = [&input](std::uint64_t offset,
                         std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset >= input.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(into.size(), input.size() - offset);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  };
  for (std::uint64_t size :
       {std::uint64_t{input.size()} * 4, std::uint64_t{1} << 44, UINT64_MAX - 1, UINT64_MAX}) {
    SCOPED_TRACE(size);
    constexpr int Wrote = 200, Grew = 201;
    const int answer = test::RunInChild([&] {
      struct rusage before {
      }, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::size_t written = 0;
      const Error error = compress(
          reader, size,
          [&](std::span<const std::uint8_t> bytes) {
            written += bytes.size();
            return Error();
          },
          CompressOptions{2});
      ::getrusage(RUSAGE_SELF, &after);
      if (written > 0) return Wrote;
      if (after.ru_maxrss - before.ru_maxrss > 64 * 1024) return Grew;  // kilobytes
      return static_cast<int>(error.reason());
    });
    EXPECT_EQ(answer, static_cast<int>(Reason::ReadFault));
  }
}

// An input that does hold the size it claims, up to the largest there is:
// too long to cut into stretches, it is read in turn, and its bytes are
// those of any input that begins as it does. The writer stops the run at
// its first piece. In a child process, where the call may crash as it likes.
TEST(CompressThreads, AnInputNear2To64BytesLongIsReadInTurn) {
  const Bytes text = Text();
  auto byte_at = [&text](std::uint64_t offset) { return text[offset % text.size()]; };
  Bytes start(2 * text.size());
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = byte_at(i);
  const Bytes expected = *compress(start);
  auto reader = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = byte_at(offset + i);
    return into.size();
  };
  for (std::uint64_t size : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - (std::uint64_t{1} << 22),
                             std::uint64_t{1} << 63}) {
    SCOPED_TRACE(size);
    constexpr int Differs = 200;
    const int answer = test::RunInChild([&] {
      Bytes first;
      const Error error = compress(
          reader, size,
          [&](std::span<const std::uint8_t> bytes) {
            first.assign(bytes.begin(), bytes.end());
            return Error(Reason::DiskFull);
          },
          CompressOptions{2});
      if (first.empty() || first.size() > expected.size() ||
          !std::equal(first.begin(), first.end(), expected.begin()))
        return Differs;
      return static_cast<int>(error.reason());
    });
    EXPECT_EQ(answer, static_cast<int>(Reason::DiskFull));
  }
}

// Memory that runs out while the workers are set up is Reason::NoMemory,
// by every way in, never an exception. In a child process whose data may
// grow by a few megabytes, fewer than 256 workers' trees take (a limit of
// the data counts what the heap makes writable in the space it reserved
// before, the whole address space would not); the sanitizers' allocators
// keep to limits of their own.
TEST(CompressThreads, NoMemoryForTheWorkersIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not meet the limit";
#endif
  const Bytes input = Text();
  const CompressOptions most{256};
  // Each way is made before the limit and run under it.
  const std::vector<std::pair<const char*, std::function<std::function<Error()>()>>> ways = {
      {"streaming encoder",
       [&] {
         auto encoder = std::make_shared<StreamEncoder>(
             [](std::span<const std::uint8_t>) { return Error(); }, most);
         return std::function<Error()>([&input, encoder] {
           if (Error error = encoder->write(input)) return error;
           return encoder->finish();
         });
       }},
      {"reader and writer",
       [&] {
         return std::function<Error()>([&input, most] {
           std::size_t at = 0;
           Bytes written;
           return compress(test::ChunkReader(input, at), test::VectorWriter(written), most);
         });
       }},
  };
  // The process's data in bytes, as /proc tells it in kilobytes.
  auto data = []() -> rlim_t {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
  };
  for (const auto& [name, make] : ways) {
    SCOPED_TRACE(name);
    const int answer = test::RunInChild([&] {
      std::function<Error()> run = make();
      const rlim_t now = data();
      if (now == 0) return 254;
      struct rlimit limit = {now + (4 << 20), now + (4 << 20)};
      if (::setrlimit(RLIMIT_DATA, &limit) != 0) return 255;
      // Where the limit does not hold (an emulator's own memory stands
      // for the process's), there is nothing to see.
      if (void* probe = std::malloc(std::size_t{16} << 20)) {
        std::free(probe);
        return 253;
      }
      return static_cast<int>(run().reason());  // 124 when it throws
    });
    if (answer == 253) GTEST_SKIP() << "a limit on the process's data does not hold here";
    EXPECT_EQ(answer, static_cast<int>(Reason::NoMemory));
  }
}

TEST(CompressThreads, AWritersFailureEndsTheCall) {
  const Bytes input = Text();
  std::size_t calls = 0;
  std::size_t at = 0;
  const Error error = compress(
      test::ChunkReader(input, at),
      [&](std::span<const std::uint8_t>) -> Error {
        // Two writes succeed and the third fails, so a count above 3 would mean that writing went
        // on after the failure.
        return ++calls == 3 ? Error(Reason::WriteFault) : Error();
      },
      CompressOptions{4});
  EXPECT_EQ(error.reason(), Reason::WriteFault);
  EXPECT_EQ(calls, 3u) << "no write after the failed one";

  Bytes pushed;
  StreamEncoder encoder([&](std::span<const std::uint8_t>) { return Error(Reason::WriteFault); },
                        CompressOptions{4});
  // The failure may surface in write or only in finish; an Error is true when it holds a failure,
  // so finish runs only if write reported none.
  Error first = encoder.write(input);
  if (!first) first = encoder.finish();
  EXPECT_EQ(first.reason(), Reason::WriteFault);
}

// The threads of this process, as /proc tells them; 0 where it cannot.
std::size_t ThreadsRunning() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? 0 : n;
}

// Whether the process's threads come back to `count`: a thread that has
// been joined may still be listed for a moment, so this waits up to ten
// seconds for it to go.
bool ThreadsComeBackTo(std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (ThreadsRunning() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A writer's failure, an Error or an exception, ends the workers at once:
// the streaming object's too, not only when it goes, since it answers
// WriteFault from then on and has no use for them.
TEST(CompressThreads, AWritersFailureEndsTheWorkers) {
  // A sanitizer's runtime starts a thread of its own with the first thread
  // made: made before the count, it is not taken for a worker left.
  std::thread([] {}).join();
  const std::size_t before = ThreadsRunning();
  if (before == 0) GTEST_SKIP() << "no /proc/self/task here";
  const Bytes input = Text();
  const CompressOptions four{4};
  const std::pair<const char*, WriteFn> writers[] = {
      {"an error", [](std::span<const std::uint8_t>) { return Error(Reason::DiskFull); }},
      {"an exception",
       [](std::span<const std::uint8_t>) -> Error { throw std::runtime_error("refused"); }},
  };
  // Each way runs `workers_ended` once the failure is in, before its object goes.
  using Way = std::function<Error(const WriteFn&, const std::function<void()>& workers_ended)>;
  const std::pair<const char*, Way> ways[] = {
      {"streaming encoder",
       [&](const WriteFn& write, const std::function<void()>& workers_ended) {
         StreamEncoder encoder(write, four);
         Error first;
         try {
           first = encoder.write(input);
         } catch (const std::runtime_error&) {
           first = Error(Reason::WriteFault);
         }
         workers_ended();
         EXPECT_EQ(encoder.finish(), first);
         return first;
       }},
      {"reader and writer",
       [&](const WriteFn& write, const std::function<void()>& workers_ended) {
         std::size_t at = 0;
         Error error;
         try {
           error = compress(test::ChunkReader(input, at), write, four);
         } catch (const std::runtime_error&) {
           error = Error(Reason::WriteFault);
         }
         workers_ended();
         return error;
       }},
      {"read by position",
       [&](const WriteFn& write, const std::function<void()>& workers_ended) {
         auto reader = [&](std::uint64_t offset,
                           std::span<std::uint8_t> into) -> Result<std::size_t> {
           std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), into.size(),
                       into.begin());
           return into.size();
         };
         Error error;
         try {
           error = compress(reader, input.size(), write, four);
         } catch (const std::runtime_error&) {
           error = Error(Reason::WriteFault);
         }
         workers_ended();
         return error;
       }},
  };
  for (const auto& [way, run] : ways) {
    for (const auto& [writer, write] : writers) {
      SCOPED_TRACE(std::string(way) + ", " + writer);
      const Error error = run(write, [&] {
        EXPECT_TRUE(ThreadsComeBackTo(before)) << ThreadsRunning() - before << " threads left";
      });
      EXPECT_TRUE(error) << "the writer was not called";
    }
  }
}

}  // namespace
}  // namespace kolpack
