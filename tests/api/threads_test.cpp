// SPDX-License-Identifier: MIT
// The C++ interface with worker threads (CompressOptions): every way in,
// streams, callbacks and the streaming encoder as well as memory, gives the
// bytes of the call on the caller's thread alone, for any number of
// workers, and a failure still reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "callbacks.hpp"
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

}  // namespace
}  // namespace kolpack
