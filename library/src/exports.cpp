// SPDX-License-Identifier: MIT
// The exported operations and what surrounds the file pass: the same-file
// test, the operation's one block, the wait cursor, and the deletion of the
// output after a failure.
#include <cstring>
#include <new>

#include "file_pass.hpp"
#include "kolpack/kolpack.h"
#include "operations.hpp"

namespace kolpack {

void MakeOemName(Platform& host, const char* name, char (&copy)[NameCopySize]) {
  unsigned n = 0;
  while (n < NameCopySize - 1 && name[n] != '\0') {
    copy[n] = name[n];
    ++n;
  }
  copy[n] = '\0';
  host.AnsiToOem(copy);
}

namespace {

// Flips the output's archive attribute and watches whether the input's
// attributes follow.
bool AttributesFollow(Platform& host, const char* input, const char* output) {
  char in[NameCopySize], out[NameCopySize];
  MakeOemName(host, input, in);
  MakeOemName(host, output, out);
  std::uint16_t inWord = 0, outWord = 0;
  if (host.GetAttributes(in, inWord) != 0) return false;
  if (host.GetAttributes(out, outWord) != 0) return false;
  if (inWord != outWord) return false;
  std::uint16_t flipped = outWord ^ AttrArchive;
  host.SetAttributes(out, flipped);
  std::uint16_t after = 0;
  if (host.GetAttributes(in, after) != 0) after = 0;
  bool same = after == flipped;
  host.SetAttributes(out, flipped ^ AttrArchive);
  return same;
}

// Catches what the attribute test cannot: links, other spellings, long names.
bool SameIdentity(Platform& host, const char* input, const char* output) {
  FileId in, out;
  if (host.IdentifyName(input, in) != 0 || host.IdentifyName(output, out) != 0) return false;
  return in.volume == out.volume && in.index == out.index;
}

// Removes the output only while its name still reaches the file that the
// pass created. The full name is the fallback when the cut or converted copy
// does not reach it, so that no partial output stays behind.
std::uint16_t DeleteOutput(Platform& host, const char* output, const Operation& op) {
  if (!op.OutCreated) return 2;
  char copy[NameCopySize];
  MakeOemName(host, output, copy);
  std::uint16_t code = host.Delete(copy, op.OutId);
  if (code != 0 && std::strcmp(copy, output) != 0) code = host.Delete(output, op.OutId);
  return code;
}

using Pass = std::uint16_t (*)(Platform&, const char*, const char*, Operation&);

std::uint16_t RunOperation(Platform& host, const char* input, const char* output, Pass pass) {
  if (IsSameFile(host, input, output)) return KOLPACK_SAME_FILE;
  void* block = host.Allocate(sizeof(Operation));
  if (block == nullptr) return KOLPACK_NO_MEMORY;
  auto* op = new (block) Operation;
  host.Yield();
  CursorHandle previous = host.SetCursor(host.LoadCursor(IdcWait));
  std::uint16_t result = pass(host, input, output, *op);
  if (result != 0) DeleteOutput(host, output, *op);
  host.SetCursor(previous);
  op->~Operation();
  host.Free(block);
  return result;
}

}  // namespace

bool IsSameFile(Platform& host, const char* input, const char* output) {
  return AttributesFollow(host, input, output) || SameIdentity(host, input, output);
}

std::uint16_t PackFile(Platform& host, const char* input, const char* output) {
  return RunOperation(host, input, output, PackPass);
}

std::uint16_t UnpackFile(Platform& host, const char* input, const char* output) {
  return RunOperation(host, input, output, UnpackPass);
}

}  // namespace kolpack

#if !defined(_WIN32)
// Runs when the library is loaded. A failed allocation already gives no
// block rather than ending the process, so there is nothing to prepare.
__attribute__((constructor)) static void LibInit() {}
#else
// The DLL's entry point, run at load and unload; it prepares nothing and
// lets every load succeed, for the same reason.
extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
#endif

extern "C" {

KOLPACK_API std::uint16_t KOLPACK_CALL LZSSPACKFILE(const char* input, const char* output) {
  return kolpack::PackFile(kolpack::SystemPlatform(), input, output);
}

KOLPACK_API std::uint16_t KOLPACK_CALL LZSSUNPACKFILE(const char* input, const char* output) {
  return kolpack::UnpackFile(kolpack::SystemPlatform(), input, output);
}

KOLPACK_API std::uint16_t KOLPACK_CALL WEP(std::uint16_t) { return 1; }

}  // extern "C"
