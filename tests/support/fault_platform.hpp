// SPDX-License-Identifier: MIT
// A platform for tests: passes every call on to the system's platform,
// records the order of calls, keeps count of open files, new files not yet
// committed or discarded, and blocks, and fails one chosen call (by kind and
// occurrence) with an error or a short transfer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "forwarding_platform.hpp"

namespace kolpack::test {

enum class Call {
  Create,
  Commit,
  Discard,
  NamesTarget,
  Open,
  Read,
  Write,
  Close,
  GetFileTime,
  SetFileTime,
  SetFileMode,
  GetAttributes,
  SetAttributes,
  IdentifyName,
  IdentifyHandle,
  Allocate,
  Free,
  Yield,
  LoadCursor,
  SetCursor,
  AnsiToOem,
};
const char* CallName(Call call);

enum class Fault {
  None,
  Fail,   // the call fails with Code (Allocate gives no block, NamesTarget answers false)
  Short,  // a read or write moves half of what was asked
};

struct FaultRule {
  Call call = Call::Create;
  unsigned occurrence = 0;  // 1 for the first call of that kind; 0 fails nothing
  Fault fault = Fault::None;
  std::uint16_t code = 31;
};

class FaultPlatform final : public ForwardingPlatform {
 public:
  explicit FaultPlatform(Platform& real = SystemPlatform()) : ForwardingPlatform(real) {}
  explicit FaultPlatform(FaultRule rule, Platform& real = SystemPlatform())
      : ForwardingPlatform(real) {
    Arm(rule);
  }

  void Arm(FaultRule rule) { rules_.push_back(rule); }

  const std::vector<Call>& calls() const { return calls_; }
  std::size_t Count(Call call) const;
  bool Fired() const { return fired_ > 0; }
  std::size_t OpenFiles() const { return open_.size(); }
  std::size_t LiveNewFiles() const { return live_; }
  std::size_t LiveBlocks() const { return blocks_.size(); }
  std::size_t CursorDepth() const { return cursorChanges_; }
  CursorHandle CurrentCursor() const { return cursor_; }

  std::uint16_t Create(const char* name, NewFile& file) override;
  std::uint16_t Commit(NewFile& file) override;
  void Discard(NewFile& file) override;
  bool NamesTarget(const char* name, const NewFile& file) override;
  std::uint16_t Open(const char* name, FileHandle& handle) override;
  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override;
  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override;
  std::uint16_t Close(FileHandle handle) override;
  std::uint16_t GetFileTime(FileHandle handle, FileTime& time) override;
  std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) override;
  std::uint16_t SetFileMode(FileHandle handle, std::uint16_t mode) override;
  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override;
  std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) override;
  std::uint16_t IdentifyName(const char* name, FileId& id) override;
  std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) override;
  void* Allocate(std::size_t size) override;
  void Free(void* block) override;
  void Yield() override;
  CursorHandle LoadCursor(int resource) override;
  CursorHandle SetCursor(CursorHandle cursor) override;
  void AnsiToOem(char* text) override;

 private:
  // Records the call and answers the fault that applies to it, if any.
  Fault Enter(Call call, std::uint16_t& code);

  std::vector<FaultRule> rules_;
  std::vector<Call> calls_;
  std::set<FileHandle> open_;
  std::set<void*> blocks_;
  unsigned fired_ = 0;
  std::size_t live_ = 0;
  std::size_t cursorChanges_ = 0;
  CursorHandle cursor_ = 1;
};

}  // namespace kolpack::test
