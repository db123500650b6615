// SPDX-License-Identifier: MIT
// EncodeStream: greedy LZSS over the 4096-byte ring.
//
// The input slides through the window with 18 bytes of look-ahead; at every
// position to code, the match finder's report for that position decides
// between a reference (3 bytes or more) and a literal. Items gather in
// GroupBuf, eight to a flag byte, and leave through the sink a group at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#include "coder.hpp"
#include "format.hpp"
#include "match_finder.hpp"

namespace kolpack {

struct EncoderState {
  MatchFinder Forest;
  std::uint8_t GroupBuf[GroupBytes];
};

// Stores an input byte at its ring position, and in the shadow copy of the
// ring's first 17 positions.
inline void Store(std::uint8_t* window, unsigned pos, std::uint8_t byte) {
  window[pos] = byte;
  if (pos < MaxMatch - 1) window[pos + WindowSize] = byte;
}

// Two fill steps: stores bytes[0] at fill and bytes[1] after it, inserts the
// two positions after code, with the results of one step after the other
// (the second in the forest's fields, the first in first). When the two
// positions lead with different bytes, their insertions go to different
// trees and run side by side. The deletion of the second step's position
// then moves before both when it is in the second insertion's tree, and
// after both otherwise: either way every tree sees the same changes in the
// same order as with one step after the other. The second byte is stored
// early: no walk of the first insertion reads it. A position whose string
// the one before it found whole needs no walk (TreeInsertAfter); the
// second position then follows alone.
template <bool Lzcnt>
void SlidePair(MatchFinder& f, unsigned fill, unsigned code, const std::uint8_t* bytes,
               MatchFinder::Match& first) {
  std::uint8_t* const window = f.Window;
  const auto fill1 = static_cast<std::uint16_t>((fill + 1) & RingMask);
  const auto code0 = static_cast<std::uint16_t>((code + 1) & RingMask);
  const auto code1 = static_cast<std::uint16_t>((code + 2) & RingMask);
  f.TreeDelete(static_cast<std::uint16_t>(fill));
  Store(window, fill, bytes[0]);
  const bool after = f.TreeInsertAfter(code0);
  if (after || window[code0] == window[code1]) {
    if (!after) f.TreeInsert<Lzcnt>(code0);
    first = f.Result();
    f.TreeDelete(fill1);
    Store(window, fill1, bytes[1]);
    if (!f.TreeInsertAfter(code1)) f.TreeInsert<Lzcnt>(code1);
    return;
  }
  const bool early = window[fill1] == window[code1];
  if (early) f.TreeDelete(fill1);
  Store(window, fill1, bytes[1]);
  f.TreeInsertPair<Lzcnt>(code0, code1, first);
  if (!early) f.TreeDelete(fill1);
}

template <ByteSink Sink>
std::uint16_t PutGroup(const std::uint8_t* group, unsigned size, Sink& out) {
  if constexpr (BlockSink<Sink>) return out.PutBytes(group, size);
  for (unsigned i = 0; i < size; ++i)
    if (std::uint16_t code = out.PutByte(group[i])) return code;
  return 0;
}

// Lzcnt: the processor has LZCNT (the caller has checked).
template <bool Lzcnt = false, ByteSource Source, ByteSink Sink>
std::uint16_t EncodeStream(EncoderState& state, Source& in, Sink& out) {
  MatchFinder& forest = state.Forest;
  std::uint8_t* const Window = forest.Window;
  std::uint8_t* const GroupBuf = state.GroupBuf;

  ResetState(Window, in, out);
  forest.TreeInit();
  GroupBuf[0] = 0;
  unsigned GroupPtr = 1;
  std::uint8_t GroupMask = 1;
  unsigned FillPos = 0;
  unsigned CodePos = StartPos;

  unsigned AheadLen = 0;
  std::uint8_t byte;
  bool ended = false;
  while (AheadLen < MaxMatch) {
    if (!in.GetByte(byte)) {
      ended = true;
      break;
    }
    Window[StartPos + AheadLen++] = byte;
  }
  if (AheadLen == 0) return 0;

  // The spaces before the first byte, in falling order, so input that starts
  // with spaces can refer into them.
  for (unsigned i = 1; i <= MaxMatch; ++i)
    forest.TreeInsert(static_cast<std::uint16_t>(StartPos - i));
  forest.TreeInsert(static_cast<std::uint16_t>(StartPos));

  // The match of the position to code. When a slide ends on an odd step,
  // the fast path below has already inserted the position after it too
  // (its byte read, FillPos one further); ahead then holds its match.
  MatchFinder::Match match = forest.Result();
  MatchFinder::Match next{};
  bool ahead = false;
  // The source's buffered bytes as the fast path below takes them, at most
  // SpanCap at a time, kept here so that they stay in registers (the
  // window's byte stores could alias the source's counters). What has been
  // taken goes back to the source before it is asked for a byte or left.
  constexpr std::size_t SpanCap = std::size_t{1} << 20;
  const std::uint8_t* span = nullptr;
  std::size_t spanLeft = 0;
  unsigned taken = 0;
  do {
    unsigned MatchLen = match.Len;
    if (MatchLen > AheadLen) MatchLen = AheadLen;
    if (MatchLen <= MatchThreshold) {
      MatchLen = 1;
      GroupBuf[0] |= GroupMask;
      GroupBuf[GroupPtr++] = Window[CodePos];
    } else {
      GroupBuf[GroupPtr] = ReferenceLow(match.Pos);
      GroupBuf[GroupPtr + 1] = ReferenceHigh(match.Pos, MatchLen);
      GroupPtr += 2;
    }
    GroupMask = static_cast<std::uint8_t>(GroupMask << 1);
    if (GroupMask == 0) {
      if (std::uint16_t code = PutGroup(GroupBuf, GroupPtr, out)) {
        if constexpr (SpanSource<Source>) in.Skip(taken);
        return code;
      }
      GroupBuf[0] = 0;
      GroupPtr = 1;
      GroupMask = 1;
    }

    // Slide past the item. Once the input has ended it is not asked again:
    // the rest of the look-ahead drains.
    unsigned steps = MatchLen;
    if (ahead) {
      ahead = false;
      CodePos = (CodePos + 1) & RingMask;
      match = next;
      if (--steps == 0) continue;
    }
    if constexpr (SpanSource<Source>) {
      // Most slides find all their bytes in the source's buffer: take them
      // from there, two steps at a time, without a test for a refill.
      const unsigned take = steps + (steps & 1);
      if (!ended && spanLeft < take) {
        in.Skip(taken);
        taken = 0;
        span = in.Buffered();
        spanLeft = in.Available() < SpanCap ? in.Available() : SpanCap;
      }
      if (!ended && spanLeft >= take) {
        for (unsigned i = 0; i < take; i += 2) {
          SlidePair<Lzcnt>(forest, FillPos, CodePos, span + i, match);
          FillPos = (FillPos + 2) & RingMask;
          CodePos = (CodePos + 2) & RingMask;
        }
        if (steps & 1) {
          CodePos = (CodePos - 1) & RingMask;
          next = forest.Result();
          ahead = true;
        } else {
          match = forest.Result();
        }
        span += take;
        spanLeft -= take;
        taken += take;
        continue;
      }
      spanLeft = 0;  // the byte-by-byte steps below move the source on
    }
    for (; steps > 0; --steps) {
      if (!ended && in.GetByte(byte)) {
        forest.TreeDelete(static_cast<std::uint16_t>(FillPos));
        Store(Window, FillPos, byte);
        FillPos = (FillPos + 1) & RingMask;
        CodePos = (CodePos + 1) & RingMask;
        forest.TreeInsert<Lzcnt>(static_cast<std::uint16_t>(CodePos));
      } else {
        ended = true;
        forest.TreeDelete(static_cast<std::uint16_t>(FillPos));
        FillPos = (FillPos + 1) & RingMask;
        CodePos = (CodePos + 1) & RingMask;
        if (--AheadLen != 0) forest.TreeInsert<Lzcnt>(static_cast<std::uint16_t>(CodePos));
      }
    }
    match = forest.Result();
  } while (AheadLen > 0);

  if constexpr (SpanSource<Source>) in.Skip(taken);
  return PutGroup(GroupBuf, GroupPtr, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Whether the processor has LZCNT (CPUID's ABM bit), asked once.
inline bool HasLzcnt() {
  static const bool lzcnt = [] {
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 5));
  }();
  return lzcnt;
}

// The encoder built for processors with LZCNT: every step of the walk takes
// a match length from a bit scan, and BSR is the slower one.
template <ByteSource Source, ByteSink Sink>
[[gnu::target("lzcnt"), gnu::flatten]] std::uint16_t EncodeStreamLzcnt(EncoderState& state,
                                                                       Source& in, Sink& out) {
  return EncodeStream<true>(state, in, out);
}
#endif

// EncodeStream in the fastest build that this processor runs; the bytes are
// the same in every build.
template <ByteSource Source, ByteSink Sink>
std::uint16_t EncodeFastest(EncoderState& state, Source& in, Sink& out) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HasLzcnt()) return EncodeStreamLzcnt(state, in, out);
#endif
  return EncodeStream(state, in, out);
}

}  // namespace kolpack
