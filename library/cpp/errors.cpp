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
    {dos::Ok, "success"},
    {dos::FileNotFound, "no such file"},
    {dos::PathNotFound, "no such folder, or the name is too long"},
    {dos::TooManyOpen, "too many open files"},
    {dos::AccessDenied, "permission denied"},
    {dos::SameFile, "input and output are the same file"},
    {dos::DiskFull, "disk full"},
    {dos::InvalidHandle, "invalid file handle"},
    {dos::NoMemory, "out of memory"},
    {dos::NotPacked, "not a compressed file"},
    {dos::WriteFault, "write fault"},
    {dos::ReadFault, "read fault"},
    {dos::GeneralFailure, "general failure"},
    {dos::BufferTooSmall, "the output buffer is too small"},
    {dos::InvalidCall, "invalid call: the stream is already finished"},
};

}  // namespace

Error::Error(Reason reason) : reason_(reason), code_(Reasons[static_cast<unsigned>(reason)].code) {}

Error Error::FromCode(std::uint16_t code) {
  switch (code) {
    case dos::Ok:
      return Error();
    case dos::InvalidCall:
      return Error(Reason::kInvalidCall);
    case dos::FileNotFound:
      return Error(Reason::kNoSuchFile);
    case dos::PathNotFound:
      return Error(Reason::kNoSuchFolder);
    case dos::TooManyOpen:
      return Error(Reason::kTooManyOpen);
    case dos::AccessDenied:
      return Error(Reason::kAccessDenied);
    case dos::InvalidHandle:
      return Error(Reason::kInvalidHandle);
    case dos::NoMemory:
      return Error(Reason::kNoMemory);
    case dos::NotPacked:
      return Error(Reason::kNotCompressed);
    case dos::WriteFault:
      return Error(Reason::kWriteFault);
    case dos::ReadFault:
      return Error(Reason::kReadFault);
    case dos::BufferTooSmall:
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
