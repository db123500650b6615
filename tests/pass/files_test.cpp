// SPDX-License-Identifier: MIT
// The whole-file operations on real files: results, what is left on disk,
// the time stamp, and the refusal of one file as both input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "kolpack/kolpack.h"
#include "operations.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

void SetTime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct FrameCase {
  const char* name;
  bool pack;
  const char* input_hex;  // nullptr: the input does not exist
  std::uint16_t result;
  const char* output_hex;  // what the output holds on success
};

class Frame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frame, ResultAndOutput) {
  const FrameCase& c = GetParam();
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  if (c.input_hex != nullptr) WriteFile(in, FromHex(c.input_hex));
  std::uint16_t result =
      c.pack ? LZSSPACKFILE(in.c_str(), out.c_str()) : LZSSUNPACKFILE(in.c_str(), out.c_str());
  EXPECT_EQ(result, c.result);
  if (c.result == 0) {
    EXPECT_EQ(ToHex(ReadFile(out)), ToHex(FromHex(c.output_hex)));
  } else {
    EXPECT_FALSE(fs::exists(out)) << "a failed operation leaves no output";
  }
  if (c.input_hex != nullptr) {
    EXPECT_EQ(ReadFile(in), FromHex(c.input_hex));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Frame,
    ::testing::Values(
        FrameCase{"pack_missing_input", true, nullptr, 2, ""},
        FrameCase{"unpack_missing_input", false, nullptr, 2, ""},
        FrameCase{"pack_empty", true, "", 0, "5A 45 56 4C 5A 53 53 31"},
        FrameCase{"pack_letter", true, "41", 0, "5A 45 56 4C 5A 53 53 31 01 41"},
        FrameCase{"unpack_empty", false, "", 11, ""},
        FrameCase{"unpack_seven_bytes", false, "5A 45 56 4C 5A 53 53", 11, ""},
        FrameCase{"unpack_lower_case_signature", false, "5A 45 56 4C 5A 73 53 31 01 41", 11, ""},
        FrameCase{"unpack_other_last_byte", false, "5A 45 56 4C 5A 53 53 32 01 41", 11, ""},
        FrameCase{"unpack_signature_only", false, "5A 45 56 4C 5A 53 53 31", 0, ""},
        FrameCase{"unpack_lone_flag", false, "5A 45 56 4C 5A 53 53 31 00", 0, ""},
        FrameCase{"unpack_letter", false, "5A 45 56 4C 5A 53 53 31 01 41", 0, "41"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Files, CorpusRoundTrips) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project (set KOLPACK_CORPUS)";
  ScratchDir dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string packed = dir / "packed", out = dir / "out";
    ASSERT_EQ(LZSSPACKFILE(file.c_str(), packed.c_str()), 0);
    Bytes original = ReadFile(file);
    Bytes compressed = ReadFile(packed);
    // The file pass writes what the core makes of the same bytes in memory.
    EXPECT_EQ(compressed, Packed(Encode(original)));
    ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), original);
  }
}

TEST(Files, WholeCorpusAsOneFileRoundTrips) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project (set KOLPACK_CORPUS)";
  ScratchDir dir;
  const std::string in = dir / "in", packed = dir / "packed", out = dir / "out";
  // Some megabytes in memory: the core takes a source's buffered bytes a
  // megabyte at a time, the file pass 8192 bytes at a time.
  Bytes all;
  for (const auto& file : files) {
    const Bytes part = ReadFile(file);
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_GT(all.size(), std::size_t{2} << 20);
  WriteFile(in, all);
  ASSERT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), 0);
  EXPECT_EQ(ReadFile(packed), Packed(Encode(all)));
  ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), all);
}

TEST(Files, BlockBoundariesRoundTrip) {
  ScratchDir dir;
  const std::string in = dir / "in", packed = dir / "packed", out = dir / "out";
  // Literal-only data makes a token stream of 9/8 the input size: these sizes
  // put the stream and the restored data on both sides of the 8192-byte halves.
  for (std::size_t size : {8191u, 8192u, 8193u, 7281u, 7282u, 16384u, 16385u, 65536u}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    std::uint32_t x = 12345;
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    WriteFile(in, data);
    ASSERT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), 0);
    EXPECT_EQ(ReadFile(packed), Packed(Encode(data)));
    ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), data);
  }
}

TEST(Files, TimeStampTravelsWithFullPrecision) {
  ScratchDir dir;
  const std::string in = dir / "in", packed = dir / "packed", out = dir / "out";
  WriteFile(in, FromText("stamp me"));
  SetTime(in, 1000000000, 123456789);
  ASSERT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), 0);
  SetTime(packed, 1200000000, 987654321);
  ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), 0);
  struct stat a = StatOf(packed), b = StatOf(out);
  EXPECT_EQ(b.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(b.st_mtim.tv_nsec, 987654321);
  ASSERT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), 0);
  a = StatOf(packed);
  EXPECT_EQ(a.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(a.st_mtim.tv_nsec, 123456789);
}

// Ways of naming one file twice; each must be refused with the file untouched.
struct SameFileCase {
  const char* name;
  // Makes the file under `dir` and gives the two names for it.
  std::pair<std::string, std::string> (*make)(const fs::path& dir);
};

std::pair<std::string, std::string> SameName(const fs::path& dir) {
  return {(dir / "f").string(), (dir / "f").string()};
}
std::pair<std::string, std::string> HardLink(const fs::path& dir) {
  fs::create_hard_link(dir / "f", dir / "g");
  return {(dir / "f").string(), (dir / "g").string()};
}
std::pair<std::string, std::string> LinkAsOutput(const fs::path& dir) {
  fs::create_symlink(dir / "f", dir / "link");
  return {(dir / "f").string(), (dir / "link").string()};
}
std::pair<std::string, std::string> LinkAsInput(const fs::path& dir) {
  fs::create_symlink("f", dir / "link");
  return {(dir / "link").string(), (dir / "f").string()};
}
std::pair<std::string, std::string> DotSpelling(const fs::path& dir) {
  return {(dir / "f").string(), (dir / "." / "." / "f").string()};
}
std::pair<std::string, std::string> RelativeAgainstAbsolute(const fs::path& dir) {
  return {(dir / "f").string(), fs::relative(dir / "f").string()};
}
std::pair<std::string, std::string> LongNames(const fs::path& dir) {
  fs::path deep = dir / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  fs::rename(dir / "f", deep / "f");
  std::string a = (deep / "f").string();
  std::string b = (deep.parent_path() / "." / deep.filename() / "f").string();
  return {a, b};
}
std::pair<std::string, std::string> NonAscii(const fs::path& dir) {
  fs::rename(dir / "f", dir / "d\xc3\xa4t\xc3\xa4\xff");
  std::string name = (dir / "d\xc3\xa4t\xc3\xa4\xff").string();
  return {name, (dir / "." / "d\xc3\xa4t\xc3\xa4\xff").string()};
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndLeftAsItWas) {
  ScratchDir dir;
  const Bytes content = Packed(Encode(FromText("one file under two names")));
  WriteFile(dir.path() / "f", content);
  auto [first, second] = GetParam().make(dir.path());
  ASSERT_GT(first.size(), 0u);
  SetTime(first, 1100000000, 5);
  ASSERT_EQ(::chmod(first.c_str(), 0640), 0);
  for (bool pack : {true, false}) {
    for (bool swap : {false, true}) {
      const std::string& in = swap ? second : first;
      const std::string& out = swap ? first : second;
      std::uint16_t result =
          pack ? LZSSPACKFILE(in.c_str(), out.c_str()) : LZSSUNPACKFILE(in.c_str(), out.c_str());
      EXPECT_EQ(result, 5) << (pack ? "pack " : "unpack ") << in << " -> " << out;
      EXPECT_EQ(ReadFile(first), content);
      struct stat st = StatOf(first);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
      EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameFile,
    ::testing::Values(SameFileCase{"same_name", SameName}, SameFileCase{"hard_link", HardLink},
                      SameFileCase{"symbolic_link_as_output", LinkAsOutput},
                      SameFileCase{"symbolic_link_as_input", LinkAsInput},
                      SameFileCase{"dot_spelling", DotSpelling},
                      SameFileCase{"relative_against_absolute", RelativeAgainstAbsolute},
                      SameFileCase{"names_over_79_characters", LongNames},
                      SameFileCase{"names_outside_ascii", NonAscii}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that reaches no file yet cannot be told apart by the test before
// the create; the pass finds that the input it opened is its new output.
TEST(SameFile, MissingFileNamedTwiceIsRefusedAndLeftAbsent) {
  ScratchDir dir;
  const std::string name = dir / "absent";
  for (bool pack : {true, false}) {
    std::uint16_t result = pack ? LZSSPACKFILE(name.c_str(), name.c_str())
                                : LZSSUNPACKFILE(name.c_str(), name.c_str());
    EXPECT_EQ(result, 5) << (pack ? "pack" : "unpack");
    EXPECT_FALSE(fs::exists(name));
  }
  // Through a link that dangles until the create makes its target.
  fs::create_symlink("target", dir.path() / "link");
  const std::string target = dir / "target", link = dir / "link";
  EXPECT_EQ(LZSSPACKFILE(target.c_str(), link.c_str()), 5);
  EXPECT_FALSE(fs::exists(target));
}

TEST(SameFile, DifferentFilesWithEqualAttributesPassAndKeepThem) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, FromText("input"));
  WriteFile(out, FromText("old output"));
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(in.c_str(), 0600), 0);
  EXPECT_FALSE(IsSameFile(SystemPlatform(), in.c_str(), out.c_str()));
  EXPECT_EQ(StatOf(out).st_mode & 07777, 0600u);
  EXPECT_EQ(LZSSPACKFILE(in.c_str(), out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), Packed(Encode(FromText("input"))));
}

// What a failed operation may delete: only the regular file its create made.
TEST(DeleteOutput, LeavesAFolderThatCouldNotBeCreated) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "folder";
  WriteFile(in, FromText("x"));
  fs::create_directory(out);
  EXPECT_EQ(LZSSPACKFILE(in.c_str(), out.c_str()), 5);
  EXPECT_TRUE(fs::is_directory(out));
}

TEST(DeleteOutput, RemovesALongNamedOutputButNotTheFileItsCutNameReaches) {
  ScratchDir dir;
  // The first 79 characters of the output name are themselves a file name.
  std::string cut = dir / "";
  cut += std::string(79 - cut.size(), 'c');
  ASSERT_EQ(cut.size(), 79u);
  WriteFile(cut, FromText("bystander"));
  const std::string out = cut + "-output";
  const std::string in = dir / "missing";
  EXPECT_EQ(LZSSPACKFILE(in.c_str(), out.c_str()), 2);
  EXPECT_FALSE(fs::exists(out)) << "the output that the pass created is removed";
  EXPECT_EQ(ReadFile(cut), FromText("bystander"));
}

// A discarded new file takes nothing else with it: not the file under its
// name, not a FIFO written in place.
TEST(DeleteOutput, DiscardTakesOnlyTheNewFile) {
  ScratchDir dir;
  const std::string a = dir / "a", fifo = dir / "fifo";
  WriteFile(a, FromText("a"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Platform& host = SystemPlatform();
  NewFile file;
  ASSERT_EQ(host.Create(a.c_str(), file), 0);
  EXPECT_TRUE(file.Live);
  std::uint32_t done = 0;
  ASSERT_EQ(host.Write(file.Handle, "new", 3, done), 0);
  host.Close(file.Handle);
  host.Discard(file);
  EXPECT_FALSE(file.Live);
  EXPECT_EQ(ReadFile(a), FromText("a"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // Opening a FIFO for writing waits for a reader.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  NewFile direct;
  ASSERT_EQ(host.Create(fifo.c_str(), direct), 0);
  EXPECT_TRUE(direct.Direct);
  EXPECT_FALSE(direct.Live);
  host.Close(direct.Handle);
  host.Discard(direct);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// An input name that reaches the operation's own new file: the descriptor
// that the new file gets is foreseeable, and /proc/self/fd names it. The
// same-file test after the open sees the new file and refuses it.
TEST(SameFile, TheNewFileItselfAsInputIsRefused) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  ScratchDir dir;
  const std::string out = dir / "out";
  for (Platform* host : {&SystemPlatform(), &SystemPlatformWithNamedTemporaries()}) {
    // The lowest free descriptor goes to the output's folder, the next to the new file.
    int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    const std::string input = "/proc/self/fd/" + std::to_string(lowest + 1);
    EXPECT_EQ(PackFile(*host, input.c_str(), out.c_str()), Status(Status::Kind::SameFile));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
  }
}

// Where new files start under a temporary name (file systems without
// unnamed files): the same bytes, the same modes, nothing left beside.
TEST(NamedTemporaries, GiveTheSameBytesAndModes) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  const Bytes data = NumbersInput();
  WriteFile(in, data);
  const mode_t old = ::umask(022);
  for (mode_t mode : {0600, 0640, 0644, 04755, 0444}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(in.c_str(), mode), 0);
    ASSERT_EQ(PackFile(SystemPlatformWithNamedTemporaries(), in.c_str(), out.c_str()), Status());
    EXPECT_EQ(ReadFile(out), Packed(Encode(data)));
    EXPECT_EQ(StatOf(out).st_mode & 07777, mode & 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
  ::umask(old);
}

// Where new files start under a temporary name and there is no /proc to
// read the mask from, the output still has no more than the mask allows.
// (Each operation runs in a mount namespace of its own without /proc.)
TEST(NamedTemporaries, FollowTheMaskWithoutProc) {
  if (const char* why = kolpack::test::WhyProcStays()) GTEST_SKIP() << why;
  using kolpack::test::LeaveProc;
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, NumbersInput());
  ASSERT_EQ(::chmod(in.c_str(), 0666), 0);
  for (mode_t mask : {077, 027, 002}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const int status = kolpack::test::RunInChild([&] {
      if (!LeaveProc()) return 3;
      return PackFile(SystemPlatformWithNamedTemporaries(), in.c_str(), out.c_str()) ? 4 : 0;
    });
    ::umask(old);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(StatOf(out).st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(Exports, WepAnswersOne) { EXPECT_EQ(WEP(0), 1); }

}  // namespace
}  // namespace kolpack::test
