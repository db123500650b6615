// SPDX-License-Identifier: MIT
// The library over the Win32 platform, on real files: the same-file test
// with its archive attribute, the frame of an operation (result codes, time
// stamp, the deletion after a failure), the wait cursor, OEM name copies,
// and the corpus, which must come out exactly as the coding core writes it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#undef Yield
#undef LoadCursor

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "fault_platform.hpp"
#include "forwarding_platform.hpp"
#include "kolpack/kolpack.h"
#include "kolpack/kolpack.hpp"
#include "operations.hpp"
#include "test_util.hpp"

namespace kolpack::test {
namespace {

namespace fs = std::filesystem;

DWORD AttributesOf(const std::string& name) { return ::GetFileAttributesA(name.c_str()); }

// The text used wherever a file's contents must survive untouched.
Bytes Sample() { return NumbersInput(); }

fs::file_time_type OldTime() {
  return fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
}

// --- one file under two names

struct TwoNames {
  const char* name;
  // Makes the file `f` in `dir` reachable under a second name and answers
  // both names.
  std::pair<std::string, std::string> (*make)(const ScratchDir& dir);
};

const TwoNames TwoNameCases[] = {
    {"same_name",
     [](const ScratchDir& d) {
       return std::pair{d / "f", d / "f"};
     }},
    {"hard_link",
     [](const ScratchDir& d) {
       EXPECT_TRUE(::CreateHardLinkA((d / "g").c_str(), (d / "f").c_str(), nullptr));
       return std::pair{d / "f", d / "g"};
     }},
    {"other_case",
     [](const ScratchDir& d) {
       return std::pair{d / "f", d / "F"};
     }},
    {"forward_slashes",
     [](const ScratchDir& d) {
       std::string slashes = d / "f";
       for (char& c : slashes)
         if (c == '\\') c = '/';
       return std::pair{d / "f", slashes};
     }},
    {"dot_spelling",
     [](const ScratchDir& d) {
       return std::pair{d / "f", (d.path() / "." / "f").string()};
     }},
};

class SameFile : public ::testing::TestWithParam<TwoNames> {};

// Both operations, either way round: refused with 5, and the file keeps its
// contents, its attributes and its time stamp.
TEST_P(SameFile, IsRefusedAndLeftAsItWas) {
  for (DWORD extra : {DWORD{0}, DWORD{FILE_ATTRIBUTE_HIDDEN}}) {
    ScratchDir dir;
    WriteFile(dir / "f", Packed(Encode(Sample())));
    auto [first, second] = GetParam().make(dir);
    ASSERT_TRUE(::SetFileAttributesA(first.c_str(), AttributesOf(first) | extra));
    fs::last_write_time(first, OldTime());
    const DWORD attributes = AttributesOf(first);
    const auto stamp = fs::last_write_time(first);
    for (bool pack : {true, false}) {
      for (bool swap : {false, true}) {
        const std::string& in = swap ? second : first;
        const std::string& out = swap ? first : second;
        std::uint16_t result =
            pack ? LZSSPACKFILE(in.c_str(), out.c_str()) : LZSSUNPACKFILE(in.c_str(), out.c_str());
        EXPECT_EQ(result, KOLPACK_SAME_FILE) << in << " -> " << out;
        EXPECT_EQ(ReadFile(first), Packed(Encode(Sample())));
        EXPECT_EQ(AttributesOf(first), attributes);
        EXPECT_EQ(fs::last_write_time(first), stamp);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Win32, SameFile, ::testing::ValuesIn(TwoNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the archive-attribute test on its own, with the identity check failed

// Whether this file system keeps a cleared archive attribute (wine, for one,
// reports every file as changed).
bool KeepsArchiveAttribute(const std::string& name) {
  DWORD before = AttributesOf(name);
  ::SetFileAttributesA(name.c_str(), (before & ~FILE_ATTRIBUTE_ARCHIVE) | FILE_ATTRIBUTE_HIDDEN);
  bool kept = (AttributesOf(name) & FILE_ATTRIBUTE_ARCHIVE) == 0;
  ::SetFileAttributesA(name.c_str(), before);
  return kept;
}

FaultPlatform WithoutIdentity() {
  FaultPlatform host;
  host.Arm({Call::IdentifyName, 1, Fault::Fail, 2});
  host.Arm({Call::IdentifyName, 2, Fault::Fail, 2});
  return host;
}

TEST(ArchiveAttribute, FlipShowsOneFileUnderTwoNames) {
  ScratchDir dir;
  WriteFile(dir / "f", Sample());
  if (!KeepsArchiveAttribute(dir / "f"))
    GTEST_SKIP() << "this file system does not keep a cleared archive attribute";
  for (const TwoNames& names : TwoNameCases) {
    ScratchDir d;
    WriteFile(d / "f", Sample());
    auto [first, second] = names.make(d);
    const DWORD attributes = AttributesOf(first);
    FaultPlatform host = WithoutIdentity();
    EXPECT_TRUE(IsSameFile(host, first.c_str(), second.c_str())) << names.name;
    EXPECT_EQ(host.Count(Call::SetAttributes), 2u) << names.name;
    EXPECT_EQ(AttributesOf(first), attributes) << names.name;
  }
}

// Two files with equal words: the output's archive value is flipped and set
// back, and both files end as they began. Different words: nothing is set.
TEST(ArchiveAttribute, TwoFilesAreToldApart) {
  ScratchDir dir;
  WriteFile(dir / "a", Sample());
  WriteFile(dir / "b", Sample());
  const DWORD a = AttributesOf(dir / "a"), b = AttributesOf(dir / "b");
  ASSERT_EQ(a, b);
  FaultPlatform equal = WithoutIdentity();
  EXPECT_FALSE(IsSameFile(equal, (dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_EQ(equal.Count(Call::SetAttributes), 2u);
  EXPECT_EQ(AttributesOf(dir / "a"), a);
  EXPECT_EQ(AttributesOf(dir / "b"), b);

  ASSERT_TRUE(::SetFileAttributesA((dir / "b").c_str(), b | FILE_ATTRIBUTE_HIDDEN));
  FaultPlatform differ = WithoutIdentity();
  EXPECT_FALSE(IsSameFile(differ, (dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_EQ(differ.Count(Call::SetAttributes), 0u);
  EXPECT_EQ(AttributesOf(dir / "b"), b | FILE_ATTRIBUTE_HIDDEN);
}

// --- the frame of an operation

TEST(Win32Files, RoundTripsExactlyAndKeepsTheTimeStamp) {
  ScratchDir dir;
  const std::string in = dir / "in", packed = dir / "packed", out = dir / "out";
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16385u, 70000u}) {
    Bytes data(size);
    std::uint32_t x = 99;
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 27);
    WriteFile(in, data);
    fs::last_write_time(in, OldTime());
    ASSERT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), KOLPACK_OK) << size;
    EXPECT_EQ(ReadFile(packed), Packed(Encode(data))) << size;
    EXPECT_EQ(fs::last_write_time(packed), fs::last_write_time(in)) << size;
    ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), KOLPACK_OK) << size;
    EXPECT_EQ(ReadFile(out), data) << size;
    EXPECT_EQ(fs::last_write_time(out), fs::last_write_time(in)) << size;
  }
}

// Names that the ANSI code page has no characters for, Greek and CJK, as
// the C++ interface's paths hold them: each operation reaches its files,
// and one file under two such names is refused.
TEST(Win32Files, CppFileFunctionsTakeNamesOfAnyCharacters) {
  ScratchDir dir;
  const Bytes data = Sample();
  for (const std::wstring stem : {L"\u03b1\u03c1\u03c7\u03b5\u03af\u03bf", L"\u6587\u4ef6"}) {
    SCOPED_TRACE(fs::path(stem).u8string().size());
    const fs::path in = dir.path() / (stem + L".txt"), packed = dir.path() / (stem + L".kol"),
                   out = dir.path() / (stem + L".out");
    WriteFile(in, data);
    fs::last_write_time(in, OldTime());
    ASSERT_EQ(compress_file(in, packed), Error());
    EXPECT_EQ(ReadFile(packed), Packed(Encode(data)));
    EXPECT_EQ(fs::last_write_time(packed), fs::last_write_time(in));
    const Result<std::uint64_t> size = check_file(packed);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, data.size());
    ASSERT_EQ(decompress_file(packed, out), Error());
    EXPECT_EQ(ReadFile(out), data);
    EXPECT_EQ(compress_file(in, dir.path() / L"." / (stem + L".txt")).reason(), Reason::SameFile);
    EXPECT_EQ(ReadFile(in), data);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
        << "no other file made";
    for (const fs::path& made : {in, packed, out}) fs::remove(made);
  }
}

struct FailureCase {
  const char* name;
  bool pack;
  // Prepares `dir` and answers the input and output names.
  std::pair<std::string, std::string> (*make)(const ScratchDir& dir);
  std::uint16_t result;
  bool output_remains;
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

// Win32 errors arrive as DOS numbers; a failure removes the pass's own
// temporary and leaves a file that stood under the output name as it was.
TEST_P(Failure, GivesTheDosNumberAndRemovesOnlyItsOwnOutput) {
  const FailureCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir / "in", Sample());
  auto [in, out] = c.make(dir);
  const bool existed = fs::exists(out);
  const Bytes before = existed && fs::is_regular_file(out) ? ReadFile(out) : Bytes{};
  auto count = [&] {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  };
  const auto entries = count();
  std::uint16_t result =
      c.pack ? LZSSPACKFILE(in.c_str(), out.c_str()) : LZSSUNPACKFILE(in.c_str(), out.c_str());
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(fs::exists(out), c.output_remains);
  if (c.output_remains && fs::is_regular_file(out)) {
    EXPECT_EQ(ReadFile(out), before);
  }
  EXPECT_EQ(count(), entries) << "no temporary stays";
}

INSTANTIATE_TEST_SUITE_P(Win32, Failure,
                         ::testing::Values(FailureCase{"missing_input", true,
                                                       [](const ScratchDir& d) {
                                                         return std::pair{d / "missing", d / "out"};
                                                       },
                                                       2, false},
                                           FailureCase{"missing_folder_of_output", true,
                                                       [](const ScratchDir& d) {
                                                         return std::pair{d / "in", d / "no\\out"};
                                                       },
                                                       3, false},
                                           FailureCase{"not_packed", false,
                                                       [](const ScratchDir& d) {
                                                         return std::pair{d / "in", d / "out"};
                                                       },
                                                       11, false},
                                           FailureCase{"missing_input_over_a_file", true,
                                                       [](const ScratchDir& d) {
                                                         WriteFile(d / "out", FromText("keep"));
                                                         return std::pair{d / "missing", d / "out"};
                                                       },
                                                       2, true},
                                           FailureCase{"not_packed_over_a_file", false,
                                                       [](const ScratchDir& d) {
                                                         WriteFile(d / "out", FromText("keep"));
                                                         return std::pair{d / "in", d / "out"};
                                                       },
                                                       11, true},
                                           FailureCase{"output_is_a_folder", true,
                                                       [](const ScratchDir& d) {
                                                         fs::create_directory(d / "folder");
                                                         return std::pair{d / "in", d / "folder"};
                                                       },
                                                       5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Win32 code inside the DOS range passes on as it is: an output that
// another opener holds without sharing gives 32 (sharing violation), and
// that file, which the pass did not create, stays.
TEST(Win32Files, OutputInUseGivesTheSharingViolation) {
  ScratchDir dir;
  WriteFile(dir / "in", Sample());
  WriteFile(dir / "out", FromText("keep me"));
  HANDLE held = ::CreateFileA((dir / "out").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LZSSPACKFILE((dir / "in").c_str(), (dir / "out").c_str()), 32);
  ::CloseHandle(held);
  EXPECT_EQ(ReadFile(dir / "out"), FromText("keep me"));
}

// The new file is marked for deletion from its create on: when its handles
// go without a commit, as when the process is killed, nothing stays. A
// commit clears the mark and gives it the name, replacing what stood there.
TEST(Win32Files, NewFileGoesWithItsHandlesUnlessCommitted) {
  Platform& host = SystemPlatform();
  auto entries = [](const ScratchDir& d) {
    return std::distance(fs::directory_iterator(d.path()), fs::directory_iterator());
  };
  std::uint32_t done = 0;
  {
    ScratchDir dir;
    NewFile file;
    ASSERT_EQ(host.Create((dir / "out").c_str(), file), 0);
    ASSERT_NE(file.Unnamed, -1) << "the file carries its deletion mark";
    ASSERT_EQ(host.Write(file.Handle, "partial", 7, done), 0);
    EXPECT_EQ(entries(dir), 1) << "under its temporary name while it is written";
    // What the system does for a process that is killed: every handle closed.
    host.Close(file.Handle);
    ::CloseHandle(reinterpret_cast<HANDLE>(file.Unnamed));
    EXPECT_EQ(entries(dir), 0);
  }
  {
    ScratchDir dir;
    WriteFile(dir / "out", FromText("stood here"));
    NewFile file;
    ASSERT_EQ(host.Create((dir / "out").c_str(), file), 0);
    ASSERT_EQ(host.Write(file.Handle, "whole", 5, done), 0);
    host.Close(file.Handle);
    ASSERT_EQ(host.Commit(file), 0);
    EXPECT_FALSE(file.Live);
    EXPECT_EQ(ReadFile(dir / "out"), FromText("whole"));
    EXPECT_EQ(entries(dir), 1);

    NewFile discarded;
    ASSERT_EQ(host.Create((dir / "out").c_str(), discarded), 0);
    host.Close(discarded.Handle);
    host.Discard(discarded);
    EXPECT_EQ(ReadFile(dir / "out"), FromText("whole"));
    EXPECT_EQ(entries(dir), 1);
  }
}

// A device name is written in place: no temporary beside it, nothing made.
TEST(Win32Files, DeviceNamesAreWrittenInPlace) {
  ScratchDir dir;
  WriteFile(dir / "in", Sample());
  for (const char* device : {"NUL", "nul"}) {
    EXPECT_EQ(LZSSPACKFILE((dir / "in").c_str(), device), KOLPACK_OK) << device;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  NewFile file;
  ASSERT_EQ(SystemPlatform().Create("NUL", file), 0);
  EXPECT_TRUE(file.Direct);
  EXPECT_FALSE(file.Live);
  SystemPlatform().Close(file.Handle);
}

// Names with characters above 127 go through the ANSI entry points only,
// byte for byte, never through a conversion of the C++ library.
void WriteAnsi(const std::string& name, const std::string& text) {
  HANDLE file = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
  DWORD done = 0;
  EXPECT_TRUE(::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
  ::CloseHandle(file);
}

std::string ReadAnsi(const std::string& name) {
  HANDLE file = ::CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[256];
  DWORD done = 0;
  ::ReadFile(file, buffer, sizeof buffer, &done, nullptr);
  ::CloseHandle(file);
  return std::string(buffer, done);
}

// The OEM copy of a name can reach another file than the name itself; the
// deletion after a failure removes the pass's own output and never that
// other file.
TEST(Win32Files, OemCopyOfANameNeverDeletesAnotherFile) {
  char copy[] = "\xE4";
  SystemPlatform().AnsiToOem(copy);
  if (copy[0] == '\xE4') GTEST_SKIP() << "the ANSI and OEM code pages agree on 0xE4";
  ScratchDir dir;
  WriteFile(dir / "in", Sample());  // no signature: the unpack fails
  const std::string out = dir.path().string() + "\\out\xE4";
  const std::string other = dir.path().string() + "\\out" + copy;
  WriteAnsi(other, "another file");
  EXPECT_EQ(LZSSUNPACKFILE((dir / "in").c_str(), out.c_str()), KOLPACK_NOT_PACKED);
  EXPECT_EQ(::GetFileAttributesA(out.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadAnsi(other), "another file");
}

// --- names of the C exports, read as the ANSI ("A") entry points read them

// Sets the file functions of the process to the OEM code page while it lives.
struct OemFileApis {
  OemFileApis() { ::SetFileApisToOEM(); }
  ~OemFileApis() { ::SetFileApisToANSI(); }
};

// A name the caller gives in the code page of the process's file functions
// reaches the file that the A entry points reach: after SetFileApisToOEM
// the OEM one (0x82 is e acute in the OEM pages that have it), and bytes
// that no character of the page has are taken as the A entry points take
// them, never refused. Each case makes its input by CreateFileA, packs it
// to a second such name, reads that back and refuses the name twice.
struct AnsiNameCase {
  const char* name;
  bool oem_apis;
  const char* stem;  // added to the scratch folder's name
  // Whether the process's code pages give the case something to show.
  bool (*applies)(const char* stem);
};

bool OemDiffersFromAnsi(const char* stem) {
  WCHAR ansi[8] = {}, oem[8] = {};
  ::MultiByteToWideChar(CP_ACP, 0, stem, -1, ansi, 8);
  ::MultiByteToWideChar(CP_OEMCP, 0, stem, -1, oem, 8);
  return std::wstring(ansi) != std::wstring(oem);
}

bool AnsiPageRejects(const char* stem) {
  WCHAR wide[8];
  return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, stem, -1, wide, 8) == 0;
}

const AnsiNameCase AnsiNameCases[] = {
    {"oem_file_apis", true, "\x82", OemDiffersFromAnsi},
    {"lead_byte_at_the_end", false, "\x81", AnsiPageRejects},
    {"lead_byte_before_a_space", false, "\x81 x", AnsiPageRejects},
    {"byte_of_no_character", false, "\xA0", AnsiPageRejects},
    {"high_byte_of_no_character", false, "\xFD", AnsiPageRejects},
};

class AnsiNames : public ::testing::TestWithParam<AnsiNameCase> {};

TEST_P(AnsiNames, ReachTheFilesOfTheAnsiEntryPoints) {
  const AnsiNameCase& c = GetParam();
  if (!c.applies(c.stem)) GTEST_SKIP() << "the code pages of this process read the name plainly";
  ScratchDir dir;
  const std::string in = dir.path().string() + "\\in" + c.stem;
  const std::string packed = dir.path().string() + "\\pk" + c.stem;
  const std::string out = dir.path().string() + "\\out" + c.stem;
  std::optional<OemFileApis> oem;
  if (c.oem_apis) oem.emplace();
  WriteAnsi(in, "names as the A entry points read them");
  EXPECT_EQ(LZSSPACKFILE(in.c_str(), packed.c_str()), KOLPACK_OK);
  EXPECT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), KOLPACK_OK);
  EXPECT_EQ(ReadAnsi(out), "names as the A entry points read them");
  EXPECT_EQ(LZSSPACKFILE(in.c_str(), in.c_str()), KOLPACK_SAME_FILE);
  EXPECT_EQ(ReadAnsi(in), "names as the A entry points read them");
  oem.reset();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

INSTANTIATE_TEST_SUITE_P(Win32, AnsiNames, ::testing::ValuesIn(AnsiNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the wait cursor

// Notes the cursor that is current while the output is created.
class CursorWatch final : public ForwardingPlatform {
 public:
  HCURSOR during_pass = nullptr;

  std::uint16_t Create(const char* name, NewFile& file) override {
    during_pass = ::GetCursor();
    return ForwardingPlatform::Create(name, file);
  }
};

TEST(Win32Files, WaitCursorIsCurrentDuringThePassOnly) {
  ScratchDir dir;
  WriteFile(dir / "in", Sample());
  const HCURSOR arrow = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  const HCURSOR wait = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32514));   // IDC_WAIT
  ASSERT_NE(arrow, nullptr);
  ASSERT_NE(wait, nullptr);
  ::SetCursor(arrow);
  CursorWatch host;
  ASSERT_EQ(DosNumber(PackFile(host, (dir / "in").c_str(), (dir / "out").c_str())), KOLPACK_OK);
  EXPECT_EQ(host.during_pass, wait);
  EXPECT_EQ(::GetCursor(), arrow);
}

// --- the corpus through real files

TEST(Win32Files, CorpusComesOutAsTheCoreWritesIt) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project";
  ScratchDir dir;
  const std::string packed = dir / "packed", out = dir / "out";
  for (const auto& file : files) {
    const Bytes data = ReadFile(file);
    ASSERT_EQ(LZSSPACKFILE(file.string().c_str(), packed.c_str()), KOLPACK_OK) << file;
    EXPECT_EQ(Crc32(ReadFile(packed)), Crc32(Packed(Encode(data)))) << file;
    ASSERT_EQ(LZSSUNPACKFILE(packed.c_str(), out.c_str()), KOLPACK_OK) << file;
    EXPECT_EQ(Crc32(ReadFile(out)), Crc32(data)) << file;
  }
}

}  // namespace
}  // namespace kolpack::test
