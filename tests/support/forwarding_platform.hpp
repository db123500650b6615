// SPDX-License-Identifier: MIT
// A platform that passes every call on to another one, the system's by
// default: the base of test platforms, which override only the calls they
// watch or fail.
#pragma once

#include "platform/platform.hpp"

namespace kolpack::test {

// Hands each call, with its arguments unchanged, to the platform behind real_ and returns that
// platform's answer. It keeps no state of its own, so a subclass that overrides nothing behaves
// just like the platform it wraps. An override replaces the forwarding: to have the call carried
// out as well, it must call real_ or the base method itself, as FaultPlatform does for most of its
// calls.
class ForwardingPlatform : public Platform {
 public:
  // Only a reference is kept, so the platform given here must outlive this object. A test can pass
  // its own Platform in place of the system's.
  explicit ForwardingPlatform(Platform& real = SystemPlatform()) : real_(real) {}

  std::uint16_t Create(const char* name, NewFile& file) override {
    return real_.Create(name, file);
  }
  std::uint16_t Commit(NewFile& file) override { return real_.Commit(file); }
  void Discard(NewFile& file) override { real_.Discard(file); }
  bool NamesTarget(const char* name, const NewFile& file) override {
    return real_.NamesTarget(name, file);
  }
  std::uint16_t Open(const char* name, FileHandle& handle) override {
    return real_.Open(name, handle);
  }
  // done is passed on by reference, so the wrapped platform writes the transferred count straight
  // into the caller's variable.
  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override {
    return real_.Read(handle, buffer, count, done);
  }
  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override {
    return real_.Write(handle, buffer, count, done);
  }
  std::uint16_t Close(FileHandle handle) override { return real_.Close(handle); }
  std::uint16_t GetFileTime(FileHandle handle, FileTime& time) override {
    return real_.GetFileTime(handle, time);
  }
  std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) override {
    return real_.SetFileTime(handle, time);
  }
  std::uint16_t SetFileMode(FileHandle handle, std::uint16_t mode) override {
    return real_.SetFileMode(handle, mode);
  }
  std::uint16_t SetFileGroup(FileHandle handle, std::uint32_t group) override {
    return real_.SetFileGroup(handle, group);
  }
  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override {
    return real_.GetAttributes(name, attributes);
  }
  std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) override {
    return real_.SetAttributes(name, attributes);
  }
  std::uint16_t IdentifyName(const char* name, FileId& id) override {
    return real_.IdentifyName(name, id);
  }
  std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) override {
    return real_.IdentifyHandle(handle, id);
  }
  // Allocate and Free both go to real_, so a block returns to the platform it came from. A
  // subclass that supplies its own blocks must override both.
  void* Allocate(std::size_t size) override { return real_.Allocate(size); }
  void Free(void* block) override { real_.Free(block); }
  void Yield() override { real_.Yield(); }
  CursorHandle LoadCursor(int resource) override { return real_.LoadCursor(resource); }
  CursorHandle SetCursor(CursorHandle cursor) override { return real_.SetCursor(cursor); }
  void AnsiToOem(char* text) override { real_.AnsiToOem(text); }

 protected:
  // Protected so that overrides can reach the wrapped platform directly. As a reference it cannot
  // be pointed at another platform later, and objects of this class cannot be assigned.
  Platform& real_;
};

}  // namespace kolpack::test
