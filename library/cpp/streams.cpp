// SPDX-License-Identifier: MIT
// Memory buffers and streams over the core's coding loops.
#include <istream>
#include <memory>
#include <new>
#include <ostream>

#include "chunk_io.hpp"
#include "memory_io.hpp"

namespace kolpack {
namespace {

template <class Fill, class Drain>
Error PackWith(Fill fill, Drain drain, const ProgressFn& progress) {
  std::unique_ptr<PackBlock> block(new (std::nothrow) PackBlock);
  if (!block) return Error(Reason::kNoMemory);
  ChunkSource<Fill> in{fill, block->InHalf, IoChunk, &progress};
  ChunkSink<Drain> out{drain, block->OutHalf, IoChunk};
  return PackStream(block->Coder, in, out);
}

template <class Fill, class Drain>
Error UnpackWith(Fill fill, Drain drain, const ProgressFn& progress) {
  std::unique_ptr<UnpackBlock> block(new (std::nothrow) UnpackBlock);
  if (!block) return Error(Reason::kNoMemory);
  ChunkSource<Fill> in{fill, block->InHalf, IoChunk, &progress};
  ChunkSink<Drain> out{drain, block->OutHalf, IoChunk};
  return UnpackStream(block->Window, in, out);
}

auto IstreamFill(std::istream& in) {
  return [&in](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (in.bad()) return Error(Reason::kReadFault);
    return static_cast<std::size_t>(in.gcount());
  };
}

auto OstreamDrain(std::ostream& out) {
  return [&out](const std::uint8_t* bytes, std::size_t size) -> Error {
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    return out ? Error() : Error(Reason::kWriteFault);
  };
}

auto CallbackFill(const ReadFn& read) {
  return [&read](std::uint8_t* buffer, std::size_t size) { return read({buffer, size}); };
}

auto CallbackDrain(const WriteFn& write) {
  return [&write](const std::uint8_t* bytes, std::size_t size) { return write({bytes, size}); };
}

Error Flushed(Error error, std::ostream& out) {
  if (error) return error;
  out.flush();
  return out ? Error() : Error(Reason::kWriteFault);
}

}  // namespace

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) {
  try {
    std::unique_ptr<EncoderState> state(new (std::nothrow) EncoderState);
    if (!state) return Error(Reason::kNoMemory);
    std::vector<std::uint8_t> packed(Signature, Signature + SignatureSize);
    MemorySource in{data.data(), data.size()};
    VectorSink out{packed};
    EncodeFastest(*state, in, out);  // a vector sink fails only by throwing
    return packed;
  } catch (const std::bad_alloc&) {
    return Error(Reason::kNoMemory);
  }
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> packed) {
  if (packed.size() < SignatureSize) return Error(Reason::kNotCompressed);
  for (unsigned i = 0; i < SignatureSize; ++i)
    if (packed[i] != static_cast<std::uint8_t>(Signature[i])) return Error(Reason::kNotCompressed);
  try {
    std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[WindowBytes]);
    if (!window) return Error(Reason::kNoMemory);
    std::vector<std::uint8_t> data;
    MemorySource in{packed.data() + SignatureSize, packed.size() - SignatureSize};
    VectorSink out{data};
    DecodeStream(window.get(), in, out);
    return data;
  } catch (const std::bad_alloc&) {
    return Error(Reason::kNoMemory);
  }
}

Error compress(std::istream& in, std::ostream& out, const ProgressFn& progress) {
  return Flushed(PackWith(IstreamFill(in), OstreamDrain(out), progress), out);
}

Error decompress(std::istream& in, std::ostream& out, const ProgressFn& progress) {
  return Flushed(UnpackWith(IstreamFill(in), OstreamDrain(out), progress), out);
}

Error compress(const ReadFn& read, const WriteFn& write, const ProgressFn& progress) {
  if (!read || !write) return Error(Reason::kInvalidHandle);
  return PackWith(CallbackFill(read), CallbackDrain(write), progress);
}

Error decompress(const ReadFn& read, const WriteFn& write, const ProgressFn& progress) {
  if (!read || !write) return Error(Reason::kInvalidHandle);
  return UnpackWith(CallbackFill(read), CallbackDrain(write), progress);
}

}  // namespace kolpack
