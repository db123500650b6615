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

#include "coder.hpp"
#include "cpu.hpp"
#include "format.hpp"
#include "match_finder.hpp"

namespace kolpack {

// Where a stream stands between two items, so that a stream given in pieces
// can stop for more input and go on from there with the same bytes.
struct EncodeCursor {
  enum class Phase : std::uint8_t { Fresh, Coding, Done };
  Phase At = Phase::Fresh;
  bool Ended = false;
  bool Ahead = false;
  std::uint8_t GroupMask = 1;
  unsigned GroupPtr = 1;
  unsigned FillPos = 0;
  unsigned CodePos = StartPos;
  unsigned AheadLen = 0;
  MatchFinder::Match Current{};
  MatchFinder::Match Next{};
};

struct EncoderState {
  MatchFinder Forest;
  std::uint8_t GroupBuf[GroupBytes];
  EncodeCursor Cursor;
};

// Stores an input byte at its ring position, and in the shadow copy of the
// ring's first 17 positions.
inline void Store(std::uint8_t* window, unsigned pos, std::uint8_t byte) {
  window[pos] = byte;
  if (pos < MaxMatch - 1) window[pos + WindowSize] = byte;
}

// The forest at the stream's start: the spaces before the first byte, in
// falling order, so that input that starts with spaces can refer into them,
// then the first position. Answers the first position's match.
inline MatchFinder::Match InsertStreamStart(MatchFinder& f) {
  for (unsigned i = 1; i <= MaxMatch; ++i) f.TreeInsert(static_cast<std::uint16_t>(StartPos - i));
  f.TreeInsert(static_cast<std::uint16_t>(StartPos));
  return f.LastMatch();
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
    first = f.LastMatch();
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

// One run of the coding loop: from the start of the stream (or from where
// the last run stopped) to its end, or, for a source that is still being
// given input, to the first item boundary where fewer than MaxMatch bytes
// are left, so that no slide can run out of input. The cursor tells which.
// Lzcnt: the processor has LZCNT (the caller has checked).
template <bool Lzcnt, InputSource Source, OutputSink Sink>
Status EncodeRun(EncoderState& state, Source& in, Sink& out) {
  MatchFinder& forest = state.Forest;
  std::uint8_t* const Window = forest.Window;
  std::uint8_t* const GroupBuf = state.GroupBuf;
  EncodeCursor& cursor = state.Cursor;
  using Phase = EncodeCursor::Phase;
  constexpr bool Push = PushSource<Source>;

  if (cursor.At == Phase::Done) return {};
  if (cursor.At == Phase::Fresh) {
    if constexpr (Push)
      if (!in.Final() && in.Remaining() < MaxMatch) return {};
    ResetState(Window, in, out);
    forest.TreeInit();
    GroupBuf[0] = 0;
    cursor = EncodeCursor{};
    std::uint8_t byte;
    while (cursor.AheadLen < MaxMatch) {
      if (!GetByte(in, byte)) {
        cursor.Ended = true;
        break;
      }
      Window[StartPos + cursor.AheadLen++] = byte;
    }
    if (cursor.AheadLen == 0) {
      cursor.At = Phase::Done;
      return {};
    }
    cursor.Current = InsertStreamStart(forest);
    cursor.At = Phase::Coding;
  }

  unsigned GroupPtr = cursor.GroupPtr;
  std::uint8_t GroupMask = cursor.GroupMask;
  unsigned FillPos = cursor.FillPos;
  unsigned CodePos = cursor.CodePos;
  unsigned AheadLen = cursor.AheadLen;
  bool ended = cursor.Ended;
  // The match of the position to code. When a slide ends on an odd step,
  // the fast path below has already inserted the position after it too
  // (its byte read, FillPos one further); ahead then holds its match.
  MatchFinder::Match match = cursor.Current;
  MatchFinder::Match next = cursor.Next;
  bool ahead = cursor.Ahead;
  // The source's buffered bytes as the fast path below takes them, at most
  // SpanCap at a time, kept here so that they stay in registers (the
  // window's byte stores could alias the source's counters). What has been
  // taken goes back to the source before it is asked for a byte or left.
  constexpr std::size_t SpanCap = std::size_t{1} << 20;
  const std::uint8_t* span = nullptr;
  std::size_t span_left = 0;
  std::size_t taken = 0;
  std::uint8_t byte;
  do {
    if constexpr (Push) {
      if (!ended && !in.Final() && in.Remaining() - taken < MaxMatch) {
        in.Skip(taken);
        cursor.GroupPtr = GroupPtr;
        cursor.GroupMask = GroupMask;
        cursor.FillPos = FillPos;
        cursor.CodePos = CodePos;
        cursor.AheadLen = AheadLen;
        cursor.Current = match;
        cursor.Next = next;
        cursor.Ahead = ahead;
        return {};
      }
    }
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
      if (Status code = Append(out, GroupBuf, GroupPtr)) {
        in.Skip(taken);
        cursor.At = Phase::Done;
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
    // Most slides find all their bytes in the source's buffer: take them
    // from there, two steps at a time, without a test for a refill.
    const unsigned take = steps + (steps & 1);
    if (!ended && span_left < take) {
      in.Skip(taken);
      taken = 0;
      span = in.Peek();
      span_left = in.Available() < SpanCap ? in.Available() : SpanCap;
    }
    if (!ended && span_left >= take) {
      for (unsigned i = 0; i < take; i += 2) {
        SlidePair<Lzcnt>(forest, FillPos, CodePos, span + i, match);
        FillPos = (FillPos + 2) & RingMask;
        CodePos = (CodePos + 2) & RingMask;
      }
      if (steps & 1) {
        CodePos = (CodePos - 1) & RingMask;
        next = forest.LastMatch();
        ahead = true;
      } else {
        match = forest.LastMatch();
      }
      span += take;
      span_left -= take;
      taken += take;
      continue;
    }
    span_left = 0;  // the byte-by-byte steps below move the source on
    for (; steps > 0; --steps) {
      if (!ended && GetByte(in, byte)) {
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
    match = forest.LastMatch();
  } while (AheadLen > 0);

  in.Skip(taken);
  cursor.At = Phase::Done;
  return Append(out, GroupBuf, GroupPtr);
}

// EncodeStream: the whole input of `in` into `out`, from a fresh start.
template <bool Lzcnt = false, class Source, class Sink>
Status EncodeStream(EncoderState& state, Source& in, Sink& out) {
  state.Cursor.At = EncodeCursor::Phase::Fresh;
  return WithConcepts(in, out, [&](auto& i, auto& o) { return EncodeRun<Lzcnt>(state, i, o); });
}

#if KOLPACK_X86_64
// The encoder built for processors with LZCNT: every step of the walk takes
// a match length from a bit scan, and BSR is the slower one.
template <class Source, class Sink>
[[gnu::target("lzcnt"), gnu::flatten]] Status EncodeRunLzcnt(EncoderState& state, Source& in,
                                                             Sink& out) {
  return EncodeRun<true>(state, in, out);
}

template <class Source, class Sink>
Status EncodeStreamLzcnt(EncoderState& state, Source& in, Sink& out) {
  state.Cursor.At = EncodeCursor::Phase::Fresh;
  return WithConcepts(in, out, [&](auto& i, auto& o) { return EncodeRunLzcnt(state, i, o); });
}
#endif

// EncodeRun in the fastest build that this processor runs, chosen here once
// for every way in; the bytes are the same in every build.
template <InputSource Source, OutputSink Sink>
Status EncodeRunFastest(EncoderState& state, Source& in, Sink& out) {
#if KOLPACK_X86_64
  if (HasLzcnt()) return EncodeRunLzcnt(state, in, out);
#endif
  return EncodeRun<false>(state, in, out);
}

// EncodeStream in the fastest build.
template <class Source, class Sink>
Status EncodeFastest(EncoderState& state, Source& in, Sink& out) {
  state.Cursor.At = EncodeCursor::Phase::Fresh;
  return WithConcepts(in, out, [&](auto& i, auto& o) { return EncodeRunFastest(state, i, o); });
}

}  // namespace kolpack
