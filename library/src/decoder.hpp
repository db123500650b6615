// DecodeStream: turns a token stream back into its bytes.
//
// Every stream after a correct signature means something: any flag byte,
// position and length is used as it comes, and the stream ends cleanly
// wherever the input ends, dropping an incomplete item.
#pragma once

#include <cstdint>
#include <cstring>

#include "coder.hpp"
#include "format.hpp"

namespace kolpack {

template <ByteSource Source, ByteSink Sink>
std::uint16_t DecodeStream(std::uint8_t* Window, Source& in, Sink& out) {
  ResetState(Window, in, out);
  unsigned flags = 0;  // low byte: flag bits left; high byte: 0xFF marker shifted along
  unsigned write = StartPos;
  std::uint8_t byte;
  for (;;) {
    flags >>= 1;
    if ((flags & 0xFF00) == 0) {
      if (!in.GetByte(byte)) return 0;
      flags = 0xFF00u | byte;
    }
    if (flags & 1) {
      if (!in.GetByte(byte)) return 0;
      Window[write] = byte;
      write = (write + 1) & RingMask;
      if (std::uint16_t code = out.PutByte(byte)) return code;
    } else {
      std::uint8_t low, high;
      if (!in.GetByte(low) || !in.GetByte(high)) return 0;
      unsigned source = ReferencePosition(low, high);
      unsigned length = ReferenceLength(high);
      if constexpr (BlockSink<Sink>) {
        // Where source and destination neither wrap nor overlap, the byte
        // by byte copy below comes to one block copy.
        if (source + length <= WindowSize && write + length <= WindowSize &&
            (source + length <= write || write + length <= source)) {
          std::memcpy(Window + write, Window + source, length);
          if (std::uint16_t code = out.PutBytes(Window + write, length)) return code;
          write = (write + length) & RingMask;
          continue;
        }
      }
      for (unsigned count = length; count > 0; --count) {
        byte = Window[source & RingMask];
        Window[write] = byte;
        write = (write + 1) & RingMask;
        if (std::uint16_t code = out.PutByte(byte)) return code;
        ++source;
      }
    }
  }
}

}  // namespace kolpack
