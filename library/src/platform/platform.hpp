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

#include "kolpack/kolpack.h"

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
  bool regular = false;     // a plain file, not a device, folder or link
  std::uint64_t size = 0;   // of a regular file
  std::uint16_t mode = 0;   // permission bits (rwx for owner, group, others)
  std::uint32_t group = 0;  // owning group, where the system keeps one
};

// The longest name that a new file keeps for its last step.
inline constexpr unsigned NewFileNameSize = 1024;

// The output of an operation while it is written. Create makes a new file
// that has no name yet (or a short temporary one in the output's folder);
// Commit gives it the output name, replacing what stood there, and Discard
// removes it so that nothing of it stays. An output that is a device, a FIFO
// or a terminal is written in place instead (Direct): no new file, nothing
// to commit or discard. The fields past Handle belong to the platform.
struct NewFile {
  FileHandle Handle = -1;  // open for writing; the pass closes it
  bool Direct = false;     // written in place
  bool Live = false;       // created, and neither committed nor discarded yet
  std::uint16_t Mode = 0;  // permission bits that a plain create would have given
  bool Existed = false;    // a file stood under the name when it was created
  std::intptr_t Folder = -1;
  std::intptr_t Unnamed = -1;  // a second handle of a file without a name
  FileId Id;
  char Temp[NewFileNameSize] = {};  // the temporary name, when there is one
  char Name[NewFileNameSize] = {};  // the name it gets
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
  // Makes the new file that is to become `name` (see NewFile).
  virtual std::uint16_t Create(const char* name, NewFile& file) = 0;
  // Gives a closed new file its name, replacing the file that stood there.
  virtual std::uint16_t Commit(NewFile& file) = 0;
  // Removes a new file that was not committed; nothing of it stays.
  virtual void Discard(NewFile& file) = 0;
  // Whether `name` leads where Create will put the new file's name; for a
  // name whose file does not exist yet, which no identity can show.
  virtual bool NamesTarget(const char* name, const NewFile& file) = 0;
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
  // Makes the file's permission bits no wider than `mode` (never set-id or sticky).
  virtual std::uint16_t SetFileMode(FileHandle handle, std::uint16_t mode) = 0;
  // Gives the file the owning group `group` (a FileId's). A system without
  // groups never shows two that differ, so this is not done there.
  virtual std::uint16_t SetFileGroup(FileHandle, std::uint32_t) {
    return KOLPACK_DOS_ACCESS_DENIED;
  }
  virtual std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) = 0;
  virtual std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) = 0;
  // Identity of the file that a name reaches (following links), or of an open file.
  virtual std::uint16_t IdentifyName(const char* name, FileId& id) = 0;
  virtual std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) = 0;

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

// The same, but its new files always start under a temporary name, as where
// the system has no unnamed files (O_TMPFILE) or deletion marks: for tests
// of that way.
Platform& SystemPlatformWithNamedTemporaries();

#if defined(_WIN32)
// The same, but its names are UTF-8 rather than the ANSI code page's: for
// the C++ interface, whose paths may hold any character.
Platform& SystemPlatformWithUtf8Names();
#endif

}  // namespace kolpack
