// SPDX-License-Identifier: MIT
// Errors of the C++ interface: the DOS number of each reason and its words,
// and the one place where a status of the library becomes a reason.
#include <iterator>

#include "kolpack/kolpack.hpp"
#include "status_error.hpp"

namespace kolpack {
namespace {

struct ReasonInfo {
  std::uint16_t code;
  const char* message;
};

// Indexed by Reason, whose order puts access denied first of the reasons
// of DOS number 5.
constexpr ReasonInfo Reasons[] = {
    {KOLPACK_OK, "success"},
    {KOLPACK_DOS_FILE_NOT_FOUND, "no such file"},
    {KOLPACK_DOS_PATH_NOT_FOUND, "no such folder, or the name is too long"},
    {KOLPACK_DOS_TOO_MANY_OPEN, "too many open files"},
    {KOLPACK_DOS_ACCESS_DENIED, "permission denied"},
    {KOLPACK_SAME_FILE, "input and output are the same file"},
    {KOLPACK_DISK_FULL, "disk full"},
    {KOLPACK_DOS_INVALID_HANDLE, "invalid file handle"},
    {KOLPACK_NO_MEMORY, "out of memory"},
    {KOLPACK_NOT_PACKED, "not a compressed file"},
    {KOLPACK_DOS_WRITE_FAULT, "write fault"},
    {KOLPACK_DOS_READ_FAULT, "read fault"},
    {KOLPACK_DOS_GENERAL_FAILURE, "general failure"},
    {dos::BufferTooSmall, "the output buffer is too small"},
    {dos::InvalidCall, "invalid call: the stream is already finished"},
};

}  // namespace

Error::Error(Reason reason) : reason_(reason), code_(Reasons[static_cast<unsigned>(reason)].code) {}

// The first reason in the table with that number: 5 reads as access denied,
// the system's own meaning of it.
Error Error::from_code(std::uint16_t code) {
  for (unsigned r = 0; r < std::size(Reasons); ++r)
    if (Reasons[r].code == code) return Error(static_cast<Reason>(r));
  // Keep a number that has no reason of its own, so callers still see it.
  Error error(Reason::GeneralFailure);
  error.code_ = code;
  return error;
}

Error ErrorOf(Status status) {
  switch (status.kind()) {
    case Status::Kind::Ok:
      return Error();
    case Status::Kind::SameFile:
      return Error(Reason::SameFile);
    case Status::Kind::DiskFull:
      return Error(Reason::DiskFull);
    case Status::Kind::NotCompressed:
      return Error(Reason::NotCompressed);
    case Status::Kind::NoMemory:
      return Error(Reason::NoMemory);
    case Status::Kind::NoRoom:
      return Error(Reason::OutputTooSmall);
    case Status::Kind::System:
      return Error::from_code(status.system_code());
    case Status::Kind::Stopped:
      break;
  }
  return Error(Reason::GeneralFailure);
}

Status StatusOf(const Error& error) {
  switch (error.reason()) {
    case Reason::None:
      return {};
    case Reason::SameFile:
      return Status::Kind::SameFile;
    case Reason::DiskFull:
      return Status::Kind::DiskFull;
    case Reason::NotCompressed:
      return Status::Kind::NotCompressed;
    case Reason::NoMemory:
      return Status::Kind::NoMemory;
    case Reason::OutputTooSmall:
      return Status::Kind::NoRoom;
    default:
      return Status::FromSystem(error.code());
  }
}

const char* Error::message() const { return Reasons[static_cast<unsigned>(reason_)].message; }

const char* version() { return KOLPACK_VERSION_STRING; }

// The earlier spellings stay exported for programs linked against them.
Error Error::FromCode(std::uint16_t code) { return from_code(code); }
const char* Version() { return version(); }

}  // namespace kolpack
