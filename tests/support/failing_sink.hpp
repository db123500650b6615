// SPDX-License-Identifier: MIT
// A byte sink for the coding loops that takes `Limit` bytes and then
// refuses every byte with `Code`, as a full disk or a failing system call
// would. It counts the bytes offered after its first refusal: a loop that
// ends at a failure offers none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.hpp"

namespace kolpack::test {

struct FailingSink {
  std::vector<std::uint8_t>& Taken;
  std::size_t Limit;
  Status Code = Status::FromSystem(29);
  bool Refused = false;
  std::size_t OfferedAfterRefusal = 0;

  void Reset() {}
  Status PutByte(std::uint8_t byte) {
    if (Refused) ++OfferedAfterRefusal;
    if (Taken.size() == Limit) {
      Refused = true;
      return Code;
    }
    Taken.push_back(byte);
    return {};
  }
};

}  // namespace kolpack::test
