// SPDX-License-Identifier: MIT
// koldemo as a user runs it. Each test starts the built program in a folder
// of its own and checks its exit code, the box it printed, and every file
// in the folder afterwards, byte for byte against the library's own output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "kolpack/kolpack.h"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;

using kolpack::test::ReadText;
using kolpack::test::ScratchDir;
using kolpack::test::WriteFile;

struct RunResult {
  int exit_code = -1;  // the exit code, or minus the signal that ended the process
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string program = KOLDEMO_PATH;
  std::string stdout_to;  // a file to send standard output to instead of capturing it
  std::string stderr_to;
};

// Starts `program` with exactly `args` as its arguments (no shell between),
// in `dir`, and waits for it. LD_LIBRARY_PATH is dropped so that the program
// finds its library on its own.
RunResult RunKoldemo(const fs::path& dir, const std::vector<std::string>& args,
                     const fs::path& capture, const RunOptions& options = {}) {
  kolpack::test::Program run{
      .path = options.program,
      .args = {"koldemo"},
      .folder = dir.string(),
      .output = options.stdout_to.empty() ? (capture / "stdout").string() : options.stdout_to,
      .errors = options.stderr_to.empty() ? (capture / "stderr").string() : options.stderr_to,
      .unset = {"LD_LIBRARY_PATH"}};
  run.args.insert(run.args.end(), args.begin(), args.end());
  RunResult result;
  result.exit_code = kolpack::test::RunProgram(run);
  if (options.stdout_to.empty()) result.out = ReadText(capture / "stdout");
  if (options.stderr_to.empty()) result.err = ReadText(capture / "stderr");
  return result;
}

// Every regular file below `dir` with its bytes, by path relative to `dir`.
using Files = std::map<std::string, std::string>;

Files Snapshot(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadText(entry.path());
  }
  return files;
}

const std::string UsageBox = "ZEV LZSS TEST\n(i) USAGE:  KOLDEMO e|d infile outfile\n";
const std::string SuccessBox = "ZEV LZSS TEST\n(!) All done.\n";
const std::string ErrorBox = "ZEV LZSS TEST\n(i) ERROR #--, unable to complete operation.\n";

// Text with enough repetition for references and enough variety for literals.
std::string PlainText() {
  std::ostringstream text;
  for (int i = 0; i < 300; ++i) {
    text << "line " << i * 7919 % 1000 << ": the quick brown fox jumps over the lazy dog\t"
         << std::string(static_cast<std::size_t>(i % 13), '*') << "\n";
  }
  return text.str();
}

// PlainText() as the library itself compresses it.
const std::string& PackedText() {
  static const std::string packed = [] {
    ScratchDir dir;
    WriteFile(dir.path() / "in", PlainText());
    std::uint16_t code = LZSSPACKFILE((dir.path() / "in").c_str(), (dir.path() / "out").c_str());
    return code == 0 ? ReadText(dir.path() / "out") : std::string();
  }();
  return packed;
}

enum class Content { Plain, Packed };

class Koldemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a real compressed file the mode cases could not tell
    // compression from decompression.
    ASSERT_EQ(PackedText().substr(0, 8), "ZEVLZSS1");
    ASSERT_LT(PackedText().size(), PlainText().size());
    fs::create_directory(work_);
    fs::create_directory(capture_);
    WriteFile(work_ / "plain.txt", PlainText());
    WriteFile(work_ / "packed.kol", PackedText());
  }

  // The folder's files as they must be after a run that created `created`.
  static Files Expected(const std::vector<std::pair<std::string, Content>>& created = {}) {
    Files files{{"plain.txt", PlainText()}, {"packed.kol", PackedText()}};
    for (const auto& [name, content] : created) {
      files[name] = content == Content::Plain ? PlainText() : PackedText();
    }
    return files;
  }

  ScratchDir scratch_;
  fs::path work_ = scratch_.path() / "work";
  fs::path capture_ = scratch_.path() / "capture";
};

enum class Box { Usage, Success, Failure };

struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  Box box;
  std::vector<std::pair<std::string, Content>> created;
};

// The folder holds plain.txt and packed.kol, the library's compression of it.
// clang-format off
const Case Cases[] = {
    {"Empty", {}, 1, Box::Usage, {}},
    {"SpacesOnly", {"     "}, 1, Box::Usage, {}},
    {"EmptyWordsJoinToSpaces", {"", "", ""}, 1, Box::Usage, {}},
    {"TwoWords", {"e", "plain.txt"}, 1, Box::Usage, {}},
    {"TwoWordsAndTrailingSpace", {"e", "plain.txt", " "}, 1, Box::Usage, {}},
    {"TabsJoinOneWord", {"e\tplain.txt\tout"}, 1, Box::Usage, {}},
    {"LowerE", {"e", "plain.txt", "out"}, 0, Box::Success, {{"out", Content::Packed}}},
    {"UpperE", {"E", "plain.txt", "out"}, 0, Box::Success, {{"out", Content::Packed}}},
    {"ModeD", {"d", "packed.kol", "out"}, 0, Box::Success, {{"out", Content::Plain}}},
    {"ModeUpperD", {"D", "packed.kol", "out"}, 0, Box::Success, {{"out", Content::Plain}}},
    {"ModeX", {"x", "packed.kol", "out"}, 0, Box::Success, {{"out", Content::Plain}}},
    {"ModeEe", {"ee", "packed.kol", "out"}, 0, Box::Success, {{"out", Content::Plain}}},
    {"ModeEeDoesNotCompress", {"ee", "plain.txt", "out"}, 0, Box::Failure, {}},
    {"TabBeforeEIsNotE", {"\te", "plain.txt", "out"}, 0, Box::Failure, {}},
    {"ExtraSpacesInOneArgument",
     {"   e     plain.txt      out   "}, 0, Box::Success, {{"out", Content::Packed}}},
    {"EmptyArgumentsAddSpaces",
     {"", "e", "", "", "plain.txt", "", "out", ""}, 0, Box::Success, {{"out", Content::Packed}}},
    {"FourWords", {"e", "plain.txt", "out", "extra"}, 0, Box::Success, {{"out", Content::Packed}}},
    {"SixWords",
     {"d", "packed.kol", "out", "plain.txt", "more", "words"}, 0, Box::Success,
     {{"out", Content::Plain}}},
    {"TabStaysInName",
     {"d", "packed.kol", "out\tname"}, 0, Box::Success, {{"out\tname", Content::Plain}}},
    {"SameFile", {"e", "plain.txt", "plain.txt"}, 0, Box::Failure, {}},
    {"SameFileOtherSpelling", {"d", "packed.kol", "./packed.kol"}, 0, Box::Failure, {}},
    {"DecompressPlainFile", {"d", "plain.txt", "out"}, 0, Box::Failure, {}},
    {"MissingInput", {"e", "missing.txt", "out"}, 0, Box::Failure, {}},
    {"OutputInMissingFolder", {"e", "plain.txt", "nowhere/out"}, 0, Box::Failure, {}},
    // A failed operation leaves the file that stood under the output name.
    {"MissingInputOverAFile", {"e", "missing.txt", "packed.kol"}, 0, Box::Failure, {}},
    {"PlainFileDecompressedOverAFile", {"d", "plain.txt", "packed.kol"}, 0, Box::Failure, {}},
    {"MistypedModeOverAFile", {"w", "plain.txt", "packed.kol"}, 0, Box::Failure, {}},
    {"FolderAsInputOverAFile", {"e", ".", "packed.kol"}, 0, Box::Failure, {}},
    {"CompressOverAFile", {"e", "plain.txt", "packed.kol"}, 0, Box::Success, {}},
};
// clang-format on

// Shows a case as its arguments, each in brackets, with tabs made visible.
void PrintTo(const Case& c, std::ostream* os) {
  for (const auto& word : c.args) {
    *os << '[';
    for (char ch : word) *os << (ch == '\t' ? std::string("\\t") : std::string(1, ch));
    *os << ']';
  }
}

class KoldemoCommandLine : public Koldemo, public ::testing::WithParamInterface<Case> {};

TEST_P(KoldemoCommandLine, ExitCodeBoxAndFiles) {
  const Case& c = GetParam();
  RunResult run = RunKoldemo(work_, c.args, capture_);
  EXPECT_EQ(run.exit_code, c.exit_code);
  switch (c.box) {
    case Box::Usage:
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, UsageBox);
      break;
    case Box::Success:
      EXPECT_EQ(run.out, SuccessBox);
      EXPECT_EQ(run.err, "");
      break;
    case Box::Failure:
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, ErrorBox);
      break;
  }
  EXPECT_EQ(Snapshot(work_), Expected(c.created));
}

INSTANTIATE_TEST_SUITE_P(Cases, KoldemoCommandLine, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Far beyond the 255 characters a fixed copy would hold: leading spaces, an
// output name of some 3000 characters and hundreds of ignored words.
TEST_F(Koldemo, CommandLineOfSeveralThousandCharacters) {
  std::string folders;
  for (char c = 'a'; c < 'a' + 12; ++c) folders += std::string(250, c) + "/";
  fs::create_directories(work_ / folders);
  std::string output = folders + "out.kol";
  std::vector<std::string> args{std::string(2000, ' '), "e", "plain.txt", output};
  for (int i = 0; i < 400; ++i) args.push_back("ignored" + std::to_string(i));
  std::size_t length = args.size() - 1;
  for (const auto& word : args) length += word.size();
  ASSERT_GT(length, 8000u);

  RunResult run = RunKoldemo(work_, args, capture_);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, SuccessBox);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Snapshot(work_), Expected({{output, Content::Packed}}));
}

// A box that cannot be written counts as not shown: the usage box then
// answers 0, and after a library call the status stays 0 as always.
TEST_F(Koldemo, BoxThatCannotBeShown) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Row {
    std::vector<std::string> args;
    bool to_stdout;
    std::vector<std::pair<std::string, Content>> created;
  };
  const Row rows[] = {
      {{"e"}, false, {}},
      {{"e", "plain.txt", "out"}, true, {{"out", Content::Packed}}},
      {{"d", "plain.txt", "out"}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size() == 1 ? "usage" : row.to_stdout ? "success" : "error");
    fs::remove(work_ / "out");
    RunOptions options;
    (row.to_stdout ? options.stdout_to : options.stderr_to) = "/dev/full";
    RunResult run = RunKoldemo(work_, row.args, capture_, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(row.to_stdout ? run.err : run.out, "");
    EXPECT_EQ(Snapshot(work_), Expected(row.created));
  }
}

// Standard output given as the output name, with the shell sending it to a
// file: the file holds the compressed bytes and nothing else, since the
// output is written as a new file and takes the name whole; the box text
// goes to the file that the shell had opened.
TEST_F(Koldemo, StandardOutputRedirectedToAFileGetsTheWholeOutput) {
  if (!fs::exists("/dev/stdout")) GTEST_SKIP() << "no /dev/stdout";
  RunOptions options;
  options.stdout_to = (work_ / "h.kol").string();
  RunResult run = RunKoldemo(work_, {"e", "plain.txt", "/dev/stdout"}, capture_, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadText(work_ / "h.kol"), PackedText());
  RunResult back = RunKoldemo(work_, {"d", "h.kol", "h"}, capture_);
  EXPECT_EQ(back.out, SuccessBox);
  EXPECT_EQ(ReadText(work_ / "h"), PlainText());

  // A pipe or terminal is written in place.
  options.stdout_to = "/dev/null";
  run = RunKoldemo(work_, {"e", "plain.txt", "/dev/stdout"}, capture_, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A copy of the program without the library where it looks for it does not
// start; the same copy runs once the library is put there.
TEST_F(Koldemo, DoesNotStartWithoutItsLibrary) {
  fs::path bin = scratch_.path() / "bin";
  fs::create_directory(bin);
  fs::copy_file(KOLDEMO_PATH, bin / "koldemo");
  RunOptions options;
  options.program = (bin / "koldemo").string();

  RunResult run = RunKoldemo(work_, {"e", "plain.txt", "out"}, capture_, options);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("libkolpack"), std::string::npos) << run.err;
  EXPECT_EQ(Snapshot(work_), Expected());

  fs::path library = bin / KOLPACK_LIBRARY_FROM_KOLDEMO;
  fs::create_directories(library);
  fs::copy_file(KOLPACK_LIBRARY_PATH, library / KOLPACK_LIBRARY_SONAME);
  run = RunKoldemo(work_, {"e", "plain.txt", "out"}, capture_, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, SuccessBox);
  EXPECT_EQ(Snapshot(work_), Expected({{"out", Content::Packed}}));
}

}  // namespace
