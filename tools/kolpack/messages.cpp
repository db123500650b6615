// SPDX-License-Identifier: MIT
// Messages of the kolpack command and its errno table.
#include "messages.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kolpack::tool {
namespace {

struct ErrnoInfo {
  int error;
  const char* words;
  Reason reason;  // kNone: a read or write fault, depending on the side
};

// Every errno value that kolpack names in words of its own; anything else
// takes the system's text.
constexpr ErrnoInfo Errnos[] = {
    {ENOENT, "no such file", Reason::kNoSuchFile},
    {ENOTDIR, "no such folder", Reason::kNoSuchFolder},
    {ENAMETOOLONG, "name too long", Reason::kNoSuchFolder},
    {ELOOP, "too many levels of symbolic links", Reason::kNoSuchFolder},
    {EACCES, "permission denied", Reason::kAccessDenied},
    {EPERM, "permission denied", Reason::kAccessDenied},
    {EROFS, "read-only file system", Reason::kAccessDenied},
    {EISDIR, "is a directory", Reason::kAccessDenied},
    {ETXTBSY, "text file busy", Reason::kAccessDenied},
    {ENOSPC, "disk full", Reason::kDiskFull},
    {EDQUOT, "disk quota exceeded", Reason::kDiskFull},
    {EFBIG, "file too large", Reason::kDiskFull},
    {EIO, "input/output error", Reason::kNone},
    {ENOMEM, "out of memory", Reason::kNoMemory},
    {EMFILE, "too many open files", Reason::kTooManyOpen},
    {ENFILE, "too many open files", Reason::kTooManyOpen},
    {EPIPE, "broken pipe", Reason::kNone},
    {EXDEV, "not on the same file system", Reason::kNone},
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
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

kolpack::Error ErrnoError(int error, bool writing) {
  const ErrnoInfo* info = Find(error);
  if (info != nullptr && info->reason != Reason::kNone) return kolpack::Error(info->reason);
  return kolpack::Error(writing ? Reason::kWriteFault : Reason::kReadFault);
}

void Report::Error(std::string_view name, std::string_view reason) {
  err.append("kolpack: ").append(name).append(": ").append(reason).append("\n");
  status = kError;
}

void Report::Warning(std::string_view name, std::string_view reason) {
  if (!quiet) err.append("kolpack: ").append(name).append(": ").append(reason).append("\n");
  if (status == kOk) status = kWarning;
}

}  // namespace kolpack::tool
