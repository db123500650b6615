// SPDX-License-Identifier: MIT
// The one seam between the library and the operating system.
//
// Every file, memory, cursor, yield and character-set service that an
// operation uses goes through a Platform. The real implementation maps each
// call onto one system call; tests swap in one that fails chosen calls and
// records their order. Failures come back as DOS error numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kolpack {

using FileHandle = std::intptr_t;
using CursorHandle = std::uintptr_t;

// Last-write time of a file, kept at the platform's full precision.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t fraction = 0;  // nanoseconds on POSIX, 100 ns units on Windows
};

// Which file a name or handle reaches: equal ids mean one file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool regular = false;  // a plain file, not a device, folder or link
};

// DOS attribute word values that the library looks at.
inline constexpr std::uint16_t AttrReadOnly = 0x01;
inline constexpr std::uint16_t AttrDirectory = 0x10;
inline constexpr std::uint16_t AttrArchive = 0x20;

// The resource id of the system's wait cursor.
inline constexpr int IdcWait = 32514;

class Platform {
 public:
  virtual ~Platform() = default;

  // Files. Every call answers 0 or a DOS error number.
  virtual std::uint16_t Create(const char* name, FileHandle& handle) = 0;
  virtual std::uint16_t Open(const char* name, FileHandle& handle) = 0;
  // Reads up to `count` bytes; fewer only at the end of the file.
  virtual std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                             std::uint32_t& done) = 0;
  // Writes `count` bytes; fewer means the disk is full.
  virtual std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                              std::uint32_t& done) = 0;
  virtual std::uint16_t Close(FileHandle handle) = 0;
  virtual std::uint16_t GetFileTime(FileHandle handle, FileTime& time) = 0;
  virtual std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) = 0;
  virtual std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) = 0;
  virtual std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) = 0;
  // Identity of the file that a name reaches (following links), or of an open file.
  virtual std::uint16_t IdentifyName(const char* name, FileId& id) = 0;
  virtual std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) = 0;
  // Deletes the name only while it is the regular file `expected` itself.
  virtual std::uint16_t Delete(const char* name, const FileId& expected) = 0;

  // The one block of each operation; nullptr when there is no memory.
  virtual void* Allocate(std::size_t size) = 0;
  virtual void Free(void* block) = 0;

  // Kernel and window manager.
  virtual void Yield() = 0;
  virtual CursorHandle LoadCursor(int resource) = 0;
  virtual CursorHandle SetCursor(CursorHandle cursor) = 0;
  // Converts a zero-terminated name in place from ANSI to OEM characters.
  virtual void AnsiToOem(char* text) = 0;
};

// The platform of the running system.
Platform& SystemPlatform();

}  // namespace kolpack
