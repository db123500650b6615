// SPDX-License-Identifier: MIT
// DecodeStream: turns a token stream back into its bytes.
//
// Every stream after a correct signature means something: any flag byte,
// position and length is used as it comes, and the stream ends cleanly
// wherever the input ends, dropping an incomplete item.
//
// One loop serves both kinds of sink (coder.hpp). Into a contiguous sink the
// output is its own history: a reference becomes a distance behind the write
// index, and what lies before the start of the output is the ring's initial
// spaces. Into a staging sink the block of 8192 bytes serves as the history,
// a ring of twice the window, since a reference reaches at most 4096 bytes
// back and a full block is handed on only when its last byte is due; the
// ring positions never written yet are the spaces that the upper half of the
// block starts with. While the source holds a whole group (17 bytes) and the
// room has space for all it can produce, a group is decoded without a check
// per byte; near the end of either, one item at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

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
// its start (a ring), or before the start of the output (contiguous). Byte
// by byte, so that it reads what it has just written.
template <bool Contiguous>
[[gnu::noinline]] inline void CopyNear(std::uint8_t* base, std::size_t write, unsigned distance,
                                       unsigned length) {
  std::uint8_t* dst = base + write;
  if (distance == 1 && write != 0) {
    std::memset(dst, dst[-1], length);
    return;
  }
  for (unsigned k = 0; k < length; ++k) {
    const std::size_t at = write + k;
    if constexpr (Contiguous)
      dst[k] = at >= distance ? base[at - distance] : FillByte;
    else
      dst[k] = base[(at - distance) & BlockMask];
  }
}

// A whole group from `ip` (GroupReach bytes readable) into `base` at
// `write` (GroupRoom bytes of room). Gives the input bytes used.
template <bool Contiguous>
inline unsigned DecodeGroup(const std::uint8_t* const start, std::uint8_t* const base,
                            std::size_t& write) {
  const std::uint8_t* ip = start;
  unsigned group = *ip++;
  std::size_t w = write;
  // Eight literals, most groups of data that does not compress. Their fixed
  // size lets the next group's flag byte be read ahead, where the size that
  // the run's count gives would make it wait for this one's.
  if (group == 0xFF) {
    std::memcpy(base + w, ip, 8);
    write = w + 8;
    return 9;
  }
  // A run of literals is one copy of 16 bytes; then one reference, and so
  // on until the eight items are out. The bits above those left are 0.
  for (unsigned left = 8;;) {
    const unsigned run = static_cast<unsigned>(std::countr_one(group));
    std::memcpy(base + w, ip, 16);
    w += run;
    ip += run;
    left -= run;
    if (left == 0) break;
    group >>= run + 1;
    --left;
    const unsigned length = ReferenceLength(ip[1]);
    const unsigned distance = Distance(static_cast<unsigned>(w), ReferencePosition(ip[0], ip[1]));
    bool near;
    std::size_t source;
    if constexpr (Contiguous) {
      near = (distance < 16) | (distance > w);
      source = w - distance;
    } else {
      source = (w - distance) & BlockMask;
      near = (distance < 16) | (source + MaxMatch > IoChunk);
    }
    if (near) [[unlikely]]
      CopyNear<Contiguous>(base, w, distance, length);
    else
      Copy18(base + w, base + source);
    w += length;
    ip += 2;
    if (left == 0) break;
  }
  write = w;
  return static_cast<unsigned>(ip - start);
}

}  // namespace decode_detail

// Where a decoding stands: at an item boundary (or where a flag byte is due),
// so that a stream given in pieces can stop for more input and go on.
struct DecodeCursor {
  bool Started = false;
  bool Done = false;
  unsigned Flags = 0;         // the flag word before its shift for the next item
  std::size_t Write = 0;      // staging: index in the block of the next byte
  std::size_t Committed = 0;  // staging: bytes of the block already committed
};

// One run of the decoding loop over a contiguous or a staging sink: to the
// end of the input, or, for a source still being given input, to the first
// item whose bytes are not all there yet.
template <InputSource Source, OutputSink Sink>
Status DecodeRun(DecodeCursor& cursor, Source& in, Sink& out) {
  using namespace decode_detail;
  constexpr bool Push = PushSource<Source>;
  constexpr bool Contiguous = ContiguousSink<Sink>;
  static_assert(Contiguous || StagingSink<Sink>,
                "the decoder needs a contiguous or a staging sink");
  if (cursor.Done) return {};

  // Contiguous: offsets from the start of the output, which moves when the
  // sink grows its buffer. Staging: offsets in the block.
  std::uint8_t* base;
  std::size_t write, end, committed;
  Status code;
  if constexpr (Contiguous) {
    Room room = out.AppendBuffer(GroupRoom);
    base = out.Begin();
    write = committed = static_cast<std::size_t>(room.Data - base);
    end = write + room.Size;
  } else {
    base = out.StagingBlock();
    if (!cursor.Started) std::memset(base + IoChunk - WindowSize, FillByte, WindowSize);
    write = cursor.Write;
    committed = cursor.Committed;
    end = IoChunk;
  }
  cursor.Started = true;

  // Hands on the bytes written since the last commit; a full block goes on
  // whole and is written again from its start.
  auto commit = [&]() -> Status {
    Status c = out.Commit(write - committed);
    committed = write;
    if constexpr (!Contiguous)
      if (write == IoChunk) write = committed = 0;
    return c;
  };
  // Contiguous: commits what is written and asks for room for `want` more
  // bytes, as much as is written so far when the sink can grow; false
  // (with the code) when there is none.
  auto grow = [&](std::size_t want) -> bool {
    if constexpr (Contiguous) {
      if ((code = commit())) return false;
      Room room = out.AppendBuffer(want);
      base = out.Begin();
      end = write + room.Size;
      if (room.Size == 0) code = Status::Kind::NoRoom;
      return room.Size > 0;
    } else {
      (void)want;  // a staging block never grows
      return false;
    }
  };
  // One byte out. Contiguous: room is asked for only when a byte is due, so
  // that an output that exactly fills the room succeeds. Staging: a full
  // block goes on as soon as its last byte is in.
  auto put = [&](std::uint8_t b) -> bool {
    if constexpr (Contiguous) {
      if (write == end && !grow(write > GroupRoom ? write : GroupRoom)) return false;
      base[write++] = b;
      return true;
    } else {
      base[write++] = b;
      if (write == IoChunk && (code = commit())) return false;
      return true;
    }
  };
  auto stop = [&](bool done) -> Status {
    cursor.Done = done;
    Status c = commit();
    cursor.Write = write;
    cursor.Committed = committed;
    return c;
  };
  auto fail = [&]() -> Status {
    cursor.Done = true;
    return code;
  };

  unsigned flags = cursor.Flags;  // low byte: flag bits left; high byte: 0xFF marker shifted along
  std::uint8_t byte;
  for (;;) {
    flags >>= 1;
    if ((flags & 0xFF00) == 0) {
      // The read position stays in a register across the groups; the
      // source learns it once, at the end.
      const std::size_t available = in.Available();
      if (available >= GroupReach) {
        if constexpr (Contiguous)
          if (end - write < GroupRoom && !grow(write > GroupRoom ? write : GroupRoom) &&
              code != Status::Kind::NoRoom)
            return fail();
        const std::uint8_t* const start = in.Peek();
        const std::uint8_t* const last = start + (available - GroupReach);
        const std::uint8_t* ip = start;
        while (ip <= last && write + GroupRoom <= end)
          ip += DecodeGroup<Contiguous>(ip, base, write);
        in.Skip(static_cast<std::size_t>(ip - start));
        code = {};
      }
      if constexpr (Push) {
        if (!in.Final() && in.Remaining() < 1) {
          cursor.Flags = flags << 1;
          return stop(false);
        }
      }
      if (!GetByte(in, byte)) return stop(true);
      flags = 0xFF00u | byte;
    }
    if (flags & 1) {
      if constexpr (Push) {
        if (!in.Final() && in.Remaining() < 1) {
          cursor.Flags = flags << 1;
          return stop(false);
        }
      }
      if (!GetByte(in, byte)) return stop(true);
      if (!put(byte)) return fail();
    } else {
      if constexpr (Push) {
        if (!in.Final() && in.Remaining() < 2) {
          cursor.Flags = flags << 1;
          return stop(false);
        }
      }
      std::uint8_t low, high;
      if (!GetByte(in, low) || !GetByte(in, high)) return stop(true);
      const unsigned distance =
          Distance(static_cast<unsigned>(write), ReferencePosition(low, high));
      for (unsigned count = ReferenceLength(high); count > 0; --count) {
        // Staging: the write index restarts at the block's start, where the
        // distance still holds, as the block is a multiple of the ring.
        std::uint8_t b;
        if constexpr (Contiguous)
          b = write >= distance ? base[write - distance] : FillByte;
        else
          b = base[(write - distance) & BlockMask];
        if (!put(b)) return fail();
      }
    }
  }
}

namespace decode_detail {

// For each flag byte: the input bytes of its whole group, and where its
// references' second bytes lie (0, the flag byte, with a mask of 0 for the
// references it does not have), so that a group's size takes no branch.
struct GroupShape {
  std::uint8_t Bytes;
  std::uint8_t Refs;
  std::uint8_t High[8];
  std::uint8_t Mask[8];
};

inline constexpr auto GroupShapes = [] {
  std::array<GroupShape, 256> shapes{};
  for (unsigned f = 0; f < 256; ++f) {
    GroupShape& g = shapes[f];
    unsigned at = 1;
    for (unsigned k = 0; k < 8; ++k) {
      if (f >> k & 1) {
        ++at;
      } else {
        g.High[g.Refs] = static_cast<std::uint8_t>(at + 1);
        g.Mask[g.Refs++] = 0x0F;
        at += 2;
      }
    }
    g.Bytes = static_cast<std::uint8_t>(at);
  }
  return shapes;
}();

}  // namespace decode_detail

// The number of bytes that the token stream `stream` restores to, found
// without restoring them: the lengths of its items, up to the first item
// that the stream cuts short. Lets a caller size the output exactly.
inline std::uint64_t DecodedSize(const std::uint8_t* stream, std::size_t size) {
  const std::uint8_t* ip = stream;
  const std::uint8_t* const end = stream + size;
  std::uint64_t total = 0;
  // Whole groups: eight items, a literal one byte, a reference three bytes
  // plus its length's low four bits.
  while (end - ip >= static_cast<std::ptrdiff_t>(GroupBytes)) {
    const decode_detail::GroupShape& g = decode_detail::GroupShapes[*ip];
    unsigned low = 0;
    for (unsigned j = 0; j < 8; ++j) low += ip[g.High[j]] & g.Mask[j];
    total += 8 + 2 * g.Refs + low;
    ip += g.Bytes;
  }
  // The last, perhaps cut, group.
  while (ip < end) {
    unsigned flags = *ip++;
    for (unsigned k = 0; k < 8; ++k, flags >>= 1) {
      if (flags & 1) {
        if (end - ip < 1) return total;
        ++total;
        ++ip;
      } else {
        if (end - ip < 2) return total;
        total += ReferenceLength(ip[1]);
        ip += 2;
      }
    }
  }
  return total;
}

// window: the ring that every stream starts by filling with spaces. The
// decoder reads its history from the sink (above), never from the ring, so
// it keeps none of its own: the file pass hands it the match finder's
// Window, which lies unused in the operation's one block while a file is
// unpacked, rather than a second WindowBytes beside it.
template <class Source, class Sink>
Status DecodeStream(std::uint8_t* window, Source& in, Sink& out) {
  return WithConcepts(in, out, [&](auto& i, auto& o) {
    ResetState(window, i, o);
    DecodeCursor cursor;
    return DecodeRun(cursor, i, o);
  });
}

}  // namespace kolpack
