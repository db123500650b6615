// SPDX-License-Identifier: MIT
// kolpack.dll as the loader sees it: loaded at run time, each export found
// by its ordinal at the same address as by its name, WEP answering 1, and a
// whole operation run through a pointer looked up by ordinal.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "test_util.hpp"

namespace kolpack::test {
namespace {

using ExportFn = std::uint16_t(__stdcall*)(const char*, const char*);
using Unload = std::uint16_t(__stdcall*)(std::uint16_t);

class Dll : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryA("kolpack.dll");
    ASSERT_NE(module_, nullptr) << "error " << ::GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(::FreeLibrary(module_));
    }
  }
  FARPROC ByOrdinal(WORD ordinal) { return ::GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }
  // The export's real type; the cast goes through the generic function type.
  template <class Function>
  Function As(WORD ordinal) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(ByOrdinal(ordinal)));
  }

  HMODULE module_ = nullptr;
};

TEST_F(Dll, OrdinalsNameTheExports) {
  const struct {
    WORD ordinal;
    const char* name;
  } exports[] = {{100, "LZSSPACKFILE"}, {200, "LZSSUNPACKFILE"}, {201, "WEP"}};
  for (const auto& e : exports) {
    FARPROC by_ordinal = ByOrdinal(e.ordinal);
    ASSERT_NE(by_ordinal, nullptr) << e.ordinal;
    EXPECT_EQ(by_ordinal, ::GetProcAddress(module_, e.name)) << e.name;
  }
  // The ordinals between them and around them are empty.
  for (WORD unused : {99, 101, 199, 202}) EXPECT_EQ(ByOrdinal(unused), nullptr) << unused;
}

TEST_F(Dll, WepAnswersOne) {
  auto wep = As<Unload>(201);
  ASSERT_NE(wep, nullptr);
  EXPECT_EQ(wep(0), 1);
  EXPECT_EQ(wep(1), 1);
}

TEST_F(Dll, OperationsRunThroughTheirOrdinals) {
  auto pack = As<ExportFn>(100);
  auto unpack = As<ExportFn>(200);
  ASSERT_NE(pack, nullptr);
  ASSERT_NE(unpack, nullptr);
  ScratchDir dir;
  const Bytes data = NumbersInput();
  WriteFile(dir / "in", data);
  ASSERT_EQ(pack((dir / "in").c_str(), (dir / "packed").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "packed"), Packed(Encode(data)));
  ASSERT_EQ(unpack((dir / "packed").c_str(), (dir / "out").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "out"), data);
  EXPECT_EQ(unpack((dir / "in").c_str(), (dir / "out").c_str()), 11);
}

}  // namespace
}  // namespace kolpack::test
