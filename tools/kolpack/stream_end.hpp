// SPDX-License-Identifier: MIT
// Follows the groups of a compressed stream as its bytes go by, to tell
// whether it ends where the compressor ends its streams. The compressor
// always closes with a group whose unused flag bits are 0 (a lone 0x00 when
// the items fill their groups exactly), so a stream that stops inside a
// reference, before a literal that its flag byte announces, or after a full
// group with no flag byte behind it was cut short. A cut between two items
// where all the items still announced are references (the compressor may
// end there), damaged bytes and joined streams look like real data and
// cannot be found this way.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kolpack::tool {

// A whole group's length by its flag byte: the flag, one byte per literal
// (bit 1) and two per reference. A table, since a bit count is a library
// call on processors without the instruction.
inline constexpr std::array<std::uint8_t, 256> GroupBytes = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (unsigned flag = 0; flag < 256; ++flag)
    lengths[flag] = static_cast<std::uint8_t>(17 - std::popcount(flag));
  return lengths;
}();

class StreamEnd {
 public:
  // The next bytes of the file, the signature included.
  void Feed(const std::uint8_t* bytes, std::size_t n) {
    std::size_t i = 0;
    if (signature_left_ > 0) {
      std::size_t skip = n < signature_left_ ? n : signature_left_;
      signature_left_ -= skip;
      i = skip;
    }
    while (i < n) {
      if (item_ == 8) {
        // A whole group in view: step over it at once.
        if (n - i >= 17) {
          i += GroupBytes[bytes[i]];
          ++groups_;
          continue;
        }
        flag_ = bytes[i++];
        item_ = 0;
        ++groups_;
        continue;
      }
      if ((flag_ >> item_) & 1u) {
        ++item_;
      } else if (half_) {
        half_ = false;
        ++item_;
      } else {
        half_ = true;
      }
      ++i;
    }
  }

  // True when the bytes so far end as a stream that the compressor wrote.
  bool WriterEnd() const {
    if (signature_left_ > 0) return false;
    if (item_ == 8) return groups_ == 0;
    return !half_ && (flag_ >> item_) == 0;
  }

 private:
  std::size_t signature_left_ = 8;
  unsigned flag_ = 0;
  unsigned item_ = 8;  // 8: a flag byte is due
  bool half_ = false;  // inside a reference, its first byte seen
  std::uint64_t groups_ = 0;
};

}  // namespace kolpack::tool
