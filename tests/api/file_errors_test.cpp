// SPDX-License-Identifier: MIT
// The C++ file functions against the reason each failure must give, by name
// and on open files, and what every failure leaves: nothing new, and a file
// that stood under the output name exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kolpack/kolpack.hpp"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const std::string Plain = "plain text, not compressed, repeated: plain text, not compressed";
// What stands under the output name before each case.
const std::string Standing = "a file that was here before";

// Prepares the folder (it already holds `plain`, `packed` and `out`) and
// gives the input and output names.
using Setup = std::pair<fs::path, fs::path> (*)(const fs::path& dir);

struct NamedCase {
  const char* name;
  bool pack;
  Setup setup;
  Reason reason;
};

void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const NamedCase NamedCases[] = {
    {"missing_input", true, [](const fs::path& d) { return std::pair{d / "missing", d / "out"}; },
     Reason::NoSuchFile},
    {"missing_folder_of_output", true,
     [](const fs::path& d) { return std::pair{d / "plain", d / "no" / "out"}; }, Reason::NoSuchFile},
    {"output_under_a_file", true,
     [](const fs::path& d) { return std::pair{d / "plain", d / "plain" / "out"}; },
     Reason::NoSuchFolder},
    {"output_name_too_long", true,
     [](const fs::path& d) { return std::pair{d / "plain", d / std::string(256, 'n')}; },
     Reason::NoSuchFolder},
    {"same_name", true, [](const fs::path& d) { return std::pair{d / "out", d / "out"}; },
     Reason::SameFile},
    {"hard_link", false,
     [](const fs::path& d) {
       fs::create_hard_link(d / "packed", d / "again");
       return std::pair{d / "packed", d / "again"};
     },
     Reason::SameFile},
    // Nothing stands under the name: the pass finds the one file after its create.
    {"missing_file_named_twice", true,
     [](const fs::path& d) { return std::pair{d / "absent", d / "absent"}; }, Reason::SameFile},
    {"dangling_link_to_the_input", true,
     [](const fs::path& d) {
       fs::create_symlink("absent", d / "link");
       return std::pair{d / "absent", d / "link"};
     },
     Reason::SameFile},
    {"not_compressed", false, [](const fs::path& d) { return std::pair{d / "plain", d / "out"}; },
     Reason::NotCompressed},
    {"empty_input", false,
     [](const fs::path& d) {
       WriteFile(d / "empty", "");
       return std::pair{d / "empty", d / "out"};
     },
     Reason::NotCompressed},
    {"folder_as_input", true, [](const fs::path& d) { return std::pair{d, d / "out"}; },
     Reason::AccessDenied},
    {"folder_as_output", true,
     [](const fs::path& d) {
       fs::create_directory(d / "folder");
       return std::pair{d / "plain", d / "folder"};
     },
     Reason::AccessDenied},
    // A name goes to the system as a C string: one with a NUL inside names
    // no file, least of all the one that its part before the NUL names.
    {"nul_in_output_name", true,
     [](const fs::path& d) { return std::pair{d / "plain", d / std::string("out\0.kp", 7)}; },
     Reason::NoSuchFolder},
    {"nul_in_input_name", false,
     [](const fs::path& d) { return std::pair{d / std::string("packed\0.kp", 10), d / "out"}; },
     Reason::NoSuchFile},
    {"full_device", true,
     [](const fs::path& d) { return std::pair{d / "plain", fs::path("/dev/full")}; },
     Reason::DiskFull},
};
// clang-format on

class NamedFailure : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedFailure, GivesItsReasonAndLeavesTheFolderAsItWas) {
  const NamedCase& c = GetParam();
  if (c.reason == Reason::DiskFull && !fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  WriteFile(dir.path() / "plain", Plain);
  ASSERT_FALSE(compress_file(dir.path() / "plain", dir.path() / "packed"));
  WriteFile(dir.path() / "out", Standing);
  auto [in, out] = c.setup(dir.path());
  const std::set<std::string> before = Names(dir.path());
  const Bytes packed = ReadFile(dir.path() / "packed");

  Error error = c.pack ? compress_file(in, out) : decompress_file(in, out);
  EXPECT_EQ(error.reason(), c.reason) << error.message();
  EXPECT_EQ(Error(c.reason).code(), error.code());
  EXPECT_EQ(Names(dir.path()), before) << "nothing new stays, nothing goes";
  EXPECT_EQ(ReadFile(dir.path() / "out"), Bytes(Standing.begin(), Standing.end()));
  EXPECT_EQ(ReadFile(dir.path() / "packed"), packed);
}

INSTANTIATE_TEST_SUITE_P(Files, NamedFailure, ::testing::ValuesIn(NamedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reason that only a limit of the process brings about, shown in a child
// process under that limit: the child's exit code is the reason.
int ReasonUnderLimit(int resource, rlim_t room, const fs::path& in, const fs::path& out) {
  return RunInChild([&] {
    struct rlimit rl = {room, room};
    if (::setrlimit(resource, &rl) != 0) return 255;
    return static_cast<int>(compress_file(in, out).reason());
  });
}

TEST(Limits, GiveTheirReasons) {
  ScratchDir dir;
  WriteFile(dir.path() / "in", Plain);
  // The descriptors the child holds now and two more (the sanitizers' own
  // checks take a pipe): fewer than an operation needs.
  int highest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(highest, 0);
  ::close(highest);
  EXPECT_EQ(ReasonUnderLimit(RLIMIT_NOFILE, static_cast<rlim_t>(highest + 2), dir.path() / "in",
                             dir.path() / "out"),
            static_cast<int>(Reason::TooManyOpen));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"in"});
}

// A writer's Error goes through the coding loops and comes out as itself,
// reason and number, whichever it is: the three reasons of DOS number 5
// among them, and a number that has no reason of its own.
TEST(Errors, AWritersErrorComesOutAsItself) {
  std::vector<Error> errors;
  for (unsigned r = 1; r <= static_cast<unsigned>(Reason::InvalidCall); ++r)
    errors.push_back(Error(static_cast<Reason>(r)));
  errors.push_back(Error::from_code(87));
  errors.push_back(Error::from_code(0x4FF));
  const std::string data(50000, 'x');
  for (const Error& expected : errors) {
    SCOPED_TRACE(expected.message());
    for (bool pack : {true, false}) {
      std::string input = pack ? data : std::string();
      if (!pack) {
        auto packed = compress(data);
        ASSERT_TRUE(packed);
        input.assign(packed->begin(), packed->end());
      }
      std::size_t pos = 0;
      ReadFn read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        std::size_t n = std::min(buffer.size(), input.size() - pos);
        std::memcpy(buffer.data(), input.data() + pos, n);
        pos += n;
        return n;
      };
      WriteFn write = [&](std::span<const std::uint8_t>) { return expected; };
      Error got = pack ? compress(read, write) : decompress(read, write);
      EXPECT_EQ(got, expected) << (pack ? "compress" : "decompress");
      EXPECT_EQ(got.code(), expected.code());
    }
  }
}

// check_file reads and writes nothing but tells the same reasons.
TEST(CheckFile, GivesTheReasonsOfItsInput) {
  ScratchDir dir;
  WriteFile(dir.path() / "plain", Plain);
  EXPECT_EQ(check_file(dir.path() / "missing").error().reason(), Reason::NoSuchFile);
  EXPECT_EQ(check_file(dir.path() / "plain").error().reason(), Reason::NotCompressed);
  EXPECT_EQ(check_file(dir.path()).error().reason(), Reason::AccessDenied);
  ASSERT_FALSE(compress_file(dir.path() / "plain", dir.path() / "packed"));
  EXPECT_EQ(check_file(dir.path() / std::string("packed\0.kp", 10)).error().reason(),
            Reason::NoSuchFile);
}

// A descriptor that stays open for the length of a test.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const fs::path& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(OpenFiles, CodeFromWhereTheInputStandsToWhereTheOutputStands) {
  ScratchDir dir;
  WriteFile(dir.path() / "plain", Plain);
  ASSERT_FALSE(compress_file(dir.path() / "plain", dir.path() / "packed"));
  const Bytes packed = ReadFile(dir.path() / "packed");

  // Both files stay open, at their ends, and keep what came before.
  WriteFile(dir.path() / "in", "skip" + Plain);
  WriteFile(dir.path() / "out", "head");
  {
    Fd in(dir.path() / "in", O_RDONLY);
    Fd out(dir.path() / "out", O_WRONLY | O_APPEND);
    ASSERT_EQ(::lseek(in.fd, 4, SEEK_SET), 4);
    ASSERT_FALSE(compress_file(in.fd, out.fd));
    EXPECT_EQ(::fcntl(in.fd, F_GETFD), FD_CLOEXEC) << "the caller's files stay open";
    EXPECT_EQ(::lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(4 + Plain.size()));
  }
  Bytes expected{'h', 'e', 'a', 'd'};
  expected.insert(expected.end(), packed.begin(), packed.end());
  EXPECT_EQ(ReadFile(dir.path() / "out"), expected);

  // Into a pipe, and back out of one.
  int pipe1[2];
  ASSERT_EQ(::pipe(pipe1), 0);
  Fd read_end(pipe1[0]);
  {
    Fd write_end(pipe1[1]);
    Fd in(dir.path() / "packed", O_RDONLY);
    ASSERT_FALSE(decompress_file(in.fd, write_end.fd));
  }
  std::string restored(Plain.size() + 1, '\0');
  EXPECT_EQ(::read(read_end.fd, restored.data(), restored.size()),
            static_cast<ssize_t>(Plain.size()));
  restored.resize(Plain.size());
  EXPECT_EQ(restored, Plain);

  Fd again(dir.path() / "packed", O_RDONLY);
  auto size = check_file(again.fd);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, Plain.size());
}

struct OpenCase {
  const char* name;
  bool pack;
  // Opens the two files in `dir` (which holds `plain` and `packed`).
  std::pair<int, int> (*open)(const fs::path& dir);
  Reason reason;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

int OpenOut(const fs::path& dir) {
  return ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

// clang-format off
const OpenCase OpenCases[] = {
    {"one_file_twice", true,
     [](const fs::path& d) {
       return std::pair{::open((d / "plain").c_str(), O_RDONLY), ::open((d / "plain").c_str(), O_WRONLY)};
     },
     Reason::SameFile},
    {"not_compressed", false,
     [](const fs::path& d) { return std::pair{::open((d / "plain").c_str(), O_RDONLY), OpenOut(d)}; },
     Reason::NotCompressed},
    {"closed_input", true, [](const fs::path& d) { return std::pair{-1, OpenOut(d)}; },
     Reason::InvalidHandle},
    {"input_open_for_writing_only", true,
     [](const fs::path& d) { return std::pair{::open((d / "plain").c_str(), O_WRONLY), OpenOut(d)}; },
     Reason::InvalidHandle},
    {"output_open_for_reading_only", false,
     [](const fs::path& d) {
       return std::pair{::open((d / "packed").c_str(), O_RDONLY), ::open((d / "plain").c_str(), O_RDONLY)};
     },
     Reason::InvalidHandle},
    {"full_device", true,
     [](const fs::path& d) {
       return std::pair{::open((d / "plain").c_str(), O_RDONLY), ::open("/dev/full", O_WRONLY)};
     },
     Reason::DiskFull},
};
// clang-format on

class OpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailure, GivesItsReason) {
  const OpenCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path() / "plain", Plain);
  ASSERT_FALSE(compress_file(dir.path() / "plain", dir.path() / "packed"));
  auto [in, out] = c.open(dir.path());
  Fd keep_in(in), keep_out(out);
  if (c.reason == Reason::DiskFull && out < 0) GTEST_SKIP() << "no /dev/full";
  Error error = c.pack ? compress_file(in, out) : decompress_file(in, out);
  EXPECT_EQ(error.reason(), c.reason) << error.message();
  EXPECT_EQ(ReadFile(dir.path() / "plain"), Bytes(Plain.begin(), Plain.end()));
}

INSTANTIATE_TEST_SUITE_P(Files, OpenFailure, ::testing::ValuesIn(OpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception from the progress function reaches the caller; the new file
// it was writing is gone, and the file under the output name stays.
TEST(Progress, AnExceptionLeavesTheStandingOutput) {
  ScratchDir dir;
  std::string big;
  for (int i = 0; i < 5000; ++i) big += std::to_string(i * 7919) + " ";
  WriteFile(dir.path() / "in", big);
  WriteFile(dir.path() / "out", Standing);
  ProgressFn stop = [](std::uint64_t done, std::optional<std::uint64_t> total) {
    EXPECT_TRUE(total.has_value());
    if (done >= 8192) throw std::runtime_error("stop");
  };
  EXPECT_THROW((void)compress_file(dir.path() / "in", dir.path() / "out", stop),
               std::runtime_error);
  EXPECT_EQ(ReadFile(dir.path() / "out"), Bytes(Standing.begin(), Standing.end()));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"in", "out"}));
}

// A stream that never opened is a read fault, not an empty input.
TEST(Streams, AnInputStreamThatHasFailedIsAReadFault) {
  std::ifstream missing("/nonexistent/kolpack-input", std::ios::binary);
  ASSERT_FALSE(missing);
  std::ostringstream out;
  EXPECT_EQ(compress(missing, out).reason(), Reason::ReadFault);
  EXPECT_EQ(decompress(missing, out).reason(), Reason::ReadFault);
  EXPECT_TRUE(out.str().empty());
}

// Streams that throw on their own state, as callers often set them to:
// the end of the input sets failbit and a refused write badbit, and the
// operation still answers with its Error, the same bytes when it succeeds.
TEST(Streams, StreamsThatThrowOnTheirStateStillAnswerAnError) {
  const std::string data = Plain + Plain + Standing;
  const std::string packed = [&] {
    auto bytes = compress(std::string_view(data));
    return std::string(bytes->begin(), bytes->end());
  }();
  struct Case {
    const char* name;
    std::ios::iostate in_mask, out_mask;
  };
  const Case cases[] = {
      {"input throws on every state", std::ios::eofbit | std::ios::failbit | std::ios::badbit, {}},
      {"output throws on every state", {}, std::ios::eofbit | std::ios::failbit | std::ios::badbit},
      {"both throw on failbit and badbit", std::ios::failbit | std::ios::badbit,
       std::ios::failbit | std::ios::badbit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool pack : {true, false}) {
      std::istringstream in(pack ? data : packed);
      std::ostringstream out;
      in.exceptions(c.in_mask);
      out.exceptions(c.out_mask);
      Error error;
      EXPECT_NO_THROW(error = pack ? compress(in, out) : decompress(in, out)) << pack;
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(out.str(), pack ? packed : data);
    }
  }
  // A stream buffer that takes nothing: badbit, which this stream throws on.
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
  } refusing;
  std::ostream refused(&refusing);
  refused.exceptions(std::ios::badbit);
  std::istringstream in(data);
  Error error;
  EXPECT_NO_THROW(error = compress(in, refused));
  EXPECT_EQ(error.reason(), Reason::WriteFault);
}

}  // namespace
}  // namespace kolpack::test
