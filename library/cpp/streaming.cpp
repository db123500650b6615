// SPDX-License-Identifier: MIT
// The push-style streaming objects: the core's coding loops, stopped between
// two items whenever the input written so far runs short, and resumed with
// the next piece. A piece is read where it lies; only the few bytes that an
// item could not yet use (fewer than MaxMatch) are kept over to the next.
#include <algorithm>
#include <cstring>
#include <new>

#include "chunk_io.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "kolpack/kolpack.hpp"

namespace kolpack {
namespace {

// The input of a streaming object: the bytes kept over from earlier pieces,
// then the piece being written. Final once finish() is called.
struct PieceSource {
  static constexpr std::size_t CarryBytes = 2 * MaxMatch;
  std::uint8_t Carry[CarryBytes];
  std::size_t CarryPos = 0, CarryLen = 0;
  const std::uint8_t* Piece = nullptr;
  std::size_t PiecePos = 0, PieceLen = 0;
  bool Last = false;

  void Reset() {}
  bool InCarry() const { return CarryPos < CarryLen; }
  const std::uint8_t* Peek() const { return InCarry() ? Carry + CarryPos : Piece + PiecePos; }
  std::size_t Available() const { return InCarry() ? CarryLen - CarryPos : PieceLen - PiecePos; }
  // The loops skip only bytes that one Peek showed.
  void Skip(std::size_t n) {
    if (InCarry())
      CarryPos += n;
    else
      PiecePos += n;
  }
  // The carry used up, the piece shows next.
  bool Refill() { return Available() > 0; }
  std::size_t Remaining() const { return CarryLen - CarryPos + PieceLen - PiecePos; }
  bool Final() const { return Last; }

  void Take(std::span<const std::uint8_t> piece) {
    Piece = piece.data();
    PiecePos = 0;
    PieceLen = piece.size();
  }
  // After a run: what is left of the carry and the piece becomes the carry.
  void Keep() {
    const std::size_t carried = CarryLen - CarryPos, rest = PieceLen - PiecePos;
    std::memmove(Carry, Carry + CarryPos, carried);
    if (rest > 0) std::memcpy(Carry + carried, Piece + PiecePos, rest);
    CarryPos = 0;
    CarryLen = carried + rest;
    Piece = nullptr;
    PiecePos = PieceLen = 0;
  }
};

// Where the output goes: a writer, or the end of a vector.
struct Destination {
  WriteFn Write;
  std::vector<std::uint8_t>* Bytes = nullptr;

  Error Emit(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return Error();
    if (Bytes != nullptr) {
      try {
        Bytes->insert(Bytes->end(), data, data + n);
      } catch (const std::bad_alloc&) {
        return Error(Reason::NoMemory);
      }
      return Error();
    }
    return Write({data, n});
  }
};

// A staging sink over the object's block: bytes are handed to the target
// when the block is full and when a write() or finish() ends (Drain). The
// decoder's history stays in the block between calls.
struct DestinationSink {
  Destination& Out;
  std::uint8_t* Block;
  std::size_t Pos = 0;   // bytes of the block written
  std::size_t Sent = 0;  // of them, handed to the target

  DestinationSink(Destination& out, std::uint8_t* block) : Out(out), Block(block) {}

  void Reset() {}
  Room AppendBuffer(std::size_t) { return {Block + Pos, IoChunk - Pos}; }
  Status Commit(std::size_t n) {
    Pos += n;
    if (Pos < IoChunk) return {};
    if (Status code = Drain()) return code;
    Pos = Sent = 0;
    return {};
  }
  std::uint8_t* StagingBlock() { return Block; }
  std::size_t Pending() const { return Pos; }
  Status Drain() {
    if (Error error = Out.Emit(Block + Sent, Pos - Sent)) return StatusOf(error);
    Sent = Pos;
    return {};
  }
};

// What both objects keep: their block, their input and output, and how
// far they have come.
struct PushState {
  std::uint8_t Block[IoChunk];
  PieceSource In;
  Destination Out;
  DestinationSink Sink{Out, Block};
  bool Finished = false;
  Error Failure;

  explicit PushState(Destination out) : Out(std::move(out)) {}
  // What an object keeps beyond its block, given back once it is done.
  void Release() {}
};

// One write() or finish() of either object: no state is no memory; a kept
// failure answers again; after finish(), a write() is an invalid call and a
// finish() the first one's answer; otherwise the piece is taken and run.
// The threaded encoder takes the workers' memory when its first block is
// read: none is NoMemory, as for the one-shot functions. An exception from
// the writer leaves the coder between two of its steps, with bytes of the
// piece neither coded nor kept: it ends the object as a failed write does,
// and goes on to the caller. An object failed or finished has no more use
// for what it keeps beyond its block (the workers), which goes at once.
template <class State>
Error Push(State* s, std::span<const std::uint8_t> piece, bool last) {
  if (s == nullptr) return Error(Reason::NoMemory);
  if (s->Failure) return s->Failure;
  if (s->Finished) return last ? Error() : Error(Reason::InvalidCall);
  s->Finished = last;
  s->In.Last = last;
  s->In.Take(piece);
  try {
    s->Failure = s->Run();
  } catch (const std::bad_alloc&) {
    s->Failure = Error(Reason::NoMemory);
  } catch (...) {
    s->Failure = Error(Reason::WriteFault);
    s->Release();
    throw;
  }
  if (s->Failure || s->Finished) s->Release();
  return s->Failure;
}

}  // namespace

struct StreamEncoder::State : PushState {
  EncoderState Coder;
  std::unique_ptr<ThreadedEncoder> Threaded;  // when the options ask for threads
  bool Started = false;

  using PushState::PushState;
  // Ends the workers and gives back their memory.
  void Release() { Threaded.reset(); }

  Error Run() {
    if (!Started) {
      Started = true;
      Coder.Cursor.At = EncodeCursor::Phase::Fresh;
      if (Threaded) Threaded->Begin();
      if (Status code =
              Append(Sink, reinterpret_cast<const std::uint8_t*>(Signature), SignatureSize))
        return ErrorOf(code);
    }
    if (Threaded) {
      // The threaded encoder keeps the input it needs in its own blocks.
      Status code = In.Last ? Threaded->End(Sink) : Threaded->Feed(In.Piece, In.PieceLen, Sink);
      In.Take({});
      if (code) return ErrorOf(code);
      return ErrorOf(Sink.Drain());
    }
    if (Status code = EncodeRunFastest(Coder, In, Sink)) return ErrorOf(code);
    In.Keep();
    return ErrorOf(Sink.Drain());
  }
};

StreamEncoder::StreamEncoder(WriteFn write)
    : state_(new (std::nothrow) State(Destination{std::move(write)})) {}
StreamEncoder::StreamEncoder(std::vector<std::uint8_t>& out)
    : state_(new (std::nothrow) State(Destination{{}, &out})) {}
StreamEncoder::StreamEncoder(WriteFn write, const CompressOptions& options)
    : StreamEncoder(std::move(write)) {
  WithThreads(options);
}
StreamEncoder::StreamEncoder(std::vector<std::uint8_t>& out, const CompressOptions& options)
    : StreamEncoder(out) {
  WithThreads(options);
}
// No threaded encoder when there is no memory for one: the object then
// answers NoMemory, as without a state.
void StreamEncoder::WithThreads(const CompressOptions& options) {
  if (!state_ || options.threads == 0) return;
  try {
    state_->Threaded = std::make_unique<ThreadedEncoder>(options.threads);
  } catch (const std::bad_alloc&) {
    state_.reset();
  }
}
StreamEncoder::StreamEncoder(StreamEncoder&&) noexcept = default;
StreamEncoder& StreamEncoder::operator=(StreamEncoder&&) noexcept = default;
StreamEncoder::~StreamEncoder() = default;

Error StreamEncoder::write(std::span<const std::uint8_t> piece) {
  return Push(state_.get(), piece, false);
}
Error StreamEncoder::finish() { return Push(state_.get(), {}, true); }

struct StreamDecoder::State : PushState {
  DecodeCursor Cursor;
  unsigned SignatureSeen = 0;

  using PushState::PushState;

  Error Run() {
    // The signature first, however it is cut into pieces.
    while (SignatureSeen < SignatureSize && In.Remaining() > 0) {
      std::uint8_t byte = 0;
      GetByte(In, byte);
      if (byte != static_cast<std::uint8_t>(Signature[SignatureSeen++]))
        return Error(Reason::NotCompressed);
    }
    if (SignatureSeen < SignatureSize) return In.Last ? Error(Reason::NotCompressed) : Error();
    if (Status code = DecodeRun(Cursor, In, Sink)) return ErrorOf(code);
    In.Keep();
    return ErrorOf(Sink.Drain());
  }
};

StreamDecoder::StreamDecoder(WriteFn write)
    : state_(new (std::nothrow) State(Destination{std::move(write)})) {}
StreamDecoder::StreamDecoder(std::vector<std::uint8_t>& out)
    : state_(new (std::nothrow) State(Destination{{}, &out})) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

Error StreamDecoder::write(std::span<const std::uint8_t> piece) {
  return Push(state_.get(), piece, false);
}
Error StreamDecoder::finish() { return Push(state_.get(), {}, true); }

}  // namespace kolpack
