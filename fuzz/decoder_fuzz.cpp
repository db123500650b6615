// SPDX-License-Identifier: MIT
// Fuzz target: the decoder on any token stream.
//
// Every byte string is a valid stream, so the decoder must finish on each
// one with success, stay inside its ring (which gets exactly the bytes it
// is due, so that AddressSanitizer sees any stray access), and produce at
// most 8.5 bytes per stream byte (a flag byte and eight references of
// length 18 give 144 bytes for 17). Its output is compared with a plain
// reading of the format rules, also where the decoder writes into a sink's
// staging block, and runs whose sink fails part way must stop at once with
// the sink's code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder.hpp"
#include "failing_sink.hpp"
#include "fuzz_common.hpp"
#include "memory_io.hpp"

namespace {

using kolpack::fuzz::Bytes;
using kolpack::fuzz::Check;
using kolpack::fuzz::Fail;

// The reading rules, one by one, over a ring of 4096 spaces.
Bytes ReadStream(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> ring(4096, 0x20);
  unsigned write = 4078;
  Bytes out;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t flags = data[i++];
    for (int item = 0; item < 8; ++item) {
      if (flags & (1u << item)) {
        if (i >= size) return out;
        out.push_back(ring[write] = data[i++]);
        write = (write + 1) % 4096;
      } else {
        if (i + 1 >= size) return out;
        unsigned position = data[i] + 256u * (data[i + 1] >> 4);
        unsigned length = (data[i + 1] & 15u) + 3;
        i += 2;
        for (unsigned k = 0; k < length; ++k) {
          std::uint8_t b = ring[(position + k) % 4096];
          out.push_back(ring[write] = b);
          write = (write + 1) % 4096;
        }
      }
    }
  }
  return out;
}

// The same as a sink of single bytes, and as one that also takes several
// bytes at once, as the file pass's sink does, so that the decoder's block
// copies meet the failure too.
struct FailingByteSink : kolpack::test::FailingSink {};
struct FailingBlockSink : kolpack::test::FailingSink {
  kolpack::Status PutBytes(const std::uint8_t* bytes, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      if (kolpack::Status code = PutByte(bytes[i])) return code;
    return {};
  }
};

// Decodes with `sink` failing at byte `fail_at` and checks where it stopped.
template <class Sink>
void DecodeFailing(std::uint8_t* window, const std::uint8_t* data, std::size_t size,
                   const Bytes& out, std::size_t fail_at) {
  Bytes taken;
  kolpack::MemorySource again{data, size};
  Sink failing{{taken, fail_at}};
  if (kolpack::DecodeStream(window, again, failing) != kolpack::Status::FromSystem(29))
    Fail("the sink's failure not returned");
  if (taken.size() != fail_at || !std::equal(taken.begin(), taken.end(), out.begin()))
    Fail("other bytes before the sink's failure");
  Check(failing.OfferedAfterRefusal == 0, "a byte offered after the sink failed");
}

// The file pass's kind of sink: the decoder writes into its block of IoChunk
// bytes (allocated alone, so that AddressSanitizer sees any access outside
// it), which is taken whole when full; the `fail_at`-th full block is refused.
struct StagingSink {
  Bytes& Taken;
  std::size_t FailAt = SIZE_MAX;
  std::unique_ptr<std::uint8_t[]> Block = std::make_unique<std::uint8_t[]>(kolpack::IoChunk);
  std::size_t Count = 0;
  std::size_t Full = 0;
  bool Refused = false;

  void Reset() { Count = 0; }
  kolpack::Room AppendBuffer(std::size_t) {
    return {Block.get() + Count, kolpack::IoChunk - Count};
  }
  std::uint8_t* StagingBlock() { return Block.get(); }
  std::size_t Pending() const { return Count; }
  kolpack::Status Commit(std::size_t n) {
    if (Refused) Fail("bytes committed after the sink failed");
    if (Count + n > kolpack::IoChunk) Fail("more committed than the block holds");
    if (Count + n < kolpack::IoChunk) {
      Count += n;
      return {};
    }
    if (Full++ == FailAt) {
      Refused = true;
      return kolpack::Status::FromSystem(29);
    }
    Taken.insert(Taken.end(), Block.get(), Block.get() + kolpack::IoChunk);
    Count = 0;
    return {};
  }
};

// Hands out its bytes one at a time only, so that no group is taken whole.
struct ByteSource {
  kolpack::MemorySource Bytes;
  void Reset() {}
  bool GetByte(std::uint8_t& byte) { return kolpack::GetByte(Bytes, byte); }
};

template <class Source>
void DecodeStaged(const std::uint8_t* data, std::size_t size, const Bytes& out) {
  auto window = std::make_unique<std::uint8_t[]>(kolpack::WindowBytes);
  Bytes taken;
  Source source{data, size};
  StagingSink sink{taken};
  if (kolpack::DecodeStream(window.get(), source, sink)) Fail("a stream refused (staged)");
  taken.insert(taken.end(), sink.Block.get(), sink.Block.get() + sink.Count);
  if (taken != out) Fail("staged output differs from the reading rules");

  std::size_t blocks = out.size() / kolpack::IoChunk;
  if (blocks == 0) return;
  Bytes before;
  Source again{data, size};
  StagingSink failing{before, data[size - 1] % blocks};
  if (kolpack::DecodeStream(window.get(), again, failing) != kolpack::Status::FromSystem(29))
    Fail("the staging sink's failure not returned");
  if (before.size() != failing.FailAt * kolpack::IoChunk ||
      !std::equal(before.begin(), before.end(), out.begin()))
    Fail("other bytes before the staging sink's failure");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto window = std::make_unique<std::uint8_t[]>(kolpack::WindowBytes);

  Bytes out;
  kolpack::MemorySource source{data, size};
  kolpack::VectorSink sink{out};
  if (kolpack::DecodeStream(window.get(), source, sink)) Fail("a stream refused");
  if (source.Pos != size) Fail("the stream not read to its end");
  if (out.size() * 2 > size * 17) Fail("more than 8.5 bytes out per byte in");
  if (out != ReadStream(data, size)) Fail("output differs from the reading rules");
  DecodeStaged<kolpack::MemorySource>(data, size, out);
  DecodeStaged<ByteSource>(data, size, out);

  if (out.empty()) return 0;
  // Fail the sink at a byte chosen by the stream itself, taking bytes one
  // at a time and in blocks.
  std::size_t fail_at = (data[0] * 257u + size) % out.size();
  DecodeFailing<FailingByteSink>(window.get(), data, size, out, fail_at);
  DecodeFailing<FailingBlockSink>(window.get(), data, size, out, fail_at);
  return 0;
}
