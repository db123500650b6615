// SPDX-License-Identifier: MIT
// Errors of the C++ interface: the DOS number of each reason and its words,
// and the one place where a status of the library becomes a reason.
#include "kolpack/kolpack.hpp"
#include "status_error.hpp"

namespace kolpack {
namespace {

struct ReasonInfo {
  std::uint16_t code;
  const char* message;
};

// Indexed by Reason.
constexpr ReasonInfo Reasons[] = {
    {0, "success"},
    {2, "no such file"},
    {3, "no such folder, or the name is too long"},
    {4, "too many open files"},
    {5, "permission denied"},
    {5, "input and output are the same file"},
    {5, "disk full"},
    {6, "invalid file handle"},
    {8, "out of memory"},
    {11, "not a compressed file"},
    {29, "write fault"},
    {30, "read fault"},
    {31, "general failure"},
    {122, "the output buffer is too small"},
    {1, "invalid call: the stream is already finished"},
};

}  // namespace

Error::Error(Reason reason) : reason_(reason), code_(Reasons[static_cast<unsigned>(reason)].code) {}

Error Error::FromCode(std::uint16_t code) {
  switch (code) {
    case 0:
      return Error();
    case 1:
      return Error(Reason::kInvalidCall);
    case 2:
      return Error(Reason::kNoSuchFile);
    case 3:
      return Error(Reason::kNoSuchFolder);
    case 4:
      return Error(Reason::kTooManyOpen);
    case 5:
      return Error(Reason::kAccessDenied);
    case 6:
      return Error(Reason::kInvalidHandle);
    case 8:
      return Error(Reason::kNoMemory);
    case 11:
      return Error(Reason::kNotCompressed);
    case 29:
      return Error(Reason::kWriteFault);
    case 30:
      return Error(Reason::kReadFault);
    case 122:
      return Error(Reason::kOutputTooSmall);
    default: {
      // Keep a number that has no reason of its own, so callers still see it.
      Error error(Reason::kGeneralFailure);
      error.code_ = code;
      return error;
    }
  }
}

Error ErrorOf(Status status) {
  switch (status.kind()) {
    case Status::Kind::Ok:
      return Error();
    case Status::Kind::SameFile:
      return Error(Reason::kSameFile);
    case Status::Kind::DiskFull:
      return Error(Reason::kDiskFull);
    case Status::Kind::NotCompressed:
      return Error(Reason::kNotCompressed);
    case Status::Kind::NoMemory:
      return Error(Reason::kNoMemory);
    case Status::Kind::NoRoom:
      return Error(Reason::kOutputTooSmall);
    case Status::Kind::System:
      return Error::FromCode(status.system());
    case Status::Kind::Stopped:
      break;
  }
  return Error(Reason::kGeneralFailure);
}

Status StatusOf(const Error& error) {
  switch (error.reason()) {
    case Reason::kNone:
      return {};
    case Reason::kSameFile:
      return Status::Kind::SameFile;
    case Reason::kDiskFull:
      return Status::Kind::DiskFull;
    case Reason::kNotCompressed:
      return Status::Kind::NotCompressed;
    case Reason::kNoMemory:
      return Status::Kind::NoMemory;
    case Reason::kOutputTooSmall:
      return Status::Kind::NoRoom;
    default:
      return Status::System(error.code());
  }
}

const char* Error::message() const { return Reasons[static_cast<unsigned>(reason_)].message; }

const char* Version() { return KOLPACK_VERSION_STRING; }

}  // namespace kolpack
