// SPDX-License-Identifier: MIT
// The exported operations and what surrounds the file pass: the same-file
// test, the operation's one block, the wait cursor, and the removal of the
// operation's own new file after a failure. Statuses become DOS numbers here.
#include <new>

#include "file_pass.hpp"
#include "kolpack/kolpack.h"
#include "operations.hpp"
#include "status.hpp"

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
// attributes follow. A flip that did not take (POSIX keeps no archive bit)
// shows nothing and leaves nothing to set back: a second set would change
// whatever file the output's name leads to by then, which another user who
// may write its folder chooses.
bool AttributesFollow(Platform& host, const char* input, const char* output) {
  char in[NameCopySize], out[NameCopySize];
  MakeOemName(host, input, in);
  MakeOemName(host, output, out);
  std::uint16_t in_word = 0, out_word = 0;
  if (host.GetAttributes(in, in_word) != 0) return false;
  if (host.GetAttributes(out, out_word) != 0) return false;
  if (in_word != out_word) return false;
  std::uint16_t flipped = out_word ^ AttrArchive;
  if (host.SetAttributes(out, flipped) != 0) return false;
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

// The frame of every operation: one block, the yield, the wait cursor.
template <class Body>
Status InBlock(Platform& host, PassProgress* progress, Body body) {
  void* block = host.Allocate(sizeof(Operation));
  if (block == nullptr) return Status::Kind::NoMemory;
  auto* op = new (block) Operation;
  op->Progress = progress;
  host.Yield();
  CursorHandle previous = host.SetCursor(host.LoadCursor(IdcWait));
  Status result = body(*op);
  // A failed pass leaves nothing new behind, and what stood under the
  // output name stays as it was.
  if (result && op->Target.Live) host.Discard(op->Target);
  host.SetCursor(previous);
  op->~Operation();
  host.Free(block);
  return result;
}

using Pass = Status (*)(Platform&, const char*, const char*, Operation&);
using HandlePass = Status (*)(Platform&, FileHandle, FileHandle, Operation&);

Status RunOperation(Platform& host, const char* input, const char* output, Pass pass,
                    PassProgress* progress) {
  if (IsSameFile(host, input, output)) return Status::Kind::SameFile;
  return InBlock(host, progress, [&](Operation& op) { return pass(host, input, output, op); });
}

Status RunOnHandles(Platform& host, FileHandle input, FileHandle output, HandlePass pass,
                    PassProgress* progress) {
  return InBlock(host, progress, [&](Operation& op) { return pass(host, input, output, op); });
}

}  // namespace

bool IsSameFile(Platform& host, const char* input, const char* output) {
  return AttributesFollow(host, input, output) || SameIdentity(host, input, output);
}

Status PackFile(Platform& host, const char* input, const char* output, PassProgress* progress) {
  return RunOperation(host, input, output, PackPass, progress);
}

Status UnpackFile(Platform& host, const char* input, const char* output, PassProgress* progress) {
  return RunOperation(host, input, output, UnpackPass, progress);
}

Status PackOpenFiles(Platform& host, FileHandle input, FileHandle output, PassProgress* progress) {
  return RunOnHandles(host, input, output, PackHandles, progress);
}

Status UnpackOpenFiles(Platform& host, FileHandle input, FileHandle output,
                       PassProgress* progress) {
  return RunOnHandles(host, input, output, UnpackHandles, progress);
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
  return kolpack::DosNumber(kolpack::PackFile(kolpack::SystemPlatform(), input, output));
}

KOLPACK_API std::uint16_t KOLPACK_CALL LZSSUNPACKFILE(const char* input, const char* output) {
  return kolpack::DosNumber(kolpack::UnpackFile(kolpack::SystemPlatform(), input, output));
}

KOLPACK_API std::uint16_t KOLPACK_CALL WEP(std::uint16_t) { return 1; }

}  // extern "C"
