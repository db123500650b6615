// SPDX-License-Identifier: MIT
// koldemo on hostile command lines: every byte value from 1 to 255, empty
// words, thousands of words, very long words. Each run must end normally
// with either the usage box (exit code 1) or the error box (exit code 0),
// and leave nothing behind in the folder it ran in.
//
// The expected answer comes from the splitting rule: the arguments joined
// by single spaces, cut at every space; fewer than three words give the
// usage box. The cases name inputs that do not exist, so every call of the
// library fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string UsageBox = "ZEV LZSS TEST\n(i) USAGE:  KOLDEMO e|d infile outfile\n";
const std::string ErrorBox = "ZEV LZSS TEST\n(i) ERROR #--, unable to complete operation.\n";

using kolpack::test::ReadText;

// Counts the words of the command line that the arguments make.
std::size_t WordCount(const Args& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  std::size_t words = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    ++words;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  return words;
}

struct Outcome {
  int status = -1;  // exit code, or minus the signal that ended the process
  std::string out, err;
};

class KoldemoArguments : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_ / "run"); }

  // Runs koldemo with exactly `args`, no shell between, in an empty folder.
  Outcome Run(const Args& args) {
    kolpack::test::Program run{.path = KOLDEMO_PATH,
                               .args = {"koldemo"},
                               .folder = (root_ / "run").string(),
                               .output = (root_ / "stdout").string(),
                               .errors = (root_ / "stderr").string()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    Outcome outcome;
    outcome.status = kolpack::test::RunProgram(run);
    outcome.out = ReadText(run.output);
    outcome.err = ReadText(run.errors);
    return outcome;
  }

  // Runs one case and checks its answer and the empty folder.
  void Expect(const std::string& name, const Args& args) {
    SCOPED_TRACE(name + ", " + std::to_string(args.size()) + " arguments");
    const bool usage = WordCount(args) < 3;
    Outcome got = Run(args);
    EXPECT_EQ(got.status, usage ? 1 : 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, usage ? UsageBox : ErrorBox);
    for (const auto& left : fs::directory_iterator(root_ / "run")) {
      ADD_FAILURE() << "left behind: " << left.path().filename();
      fs::remove_all(left.path());
    }
  }

  kolpack::test::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

std::string AllBytes(bool with_space) {
  std::string s;
  for (int b = 1; b < 256; ++b)
    if (with_space || b != ' ') s += static_cast<char>(b);
  return s;
}

TEST_F(KoldemoArguments, EveryByteValue) {
  // Each byte as a mode word, and behind a letter in both names ("i/" and
  // "o/" lead into folders that do not exist; " " splits a word in two).
  for (int b = 1; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    Expect("byte " + std::to_string(b), {c, "i" + c, "o" + c});
  }
  Args each;
  for (int b = 1; b < 256; ++b) each.push_back(std::string(1, static_cast<char>(b)));
  Expect("every byte an argument", each);
  Expect("every byte in one argument", {AllBytes(true)});
  Expect("every byte in each name", {"e", AllBytes(false), "o" + AllBytes(false)});
  Expect("every byte in each name, decompressing", {"d", AllBytes(false), "o" + AllBytes(false)});
}

TEST_F(KoldemoArguments, EmptyWords) {
  const struct {
    const char* name;
    Args args;
  } cases[] = {
      {"no arguments", {}},
      {"one empty argument", {""}},
      {"three empty arguments", {"", "", ""}},
      {"empty words between the words", {"", "", "e", "", "", "in", "", "out", ""}},
      {"spaces only", {"   ", " ", "  "}},
      {"words inside spaces", {"  e  ", " in ", "  "}},
      {"two words and empties", {"e", "", "", "", "in"}},
  };
  for (const auto& c : cases) Expect(c.name, c.args);
}

TEST_F(KoldemoArguments, ThousandsOfWords) {
  Args words, empties(3000, ""), wide;
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) wide.push_back(AllBytes(false));
  Expect("five thousand words", words);
  Expect("three thousand empty words", empties);
  Expect("two thousand words of every byte", wide);
  Expect("names of ten thousand bytes", {"e", std::string(10000, 'i'), std::string(10000, 'o')});
}

}  // namespace
