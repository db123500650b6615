// SPDX-License-Identifier: MIT
// The C++ interface against the C exports: every way in (memory, streams,
// callbacks, files) gives the bytes that LZSSPACKFILE writes, restores them,
// and reports failures with the C interface's numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.hpp"
#include "kolpack/kolpack.h"
#include "kolpack/kolpack.hpp"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the C export writes for `data`.
Bytes PackedByExport(const Bytes& data) {
  ScratchDir dir;
  WriteFile(dir / "in", data);
  if (LZSSPACKFILE((dir / "in").c_str(), (dir / "out").c_str()) != 0)
    throw std::runtime_error("LZSSPACKFILE failed");
  return ReadFile(dir / "out");
}

Bytes Random(std::size_t size, unsigned seed, unsigned alphabet) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + gen() % alphabet);
  return out;
}

struct Input {
  const char* name;
  Bytes data;
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

// Sizes around the signature and the 8192-byte staging blocks, text that
// matches a lot and bytes that hardly match.
std::vector<Input> Inputs() {
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one_byte", Text("a")},
      {"eight_letters", Text("abcdefgh")},
      {"spaces_20", Bytes(20, ' ')},
      {"block_minus_8", Random(8192 - 8, 1, 4)},
      {"block", Random(8192, 2, 4)},
      {"block_plus_1", Random(8193, 3, 26)},
      {"three_blocks_text", Random(3 * 8192 + 77, 4, 3)},
      {"binary_100k", Random(100000, 5, 256 - 'a')},
  };
  inputs.push_back({"readme", ReadFile(fs::path(KOLPACK_SOURCE_DIR) / "README.md")});
  return inputs;
}

std::size_t SizeOr(const Result<std::size_t>& size) { return size ? *size : SIZE_MAX; }

class EveryWayIn : public ::testing::TestWithParam<Input> {};

TEST_P(EveryWayIn, GivesTheExportsBytesAndRestoresThem) {
  const Bytes& data = GetParam().data;
  const Bytes expected = PackedByExport(data);

  auto packed = compress(data);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(*packed, expected) << "memory";
  auto restored = decompress(expected);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, data) << "memory";

  std::istringstream in(std::string(data.begin(), data.end()));
  std::ostringstream out;
  ASSERT_FALSE(compress(in, out));
  EXPECT_EQ(Text(out.str()), expected) << "iostream";
  std::istringstream packed_in(out.str());
  std::ostringstream restored_out;
  ASSERT_FALSE(decompress(packed_in, restored_out));
  EXPECT_EQ(Text(restored_out.str()), data) << "iostream";

  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    std::size_t pos = 0;
    Bytes got;
    ASSERT_FALSE(compress(ChunkReader(data, pos, chunk), VectorWriter(got)));
    EXPECT_EQ(got, expected) << "callbacks, chunk " << chunk;
    pos = 0;
    Bytes back;
    ASSERT_FALSE(decompress(ChunkReader(expected, pos, chunk), VectorWriter(back)));
    EXPECT_EQ(back, data) << "callbacks, chunk " << chunk;
  }

  ScratchDir dir;
  WriteFile(dir / "in", data);
  ASSERT_FALSE(compress_file(dir / "in", dir / "in.kol"));
  EXPECT_EQ(ReadFile(dir / "in.kol"), expected) << "file";
  ASSERT_FALSE(decompress_file(dir / "in.kol", dir / "back"));
  EXPECT_EQ(ReadFile(dir / "back"), data) << "file";
  auto size = check_file(dir / "in.kol");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, data.size());
}

// Feeds `data` to a streaming object in pieces whose sizes come from
// `sizes`, over and over, then finishes it.
template <class Object>
Error Feed(Object& object, const Bytes& data, const std::vector<std::size_t>& sizes) {
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
    if (Error error = object.write(std::span(data).subspan(pos, n))) return error;
    pos += n;
  }
  return object.finish();
}

TEST_P(EveryWayIn, CallersBuffersAndStreamingObjectsGiveTheSameBytes) {
  const Bytes& data = GetParam().data;
  const Bytes expected = PackedByExport(data);
  EXPECT_LE(expected.size(), compress_bound(data.size()));

  // Into the caller's buffer: exactly the room needed is enough, one byte
  // less is refused.
  Bytes room(expected.size() + 5);
  auto packed = compress(data, room);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(Bytes(room.begin(), room.begin() + *packed), expected);
  Bytes exact(expected.size()), short_room(expected.size() - 1);
  EXPECT_EQ(SizeOr(compress(data, exact)), expected.size());
  EXPECT_EQ(compress(data, short_room).error().reason(), Reason::OutputTooSmall);

  Bytes back(data.size() + 5);
  auto restored = decompress(expected, back);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(Bytes(back.begin(), back.begin() + *restored), data);
  Bytes exact_back(data.size());
  EXPECT_EQ(SizeOr(decompress(expected, exact_back)), data.size());
  if (!data.empty()) {
    Bytes short_back(data.size() - 1);
    EXPECT_EQ(decompress(expected, short_back).error().reason(), Reason::OutputTooSmall);
  }

  // With the trees on worker threads: the same bytes, and the same refusal
  // of a short buffer.
  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    auto threaded = compress(data, CompressOptions{threads});
    ASSERT_TRUE(threaded) << threaded.error().message();
    EXPECT_EQ(*threaded, expected);
    Bytes threaded_room(expected.size());
    EXPECT_EQ(SizeOr(compress(data, threaded_room, CompressOptions{threads})), expected.size());
    EXPECT_EQ(threaded_room, expected);
    EXPECT_EQ(compress(data, short_room, CompressOptions{threads}).error().reason(),
              Reason::OutputTooSmall);
  }

  // std::byte and char data.
  const std::string text(data.begin(), data.end());
  const std::string packed_text(expected.begin(), expected.end());
  EXPECT_EQ(*compress(std::as_bytes(std::span(data))), expected);
  EXPECT_EQ(*compress(std::string_view(text)), expected);
  EXPECT_EQ(*decompress(std::as_bytes(std::span(expected))), data);
  EXPECT_EQ(*decompress(std::string_view(packed_text)), data);
  std::string chars(expected.size(), '\0');
  EXPECT_EQ(SizeOr(compress(std::string_view(text), std::span(chars))), expected.size());
  EXPECT_EQ(chars, packed_text);

  // Streaming objects, in pieces of one byte, of odd sizes, and whole.
  const std::vector<std::vector<std::size_t>> cuts = {
      {1}, {7}, {1, 2, 17, 18, 19, 300, 8191, 8192, 8193}, {data.size() + 1}};
  for (const auto& sizes : cuts) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    Bytes into_vector, into_writer;
    StreamEncoder to_vector(into_vector), to_writer(VectorWriter(into_writer));
    ASSERT_FALSE(Feed(to_vector, data, sizes));
    ASSERT_FALSE(Feed(to_writer, data, sizes));
    EXPECT_EQ(into_vector, expected);
    EXPECT_EQ(into_writer, expected);

    Bytes out_vector, out_writer;
    StreamDecoder from_vector(out_vector), from_writer(VectorWriter(out_writer));
    ASSERT_FALSE(Feed(from_vector, expected, sizes));
    ASSERT_FALSE(Feed(from_writer, expected, sizes));
    EXPECT_EQ(out_vector, data);
    EXPECT_EQ(out_writer, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EveryWayIn, ::testing::ValuesIn(Inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

// Data that is not a compressed file, and a stream cut anywhere after the
// signature, which still decodes.
TEST(DecompressApi, RefusesDataWithoutTheSignatureEverywhere) {
  for (const char* text : {"", "ZEVLZSS", "ZEVLZSS2\x01\x41", "zevlzss1\x01\x41", "hello world"}) {
    Bytes data = Text(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(decompress(data).error().code(), 11);
    EXPECT_EQ(decompress(data).error().reason(), Reason::NotCompressed);

    std::istringstream in(text);
    std::ostringstream out;
    EXPECT_EQ(decompress(in, out).code(), 11);
    EXPECT_TRUE(out.str().empty());

    ScratchDir dir;
    WriteFile(dir / "in", data);
    EXPECT_EQ(decompress_file(dir / "in", dir / "out").code(), 11);
    EXPECT_FALSE(fs::exists(dir / "out")) << "a failed operation leaves no output";
    EXPECT_EQ(check_file(dir / "in").error().code(), 11);
    EXPECT_EQ(LZSSUNPACKFILE((dir / "in").c_str(), (dir / "out").c_str()), 11);
  }
  auto bare = decompress(Text("ZEVLZSS1"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  auto cut = decompress(Text("ZEVLZSS1\x01\x78\xEE"));  // a literal, then half a reference
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Text("x"));
}

TEST(Streams, ReaderAndWriterFailuresEndTheOperation) {
  const Bytes data = Random(50000, 9, 3);
  const Bytes packed = *compress(data);

  // A reader that fails after its first block: the reader's own error, not a short success.
  auto failing_reader = [](const Bytes& source) {
    return [&source, reads = 0](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
      if (reads++ > 0) return Error(Reason::ReadFault);
      std::size_t n = std::min(buffer.size(), source.size());
      std::memcpy(buffer.data(), source.data(), n);
      return n;
    };
  };
  Bytes sink;
  EXPECT_EQ(decompress(failing_reader(packed), VectorWriter(sink)).reason(), Reason::ReadFault);
  EXPECT_EQ(compress(failing_reader(data), VectorWriter(sink)).reason(), Reason::ReadFault);

  // A writer that fails on its second call is not called again.
  int writes = 0;
  WriteFn failing_writer = [&](std::span<const std::uint8_t>) {
    return ++writes == 2 ? Error(Reason::DiskFull) : Error();
  };
  std::size_t pos = 0;
  EXPECT_EQ(decompress(ChunkReader(packed, pos, 4096), failing_writer).reason(), Reason::DiskFull);
  EXPECT_EQ(writes, 2);

  // An ostream that stops taking bytes.
  std::istringstream in(std::string(data.begin(), data.end()));
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_EQ(compress(in, out).reason(), Reason::WriteFault);

  EXPECT_EQ(compress(ReadFn{}, VectorWriter(sink)).code(), KOLPACK_DOS_INVALID_HANDLE);
}

// A reader that answers more bytes than the room it was given has broken
// its contract: a read fault, with nothing written, whichever call it is.
TEST(Streams, AReaderClaimingMoreThanItsRoomIsAReadFault) {
  const Bytes data = Random(50000, 9, 3);
  const Bytes packed = *compress(data);
  struct Case {
    const char* name;
    std::function<Error(const ReadFn&, const WriteFn&)> run;
    const Bytes& source;
  };
  const Case cases[] = {
      {"compress", [](const ReadFn& r, const WriteFn& w) { return compress(r, w); }, data},
      {"compress on two threads",
       [](const ReadFn& r, const WriteFn& w) { return compress(r, w, CompressOptions{2}); }, data},
      {"decompress", [](const ReadFn& r, const WriteFn& w) { return decompress(r, w); }, packed},
  };
  for (const Case& c : cases) {
    for (int overclaim : {0, 1}) {
      for (std::size_t extra : {std::size_t{1}, SIZE_MAX / 2}) {
        SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(overclaim + 1) + ", +" +
                     std::to_string(extra));
        int calls = 0;
        std::size_t pos = 0;
        ReadFn reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
          const std::size_t n = std::min({buffer.size(), std::size_t{1000}, c.source.size() - pos});
          std::memcpy(buffer.data(), c.source.data() + pos, n);
          pos += n;
          return calls++ == overclaim ? buffer.size() + extra : n;
        };
        Bytes written;
        EXPECT_EQ(c.run(reader, VectorWriter(written)).reason(), Reason::ReadFault);
        EXPECT_TRUE(written.empty());
      }
    }
  }
}

TEST(Files, FailuresCarryTheExportsNumbersAndLeaveNoOutput) {
  ScratchDir dir;
  WriteFile(dir / "in", Random(20000, 11, 5));
  const fs::path in = dir / "in";

  Error same = compress_file(in, in);
  EXPECT_EQ(same.reason(), Reason::SameFile);
  EXPECT_EQ(same.code(), LZSSPACKFILE(in.c_str(), in.c_str()));
  EXPECT_EQ(ReadFile(in).size(), 20000u) << "the input is untouched";

  Error missing = compress_file(dir / "absent", dir / "out");
  EXPECT_EQ(missing.reason(), Reason::NoSuchFile);
  EXPECT_EQ(missing.code(), KOLPACK_DOS_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir / "out"));

  EXPECT_EQ(compress_file(in, dir.path() / "no" / "such" / "folder").code(),
            KOLPACK_DOS_FILE_NOT_FOUND);

  if (fs::exists("/dev/full")) {
    Error full = compress_file(in, "/dev/full");
    EXPECT_EQ(full.reason(), Reason::DiskFull);
    EXPECT_EQ(full.code(), LZSSPACKFILE(in.c_str(), "/dev/full"));
    EXPECT_STREQ(full.message(), "disk full");
  }
}

TEST(Files, OutputKeepsTheInputsTimeStamp) {
  ScratchDir dir;
  WriteFile(dir / "in", Text("stamped"));
  const auto stamp = fs::file_time_type(std::chrono::seconds(1000000000));
  fs::last_write_time(dir / "in", stamp);
  ASSERT_FALSE(compress_file(dir / "in", dir / "in.kol"));
  EXPECT_EQ(fs::last_write_time(dir / "in.kol"), stamp);
  ASSERT_FALSE(decompress_file(dir / "in.kol", dir / "back"));
  EXPECT_EQ(fs::last_write_time(dir / "back"), stamp);
}

TEST(Progress, CountsEveryInputByteAndKnowsTheTotalOfFiles) {
  ScratchDir dir;
  const Bytes data = Random(3 * 8192 + 100, 12, 4);
  WriteFile(dir / "in", data);

  std::vector<std::uint64_t> seen;
  std::optional<std::uint64_t> total;
  ProgressFn record = [&](std::uint64_t done, std::optional<std::uint64_t> all) {
    seen.push_back(done);
    total = all;
  };
  ASSERT_FALSE(compress_file(dir / "in", dir / "in.kol", record));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), data.size());
  EXPECT_EQ(total, data.size());

  const auto packed_size = fs::file_size(dir / "in.kol");
  seen.clear();
  ASSERT_FALSE(decompress_file(dir / "in.kol", dir / "back", record));
  EXPECT_EQ(seen.back(), packed_size);
  EXPECT_EQ(total, packed_size);
  seen.clear();
  ASSERT_TRUE(check_file(dir / "in.kol", record));
  EXPECT_EQ(seen.back(), packed_size);

  seen.clear();
  std::istringstream in(std::string(data.begin(), data.end()));
  std::ostringstream out;
  ASSERT_FALSE(compress(in, out, record));
  EXPECT_EQ(seen.back(), data.size());
  EXPECT_FALSE(total.has_value()) << "a stream's size is not known";
}

TEST(Progress, AnExceptionReachesTheCallerAndRemovesTheOutput) {
  ScratchDir dir;
  WriteFile(dir / "in", Random(5 * 8192, 13, 4));
  ProgressFn stop = [](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done > 8192) throw std::runtime_error("stop");
  };
  EXPECT_THROW((void)compress_file(dir / "in", dir / "out", stop), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Errors, EveryCodeOfTheCInterfaceSurvivesTheRoundTrip) {
  for (std::uint16_t code : {0, 2, 3, 4, 5, 6, 8, 11, 29, 30, 31, 32, 87}) {
    Error error = Error::from_code(code);
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(static_cast<bool>(error), code != 0);
    EXPECT_NE(std::string(error.message()), "");
  }
  EXPECT_EQ(Error(Reason::SameFile).code(), KOLPACK_SAME_FILE);
  EXPECT_EQ(Error(Reason::DiskFull).code(), KOLPACK_DISK_FULL);
  EXPECT_EQ(Error(Reason::NoMemory).code(), KOLPACK_NO_MEMORY);
  EXPECT_STREQ(Error(Reason::NotCompressed).message(), "not a compressed file");
  EXPECT_STREQ(Error(Reason::NoSuchFile).message(), "no such file");
}

// The reason that each number of the C interface reads as; 5 is the
// system's access denied, and a number with no reason is a general failure.
TEST(Errors, ACodeReadsAsItsReason) {
  const std::pair<std::uint16_t, Reason> cases[] = {
      {0, Reason::None},
      {1, Reason::InvalidCall},
      {2, Reason::NoSuchFile},
      {3, Reason::NoSuchFolder},
      {4, Reason::TooManyOpen},
      {5, Reason::AccessDenied},
      {6, Reason::InvalidHandle},
      {8, Reason::NoMemory},
      {11, Reason::NotCompressed},
      {29, Reason::WriteFault},
      {30, Reason::ReadFault},
      {31, Reason::GeneralFailure},
      {122, Reason::OutputTooSmall},
      {7, Reason::GeneralFailure},
      {80, Reason::GeneralFailure},
  };
  for (const auto& [code, reason] : cases)
    EXPECT_EQ(Error::from_code(code).reason(), reason) << code;
}

TEST(Streaming, OutputComesAsTheInputDoes) {
  // Each write hands on what it could make: the encoder lags by less than
  // a group and its look-ahead, the decoder by less than an item.
  const Bytes data = Random(40000, 14, 4);
  const Bytes packed = *compress(data);
  Bytes out;
  StreamEncoder encoder(out);
  ASSERT_FALSE(encoder.write(std::span(data).first(20000)));
  EXPECT_GT(out.size(), 8u);
  Bytes restored;
  StreamDecoder decoder(restored);
  ASSERT_FALSE(decoder.write(std::span(packed).first(packed.size() / 2)));
  EXPECT_GT(restored.size(), 0u);
  EXPECT_TRUE(std::equal(restored.begin(), restored.end(), data.begin()));
}

TEST(Streaming, FailuresAndMisuseAreAnsweredAgain) {
  const Bytes data = Random(30000, 15, 3);
  Bytes out;

  StreamEncoder encoder(out);
  ASSERT_FALSE(encoder.write(data));
  ASSERT_FALSE(encoder.finish());
  EXPECT_FALSE(encoder.finish()) << "a second finish answers as the first";
  EXPECT_EQ(encoder.write(data).reason(), Reason::InvalidCall);

  // Not a compressed stream: refused at the first byte that differs, or at
  // the finish of a stream shorter than the signature.
  for (const char* text : {"hello world", "ZEVLZSS2", "zevlzss1\x01\x41"}) {
    StreamDecoder decoder(out);
    EXPECT_EQ(decoder.write(std::string_view(text)).reason(), Reason::NotCompressed) << text;
    EXPECT_EQ(decoder.finish().reason(), Reason::NotCompressed) << text;
  }
  StreamDecoder shorter(out);
  ASSERT_FALSE(shorter.write(std::string_view("ZEVL")));
  EXPECT_EQ(shorter.finish().reason(), Reason::NotCompressed);
  Bytes bare;
  StreamDecoder signature_only(bare);
  ASSERT_FALSE(signature_only.write(std::string_view("ZEVLZSS1")));
  ASSERT_FALSE(signature_only.finish());
  EXPECT_TRUE(bare.empty());

  // A writer that fails is not called again, and its error stays.
  int calls = 0;
  WriteFn failing = [&](std::span<const std::uint8_t>) {
    ++calls;
    return Error(Reason::DiskFull);
  };
  StreamEncoder to_failing(failing);
  EXPECT_EQ(to_failing.write(data).reason(), Reason::DiskFull);
  EXPECT_EQ(to_failing.write(data).reason(), Reason::DiskFull);
  EXPECT_EQ(to_failing.finish().reason(), Reason::DiskFull);
  EXPECT_EQ(calls, 1);
  calls = 0;
  StreamDecoder from_failing(failing);
  EXPECT_EQ(from_failing.write(*compress(data)).reason(), Reason::DiskFull);
  EXPECT_EQ(from_failing.finish().reason(), Reason::DiskFull);
  EXPECT_EQ(calls, 1);
}

// A writer that throws at its first call and takes every byte after it.
// Whichever call of the object meets the exception, the object is ended:
// each later write() and finish() answers a write fault and hands on nothing.
template <class Object>
void ExpectEndedByTheWritersException(std::span<const std::uint8_t> input, Object make) {
  int calls = 0;
  Bytes taken;
  auto object = make([&](std::span<const std::uint8_t> bytes) -> Error {
    if (calls++ == 0) throw std::runtime_error("writer");
    taken.insert(taken.end(), bytes.begin(), bytes.end());
    return Error();
  });
  const std::size_t half = input.size() / 2;
  std::vector<std::function<Error()>> steps = {
      [&] { return object.write(input.first(half)); },
      [&] { return object.write(input.subspan(half)); },
      [&] { return object.finish(); },
      [&] { return object.finish(); },
  };
  bool thrown = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (!thrown) {
      try {
        EXPECT_FALSE(steps[i]());
      } catch (const std::runtime_error&) {
        thrown = true;
      }
    } else {
      EXPECT_EQ(steps[i]().reason(), Reason::WriteFault);
    }
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(calls, 1) << "the writer is not called after its exception";
  EXPECT_TRUE(taken.empty());
}

TEST(Streaming, AWritersExceptionEndsTheObject) {
  const Bytes data = Random(300000, 16, 4);
  const Bytes packed = *compress(data);
  {
    SCOPED_TRACE("encoder");
    ExpectEndedByTheWritersException(data, [](WriteFn write) { return StreamEncoder(write); });
  }
  {
    SCOPED_TRACE("encoder on two threads");
    ExpectEndedByTheWritersException(
        data, [](WriteFn write) { return StreamEncoder(write, CompressOptions{2}); });
  }
  {
    SCOPED_TRACE("decoder");
    ExpectEndedByTheWritersException(packed, [](WriteFn write) { return StreamDecoder(write); });
  }
}

// Room is asked for only when a byte is due: a stream whose output exactly
// fills the buffer succeeds even when it goes on with an item cut short or
// a lone flag byte; one byte less is refused.
TEST(Memory, DecompressIntoExactlyTheRoomNeeded) {
  struct Case {
    const char* name;
    std::string stream;  // after the signature
    std::string output;
  };
  const Case cases[] = {
      {"literal, then half a reference", std::string("\x01x\xEE", 3), "x"},
      {"a full group, then a reference cut after its first byte",
       std::string("\xFF"
                   "abcdefgh\x00\xEE",
                   11),
       "abcdefgh"},
      {"eight literals and the lone flag byte",
       std::string("\xFF"
                   "abcdefgh\x00",
                   10),
       "abcdefgh"},
      {"a reference of 18 into the spaces", std::string("\x00\xDC\xFF", 3), std::string(18, ' ')},
      {"a reference that overlaps its own output",
       std::string("\x07"
                   "abc\xEE\xF6",
                   6),
       "abcabcabcabc"},
      {"nothing after the signature", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Text("ZEVLZSS1" + c.stream);
    Bytes exact(c.output.size());
    auto got = decompress(packed, exact);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.output.size());
    EXPECT_EQ(exact, Text(c.output));
    if (!c.output.empty()) {
      Bytes short_room(c.output.size() - 1);
      EXPECT_EQ(decompress(packed, short_room).error().reason(), Reason::OutputTooSmall);
    }
    EXPECT_EQ(*decompress(packed), Text(c.output)) << "into a vector, sized by a walk";
  }
}

TEST(Memory, CompressBoundIsTheLargestSize) {
  // Bytes that never repeat three in a row are all literals: the bound is met exactly.
  for (std::size_t size : {0, 1, 7, 8, 9, 16, 255}) {
    Bytes distinct(size);
    for (std::size_t i = 0; i < size; ++i) distinct[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(compress(distinct)->size(), compress_bound(size)) << size;
  }
  static_assert(compress_bound(0) == 8 && compress_bound(8) == 18 && compress_bound(9) == 19);
  // The largest size with a bound, and the first without one.
  constexpr std::size_t largest = (SIZE_MAX - 9) / 9 * 8;
  static_assert(compress_bound(largest) >= largest && compress_bound(largest + 1) == 0);
  static_assert(compress_bound(SIZE_MAX) == 0);
}

// Compression with the trees on worker threads, on an input of several of
// the threaded encoder's blocks: the bytes of the caller's thread alone.
TEST(Threads, CompressOnWorkerThreadsGivesTheSameBytes) {
  Bytes data = Random(700000, 21, 6);
  const Bytes text = Random(50000, 22, 3);
  for (int i = 0; i < 4; ++i) data.insert(data.end(), text.begin(), text.end());
  const Bytes expected = *compress(data);
  for (unsigned threads : {1u, 3u, 8u}) {
    auto packed = compress(data, CompressOptions{threads});
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_TRUE(*packed == expected) << threads << " threads";
  }
}

// Operations on several threads at once each keep to their own block.
TEST(Threads, OperationsAtOnceGiveTheBytesOfOneAtATime) {
  std::vector<Bytes> inputs, expected(4), got(4);
  for (unsigned i = 0; i < 4; ++i) inputs.push_back(Random(60000 + i * 999, 20 + i, 3 + i));
  for (unsigned i = 0; i < 4; ++i) expected[i] = PackedByExport(inputs[i]);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) got[i] = *compress(inputs[i]);
    });
  for (auto& t : threads) t.join();
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

}  // namespace
}  // namespace kolpack::test
