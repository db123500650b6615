// SPDX-License-Identifier: MIT
// What the tests of the kolpack command share: the fixture files, what the C
// exports write for them, and a fresh folder per test in which a shell
// command line runs with $K naming the kolpack binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolpack/kolpack.h"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace kolpack_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using kolpack::test::ReadText;
inline Bytes ReadAll(const fs::path& path) { return kolpack::test::ReadFile(path); }
inline void WriteAll(const fs::path& path, const Bytes& bytes) {
  kolpack::test::WriteFile(path, bytes);
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The originals; each test's folder also holds sample.kol (the library's
// compression of "sample", whose original is not there) and bogus.kol.
inline std::map<std::string, Bytes> Originals() {
  std::map<std::string, Bytes> files;
  std::string numbers;
  for (int i = 0; i < 9000; ++i) numbers += std::to_string(i * 7 % 1000) + (i % 10 ? " " : "\n");
  files["text"] = Bytes(numbers.begin(), numbers.end());
  std::mt19937 gen(7);
  Bytes bin(30000);
  for (auto& b : bin) b = static_cast<std::uint8_t>(gen());
  files["bin"] = bin;
  files["empty"] = {};
  std::string sample;
  for (int i = 0; i < 500; ++i)
    sample += "the same words again and again, line " + std::to_string(i) + "\n";
  files["sample"] = Bytes(sample.begin(), sample.end());
  return files;
}

// What LZSSPACKFILE writes for each original.
inline std::map<std::string, Bytes> PackedByExport(const std::map<std::string, Bytes>& originals) {
  std::map<std::string, Bytes> packed;
  kolpack::test::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  for (const auto& [name, bytes] : originals) {
    WriteAll(dir / name, bytes);
    if (LZSSPACKFILE((dir / name).c_str(), (dir / "out").c_str()) != 0)
      throw std::runtime_error("LZSSPACKFILE failed");
    packed[name] = ReadAll(dir / "out");
  }
  return packed;
}

class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    originals_ = new std::map<std::string, Bytes>(Originals());
    packed_ = new std::map<std::string, Bytes>(PackedByExport(*originals_));
  }
  static void TearDownTestSuite() {
    delete originals_;
    delete packed_;
    originals_ = packed_ = nullptr;
  }

  void SetUp() override {
    fs::create_directory(dir_);
    for (const char* name : {"text", "bin", "empty"}) WriteAll(dir_ / name, originals_->at(name));
    WriteAll(dir_ / "sample.kol", packed_->at("sample"));
    WriteAll(dir_ / "bogus.kol", {'n', 'o', 't', ' ', 'p', 'a', 'c', 'k', 'e', 'd'});
  }
  // Runs `command` in the fixture folder, standard output and error to files
  // beside it; gives its exit code (128 + N for a death by signal N).
  int Run(const std::string& command) {
    std::string line = "export K=" + Quoted(KOLPACK_TOOL) + " S=" + Quoted(KOLPACK_SOURCE_DIR) +
                       " B=" + Quoted(fs::path(KOLPACK_TOOL).parent_path().string()) + "; cd " +
                       Quoted(dir_.string()) + " && (" + command + ") < /dev/null > " +
                       Quoted((root_ / "stdout").string()) + " 2> " +
                       Quoted((root_ / "stderr").string());
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return ReadText(root_ / "stdout"); }
  std::string Err() const { return ReadText(root_ / "stderr"); }

  // "NAME": the original NAME; "pack:NAME": the library's compression of it;
  // "A+B": A followed by B; anything else: these literal bytes.
  Bytes Expected(const std::string& token) const {
    if (std::string::size_type plus = token.find('+'); plus != std::string::npos && plus > 0) {
      Bytes a = Expected(token.substr(0, plus)), b = Expected(token.substr(plus + 1));
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }
    if (token.rfind("pack:", 0) == 0) return packed_->at(token.substr(5));
    if (originals_->count(token)) return originals_->at(token);
    return Bytes(token.begin(), token.end());
  }

  static std::map<std::string, Bytes>* originals_;
  static std::map<std::string, Bytes>* packed_;
  kolpack::test::ScratchDir scratch_;
  const fs::path root_ = scratch_.path(), dir_ = root_ / "work";
};

inline std::map<std::string, Bytes>* ToolTest::originals_ = nullptr;
inline std::map<std::string, Bytes>* ToolTest::packed_ = nullptr;

}  // namespace kolpack_test
