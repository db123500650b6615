// SPDX-License-Identifier: MIT
// Fuzz target: the streaming objects, fed in pieces of random sizes, against
// the one-shot functions. The first input byte seeds the piece sizes (from
// one byte up, one-byte runs often) and picks a vector or a writer as the
// output; the rest is the data.
//
// Compressing the data in pieces must give the bytes of compress(); the
// decoder, fed those bytes in pieces, must give the data back; and the data
// itself, read as a token stream behind the signature, must decode in
// pieces to what decompress() gives for it. A writer that refuses a call
// ends the stream with its error, answered again by every later call.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_common.hpp"
#include "kolpack/kolpack.hpp"

namespace {

using kolpack::fuzz::Bytes;
using kolpack::fuzz::Fail;
using kolpack::fuzz::Pieces;

// Feeds `data` in pieces, then finishes; gives the output or aborts on an error.
template <class Object>
Bytes Stream(const Bytes& data, std::uint32_t seed, bool to_vector, const char* what) {
  Bytes out;
  auto writer = [&out](std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) Fail("a writer called with no bytes");
    out.insert(out.end(), bytes.begin(), bytes.end());
    return kolpack::Error();
  };
  Object object = to_vector ? Object(out) : Object(kolpack::WriteFn(writer));
  Pieces pieces{seed};
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t n = std::min(pieces.Mixed(), data.size() - pos);
    if (object.write(std::span(data).subspan(pos, n))) Fail(what);
    pos += n;
  }
  if (object.finish()) Fail(what);
  return out;
}

// Feeds `data` in pieces to an object whose writer refuses its `fail_at`-th
// call: every call from then on must answer that refusal, and the writer
// is never called again. Gives whether the refusal came at all.
template <class Object>
bool StreamFailing(const Bytes& data, std::uint32_t seed, unsigned fail_at) {
  unsigned calls = 0;
  bool refused = false;
  Object object(kolpack::WriteFn([&](std::span<const std::uint8_t>) {
    if (refused) Fail("a writer called again after it refused");
    if (++calls < fail_at) return kolpack::Error();
    refused = true;
    return kolpack::Error(kolpack::Reason::DiskFull);
  }));
  auto check = [&](kolpack::Error e) {
    if (refused ? e.reason() != kolpack::Reason::DiskFull : static_cast<bool>(e))
      Fail("a refusal not answered, or an error made up");
  };
  Pieces pieces{seed};
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t n = std::min(pieces.Mixed(), data.size() - pos);
    check(object.write(std::span(data).subspan(pos, n)));
    pos += n;
  }
  check(object.finish());
  check(object.finish());
  return refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  kolpack::fuzz::Split split;
  if (!kolpack::fuzz::SplitInput(input, size, 1, split)) return 0;
  const std::uint32_t seed = kolpack::fuzz::Seed(split.settings[0]);
  const bool to_vector = split.settings[0] & 1;
  const Bytes data = split.Data();

  auto packed = kolpack::compress(data);
  if (!packed) Fail("compress failed");
  if (Stream<kolpack::StreamEncoder>(data, seed, to_vector, "encoder failed") != *packed)
    Fail("the encoder in pieces gives other bytes than compress");
  if (Stream<kolpack::StreamDecoder>(*packed, seed ^ 0x5bd1e995u, to_vector, "decoder failed") !=
      data)
    Fail("the decoder in pieces does not restore the data");

  // A writer that refuses a call the seed picks; with a single piece of
  // output or more there is a first call to refuse.
  const unsigned fail_at = 1 + (seed >> 16) % 4;
  if (!StreamFailing<kolpack::StreamEncoder>(data, seed, fail_at) && fail_at == 1)
    Fail("the encoder's first output never reached the writer");
  if (!StreamFailing<kolpack::StreamDecoder>(*packed, seed, fail_at) && fail_at == 1 &&
      !data.empty())
    Fail("the decoder's first output never reached the writer");

  const Bytes stream = kolpack::fuzz::WithSignature(data.data(), data.size());
  auto restored = kolpack::decompress(stream);
  if (!restored) Fail("decompress failed");
  if (Stream<kolpack::StreamDecoder>(stream, seed, !to_vector, "decoder failed on any stream") !=
      *restored)
    Fail("the decoder in pieces gives other bytes than decompress");
  return 0;
}
