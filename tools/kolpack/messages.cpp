// SPDX-License-Identifier: MIT
// Messages of the kolpack command and its errno table.
#include "messages.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kolpack::tool {
namespace {

// Turns system call errors and file names into the text that a job reports. One table serves both
// sides of an errno value: Words() reads its text, and ErrnoError() reads its library reason, so a
// new entry changes both at once. Fail() and Warn() append to the report's buffer rather than
// print, passing each name through Shown(), and keep the status that Main later merges into the
// exit code.
struct ErrnoInfo {
  int error;
  const char* words;
  Reason reason;  // None: a read or write fault, depending on the side
};

// Every errno value that kolpack names in words of its own; anything else
// takes the system's text.
constexpr ErrnoInfo Errnos[] = {
    {ENOENT, "no such file", Reason::NoSuchFile},
    {ENOTDIR, "no such folder", Reason::NoSuchFolder},
    {ENAMETOOLONG, "name too long", Reason::NoSuchFolder},
    {ELOOP, "too many levels of symbolic links", Reason::NoSuchFolder},
    {EACCES, "permission denied", Reason::AccessDenied},
    {EPERM, "permission denied", Reason::AccessDenied},
    {EROFS, "read-only file system", Reason::AccessDenied},
    {EISDIR, "is a directory", Reason::AccessDenied},
    {ETXTBSY, "text file busy", Reason::AccessDenied},
    {ENOSPC, "disk full", Reason::DiskFull},
    {EDQUOT, "disk quota exceeded", Reason::DiskFull},
    {EFBIG, "file too large", Reason::DiskFull},
    {EIO, "input/output error", Reason::None},
    {ENOMEM, "out of memory", Reason::NoMemory},
    {EMFILE, "too many open files", Reason::TooManyOpen},
    {ENFILE, "too many open files", Reason::TooManyOpen},
    {EPIPE, "broken pipe", Reason::None},
    {EXDEV, "not on the same file system", Reason::None},
};

const ErrnoInfo* Find(int error) {
  for (const ErrnoInfo& info : Errnos)
    if (info.error == error) return &info;
  return nullptr;
}

}  // namespace

std::string Words(int error) {
  if (const ErrnoInfo* info = Find(error)) return info->words;
  std::string text = std::strerror(error);
  // The cast comes first because tolower() is undefined for a negative char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ENOSPC gives DiskFull on either side; EIO, listed with None, and any value not in the table give
// WriteFault or ReadFault by `writing`.
kolpack::Error ErrnoError(int error, bool writing) {
  const ErrnoInfo* info = Find(error);
  if (info != nullptr && info->reason != Reason::None) return kolpack::Error(info->reason);
  return kolpack::Error(writing ? Reason::WriteFault : Reason::ReadFault);
}

std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  // Three octal digits hold any byte: 0x1b is 0, 3, 3 and becomes \033.
  auto escape = [&shown](unsigned char byte) {
    const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                           static_cast<char>('0' + ((byte >> 3) & 7)),
                           static_cast<char>('0' + (byte & 7))};
    shown.append(digits, sizeof digits);
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    // U+009B arrives as c2 9b and leaves as \302\233, while c2 a9 is a printable character and is
    // copied. A c2 at the very end sees next as 0 and is copied too.
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(byte);
      escape(next);
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

void Report::Fail(std::string_view name, std::string_view reason) {
  err.append("kolpack: ").append(Shown(name)).append(": ").append(reason).append("\n");
  status = ExitError;
}

void Report::Warn(std::string_view name, std::string_view reason) {
  if (!quiet) err.append("kolpack: ").append(Shown(name)).append(": ").append(reason).append("\n");
  // An error already recorded stays: ExitWarning is the larger number but the lesser result.
  if (status == ExitOk) status = ExitWarning;
}

}  // namespace kolpack::tool
