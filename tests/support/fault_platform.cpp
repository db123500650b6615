// SPDX-License-Identifier: MIT
// The fault platform's calls: each counted and recorded, then failed when
// it is the one chosen, else passed on.
#include "fault_platform.hpp"

#include <algorithm>

namespace kolpack::test {

// Runs each overridden call through Enter, which logs it in calls_ and looks for an armed rule,
// before the call has any effect. A Fail on a call that can report one returns the rule's code
// without reaching real_, except in Close, which releases the handle first. Handles and blocks
// enter open_ and blocks_ only once the real call has succeeded, so what is left in them at the
// end of a test was not released. The table of names is indexed by the value of Call and must keep
// the order of that enum.
const char* CallName(Call call) {
  static const char* const names[] = {
      "Create",      "Commit",        "Discard",       "NamesTarget",  "Open",
      "Read",        "Write",         "Close",         "GetFileTime",  "SetFileTime",
      "SetFileMode", "GetAttributes", "SetAttributes", "IdentifyName", "IdentifyHandle",
      "Allocate",    "Free",          "Yield",         "LoadCursor",   "SetCursor",
      "AnsiToOem"};
  return names[static_cast<int>(call)];
}

// Scans the whole log, so calls that were made to fail count as well.
std::size_t FaultPlatform::Count(Call call) const {
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// The call is logged before it is counted, so nth starts at 1 and a rule with occurrence 0 cannot
// match. With a rule {Write, 2, Fail, 31}, the first Write finds nth 1 and passes; the second
// finds nth 2 and answers Fail with code 31. When several rules match, the one armed first wins.
// code is set only when a fault is returned, so callers may read it only then.
Fault FaultPlatform::Enter(Call call, std::uint16_t& code) {
  calls_.push_back(call);
  std::size_t nth = Count(call);
  for (const FaultRule& rule : rules_) {
    if (rule.call == call && rule.occurrence == nth && rule.fault != Fault::None) {
      ++fired_;
      code = rule.code;
      return rule.fault;
    }
  }
  return Fault::None;
}

std::uint16_t FaultPlatform::Create(const char* name, NewFile& file) {
  std::uint16_t code;
  if (Enter(Call::Create, code) == Fault::Fail) return code;
  std::uint16_t result = real_.Create(name, file);
  if (result == 0) open_.insert(file.Handle);
  if (result == 0 && file.Live) ++live_;
  return result;
}

std::uint16_t FaultPlatform::Commit(NewFile& file) {
  std::uint16_t code;
  if (Enter(Call::Commit, code) == Fault::Fail) return code;
  // Live is read before the real call, which may clear it. live_ drops only on the change from
  // true to false, so a file already committed or discarded is not subtracted twice.
  const bool live = file.Live;
  std::uint16_t result = real_.Commit(file);
  if (live && !file.Live) --live_;
  return result;
}

void FaultPlatform::Discard(NewFile& file) {
  std::uint16_t code;
  // Discard has no result to fail with, so a rule on it has no effect beyond making Fired() true.
  Enter(Call::Discard, code);
  const bool live = file.Live;
  real_.Discard(file);
  if (live && !file.Live) --live_;
}

bool FaultPlatform::NamesTarget(const char* name, const NewFile& file) {
  std::uint16_t code;
  if (Enter(Call::NamesTarget, code) == Fault::Fail) return false;
  return real_.NamesTarget(name, file);
}

std::uint16_t FaultPlatform::Open(const char* name, FileHandle& handle) {
  std::uint16_t code;
  if (Enter(Call::Open, code) == Fault::Fail) return code;
  std::uint16_t result = real_.Open(name, handle);
  if (result == 0) open_.insert(handle);
  return result;
}

// Short passes on half the count, rounded down: 5 becomes 2, and 1 becomes 0. The result is then
// that of the real read, not the rule's code, so a caller has to look at done to notice.
std::uint16_t FaultPlatform::Read(FileHandle handle, void* buffer, std::uint32_t count,
                                  std::uint32_t& done) {
  std::uint16_t code;
  switch (Enter(Call::Read, code)) {
    case Fault::Fail:
      done = 0;
      return code;
    case Fault::Short:
      return real_.Read(handle, buffer, count / 2, done);
    case Fault::None:
      break;
  }
  return real_.Read(handle, buffer, count, done);
}

std::uint16_t FaultPlatform::Write(FileHandle handle, const void* buffer, std::uint32_t count,
                                   std::uint32_t& done) {
  std::uint16_t code;
  switch (Enter(Call::Write, code)) {
    case Fault::Fail:
      done = 0;
      return code;
    // The first half of the buffer really goes to the file: a request for 512 bytes offers 256 to
    // the real write.
    case Fault::Short:
      return real_.Write(handle, buffer, count / 2, done);
    case Fault::None:
      break;
  }
  return real_.Write(handle, buffer, count, done);
}

std::uint16_t FaultPlatform::Close(FileHandle handle) {
  std::uint16_t code;
  Fault fault = Enter(Call::Close, code);
  // A failed close still releases the handle, as on the real system.
  std::uint16_t result = real_.Close(handle);
  // The handle leaves open_ whatever the real close answers, so OpenFiles() does not count it
  // after a failed close.
  open_.erase(handle);
  return fault == Fault::Fail ? code : result;
}

std::uint16_t FaultPlatform::GetFileTime(FileHandle handle, FileTime& time) {
  std::uint16_t code;
  if (Enter(Call::GetFileTime, code) == Fault::Fail) return code;
  return real_.GetFileTime(handle, time);
}

std::uint16_t FaultPlatform::SetFileTime(FileHandle handle, const FileTime& time) {
  std::uint16_t code;
  if (Enter(Call::SetFileTime, code) == Fault::Fail) return code;
  return real_.SetFileTime(handle, time);
}

std::uint16_t FaultPlatform::SetFileMode(FileHandle handle, std::uint16_t mode) {
  std::uint16_t code;
  if (Enter(Call::SetFileMode, code) == Fault::Fail) return code;
  return real_.SetFileMode(handle, mode);
}

std::uint16_t FaultPlatform::GetAttributes(const char* name, std::uint16_t& attributes) {
  std::uint16_t code;
  if (Enter(Call::GetAttributes, code) == Fault::Fail) return code;
  return real_.GetAttributes(name, attributes);
}

std::uint16_t FaultPlatform::SetAttributes(const char* name, std::uint16_t attributes) {
  std::uint16_t code;
  if (Enter(Call::SetAttributes, code) == Fault::Fail) return code;
  return real_.SetAttributes(name, attributes);
}

std::uint16_t FaultPlatform::IdentifyName(const char* name, FileId& id) {
  std::uint16_t code;
  if (Enter(Call::IdentifyName, code) == Fault::Fail) return code;
  return real_.IdentifyName(name, id);
}

std::uint16_t FaultPlatform::IdentifyHandle(FileHandle handle, FileId& id) {
  std::uint16_t code;
  if (Enter(Call::IdentifyHandle, code) == Fault::Fail) return code;
  return real_.IdentifyHandle(handle, id);
}

void* FaultPlatform::Allocate(std::size_t size) {
  std::uint16_t code;
  // A null block is the only sign of failure here; the rule's code is dropped.
  if (Enter(Call::Allocate, code) == Fault::Fail) return nullptr;
  void* block = real_.Allocate(size);
  if (block != nullptr) blocks_.insert(block);
  return block;
}

void FaultPlatform::Free(void* block) {
  std::uint16_t code;
  Enter(Call::Free, code);
  // Erased before the block is freed, since a pointer's value may not be relied on afterwards.
  // Erasing null or an unknown pointer changes nothing.
  blocks_.erase(block);
  real_.Free(block);
}

void FaultPlatform::Yield() {
  std::uint16_t code;
  // Only logged: the real platform is not asked to yield.
  Enter(Call::Yield, code);
}

CursorHandle FaultPlatform::LoadCursor(int resource) {
  std::uint16_t code;
  Enter(Call::LoadCursor, code);
  // The handle is the resource number itself, so a test can compare CurrentCursor() with the
  // number it expects. No real cursor is loaded.
  return static_cast<CursorHandle>(resource);
}

CursorHandle FaultPlatform::SetCursor(CursorHandle cursor) {
  std::uint16_t code;
  Enter(Call::SetCursor, code);
  // Putting the old cursor back counts as a change too: one set and one restore make 2.
  ++cursorChanges_;
  CursorHandle previous = cursor_;
  cursor_ = cursor;
  return previous;
}

void FaultPlatform::AnsiToOem(char* text) {
  std::uint16_t code;
  Enter(Call::AnsiToOem, code);
  real_.AnsiToOem(text);
}

}  // namespace kolpack::test
