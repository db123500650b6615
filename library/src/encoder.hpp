// EncodeStream: greedy LZSS over the 4096-byte ring.
//
// The input slides through the window with 18 bytes of look-ahead; at every
// position to code, the match finder's report for that position decides
// between a reference (3 bytes or more) and a literal. Items gather in
// GroupBuf, eight to a flag byte, and leave through the sink a group at a time.
#pragma once

#include <cstdint>

#include "coder.hpp"
#include "format.hpp"
#include "match_finder.hpp"

namespace kolpack {

struct EncoderState {
  MatchFinder Forest;
  std::uint8_t GroupBuf[GroupBytes];
};

template <ByteSink Sink>
std::uint16_t PutGroup(const std::uint8_t* group, unsigned size, Sink& out) {
  if constexpr (BlockSink<Sink>) return out.PutBytes(group, size);
  for (unsigned i = 0; i < size; ++i)
    if (std::uint16_t code = out.PutByte(group[i])) return code;
  return 0;
}

template <ByteSource Source, ByteSink Sink>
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
  for (unsigned i = 1; i <= MaxMatch; ++i) forest.TreeInsert(static_cast<std::uint16_t>(StartPos - i));
  forest.TreeInsert(static_cast<std::uint16_t>(StartPos));

  do {
    unsigned MatchLen = forest.MatchLen;
    if (MatchLen > AheadLen) MatchLen = AheadLen;
    if (MatchLen <= MatchThreshold) {
      MatchLen = 1;
      GroupBuf[0] |= GroupMask;
      GroupBuf[GroupPtr++] = Window[CodePos];
    } else {
      GroupBuf[GroupPtr] = ReferenceLow(forest.MatchPos);
      GroupBuf[GroupPtr + 1] = ReferenceHigh(forest.MatchPos, MatchLen);
      GroupPtr += 2;
    }
    GroupMask = static_cast<std::uint8_t>(GroupMask << 1);
    if (GroupMask == 0) {
      if (std::uint16_t code = PutGroup(GroupBuf, GroupPtr, out)) return code;
      GroupBuf[0] = 0;
      GroupPtr = 1;
      GroupMask = 1;
    }

    // Slide past the item. Once the input has ended it is not asked again:
    // the rest of the look-ahead drains.
    if constexpr (SpanSource<Source>) {
      // Most slides find all their bytes in the source's buffer: take them
      // from there, without a test for a refill at every byte.
      if (!ended && in.Available() >= MatchLen) {
        const std::uint8_t* bytes = in.Buffered();
        for (unsigned i = 0; i < MatchLen; ++i) {
          forest.TreeDelete(static_cast<std::uint16_t>(FillPos));
          Window[FillPos] = bytes[i];
          if (FillPos < MaxMatch - 1) Window[FillPos + WindowSize] = bytes[i];
          FillPos = (FillPos + 1) & RingMask;
          CodePos = (CodePos + 1) & RingMask;
          forest.TreeInsert(static_cast<std::uint16_t>(CodePos));
        }
        in.Skip(MatchLen);
        continue;
      }
    }
    for (unsigned step = MatchLen; step > 0; --step) {
      if (!ended && in.GetByte(byte)) {
        forest.TreeDelete(static_cast<std::uint16_t>(FillPos));
        Window[FillPos] = byte;
        if (FillPos < MaxMatch - 1) Window[FillPos + WindowSize] = byte;
        FillPos = (FillPos + 1) & RingMask;
        CodePos = (CodePos + 1) & RingMask;
        forest.TreeInsert(static_cast<std::uint16_t>(CodePos));
      } else {
        ended = true;
        forest.TreeDelete(static_cast<std::uint16_t>(FillPos));
        FillPos = (FillPos + 1) & RingMask;
        CodePos = (CodePos + 1) & RingMask;
        if (--AheadLen != 0) forest.TreeInsert(static_cast<std::uint16_t>(CodePos));
      }
    }
  } while (AheadLen > 0);

  return PutGroup(GroupBuf, GroupPtr, out);
}

}  // namespace kolpack
