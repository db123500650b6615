// SPDX-License-Identifier: MIT
// Hex vectors, CRC-32, the coding core run over memory, sample inputs and
// the corpus files, for the tests.
#include "test_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "decoder.hpp"
#include "memory_io.hpp"

namespace kolpack {

// Turns bytes into readable text and back, and runs the encoder and decoder between vectors in
// memory. Encode and Decode wrap a vector as source and another as sink, and throw when the stream
// function reports a failure, so a test gets either the whole result or an exception. PrintTo is
// in kolpack rather than kolpack::test so that GoogleTest finds it by argument-dependent lookup on
// a Status.
void PrintTo(const Status& status, std::ostream* os) {
  switch (status.kind()) {
    case Status::Kind::Ok:
      *os << "Ok";
      return;
    case Status::Kind::SameFile:
      *os << "SameFile";
      return;
    case Status::Kind::DiskFull:
      *os << "DiskFull";
      return;
    case Status::Kind::NotCompressed:
      *os << "NotCompressed";
      return;
    case Status::Kind::NoMemory:
      *os << "NoMemory";
      return;
    case Status::Kind::NoRoom:
      *os << "NoRoom";
      return;
    case Status::Kind::System:
      *os << "System(" << status.system_code() << ")";
      return;
    case Status::Kind::Stopped:
      *os << "Stopped";
      return;
  }
}

}  // namespace kolpack

namespace kolpack::test {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  // -1 means that no first digit is waiting for its partner.
  int high = -1;
  // Characters other than hex digits are skipped, even between the digits of a pair: "1F 8b" and
  // "1 F8b" both give 1F 8B. The 0 of a "0x" prefix counts as a digit, so "0x1F" has three and
  // throws.
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0)
      high = v;
    else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint32_t Crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // The subtraction makes a mask from the low bit: all ones when it is 1, zero when it is 0, so
    // the polynomial is applied without a branch. The text "123456789" gives CBF43926.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Bytes Encode(const Bytes& input, EncoderState& state) {
  Bytes out;
  MemorySource source{input.data(), input.size()};
  VectorSink sink{out};
  if (EncodeStream(state, source, sink)) throw std::runtime_error("encode failed");
  return out;
}

Bytes Encode(const Bytes& input) {
  // A new state for each call, so the result does not depend on an earlier encode.
  auto state = std::make_unique<EncoderState>();
  return Encode(input, *state);
}

Bytes Decode(const Bytes& stream) {
  // make_unique zeroes the array, so each decode starts from the same window.
  auto window = std::make_unique<std::uint8_t[]>(WindowBytes);
  Bytes out;
  MemorySource source{stream.data(), stream.size()};
  VectorSink sink{out};
  if (DecodeStream(window.get(), source, sink)) throw std::runtime_error("decode failed");
  return out;
}

Bytes Packed(const Bytes& stream) {
  Bytes out(SignatureSize + stream.size());
  std::memcpy(out.data(), Signature, SignatureSize);
  std::copy(stream.begin(), stream.end(), out.begin() + SignatureSize);
  return out;
}

Bytes NumbersInput() {
  Bytes out;
  char buf[8];
  for (int i = 0; i < 3000; ++i) {
    // Five digits, a space and the closing null take 7 of the 8 bytes. Only the first 6 are
    // copied: 42 adds "00042 ", and the whole input is 18000 bytes.
    std::snprintf(buf, sizeof buf, "%05d ", i);
    out.insert(out.end(), buf, buf + 6);
  }
  return out;
}

std::vector<std::filesystem::path> CorpusFiles() {
  // KOLPACK_CORPUS names the folder; otherwise the build's corpus folder.
  std::filesystem::path dir = KOLPACK_CORPUS_DIR;
  if (const char* env = std::getenv("KOLPACK_CORPUS")) dir = env;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec given, a missing folder yields an empty list instead of an exception.
  if (!std::filesystem::is_directory(dir, ec)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().filename() != "README.md")
      files.push_back(entry.path());
  // Directory order is unspecified; sorting gives the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kolpack::test
