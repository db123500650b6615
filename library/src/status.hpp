// SPDX-License-Identifier: MIT
// What happened in an operation, as the library tells it to itself.
//
// The C interface answers DOS numbers, where 5 stands for an access denied
// by the system, for one file named as both input and output, and for a
// full disk alike. Inside the library every failure keeps its own name, and
// a failure of the system keeps the DOS number it came with; the exports
// turn a status into its DOS number, and the C++ interface into a Reason.
#pragma once

#include <cstdint>

#include "dos_number.hpp"
#include "kolpack/kolpack.h"

namespace kolpack {

class Status {
 public:
  enum class Kind : std::uint8_t {
    Ok,
    SameFile,       // input and output are one file
    DiskFull,       // a write stored fewer bytes than asked
    NotCompressed,  // the signature is missing
    NoMemory,       // no block for the operation
    NoRoom,         // the caller's output buffer has no room for the rest
    System,         // a call of the system failed, with its DOS number
    Stopped,        // the caller's progress function ended the operation
  };

  constexpr Status() = default;
  constexpr Status(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a status

  // A system call's DOS number; 0 is success.
  static constexpr Status FromSystem(std::uint16_t code) {
    Status status;
    if (code != 0) {
      status.kind_ = Kind::System;
      status.system_code_ = code;
    }
    return status;
  }

  constexpr Kind kind() const { return kind_; }
  // The DOS number of a failed system call; 0 for every other kind.
  constexpr std::uint16_t system_code() const { return system_code_; }
  // True when the operation failed.
  constexpr explicit operator bool() const { return kind_ != Kind::Ok; }

  friend constexpr bool operator==(Status, Status) = default;

 private:
  Kind kind_ = Kind::Ok;
  std::uint16_t system_code_ = 0;
};

// The result code of the C interface for a status.
constexpr std::uint16_t DosNumber(Status status) {
  switch (status.kind()) {
    case Status::Kind::Ok:
      return KOLPACK_OK;
    case Status::Kind::SameFile:
      return KOLPACK_SAME_FILE;
    case Status::Kind::DiskFull:
      return KOLPACK_DISK_FULL;
    case Status::Kind::NotCompressed:
      return KOLPACK_NOT_PACKED;
    case Status::Kind::NoMemory:
      return KOLPACK_NO_MEMORY;
    case Status::Kind::NoRoom:
      return dos::BufferTooSmall;
    case Status::Kind::System:
      return status.system_code();
    case Status::Kind::Stopped:
      break;
  }
  return KOLPACK_DOS_GENERAL_FAILURE;
}

}  // namespace kolpack
