// SPDX-License-Identifier: MIT
// Fuzz target: the round trip. Any input encodes to the bytes of the plain
// encoder (plain_encoder.hpp), to a stream that decodes back to it, and the
// stream keeps the writer's rules: groups of eight
// items with a final group of none to seven (a lone flag byte after a full
// one), unused flag bits 0, references only to positions 1 to 4078 behind
// the write position, and no more than one flag byte per eight literals
// beyond the input's size. A state left over from the previous input, a
// source of single bytes and the build for processors with LZCNT must give
// the same bytes, and a sink that fails part way must end the encoding at
// once with its code.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoder.hpp"
#include "failing_sink.hpp"
#include "fuzz_common.hpp"
#include "memory_io.hpp"
#include "plain_encoder.hpp"

namespace {

using kolpack::fuzz::Bytes;
using kolpack::fuzz::Check;
using kolpack::fuzz::Encode;
using kolpack::fuzz::Fail;

#if KOLPACK_X86_64
// The encoder built for processors with LZCNT, as the library runs it there.
Bytes EncodeWithLzcnt(kolpack::EncoderState& state, const std::uint8_t* data, std::size_t size) {
  Bytes out;
  kolpack::MemorySource source{data, size};
  kolpack::VectorSink sink{out};
  if (kolpack::EncodeStreamLzcnt(state, source, sink)) Fail("encoding failed");
  return out;
}
#endif

// Walks the stream item by item and checks the layout the writer promises.
void CheckLayout(const Bytes& s, std::size_t input_size) {
  if (input_size == 0) {
    if (!s.empty()) Fail("bytes written for an empty input");
    return;
  }
  if (s.size() > input_size + input_size / 8 + 1) Fail("stream longer than all literals");
  std::size_t i = 0, produced = 0;
  unsigned write = kolpack::StartPos;
  for (;;) {
    if (i == s.size()) Fail("stream ends where a flag byte is due");
    const std::uint8_t flags = s[i++];
    int item = 0;
    for (; item < 8 && i < s.size(); ++item) {
      if (flags & (1u << item)) {
        ++i;
        ++produced;
        write = (write + 1) & kolpack::RingMask;
        continue;
      }
      if (i + 1 >= s.size()) Fail("stream ends inside a reference");
      unsigned position = kolpack::ReferencePosition(s[i], s[i + 1]);
      unsigned length = kolpack::ReferenceLength(s[i + 1]);
      unsigned behind = (write - position) & kolpack::RingMask;
      if (behind < 1 || behind > kolpack::StartPos) Fail("reference outside 1..4078 behind");
      i += 2;
      produced += length;
      write = (write + length) & kolpack::RingMask;
    }
    if (i == s.size()) {
      if (item == 8) Fail("no lone flag byte after a full last group");
      if ((flags >> item) != 0) Fail("flag bits set for places without items");
      break;
    }
  }
  if (produced != input_size) Fail("items cover another size than the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept between inputs: each stream must start from a clean state anyway.
  static auto used = std::make_unique<kolpack::EncoderState>();
  auto fresh = std::make_unique<kolpack::EncoderState>();

  Bytes stream = kolpack::fuzz::RoundTrip(*fresh, data, size);
  CheckLayout(stream, size);
  if (kolpack::plain::Encode(data, size) != stream) Fail("other bytes than the plain encoder's");

  if (Encode(*used, data, size) != stream) Fail("a used state gives other bytes");
  if (Encode<kolpack::OneByteSource>(*fresh, data, size) != stream)
    Fail("other bytes from a source of single bytes");
#if KOLPACK_X86_64
  if (kolpack::HasLzcnt() && EncodeWithLzcnt(*fresh, data, size) != stream)
    Fail("other bytes from the LZCNT build");
#endif

  if (stream.empty()) return 0;
  std::size_t fail_at = (data[size - 1] * 131u + size) % stream.size();
  Bytes taken;
  kolpack::MemorySource again{data, size};
  kolpack::test::FailingSink failing{taken, fail_at, kolpack::Status::Kind::DiskFull};
  if (kolpack::EncodeStream(*fresh, again, failing) !=
      kolpack::Status(kolpack::Status::Kind::DiskFull))
    Fail("the sink's failure not returned");
  if (taken.size() != fail_at || !std::equal(taken.begin(), taken.end(), stream.begin()))
    Fail("other bytes before the sink's failure");
  Check(failing.OfferedAfterRefusal == 0, "a byte offered after the sink failed");
  return 0;
}
