// SPDX-License-Identifier: MIT
// Win32 implementation of the platform seam: each call maps onto the
// matching Windows API call, and GetLastError onto a DOS error number.
//
// Win32 error codes 1 to 88 are the DOS error numbers themselves and pass
// on unchanged. A full disk during a write is reported as a short write, so
// the pass answers 5 for it; elsewhere ERROR_DISK_FULL and
// ERROR_HANDLE_DISK_FULL give 5 as well. Codes beyond the DOS table map
// onto the DOS number of the same meaning: bad or too long names and a
// folder where a file was expected give 3 (path not found), missing
// privileges give 5, exhausted quotas and resources give 8, an existing
// file gives 80; anything else gives 29 (write fault) while writing, 30
// (read fault) while reading and 31 (general failure) otherwise.
//
// Names come in the platform's code page and go to the wide ("W") entry
// points converted from it: for the C interface, the page of the ANSI ("A")
// entry points (the OEM one after SetFileApisToOEM), by their conversion, so
// that a name reaches the file it reached through them; for the C++
// interface's, whose paths may hold any character, UTF-8. That holds for
// the caller's names for create and open and for MakeOemName's copies for
// the attribute calls, as the library hands them over. A name of more than
// NewFileNameSize characters, or invalid UTF-8, is a path not found.
//
// A new output is written under a short temporary name (.kolXXXXXX) in the
// output's folder, marked for deletion from the start, so that the system
// removes it when the last handle goes, a killed process's too. The pass's
// handle is a second one; once the pass has closed it, the first clears the
// mark and renames the file over the output name, by handle, and closes.
// Where the mark cannot be set, the closed file is moved by name, and a
// failure deletes the temporary by name. A device (NUL, CON, a pipe) is
// written in place. Windows keeps no permission bits: the new file takes the
// access that its folder hands down.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winternl.h>
// Macros of windows.h that would rename the seam's own members.
#undef Yield
#undef LoadCursor

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "dos_number.hpp"
#include "kolpack/kolpack.h"
#include "platform/platform.hpp"

namespace kolpack {
namespace {

enum class Direction { Reading, Writing, Other };

std::uint16_t DosError(DWORD error, Direction direction) {
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return KOLPACK_DISK_FULL;
  if (error >= 1 && error <= 88) return static_cast<std::uint16_t>(error);
  switch (error) {
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:
      return KOLPACK_DOS_PATH_NOT_FOUND;
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_BUSY:
    case ERROR_CANT_ACCESS_FILE:
      return KOLPACK_DOS_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return KOLPACK_DOS_NO_MEMORY;
    case ERROR_ALREADY_EXISTS:
      return dos::FileExists;
    default:
      if (direction == Direction::Writing) return KOLPACK_DOS_WRITE_FAULT;
      if (direction == Direction::Reading) return KOLPACK_DOS_READ_FAULT;
      return KOLPACK_DOS_GENERAL_FAILURE;
  }
}

std::uint16_t LastError(Direction direction) { return DosError(::GetLastError(), direction); }

HANDLE AsHandle(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The code page that CP_ACP stands for here: the one in which the ANSI
// ("A") entry points read names, the OEM page after SetFileApisToOEM.
UINT PageOf(UINT page) {
  if (page != CP_ACP) return page;
  return ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// The conversion that the A entry points make of a name, from ntdll, which
// every process has loaded; null where it is missing.
using AnsiToUnicode = LONG(WINAPI*)(UNICODE_STRING*, const ANSI_STRING*, BOOLEAN);
AnsiToUnicode AnsiConversion(bool oem) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<AnsiToUnicode>(reinterpret_cast<void (*)()>(::GetProcAddress(
      ntdll, oem ? "RtlOemStringToUnicodeString" : "RtlAnsiStringToUnicodeString")));
}

// A name of code page `page` as the wide entry points take it. CP_UTF8 names
// must be valid UTF-8. CP_ACP names convert as the A entry points convert
// them, every byte, one that the page has no character for too, so that a
// name reaches the file that it reached through them.
struct WideName {
  WCHAR Text[NewFileNameSize];
  bool Ok = false;
  WideName(UINT page, const char* name) {
    if (page == CP_ACP) {
      const bool oem = !::AreFileApisANSI();
      static const AnsiToUnicode ansi = AnsiConversion(false), from_oem = AnsiConversion(true);
      if (AnsiToUnicode convert = oem ? from_oem : ansi) {
        const std::size_t bytes = std::strlen(name);
        if (bytes < NewFileNameSize) {
          ANSI_STRING in{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 1),
                         const_cast<char*>(name)};
          UNICODE_STRING out{0, static_cast<USHORT>(sizeof Text), Text};
          // The conversion ends the text with a zero where there is room;
          // the end is set here all the same, from the length it gives.
          Ok = convert(&out, &in, FALSE) >= 0 && out.Length < sizeof Text;
          if (Ok) Text[out.Length / sizeof(WCHAR)] = L'\0';
        }
      } else {
        Ok = ::MultiByteToWideChar(PageOf(page), 0, name, -1, Text, NewFileNameSize) > 0;
      }
    } else {
      Ok = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name, -1, Text, NewFileNameSize) > 0;
    }
    if (!Ok) Text[0] = L'\0';
  }
};

// A wide name back in code page `page` into `out`; false when it does not fit.
template <std::size_t N>
bool NarrowName(UINT page, const WCHAR* name, char (&out)[N]) {
  return ::WideCharToMultiByte(PageOf(page), 0, name, -1, out, static_cast<int>(N), nullptr,
                               nullptr) > 0;
}

// The attribute values that the DOS attribute word carries.
constexpr DWORD DosAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                FILE_ATTRIBUTE_ARCHIVE;
// Those of them that SetFileAttributesA can change.
constexpr DWORD SettableDos = DosAttributes & ~FILE_ATTRIBUTE_DIRECTORY;

std::uint16_t IdOf(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return LastError(Direction::Other);
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                         FILE_ATTRIBUTE_DEVICE)) == 0 &&
               ::GetFileType(handle) == FILE_TYPE_DISK;
  id.size =
      id.regular ? (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
  id.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return 0;
}

// Opens a name only to look at it: no access, so no share mode of another
// opener stands in the way. `flags` adds FILE_FLAG_OPEN_REPARSE_POINT where a
// link is to be seen as itself rather than followed.
std::uint16_t IdentifyByName(UINT page, const char* name, DWORD flags, FileId& id) {
  const WideName wide(page, name);
  if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
  HANDLE handle =
      ::CreateFileW(wide.Text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError(Direction::Other);
  std::uint16_t code = IdOf(handle, id);
  ::CloseHandle(handle);
  return code;
}

// Six hexadecimal digits for a temporary name, different on every call.
void RandomSuffix(char* out) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  unsigned bits = static_cast<unsigned>(now.QuadPart) * 2654435761u ^
                  ::GetCurrentProcessId() * 40503u ^ counter.fetch_add(1) * 0x9E3779B9u;
  std::snprintf(out, 7, "%06x", bits & 0xFFFFFF);
}

// Clears the deletion mark of the open file and renames it to `name`,
// replacing what stood there; on failure the mark is set again.
std::uint16_t RenameByHandle(UINT page, HANDLE handle, const char* name) {
  const WideName wide(page, name);
  if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
  const std::size_t length = std::wcslen(wide.Text) + 1;
  const DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(WCHAR));
  HANDLE heap = ::GetProcessHeap();
  auto* info = static_cast<FILE_RENAME_INFO*>(::HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
  if (info == nullptr) return KOLPACK_DOS_NO_MEMORY;
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>((length - 1) * sizeof(WCHAR));
  std::memcpy(info->FileName, wide.Text, length * sizeof(WCHAR));
  FILE_DISPOSITION_INFO kept{FALSE}, doomed{TRUE};
  std::uint16_t code = 0;
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &kept, sizeof kept)) {
    code = LastError(Direction::Other);
  } else if (!::SetFileInformationByHandle(handle, FileRenameInfo, info, size)) {
    code = LastError(Direction::Other);
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &doomed, sizeof doomed);
  }
  ::HeapFree(heap, 0, info);
  return code;
}

constexpr std::int64_t TicksPerSecond = 10'000'000;  // FILETIME counts 100 ns units

class Win32Platform final : public Platform {
 public:
  Win32Platform(bool marked, UINT page) : marked_(marked), page_(page) {}

  std::uint16_t Create(const char* name, NewFile& file) override {
    const WideName wide(page_, name);
    if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
    WCHAR full[NewFileNameSize];
    WCHAR* leaf = nullptr;
    DWORD length = ::GetFullPathNameW(wide.Text, NewFileNameSize, full, &leaf);
    if (length == 0) return LastError(Direction::Other);
    if (length >= NewFileNameSize || !NarrowName(page_, full, file.Name))
      return KOLPACK_DOS_PATH_NOT_FOUND;
    // Device names come back in the device namespace: written in place.
    if (std::strncmp(file.Name, "\\\\.\\", 4) == 0) {
      HANDLE device = ::CreateFileW(wide.Text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
      if (device == INVALID_HANDLE_VALUE) return LastError(Direction::Other);
      if (::GetFileType(device) == FILE_TYPE_DISK) {
        ::CloseHandle(device);
        return KOLPACK_DOS_ACCESS_DENIED;
      }
      file.Handle = reinterpret_cast<FileHandle>(device);
      file.Direct = true;
      return 0;
    }
    if (leaf == nullptr) return KOLPACK_DOS_ACCESS_DENIED;  // a name that ends in a folder
    DWORD found = ::GetFileAttributesW(full);
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY))
      return KOLPACK_DOS_ACCESS_DENIED;
    file.Existed = found != INVALID_FILE_ATTRIBUTES;
    if (file.Existed) {
      // A file that the move could not replace (read-only, or in use by an
      // opener that shares no writing) fails here, with the code that a
      // create over it gives, before anything is written.
      HANDLE probe = ::CreateFileW(full, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      if (probe == INVALID_HANDLE_VALUE) return LastError(Direction::Other);
      ::CloseHandle(probe);
    }

    // The folder's part of the name, in bytes of the code page.
    const int folder_chars = static_cast<int>(leaf - full);
    const auto folder = static_cast<std::size_t>(
        folder_chars == 0 ? 0
                          : ::WideCharToMultiByte(PageOf(page_), 0, full, folder_chars, nullptr, 0,
                                                  nullptr, nullptr));
    if (folder + 11 > sizeof file.Temp) return KOLPACK_DOS_PATH_NOT_FOUND;
    std::memcpy(file.Temp, file.Name, folder);
    HANDLE made = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && made == INVALID_HANDLE_VALUE; ++attempt) {
      std::memcpy(file.Temp + folder, ".kol", 4);
      RandomSuffix(file.Temp + folder + 4);
      const WideName temp(page_, file.Temp);
      made = ::CreateFileW(temp.Text, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
          ::GetLastError() != ERROR_ALREADY_EXISTS)
        break;
    }
    if (made == INVALID_HANDLE_VALUE) {
      std::uint16_t code = LastError(Direction::Other);
      file.Temp[0] = '\0';
      return code;
    }
    IdOf(made, file.Id);
    FILE_DISPOSITION_INFO doomed{TRUE};
    HANDLE second = nullptr;
    if (marked_ &&
        ::SetFileInformationByHandle(made, FileDispositionInfo, &doomed, sizeof doomed)) {
      if (::DuplicateHandle(::GetCurrentProcess(), made, ::GetCurrentProcess(), &second, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        file.Unnamed = reinterpret_cast<std::intptr_t>(made);
        made = second;
      } else {
        FILE_DISPOSITION_INFO kept{FALSE};
        ::SetFileInformationByHandle(made, FileDispositionInfo, &kept, sizeof kept);
      }
    }
    file.Handle = reinterpret_cast<FileHandle>(made);
    file.Mode = 0666;
    file.Live = true;
    return 0;
  }

  std::uint16_t Commit(NewFile& file) override {
    if (file.Unnamed != -1) {
      if (std::uint16_t code = RenameByHandle(page_, AsHandle(file.Unnamed), file.Name))
        return code;
      ::CloseHandle(AsHandle(file.Unnamed));
      file.Unnamed = -1;
    } else if (!::MoveFileExW(WideName(page_, file.Temp).Text, WideName(page_, file.Name).Text,
                              MOVEFILE_REPLACE_EXISTING)) {
      return LastError(Direction::Other);
    }
    file.Temp[0] = '\0';
    file.Live = false;
    return 0;
  }

  void Discard(NewFile& file) override {
    if (!file.Live) return;
    if (file.Unnamed != -1) {
      ::CloseHandle(AsHandle(file.Unnamed));  // the last handle: the file goes
      file.Unnamed = -1;
    } else {
      ::DeleteFileW(WideName(page_, file.Temp).Text);
    }
    file.Temp[0] = '\0';
    file.Live = false;
  }

  bool NamesTarget(const char* name, const NewFile& file) override {
    const WideName wide(page_, name), target(page_, file.Name);
    WCHAR full[NewFileNameSize];
    DWORD length = ::GetFullPathNameW(wide.Text, NewFileNameSize, full, nullptr);
    return wide.Ok && target.Ok && length != 0 && length < NewFileNameSize &&
           ::lstrcmpiW(full, target.Text) == 0;
  }

  std::uint16_t Open(const char* name, FileHandle& handle) override {
    return OpenWith(page_, name, GENERIC_READ, OPEN_EXISTING, handle);
  }

  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override {
    done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
      DWORD got = 0;
      if (!::ReadFile(AsHandle(handle), bytes + done, count - done, &got, nullptr)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;  // the end
        return DosError(error, Direction::Reading);
      }
      if (got == 0) break;  // end of the file
      done += got;
    }
    return 0;
  }

  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override {
    done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < count) {
      DWORD put = 0;
      if (!::WriteFile(AsHandle(handle), bytes + done, count - done, &put, nullptr)) {
        DWORD error = ::GetLastError();
        // A short write: the caller sees the disk full.
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return 0;
        return DosError(error, Direction::Writing);
      }
      if (put == 0) return 0;
      done += put;
    }
    return 0;
  }

  std::uint16_t Close(FileHandle handle) override {
    if (!::CloseHandle(AsHandle(handle))) return LastError(Direction::Writing);
    return 0;
  }

  std::uint16_t GetFileTime(FileHandle handle, FileTime& time) override {
    FILETIME written;
    if (!::GetFileTime(AsHandle(handle), nullptr, nullptr, &written))
      return LastError(Direction::Other);
    auto ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    time.seconds = ticks / TicksPerSecond;
    time.fraction = ticks % TicksPerSecond;
    return 0;
  }

  std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) override {
    auto ticks = static_cast<std::uint64_t>(time.seconds * TicksPerSecond + time.fraction);
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(ticks);
    written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // Creation and access times stay the system's business.
    if (!::SetFileTime(AsHandle(handle), nullptr, nullptr, &written))
      return LastError(Direction::Other);
    return 0;
  }

  // No permission bits to narrow: the folder's inherited access stands.
  std::uint16_t SetFileMode(FileHandle, std::uint16_t) override { return 0; }

  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override {
    const WideName wide(page_, name);
    if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
    DWORD found = ::GetFileAttributesW(wide.Text);
    if (found == INVALID_FILE_ATTRIBUTES) return LastError(Direction::Other);
    attributes = static_cast<std::uint16_t>(found & DosAttributes);
    return 0;
  }

  // Sets the DOS values of the word and keeps what Windows adds beyond them
  // (not indexed, temporary, offline), so a word read and set back again
  // leaves the file as it was.
  std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) override {
    const WideName wide(page_, name);
    if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
    DWORD found = ::GetFileAttributesW(wide.Text);
    if (found == INVALID_FILE_ATTRIBUTES) return LastError(Direction::Other);
    constexpr DWORD kept =
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
    DWORD wanted = (found & kept) | (attributes & SettableDos);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(wide.Text, wanted)) return LastError(Direction::Other);
    return 0;
  }

  std::uint16_t IdentifyName(const char* name, FileId& id) override {
    return IdentifyByName(page_, name, 0, id);
  }

  std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) override {
    return IdOf(AsHandle(handle), id);
  }

  // One fixed block from the global heap, locked for the operation.
  void* Allocate(std::size_t size) override {
    HGLOBAL block = ::GlobalAlloc(GMEM_FIXED, size);
    if (block == nullptr) return nullptr;
    void* memory = ::GlobalLock(block);
    if (memory == nullptr) ::GlobalFree(block);
    return memory;
  }

  void Free(void* memory) override {
    HGLOBAL block = ::GlobalHandle(memory);
    if (block == nullptr) return;
    ::GlobalUnlock(block);
    ::GlobalFree(block);
  }

  void Yield() override { ::SwitchToThread(); }

  CursorHandle LoadCursor(int resource) override {
    return reinterpret_cast<CursorHandle>(::LoadCursorA(nullptr, MAKEINTRESOURCEA(resource)));
  }

  CursorHandle SetCursor(CursorHandle cursor) override {
    return reinterpret_cast<CursorHandle>(::SetCursor(reinterpret_cast<HCURSOR>(cursor)));
  }

  // The ANSI entry point converts in place when source and target are one.
  // UTF-8 names stay as they are, so that the copies reach their files.
  void AnsiToOem(char* text) override {
    if (page_ == CP_ACP) ::CharToOemA(text, text);
  }

 private:
  const bool marked_;  // new files carry a deletion mark until they are committed
  const UINT page_;    // the code page of the names
  // Others may read a file while the pass has it open, never write it.
  static std::uint16_t OpenWith(UINT page, const char* name, DWORD access, DWORD disposition,
                                FileHandle& handle) {
    const WideName wide(page, name);
    if (!wide.Ok) return KOLPACK_DOS_PATH_NOT_FOUND;
    HANDLE opened = ::CreateFileW(wide.Text, access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return LastError(Direction::Other);
    handle = reinterpret_cast<FileHandle>(opened);
    return 0;
  }
};

}  // namespace

Platform& SystemPlatform() {
  static Win32Platform platform(true, CP_ACP);
  return platform;
}

Platform& SystemPlatformWithNamedTemporaries() {
  static Win32Platform platform(false, CP_ACP);
  return platform;
}

Platform& SystemPlatformWithUtf8Names() {
  static Win32Platform platform(true, CP_UTF8);
  return platform;
}

}  // namespace kolpack
