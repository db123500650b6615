// SPDX-License-Identifier: MIT
// Byte sources and sinks of the C++ interface, and the two whole streams
// (signature plus coding loop) that memory, stream and file functions share.
//
// A ChunkSource stages its input a block at a time from a fill function and a
// ChunkSink gathers its output a block at a time for a drain function; both
// are template arguments of the core's coding loops, so the per-byte cost is
// the same inlined compare and copy as in the file pass. A failure of the
// fill or drain is kept as the Error that the operation then reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "decoder.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "kolpack/kolpack.hpp"
#include "status_error.hpp"
#include "threaded_encoder.hpp"

namespace kolpack {

// Input from `fill`, a callable (std::uint8_t* buffer, std::size_t size) ->
// Result<std::size_t>. Once the fill has given 0 bytes or an error, the input
// stays ended: a terminal or pipe is not asked again. A fill that answers
// more bytes than `size` has placed none that can be trusted: a read fault.
template <class Fill>
struct ChunkSource {
  ChunkSource(Fill& fill, std::uint8_t* half, std::size_t size,
              const ProgressFn* progress = nullptr,
              std::optional<std::uint64_t> total = std::nullopt)
      : FillFn(fill), Half(half), Size(size), Progress(progress), Total(total) {}

  Fill& FillFn;
  std::uint8_t* Half;
  std::size_t Size;
  const ProgressFn* Progress;
  std::optional<std::uint64_t> Total;
  std::size_t Pos = 0;
  std::size_t Count = 0;
  std::uint64_t Done = 0;
  bool Ended = false;
  Error ReadError;

  // Keeps staged bytes: the signature is read through this same source.
  void Reset() {}
  const std::uint8_t* Peek() const { return Half + Pos; }
  std::size_t Available() const { return Count - Pos; }
  void Skip(std::size_t n) { Pos += n; }
  [[gnu::noinline]] bool Refill() {
    if (Ended) return false;
    Result<std::size_t> got = FillFn(Half, Size);
    if (!got || *got == 0 || *got > Size) {
      ReadError = got && *got > Size ? Error(Reason::ReadFault) : got.error();
      Ended = true;
      Pos = Count = 0;
      return false;
    }
    Count = *got;
    Done += Count;
    if (Progress != nullptr && *Progress) (*Progress)(Done, Total);
    Pos = 0;
    return true;
  }
};

// Output to `drain`, a callable (const std::uint8_t* bytes, std::size_t size)
// -> Error, called whenever the block is full and by Flush. Its Error goes
// through the coding loop as a Status and comes out as itself.
template <class Drain>
struct ChunkSink {
  ChunkSink(Drain& drain, std::uint8_t* half, std::size_t size)
      : DrainFn(drain), Half(half), Size(size) {}

  Drain& DrainFn;
  std::uint8_t* Half;
  std::size_t Size;
  std::size_t Count = 0;

  // Keeps pending bytes: the signature went out through this same sink.
  void Reset() {}
  Room AppendBuffer(std::size_t) { return {Half + Count, Size - Count}; }
  Status Commit(std::size_t n) {
    Count += n;
    return Count < Size ? Status() : Flush();
  }
  // A staging sink for the decoder when its block is IoChunk bytes.
  std::uint8_t* StagingBlock() { return Half; }
  std::size_t Pending() const { return Count; }
  [[gnu::noinline]] Status Flush() {
    if (Count == 0) return {};
    if (Error error = DrainFn(Half, Count)) return StatusOf(error);
    Count = 0;
    return {};
  }
};

// Counts the restored bytes and keeps none of them: the decoder's history
// lives in the block, which is used again and again.
struct CountingSink {
  std::uint8_t* Block;
  std::size_t Pos = 0;
  std::uint64_t Count = 0;

  explicit CountingSink(std::uint8_t* block) : Block(block) {}
  void Reset() {}
  Room AppendBuffer(std::size_t) { return {Block + Pos, IoChunk - Pos}; }
  Status Commit(std::size_t n) {
    Count += n;
    Pos = (Pos + n) % IoChunk;
    return {};
  }
  std::uint8_t* StagingBlock() { return Block; }
  std::size_t Pending() const { return Pos; }
  Status Flush() { return {}; }
};

template <class Source, class Sink>
Error Outcome(Status code, Source& in, Sink& out) {
  if (code) return ErrorOf(code);
  // A failed read ended the input early: never a success.
  if (in.ReadError) return in.ReadError;
  return ErrorOf(out.Flush());
}

// The token stream of everything `in` gives, on the caller's thread alone
// or, when options ask for workers, with the trees on them: the same bytes
// either way.
template <class Source, class Sink>
Status EncodeWith(const CompressOptions& options, EncoderState& state, Source& in, Sink& out) {
  if (options.threads == 0) return EncodeFastest(state, in, out);
  try {
    auto encoder = std::make_unique<ThreadedEncoder>(options.threads);
    return encoder->Encode(in, out);
  } catch (const std::bad_alloc&) {
    return Status::Kind::NoMemory;
  }
}

// The signature, then the token stream of everything `in` gives.
template <class Source, class Sink>
Error PackStream(EncoderState& state, Source& in, Sink& out, const CompressOptions& options = {}) {
  Status code = Append(out, reinterpret_cast<const std::uint8_t*>(Signature), SignatureSize);
  if (!code) code = EncodeWith(options, state, in, out);
  return Outcome(code, in, out);
}

// Checks the signature, then restores the token stream behind it.
template <class Source, class Sink>
Error UnpackStream(std::uint8_t* window, Source& in, Sink& out) {
  for (char c : Signature) {
    std::uint8_t byte;
    if (!GetByte(in, byte)) return in.ReadError ? in.ReadError : Error(Reason::NotCompressed);
    if (byte != static_cast<std::uint8_t>(c)) return Error(Reason::NotCompressed);
  }
  return Outcome(DecodeStream(window, in, out), in, out);
}

// The one block of a stream operation: the coder state and both staging blocks.
struct PackBlock {
  EncoderState Coder;
  std::uint8_t InHalf[IoChunk];
  std::uint8_t OutHalf[IoChunk];
};

struct UnpackBlock {
  std::uint8_t Window[WindowBytes];
  std::uint8_t InHalf[IoChunk];
  std::uint8_t OutHalf[IoChunk];
};

}  // namespace kolpack
