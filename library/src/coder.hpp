// SPDX-License-Identifier: MIT
// What the coding loops expect of their input and output, and the per-byte
// forms over it.
//
// An input source shows the bytes it holds (Peek, Available), is told how
// many of them were used (Skip), and is asked for more when they are gone
// (Refill, false at the end of the input). An output sink hands out room to
// write into (AppendBuffer) and is told how much of it was written (Commit,
// which answers a Status). Both are template arguments, so a byte costs an
// inlined compare and copy, never a virtual call; the loops take many bytes
// at a time where the buffers allow it, and GetByte and PutByte are the thin
// per-byte forms for the rest. The file pass, memory, streams and the
// streaming objects are each one source/sink pair over the same loops.
//
// A sink is one of two kinds, which decide how the decoder keeps the history
// that references copy from:
// - contiguous (Contiguous is true): everything committed stays readable
//   right behind the room (a memory buffer, a vector), so the output is its
//   own history;
// - staging: it has a block of IoChunk bytes (StagingBlock) that the room
//   always lies in, starts empty, and is handed on whenever it is full and
//   then reused from its start, its bytes untouched; the decoder keeps its
//   history in that block as a ring.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.hpp"
#include "status.hpp"

namespace kolpack {

template <class S>
concept InputSource = requires(S s, const S cs, std::size_t n) {
  {s.Reset()};
  { cs.Peek() } -> std::same_as<const std::uint8_t*>;
  { cs.Available() } -> std::convertible_to<std::size_t>;
  {s.Skip(n)};
  { s.Refill() } -> std::same_as<bool>;
};

// A source that is given its input in pieces and may be asked to wait for
// the next one: Remaining() counts every byte it holds now, and Final()
// says that no more will come. While more may come, the loops stop before
// they could run out of input, at a point that they can resume from.
template <class S>
concept PushSource = InputSource<S> && requires(const S cs) {
  { cs.Remaining() } -> std::convertible_to<std::size_t>;
  { cs.Final() } -> std::same_as<bool>;
};

struct Room {
  std::uint8_t* Data;
  std::size_t Size;
};

template <class S>
concept OutputSink = requires(S s, std::size_t n) {
  {s.Reset()};
  // Room for `n` bytes, or for fewer (none when the sink is full) if it has
  // no more.
  { s.AppendBuffer(n) } -> std::same_as<Room>;
  // The first n bytes of the last room now hold output.
  { s.Commit(n) } -> std::same_as<Status>;
};

template <class S>
concept ContiguousSink = OutputSink<S> && S::Contiguous && requires(S s) {
  { s.Begin() } -> std::same_as<std::uint8_t*>;  // the first byte of the output
};

template <class S>
concept StagingSink = OutputSink<S> && !ContiguousSink<S> && requires(S s, const S cs) {
  { s.StagingBlock() } -> std::same_as<std::uint8_t*>;
  { cs.Pending() } -> std::convertible_to<std::size_t>;  // bytes waiting in the block
};

// The older per-byte forms, which the loops take through the adapters below.
template <class S>
concept ByteSource = requires(S s, std::uint8_t& b) {
  {s.Reset()};
  { s.GetByte(b) } -> std::same_as<bool>;
};

template <class S>
concept ByteSink = requires(S s, std::uint8_t b) {
  {s.Reset()};
  { s.PutByte(b) } -> std::same_as<Status>;
};

template <InputSource S>
inline bool GetByte(S& in, std::uint8_t& byte) {
  if (in.Available() == 0 && !in.Refill()) return false;
  byte = *in.Peek();
  in.Skip(1);
  return true;
}

// n bytes out, through as many rooms as it takes (the scratch fallback for a
// room smaller than the bytes).
template <OutputSink S>
inline Status Append(S& out, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    Room room = out.AppendBuffer(n);
    if (room.Size == 0) return Status::Kind::NoRoom;
    const std::size_t k = room.Size < n ? room.Size : n;
    std::memcpy(room.Data, bytes, k);
    if (Status code = out.Commit(k)) return code;
    bytes += k;
    n -= k;
  }
  return {};
}

template <OutputSink S>
inline Status PutByte(S& out, std::uint8_t byte) {
  Room room = out.AppendBuffer(1);
  if (room.Size == 0) return Status::Kind::NoRoom;
  room.Data[0] = byte;
  return out.Commit(1);
}

// A per-byte source shown one byte at a time.
template <ByteSource S>
struct ByteAtATime {
  S& Bytes;
  std::uint8_t Byte = 0;
  bool Held = false;

  void Reset() {
    Bytes.Reset();
    Held = false;
  }
  const std::uint8_t* Peek() const { return &Byte; }
  std::size_t Available() const { return Held ? 1 : 0; }
  void Skip(std::size_t n) {
    if (n > 0) Held = false;
  }
  bool Refill() { return Held = Bytes.GetByte(Byte); }
};

// A per-byte sink behind a staging block of its own: every committed byte
// goes on through PutByte, in order, and none after the first refusal.
template <ByteSink S>
struct PerByteSink {
  S& Bytes;
  std::uint8_t Block[IoChunk];
  std::size_t Count = 0;

  explicit PerByteSink(S& bytes) : Bytes(bytes) {}

  void Reset() {
    Bytes.Reset();
    Count = 0;
  }
  Room AppendBuffer(std::size_t) { return {Block + Count, IoChunk - Count}; }
  Status Commit(std::size_t n) {
    for (std::size_t i = Count; i < Count + n; ++i)
      if (Status code = Bytes.PutByte(Block[i])) return code;
    Count = (Count + n) % IoChunk;
    return {};
  }
  std::uint8_t* StagingBlock() { return Block; }
  std::size_t Pending() const { return Count; }
};

// Runs `body` with a source and a sink of the concepts above, adapting the
// per-byte forms.
template <class Source, class Sink, class Body>
auto WithConcepts(Source& in, Sink& out, Body body) {
  if constexpr (!InputSource<Source>) {
    static_assert(ByteSource<Source>, "not a source");
    ByteAtATime<Source> adapted{in};
    return WithConcepts(adapted, out, body);
  } else if constexpr (!OutputSink<Sink>) {
    static_assert(ByteSink<Sink>, "not a sink");
    PerByteSink<Sink> adapted(out);
    return body(in, adapted);
  } else {
    return body(in, out);
  }
}

// Starts a stream: empty staging on both sides, a ring of spaces.
template <class Source, class Sink>
void ResetState(std::uint8_t* window, Source& in, Sink& out) {
  out.Reset();
  in.Reset();
  std::memset(window, FillByte, WindowBytes);
}

}  // namespace kolpack
