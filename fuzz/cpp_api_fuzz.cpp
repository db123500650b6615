// SPDX-License-Identifier: MIT
// Fuzz target: the C++ interface over memory (into vectors and into
// caller's buffers of sizes around the exact one) and over reader and writer
// callbacks, whose reads and writes come in pieces of sizes that the input
// chooses. The first input byte seeds those sizes; the rest is the data.
//
// Both ways in must give the bytes of the coding core run directly: the
// signature and the token stream when compressing, the restored data when
// decompressing (the data read as a token stream behind the signature).
// A reader or writer that fails must end the operation with its error,
// and a writer is never called again after it failed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "format.hpp"
#include "fuzz_common.hpp"
#include "kolpack/kolpack.hpp"

namespace {

using kolpack::fuzz::Bytes;
using kolpack::fuzz::Fail;
using kolpack::fuzz::Pieces;
using kolpack::fuzz::WithSignature;

// A reader over `data` that fails its `fail_at`-th call (0: never) and
// counts its calls in `calls`.
kolpack::ReadFn Reader(const Bytes& data, std::uint32_t seed, unsigned fail_at = 0,
                       std::shared_ptr<unsigned> calls = std::make_shared<unsigned>(0)) {
  auto pos = std::make_shared<std::size_t>(0);
  auto pieces = std::make_shared<Pieces>(seed);
  return [&data, pos, calls, pieces,
          fail_at](std::span<std::uint8_t> buffer) -> kolpack::Result<std::size_t> {
    if (++*calls == fail_at) return kolpack::Error(kolpack::Reason::ReadFault);
    // Pieces of 1 to 9000 bytes.
    std::size_t n = std::min({pieces->Upto(9000), buffer.size(), data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buffer.data());
    *pos += n;
    return n;
  };
}

// A writer into `out` that fails its `fail_at`-th call (0: never) and
// counts its calls in `calls`.
kolpack::WriteFn Writer(Bytes& out, unsigned fail_at = 0,
                        std::shared_ptr<unsigned> calls = std::make_shared<unsigned>(0)) {
  auto failed = std::make_shared<bool>(false);
  return [&out, calls, failed, fail_at](std::span<const std::uint8_t> bytes) -> kolpack::Error {
    if (*failed) Fail("a writer called again after it failed");
    if (++*calls == fail_at) {
      *failed = true;
      return kolpack::Error(kolpack::Reason::WriteFault);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  kolpack::fuzz::Split split;
  if (!kolpack::fuzz::SplitInput(input, size, 1, split)) return 0;
  const std::uint32_t seed = kolpack::fuzz::Seed(split.settings[0]);
  const Bytes data = split.Data();

  // Compressing.
  const Bytes stream = kolpack::fuzz::Encode(data.data(), data.size());
  const Bytes packed = WithSignature(stream.data(), stream.size());
  auto memory = kolpack::compress(data);
  if (!memory || *memory != packed) Fail("Compress of memory differs from the core");
  Bytes streamed;
  auto pack_reads = std::make_shared<unsigned>(0), pack_writes = std::make_shared<unsigned>(0);
  if (kolpack::compress(Reader(data, seed, 0, pack_reads), Writer(streamed, 0, pack_writes)))
    Fail("Compress of a reader failed");
  if (streamed != packed) Fail("Compress of a reader differs from the core");
  auto back = kolpack::decompress(packed);
  if (!back || *back != data) Fail("round trip through memory changed the bytes");

  // Decompressing the data as a token stream behind the signature.
  const Bytes file = WithSignature(data.data(), data.size());
  const Bytes restored = kolpack::fuzz::Decode(data.data(), data.size());
  auto unpacked = kolpack::decompress(file);
  if (!unpacked || *unpacked != restored) Fail("Decompress of memory differs from the core");
  Bytes drained;
  auto unpack_reads = std::make_shared<unsigned>(0), unpack_writes = std::make_shared<unsigned>(0);
  if (kolpack::decompress(Reader(file, seed, 0, unpack_reads), Writer(drained, 0, unpack_writes)))
    Fail("Decompress of a reader failed");
  if (drained != restored) Fail("Decompress of a reader differs from the core");

  // Into caller's buffers of a size the seed picks around the exact one:
  // room enough gives the same bytes, one byte short is refused.
  auto room = [&](std::size_t exact) {
    return exact + 2 - std::min<std::size_t>(exact + 2, seed % 5);
  };
  Bytes pack_room(room(packed.size())), unpack_room(room(restored.size()));
  auto into_pack = kolpack::compress(data, pack_room);
  if (pack_room.size() >= packed.size()
          ? !into_pack || *into_pack != packed.size() ||
                !std::equal(packed.begin(), packed.end(), pack_room.begin())
          : into_pack || into_pack.error().reason() != kolpack::Reason::OutputTooSmall)
    Fail("Compress into a buffer: other bytes, or room short not refused");
  auto into_unpack = kolpack::decompress(file, unpack_room);
  if (unpack_room.size() >= restored.size()
          ? !into_unpack || *into_unpack != restored.size() ||
                !std::equal(restored.begin(), restored.end(), unpack_room.begin())
          : into_unpack || into_unpack.error().reason() != kolpack::Reason::OutputTooSmall)
    Fail("Decompress into a buffer: other bytes, or room short not refused");

  // The data itself, unless it starts with the signature, is refused.
  const bool signed_ =
      data.size() >= 8 && std::equal(data.begin(), data.begin() + 8, kolpack::Signature);
  auto plain = kolpack::decompress(data);
  if (!signed_ && (plain || plain.error().code() != 11))
    Fail("data without the signature not refused");

  // Failing readers and writers, at a call that the seed picks: any call
  // that the clean run made must end the operation with that failure.
  const unsigned fail_at = 1 + seed % 7;
  auto expect = [](kolpack::Error e, bool failed, kolpack::Reason reason, const char* what) {
    if (failed ? e.reason() != reason : static_cast<bool>(e)) Fail(what);
  };
  Bytes ignored;
  expect(kolpack::compress(Reader(data, seed, fail_at), Writer(ignored)), fail_at <= *pack_reads,
         kolpack::Reason::ReadFault, "Compress: a failed read not reported, or a failure made up");
  ignored.clear();
  expect(kolpack::compress(Reader(data, seed), Writer(ignored, fail_at)), fail_at <= *pack_writes,
         kolpack::Reason::WriteFault,
         "Compress: a failed write not reported, or a failure made up");
  ignored.clear();
  expect(kolpack::decompress(Reader(file, seed, fail_at), Writer(ignored)),
         fail_at <= *unpack_reads, kolpack::Reason::ReadFault,
         "Decompress: a failed read not reported, or a failure made up");
  ignored.clear();
  expect(kolpack::decompress(Reader(file, seed), Writer(ignored, fail_at)),
         fail_at <= *unpack_writes, kolpack::Reason::WriteFault,
         "Decompress: a failed write not reported, or a failure made up");
  return 0;
}
