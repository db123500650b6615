// SPDX-License-Identifier: MIT
// Every platform call of a clean pack and a clean unpack, failed in turn in
// every way it can fail: the result code, both files closed, the block
// freed, the cursor restored, no new file left after a failure, and an
// output that stood there before left exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "fault_platform.hpp"
#include "operations.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

// Text with enough variety that its token stream fills several output halves.
Bytes SampleInput() {
  std::mt19937 rng(7);
  static const char* const words[] = {"ring ", "window ", "match ", "literal ", "group ",
                                      "flag ", "tree ",   "splay ", "\n",       "12345 "};
  Bytes out;
  while (out.size() < 60000) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
  }
  return out;
}

using PassFn = std::uint16_t (*)(Platform&, const char*, const char*);

std::uint16_t Pack(Platform& host, const char* input, const char* output) {
  return DosNumber(PackFile(host, input, output));
}
std::uint16_t Unpack(Platform& host, const char* input, const char* output) {
  return DosNumber(UnpackFile(host, input, output));
}

struct Scenario {
  const char* name;
  PassFn run;
  bool unpack;
  bool output_exists;     // a file with other bytes stands under the output name
  Platform& (*system)();  // the platform under the faults
};

// The names in `dir`, so that a stray temporary shows.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The code each failing call must give; 0 where the failure passes in silence.
std::uint16_t ExpectedResult(Call call, unsigned nth, Fault fault, std::uint16_t code, bool unpack,
                             bool output_exists) {
  switch (call) {
    case Call::GetAttributes:
      // The input's word read again after the flip reads as 0 when the read
      // fails, which is the flipped word of a plain file: taken as one file.
      return output_exists && nth == 3 ? 5 : 0;
    case Call::Allocate:
      return 8;
    case Call::Create:
    case Call::Open:
    case Call::SetFileMode:
    case Call::Commit:
      return code;
    case Call::Read:
      if (fault == Fault::Fail) return code;
      return unpack && nth == 1 ? 11 : 0;  // a half-read signature is no signature
    case Call::Write:
      return fault == Fault::Fail ? code : 5;
    case Call::Close:
      return nth == 1 ? 0 : code;  // the input's close is silent, the output's is not
    default:
      return 0;
  }
}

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
  ASSERT_EQ(PackFile(SystemPlatform(), plain.c_str(), packed.c_str()), Status());
  const std::string input = s.unpack ? packed : plain;
  const Bytes standing = FromText("the file that stood under the output name");
  auto prepare = [&] {
    fs::remove(out);
    if (s.output_exists) WriteFile(out, standing);
  };

  prepare();
  FaultPlatform clean(s.system());
  ASSERT_EQ(s.run(clean, input.c_str(), out.c_str()), 0);
  const Bytes expected = ReadFile(out);
  ASSERT_GT(expected.size(), 3u * IoChunk) << "the output must need several blocks";
  const std::set<std::string> before = Names(dir.path());
  const std::set<std::string> after = {"plain", "packed", "out"};
  ASSERT_EQ(before, after) << "a clean run leaves the output and nothing else";
  ASSERT_EQ(clean.Count(Call::Commit), 1u);

  std::map<Call, unsigned> seen;
  unsigned cases = 0;
  for (Call call : clean.calls()) {
    unsigned nth = ++seen[call];
    if (!CanFail(call)) continue;
    for (Fault fault : {Fault::Fail, Fault::Short}) {
      if (fault == Fault::Short && call != Call::Read && call != Call::Write) continue;
      const std::uint16_t code = call == Call::Read ? 30 : call == Call::Write ? 29 : 4;
      prepare();
      FaultPlatform host(FaultRule{call, nth, fault, code}, s.system());
      std::uint16_t result = s.run(host, input.c_str(), out.c_str());
      ++cases;
      SCOPED_TRACE(std::string(CallName(call)) + " #" + std::to_string(nth) +
                   (fault == Fault::Fail ? " error" : " short"));
      ASSERT_TRUE(host.Fired());
      EXPECT_EQ(result, ExpectedResult(call, nth, fault, code, s.unpack, s.output_exists));
      EXPECT_EQ(host.OpenFiles(), 0u);
      EXPECT_EQ(host.LiveNewFiles(), 0u);
      EXPECT_EQ(host.LiveBlocks(), 0u);
      EXPECT_EQ(host.CurrentCursor(), 1u) << "the cursor is restored";
      if (result != 0) {
        if (s.output_exists) {
          EXPECT_EQ(ReadFile(out), standing) << "the old output is untouched";
          EXPECT_EQ(Names(dir.path()), after) << "no stray file";
        } else {
          EXPECT_FALSE(fs::exists(out));
          EXPECT_EQ(Names(dir.path()), std::set<std::string>({"plain", "packed"}));
        }
      } else {
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(ReadFile(out), expected);
        EXPECT_EQ(Names(dir.path()), after);
      }
    }
  }
  RecordProperty("cases", static_cast<int>(cases));
  EXPECT_GT(cases, 20u);
}

// Each also where new files start under a temporary name, as on file
// systems without unnamed files.
INSTANTIATE_TEST_SUITE_P(
    Operations, FaultMatrix,
    ::testing::Values(Scenario{"pack", Pack, false, false, SystemPlatform},
                      Scenario{"unpack", Unpack, true, false, SystemPlatform},
                      Scenario{"pack_over_a_file", Pack, false, true, SystemPlatform},
                      Scenario{"unpack_over_a_file", Unpack, true, true, SystemPlatform},
                      Scenario{"pack_named", Pack, false, false,
                               SystemPlatformWithNamedTemporaries},
                      Scenario{"unpack_over_a_file_named", Unpack, true, true,
                               SystemPlatformWithNamedTemporaries}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame of one operation, call by call, around the reads and writes.
TEST(CallOrder, PackRunsItsStepsInOrder) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, FromText("abcabcabcabc"));
  FaultPlatform host;
  ASSERT_EQ(Pack(host, in.c_str(), out.c_str()), 0);
  const std::vector<Call> expected = {Call::AnsiToOem,     Call::AnsiToOem,
                                      Call::GetAttributes, Call::GetAttributes,
                                      Call::IdentifyName,  Call::IdentifyName,
                                      Call::Allocate,      Call::Yield,
                                      Call::LoadCursor,    Call::SetCursor,
                                      Call::Create,        Call::IdentifyHandle,
                                      Call::Open,          Call::IdentifyHandle,
                                      Call::Write,         Call::Read,
                                      Call::Read,          Call::Write,
                                      Call::GetFileTime,   Call::SetFileTime,
                                      Call::SetFileMode,   Call::Close,
                                      Call::Close,         Call::Commit,
                                      Call::SetCursor,     Call::Free};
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
  EXPECT_EQ(PackFile(host, in.c_str(), in.c_str()), Status(Status::Kind::SameFile));
  EXPECT_EQ(host.Count(Call::Allocate), 0u);
  EXPECT_EQ(host.Count(Call::SetCursor), 0u);
  EXPECT_EQ(host.Count(Call::Create), 0u);
  EXPECT_EQ(ReadFile(in), FromText("data"));
}

// One name that reaches no file, given as input and output: the open of the
// input fails, and only then can the pass see that the input's name is where
// its new file was to go. A failure of that look leaves the open's code.
TEST(CallOrder, MissingNameGivenTwiceIsFoundAfterTheCreate) {
  ScratchDir dir;
  const std::string name = dir / "absent";
  for (bool look_fails : {false, true}) {
    FaultPlatform host;
    if (look_fails) host.Arm(FaultRule{Call::NamesTarget, 1, Fault::Fail, 5});
    const Status result = PackFile(host, name.c_str(), name.c_str());
    EXPECT_EQ(result, look_fails ? Status::FromSystem(2) : Status(Status::Kind::SameFile));
    std::vector<std::string> got;
    for (Call c : host.calls())
      if (c == Call::Create || c == Call::Open || c == Call::NamesTarget || c == Call::Discard ||
          c == Call::Commit)
        got.push_back(CallName(c));
    EXPECT_EQ(got, (std::vector<std::string>{"Create", "Open", "NamesTarget", "Discard"}));
    EXPECT_EQ(host.OpenFiles(), 0u);
    EXPECT_EQ(host.LiveNewFiles(), 0u);
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

// A pass that fails after its create discards its own new file, and only it.
TEST(FailedPass, DiscardsItsNewFileAndKeepsTheResult) {
  ScratchDir dir;
  const std::string in = dir / "in", out = dir / "out";
  WriteFile(in, FromText("not a compressed file"));
  WriteFile(out, FromText("old output"));
  FaultPlatform host;
  EXPECT_EQ(UnpackFile(host, in.c_str(), out.c_str()), Status(Status::Kind::NotCompressed));
  EXPECT_EQ(host.Count(Call::Discard), 1u);
  EXPECT_EQ(host.Count(Call::Commit), 0u);
  EXPECT_EQ(host.OpenFiles(), 0u);
  EXPECT_EQ(host.LiveNewFiles(), 0u);
  EXPECT_EQ(ReadFile(out), FromText("old output"));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>({"in", "out"}));
}

}  // namespace
}  // namespace kolpack::test
