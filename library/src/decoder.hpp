// SPDX-License-Identifier: MIT
// DecodeStream: turns a token stream back into its bytes.
//
// Every stream after a correct signature means something: any flag byte,
// position and length is used as it comes, and the stream ends cleanly
// wherever the input ends, dropping an incomplete item.
//
// A sink that lends its staging block (the file pass's output half) is
// decoded into in place: the block of 8192 bytes serves as the history too,
// since a reference reaches at most 4096 bytes back and a full block is
// written out only when its last byte is due. A reference then becomes a
// distance behind the write index, and the ring positions never written yet
// are the spaces that the upper half of the block starts with. While the
// source holds a whole group (17 bytes) and the block has room for all it
// can produce, a group is decoded without a check per byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "coder.hpp"
#include "format.hpp"

namespace kolpack {

namespace decode_detail {

inline constexpr unsigned BlockMask = IoChunk - 1;
static_assert((IoChunk & BlockMask) == 0 && IoChunk >= 2 * WindowSize);
// Room in the block for the longest group, and a little more for copies that
// store up to 18 bytes whatever their length.
inline constexpr unsigned GroupRoom = 8 * MaxMatch + 16;
// Input bytes that a group may read: its longest run of items, plus the 16
// bytes that the copy of a run of literals reads from its start.
inline constexpr unsigned GroupReach = GroupBytes + 16;

// How far behind write index `write` the ring position `position` lies:
// 1..4096, where 4096 is the write position itself (the byte about to be
// replaced). Block index i stands for ring position (i + StartPos) & RingMask,
// as IoChunk is a multiple of the ring.
inline unsigned Distance(unsigned write, unsigned position) {
  return ((write + StartPos - position - 1) & RingMask) + 1;
}

// 18 bytes from src to dst, where src lies at least 16 bytes before dst or
// does not meet it at all: the bytes 16 and 17 are read after the first 16
// are stored, so that they may come from them.
inline void Copy18(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint8_t head[16];
  std::memcpy(head, src, 16);
  std::memcpy(dst, head, 16);
  std::uint8_t tail[2];
  std::memcpy(tail, src + 16, 2);
  std::memcpy(dst + 16, tail, 2);
}

// A reference that Copy18 cannot take: one that reaches into the 16 bytes
// before its own start, or whose source runs past the end of the block into
// its start. Byte by byte, so that it reads what it has just written.
[[gnu::noinline]] inline void CopyNear(std::uint8_t* block, unsigned write, unsigned distance,
                                       unsigned length) {
  std::uint8_t* dst = block + write;
  if (distance == 1 && write != 0) {
    std::memset(dst, dst[-1], length);
    return;
  }
  unsigned source = write - distance;
  for (unsigned k = 0; k < length; ++k) dst[k] = block[(source + k) & BlockMask];
}

// A whole group from `ip` (GroupReach bytes readable) into the block at
// `write` (GroupRoom bytes of room). Gives the input bytes used.
inline unsigned DecodeGroup(const std::uint8_t* const start, std::uint8_t* const block,
                            unsigned& write) {
  const std::uint8_t* ip = start;
  unsigned group = *ip++;
  unsigned w = write;
  // A run of literals is one copy of 16 bytes; then one reference, and so
  // on until the eight items are out. The bits above those left are 0.
  for (unsigned left = 8;;) {
    const unsigned run = static_cast<unsigned>(std::countr_one(group));
    std::memcpy(block + w, ip, 16);
    w += run;
    ip += run;
    left -= run;
    if (left == 0) break;
    group >>= run + 1;
    --left;
    const unsigned length = ReferenceLength(ip[1]);
    const unsigned distance = Distance(w, ReferencePosition(ip[0], ip[1]));
    const unsigned source = (w - distance) & BlockMask;
    if ((distance < 16) | (source + MaxMatch > IoChunk)) [[unlikely]]
      CopyNear(block, w, distance, length);
    else
      Copy18(block + w, block + source);
    w += length;
    ip += 2;
    if (left == 0) break;
  }
  write = w;
  return static_cast<unsigned>(ip - start);
}

template <ByteSource Source, StagingSink Sink>
std::uint16_t DecodeStaged(Source& in, Sink& out) {
  std::uint8_t* const block = out.StagingBlock();
  std::memset(block + IoChunk - WindowSize, FillByte, WindowSize);
  unsigned write = 0;
  unsigned flags = 0;  // low byte: flag bits left; high byte: 0xFF marker shifted along
  std::uint8_t byte;
  for (;;) {
    flags >>= 1;
    if ((flags & 0xFF00) == 0) {
      if constexpr (SpanSource<Source>) {
        // The read position stays in a register across the groups; the
        // source learns it once, at the end.
        const std::size_t available = in.Available();
        if (available >= GroupReach) {
          const std::uint8_t* const start = in.Buffered();
          const std::uint8_t* const last = start + (available - GroupReach);
          const std::uint8_t* ip = start;
          while (ip <= last && write <= IoChunk - GroupRoom) ip += DecodeGroup(ip, block, write);
          in.Skip(static_cast<unsigned>(ip - start));
        }
      }
      if (!in.GetByte(byte)) return out.Stage(write);
      flags = 0xFF00u | byte;
    }
    // One item at a time, near the ends of the input and output blocks; a
    // full block goes out as soon as its last byte is in.
    if (flags & 1) {
      if (!in.GetByte(byte)) return out.Stage(write);
      block[write] = byte;
      if (++write == IoChunk) {
        if (std::uint16_t code = out.Stage(IoChunk)) return code;
        write = 0;
      }
    } else {
      std::uint8_t low, high;
      if (!in.GetByte(low) || !in.GetByte(high)) return out.Stage(write);
      unsigned distance = Distance(write, ReferencePosition(low, high));
      for (unsigned count = ReferenceLength(high); count > 0; --count) {
        block[write] = block[(write - distance) & BlockMask];
        if (++write == IoChunk) {
          if (std::uint16_t code = out.Stage(IoChunk)) return code;
          write = 0;
        }
      }
    }
  }
}

}  // namespace decode_detail

template <ByteSource Source, ByteSink Sink>
std::uint16_t DecodeStream(std::uint8_t* Window, Source& in, Sink& out) {
  ResetState(Window, in, out);
  if constexpr (StagingSink<Sink>) {
    if (out.Pending() == 0) return decode_detail::DecodeStaged(in, out);
  }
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
