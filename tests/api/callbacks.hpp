// SPDX-License-Identifier: MIT
// Reader and writer callbacks over memory, for the tests of the C++
// interface's callback forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kolpack/kolpack.hpp"

namespace kolpack::test {

// Reads `chunk` bytes at most per call, to show that short reads change nothing.
inline ReadFn ChunkReader(const std::vector<std::uint8_t>& data, std::size_t& pos,
                          std::size_t chunk = SIZE_MAX) {
  return [&data, &pos, chunk](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    std::size_t n = std::min({buffer.size(), chunk, data.size() - pos});
    if (n > 0) std::memcpy(buffer.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
}

// Appends every piece to `out`.
inline WriteFn VectorWriter(std::vector<std::uint8_t>& out) {
  return [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Error();
  };
}

}  // namespace kolpack::test
