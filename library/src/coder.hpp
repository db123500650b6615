// SPDX-License-Identifier: MIT
// What the coding loops expect of their byte source and byte sink.
//
// A source gives the next input byte or no byte (the end of the input); a
// sink takes one byte and answers 0 or a result code. Both are template
// arguments, so each byte costs an inlined compare and copy, never a virtual
// call: the file pass is one pair, memory buffers and streams are others.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.hpp"

namespace kolpack {

template <class S>
concept ByteSource = requires(S s, std::uint8_t& b) {
  { s.Reset() };
  { s.GetByte(b) } -> std::same_as<bool>;
};

template <class S>
concept ByteSink = requires(S s, std::uint8_t b) {
  { s.Reset() };
  { s.PutByte(b) } -> std::same_as<std::uint16_t>;
};

// A sink that can also take several bytes at once, as if one at a time:
// the same result and the same writes of full halves.
template <class S>
concept BlockSink = ByteSink<S> && requires(S s, const std::uint8_t* bytes, unsigned n) {
  { s.PutBytes(bytes, n) } -> std::same_as<std::uint16_t>;
};

// A source that shows the bytes it holds, so that a coding loop can take many
// at once: Buffered() points at them, Available() counts them, and Skip(n)
// takes n of them exactly as n calls of GetByte would.
template <class S>
concept SpanSource = ByteSource<S> && requires(S s, unsigned n) {
  { s.Buffered() } -> std::same_as<const std::uint8_t*>;
  { s.Available() } -> std::convertible_to<std::size_t>;
  { s.Skip(n) };
};

// A sink whose staging block of IoChunk bytes a coding loop may fill in
// place. Pending() counts the bytes already waiting at its start; Stage(n)
// says that n bytes now wait there, and when n is IoChunk hands the full
// block on as PutByte does at its last byte, with the same result.
template <class S>
concept StagingSink = ByteSink<S> && requires(S s, unsigned n) {
  { s.StagingBlock() } -> std::same_as<std::uint8_t*>;
  { s.Pending() } -> std::convertible_to<unsigned>;
  { s.Stage(n) } -> std::same_as<std::uint16_t>;
};

// Starts a stream: empty staging on both sides, a ring of spaces.
template <ByteSource Source, ByteSink Sink>
void ResetState(std::uint8_t* window, Source& in, Sink& out) {
  out.Reset();
  in.Reset();
  std::memset(window, FillByte, WindowBytes);
}

}  // namespace kolpack
