// SPDX-License-Identifier: MIT
// Every platform call of a clean pack and a clean unpack, failed in turn in
// every way it can fail: the result code, both files closed, the block
// freed, the cursor restored, and no output left after a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "fault_platform.hpp"
#include "operations.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

// Text with enough variety that its token stream fills several output halves.
Bytes SampleInput() {
  // The fixed seed gives the same bytes on every run, so a failing case can be repeated. Each
  // round adds a word of 1 to 8 bytes and three random letters, so the result ends between 60000
  // and 60010 bytes.
  std::mt19937 rng(7);
  static const char* const words[] = {"ring ", "window ", "match ", "literal ", "group ",
                                      "flag ", "tree ", "splay ", "\n", "12345 "};
  Bytes out;
  while (out.size() < 60000) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
  }
  return out;
}

using Operation = std::uint16_t (*)(Platform&, const char*, const char*);

struct Scenario {
  const char* name;
  Operation run;
  // Picks the packed file as input, and makes a short first read count as a missing signature in
  // ExpectedResult.
  bool unpack;
};

// The code each failing call must give; 0 where the failure passes in silence.
std::uint16_t ExpectedResult(Call call, unsigned nth, Fault fault, std::uint16_t code,
                             bool unpack) {
  // nth counts from 1 within one kind of call. A result of 0 promises more than silence: the
  // matrix then also requires the complete, correct output.
  switch (call) {
    case Call::Allocate:
      return 8;
    case Call::Create:
    case Call::Open:
      return code;
    case Call::Read:
      if (fault == Fault::Error) return code;
      return unpack && nth == 1 ? 11 : 0;  // a half-read signature is no signature
    case Call::Write:
      return fault == Fault::Error ? code : 5;
    case Call::Close:
      return nth == 1 ? 0 : code;  // the input's close is silent, the output's is not
    default:
      return 0;
  }
}

// A kind of call not listed here counts as able to fail, so a new one joins the matrix by default.
bool CanFail(Call call) {
  switch (call) {
    case Call::Yield:
    case Call::LoadCursor:
    case Call::SetCursor:
    case Call::AnsiToOem:
    case Call::Free:
      return false;
    default:
      return true;
  }
}

class FaultMatrix : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultMatrix, EveryCallFailsCleanly) {
  const Scenario& s = GetParam();
  ScratchDir dir;
  const std::string plain = dir / "plain", packed = dir / "packed", out = dir / "out";
  WriteFile(plain, SampleInput());
  // Packed through the real platform, so the unpack scenario starts from a valid file that no
  // injected fault has touched.
  ASSERT_EQ(PackFile(SystemPlatform(), plain.c_str(), packed.c_str()), 0);
  const std::string input = s.unpack ? packed : plain;

  FaultPlatform clean;
  ASSERT_EQ(s.run(clean, input.c_str(), out.c_str()), 0);
  const Bytes expected = ReadFile(out);
  ASSERT_GT(expected.size(), 3u * IoChunk) << "the output must need several blocks";
  // A leftover output would spoil the check that a failed run leaves none.
  fs::remove(out);

  std::map<Call, unsigned> seen;
  unsigned cases = 0;
  // The clean run's record drives the matrix. Calls in the order Write, Read, Read, Write become
  // Write 1, Read 1, Read 2 and Write 2, each failed in a run of its own.
  for (Call call : clean.calls()) {
    unsigned nth = ++seen[call];
    if (!CanFail(call)) continue;
    for (Fault fault : {Fault::Error, Fault::Short}) {
      if (fault == Fault::Short && call != Call::Read && call != Call::Write) continue;
      // The injected codes differ from the fixed results 5, 8 and 11, so a code passed through
      // can't be mistaken for one the operation chose. A write that fails with 29 must return 29,
      // while a short write must return 5.
      const std::uint16_t code = call == Call::Read ? 30 : call == Call::Write ? 29 : 4;
      FaultPlatform host(FaultRule{call, nth, fault, code});
      std::uint16_t result = s.run(host, input.c_str(), out.c_str());
      ++cases;
      SCOPED_TRACE(std::string(CallName(call)) + " #" + std::to_string(nth) +
                   (fault == Fault::Error ? " error" : " short"));
      // If the rule never matched, the run was a clean one and the checks below would prove
      // nothing about the fault.
      ASSERT_TRUE(host.Fired());
      EXPECT_EQ(result, ExpectedResult(call, nth, fault, code, s.unpack));
      EXPECT_EQ(host.OpenFiles(), 0u);
      EXPECT_EQ(host.LiveBlocks(), 0u);
      EXPECT_EQ(host.CurrentCursor(), 1u) << "the cursor is restored";
      if (result != 0) {
        EXPECT_FALSE(fs::exists(out));
      } else {
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(ReadFile(out), expected);
      }
      fs::remove(out);
    }
  }
  RecordProperty("cases", static_cast<int>(cases));
  // Keeps the test from passing on an empty or very short record of calls.
  EXPECT_GT(cases, 20u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix,
                         ::testing::Values(Scenario{"pack", PackFile, false},
                                           Scenario{"unpack", UnpackFile, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The frame of one operation, call by call, around the reads and writes.
TEST(CallOrder, PackRunsItsStepsInOrder) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, FromText("abcabcabcabc"));
  FaultPlatform host;
  ASSERT_EQ(PackFile(host, in.c_str(), out.c_str()), 0);
  // The output is created before the input is opened, so a failed open already has a file to
  // remove. The file time is set after the last write and before either close, and the input is
  // closed first, which ExpectedResult relies on.
  const std::vector<Call> expected = {
      Call::AnsiToOem,    Call::AnsiToOem,  Call::GetAttributes, Call::GetAttributes,
      Call::IdentifyName, Call::IdentifyName, Call::Allocate,    Call::Yield,
      Call::LoadCursor,   Call::SetCursor,  Call::Create,        Call::IdentifyHandle,
      Call::Open,         Call::IdentifyHandle, Call::Write,      Call::Read,          Call::Read,
      Call::Write,        Call::GetFileTime, Call::SetFileTime,  Call::Close,
      Call::Close,        Call::SetCursor,  Call::Free};
  // Compared as names so that a mismatch prints readable calls.
  std::vector<std::string> got, want;
  for (Call c : host.calls()) got.push_back(CallName(c));
  for (Call c : expected) want.push_back(CallName(c));
  EXPECT_EQ(got, want);
}

TEST(CallOrder, SameFileIsRefusedBeforeAnythingIsTaken) {
  ScratchDir dir;
  const std::string in = dir / "in";
  WriteFile(in, FromText("data"));
  FaultPlatform host;
  EXPECT_EQ(PackFile(host, in.c_str(), in.c_str()), 5);
  EXPECT_EQ(host.Count(Call::Allocate), 0u);
  EXPECT_EQ(host.Count(Call::SetCursor), 0u);
  EXPECT_EQ(host.Count(Call::Create), 0u);
  EXPECT_EQ(ReadFile(in), FromText("data"));
}

// A clean run deletes nothing, so the matrix doesn't reach this call. Here the missing signature
// gives 11, the deletion that follows fails with 5, and the first result must win.
TEST(FailedDeletion, KeepsThePassResult) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, FromText("not a compressed file"));
  FaultPlatform host(FaultRule{Call::Delete, 1, Fault::Error, 5});
  EXPECT_EQ(UnpackFile(host, in.c_str(), out.c_str()), 11);
  EXPECT_TRUE(host.Fired());
  EXPECT_EQ(host.OpenFiles(), 0u);
}

}  // namespace
}  // namespace kolpack::test
