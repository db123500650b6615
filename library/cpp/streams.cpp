// SPDX-License-Identifier: MIT
// Memory buffers and streams over the core's coding loops.
#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "chunk_io.hpp"
#include "memory_io.hpp"
#include "segment_encoder.hpp"
#include "threaded_encoder.hpp"

namespace kolpack {
namespace {

// Fill and Drain are template parameters, so stream and callback adapters share this one body.
// Input half, output half and coder state come from one heap block.
template <class Fill, class Drain>
Error PackWith(Fill fill, Drain drain, const ProgressFn& progress,
               const CompressOptions& options = {}) {
  // Declared before the source and the sink because both point into its halves, so it is destroyed
  // after them. The nothrow form turns a failed allocation into an Error instead of an exception.
  std::unique_ptr<PackBlock> block(new (std::nothrow) PackBlock);
  if (!block) return Error(Reason::NoMemory);
  ChunkSource<Fill> in{fill, block->InHalf, IoChunk, &progress};
  ChunkSink<Drain> out{drain, block->OutHalf, IoChunk};
  return PackStream(block->Coder, in, out, options);
}

template <class Fill, class Drain>
Error UnpackWith(Fill fill, Drain drain, const ProgressFn& progress) {
  // As in PackWith, the block must outlive the source and the sink that point into it.
  std::unique_ptr<UnpackBlock> block(new (std::nothrow) UnpackBlock);
  if (!block) return Error(Reason::NoMemory);
  ChunkSource<Fill> in{fill, block->InHalf, IoChunk, &progress};
  ChunkSink<Drain> out{drain, block->OutHalf, IoChunk};
  return UnpackStream(block->Window, in, out);
}

// A stream may be set to throw on its state (exceptions()): the end of the
// input sets failbit, a refused write badbit. The state that it throws on
// is the answer still, so that no such exception leaves the operation.
auto IstreamFill(std::istream& in) {
  return [&in](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
    try {
      in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    } catch (const std::ios_base::failure&) {
    }
    if (in.bad()) return Error(Reason::ReadFault);
    return static_cast<std::size_t>(in.gcount());
  };
}

auto OstreamDrain(std::ostream& out) {
  return [&out](const std::uint8_t* bytes, std::size_t size) -> Error {
    try {
      out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    } catch (const std::ios_base::failure&) {
    }
    return out ? Error() : Error(Reason::WriteFault);
  };
}

// The lambda holds only a reference, so the caller's function must outlive it; here both last for
// one call.
auto CallbackFill(const ReadFn& read) {
  return [&read](std::uint8_t* buffer, std::size_t size) { return read({buffer, size}); };
}

auto CallbackDrain(const WriteFn& write) {
  return [&write](const std::uint8_t* bytes, std::size_t size) { return write({bytes, size}); };
}

Error Flushed(Error error, std::ostream& out) {
  if (error) return error;
  try {
    out.flush();
  } catch (const std::ios_base::failure&) {
  }
  return out ? Error() : Error(Reason::WriteFault);
}

}  // namespace

namespace {

bool Signed(std::span<const std::uint8_t> packed) {
  // The size is tested first so that memcmp never reads past a short input.
  return packed.size() >= SignatureSize &&
         std::memcmp(packed.data(), Signature, SignatureSize) == 0;
}

// The signature and the token stream of `data` into `out`, on this thread
// alone or with the trees on worker threads.
template <class Sink>
Error PackMemory(std::span<const std::uint8_t> data, Sink& out, unsigned threads = 0) {
  Status code = Append(out, reinterpret_cast<const std::uint8_t*>(Signature), SignatureSize);
  if (code) return ErrorOf(code);
  MemorySource in{data.data(), data.size()};
  if (threads > 0) {
    try {
      if (SegmentEncoder::Worth(data.size(), threads)) {
        SpanSource whole{data.data(), data.size()};
        return ErrorOf(SegmentEncoder(threads).Encode(whole, out));
      }
      ThreadedEncoder encoder(threads);
      return ErrorOf(encoder.Encode(in, out));
    } catch (const std::bad_alloc&) {
      return Error(Reason::NoMemory);
    } catch (const std::system_error&) {
      return Error(Reason::NoMemory);  // a lock the system refused
    }
  }
  std::unique_ptr<EncoderState> state(new (std::nothrow) EncoderState);
  if (!state) return Error(Reason::NoMemory);
  return ErrorOf(EncodeFastest(*state, in, out));
}

// The token stream behind the signature of `packed` into `out`. The decoder
// keeps its history in the output itself, so it needs no block of its own.
template <class Sink>
Error UnpackMemory(std::span<const std::uint8_t> packed, Sink& out) {
  // Must come before the subtraction below, which would wrap for an input shorter than the
  // signature.
  if (!Signed(packed)) return Error(Reason::NotCompressed);
  MemorySource in{packed.data() + SignatureSize, packed.size() - SignatureSize};
  DecodeCursor cursor;
  return ErrorOf(DecodeRun(cursor, in, out));
}

}  // namespace

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data,
                                           const CompressOptions& options) {
  try {
    // Sized for the worst case at once, then cut to the bytes written.
    std::vector<std::uint8_t> packed(compress_bound(data.size()));
    // For 10 bytes of data the bound is 20: 8 for the signature, 10 literals and 2 flag bytes.
    BufferSink out{packed.data(), packed.size()};
    if (Error error = PackMemory(data, out, options.threads)) return error;
    // Shrinking never reallocates, so the vector keeps the capacity of the bound.
    packed.resize(out.Size);
    return packed;
  } catch (const std::bad_alloc&) {
    return Error(Reason::NoMemory);
  }
}

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) {
  return compress(data, CompressOptions{});
}

Result<std::size_t> compress(std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                             const CompressOptions& options) {
  BufferSink sink{out.data(), out.size()};
  // No try block is needed for the encoder's memory: PackMemory turns those failures into an Error
  // itself.
  if (Error error = PackMemory(data, sink, options.threads)) return error;
  return sink.Size;
}

Result<std::size_t> compress(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  return compress(data, out, CompressOptions{});
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> packed) {
  // UnpackMemory tests this again, but the size walk below already skips the signature and needs
  // it to be there.
  if (!Signed(packed)) return Error(Reason::NotCompressed);
  try {
    // Sized exactly by a walk over the items, so that the output is
    // allocated once and never moved.
    const std::uint64_t size =
        DecodedSize(packed.data() + SignatureSize, packed.size() - SignatureSize);
    // With a 32-bit size_t, a size of 5 GiB would be cut to 1 GiB by the cast below.
    if (size > SIZE_MAX) return Error(Reason::NoMemory);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    BufferSink out{data.data(), data.size()};
    if (Error error = UnpackMemory(packed, out)) return error;
    return data;
  } catch (const std::bad_alloc&) {
    return Error(Reason::NoMemory);
  } catch (const std::length_error&) {
    return Error(Reason::NoMemory);  // more than a vector can hold
  }
}

// No size walk here: the caller's span sets the limit, and the count returned may be smaller than
// the span.
Result<std::size_t> decompress(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) {
  BufferSink sink{out.data(), out.size()};
  if (Error error = UnpackMemory(packed, sink)) return error;
  return sink.Size;
}

Error compress(std::istream& in, std::ostream& out, const ProgressFn& progress) {
  return compress(in, out, CompressOptions{}, progress);
}

Error compress(std::istream& in, std::ostream& out, const CompressOptions& options,
               const ProgressFn& progress) {
  // IstreamFill tests only bad(), so a stream with just failbit set would read 0 bytes and pass
  // for the end of the input.
  if (!in) return Error(Reason::ReadFault);  // a stream that never opened is no empty input
  return Flushed(PackWith(IstreamFill(in), OstreamDrain(out), progress, options), out);
}

Error decompress(std::istream& in, std::ostream& out, const ProgressFn& progress) {
  // The same guard as in compress; without it a failed stream would look like an empty one.
  if (!in) return Error(Reason::ReadFault);
  return Flushed(UnpackWith(IstreamFill(in), OstreamDrain(out), progress), out);
}

Error compress(const ReadFn& read, const WriteFn& write, const ProgressFn& progress) {
  return compress(read, write, CompressOptions{}, progress);
}

Error compress(const ReadFn& read, const WriteFn& write, const CompressOptions& options,
               const ProgressFn& progress) {
  // Calling an empty std::function throws std::bad_function_call, so both are tested before any
  // work starts. An empty progress function is allowed.
  if (!read || !write) return Error(Reason::InvalidHandle);
  return PackWith(CallbackFill(read), CallbackDrain(write), progress, options);
}

Error decompress(const ReadFn& read, const WriteFn& write, const ProgressFn& progress) {
  if (!read || !write) return Error(Reason::InvalidHandle);
  return UnpackWith(CallbackFill(read), CallbackDrain(write), progress);
}

namespace {

// An input read by position from the workers' threads: the first failure,
// or exception, is kept for the caller's thread.
struct ReadAtSource {
  const ReadAtFn& ReadAt;
  std::uint64_t Length;
  std::mutex Mutex;
  Error Failure;
  std::exception_ptr Thrown;

  std::uint64_t Size() const { return Length; }
  bool Read(std::uint64_t pos, std::size_t n, std::uint8_t* into) {
    try {
      Result<std::size_t> got = ReadAt(pos, {into, n});
      if (got && *got == n) return true;
      std::lock_guard lock(Mutex);
      if (!Failure) Failure = got ? Error(Reason::ReadFault) : got.error();
    } catch (...) {
      std::lock_guard lock(Mutex);
      if (!Thrown) Thrown = std::current_exception();
    }
    return false;
  }
};

Error PackByPosition(const ReadAtFn& read_at, std::uint64_t size, const WriteFn& write,
                     const CompressOptions& options, const ProgressFn& progress) {
  // The input is cut into stretches by its size, with a record kept for
  // each (a size too large for that, near 2^64 say, goes to the trees): an
  // input that ends long before its size is found out by its last byte
  // first, before anything is kept or written.
  std::uint8_t last = 0;
  Result<std::size_t> got = read_at(size - 1, {&last, 1});
  if (!got) return got.error();
  if (*got != 1) return Error(Reason::ReadFault);
  std::unique_ptr<std::uint8_t[]> half(new (std::nothrow) std::uint8_t[IoChunk]);
  if (!half) return Error(Reason::NoMemory);
  auto drain = CallbackDrain(write);
  ChunkSink<decltype(drain)> out{drain, half.get(), IoChunk};
  Status code = Append(out, reinterpret_cast<const std::uint8_t*>(Signature), SignatureSize);
  if (code) return ErrorOf(code);
  ReadAtSource in{read_at, size, {}, {}, {}};
  try {
    SegmentEncoder encoder(options.threads);
    code = encoder.Encode(in, out, [&](std::uint64_t done) {
      if (progress) progress(done, size);
    });
  } catch (const std::bad_alloc&) {
    return Error(Reason::NoMemory);
  } catch (const std::system_error&) {
    return Error(Reason::NoMemory);  // a lock the system refused
  }
  if (in.Thrown) std::rethrow_exception(in.Thrown);
  if (in.Failure) return in.Failure;
  return code ? ErrorOf(code) : ErrorOf(out.Flush());
}

}  // namespace

Error compress(const ReadAtFn& read_at, std::uint64_t size, const WriteFn& write,
               const CompressOptions& options, const ProgressFn& progress) {
  if (!read_at || !write) return Error(Reason::InvalidHandle);
  if (SegmentEncoder::Worth(size, options.threads))
    return PackByPosition(read_at, size, write, options, progress);
  // Too short to cut: read in turn, from the start.
  std::uint64_t offset = 0;
  ReadFn read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (want == 0) return std::size_t{0};
    Result<std::size_t> got = read_at(offset, buffer.first(want));
    if (!got) return got.error();
    if (*got != want) return Error(Reason::ReadFault);
    offset += want;
    return want;
  };
  if (!progress) return compress(read, write, options);
  return compress(read, write, options,
                  [&](std::uint64_t done, std::optional<std::uint64_t>) { progress(done, size); });
}

}  // namespace kolpack
