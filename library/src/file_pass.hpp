// SPDX-License-Identifier: MIT
// The file pass: one whole compression or decompression of a file into a
// file, with the buffered byte input and output that the coding loops see.
//
// The operation's block holds all of its state: the two 8192-byte halves of
// WorkBuffer, the counters, the ring and the forest. Nothing is shared
// between operations, so they may run on several threads at once.
#pragma once

#include <cstdint>
#include <cstring>

#include "coder.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "platform/platform.hpp"

namespace kolpack {

inline constexpr std::uint16_t ResultSameFile = 5;
inline constexpr std::uint16_t ResultDiskFull = 5;
inline constexpr std::uint16_t ResultNotPacked = 11;

// Input half of WorkBuffer, refilled from the input file 8192 bytes at a time.
// A failed read ends the input like the end of the file, and is kept in
// ReadError so that the pass can fail with it.
struct FileSource {
  Platform* Host = nullptr;
  FileHandle InHandle = -1;
  std::uint8_t* Half = nullptr;
  std::uint16_t InPos = IoChunk;
  std::uint16_t InCount = IoChunk;
  std::uint16_t ReadError = 0;

  void Reset() {
    InPos = IoChunk;
    InCount = IoChunk;
  }
  const std::uint8_t* Peek() const { return Half + InPos; }
  // After a read of 0 bytes InCount is 0 while InPos still stands where it was.
  std::size_t Available() const { return InPos < InCount ? InCount - InPos : 0u; }
  void Skip(std::size_t n) { InPos = static_cast<std::uint16_t>(InPos + n); }
  // Reads the next half; false at the end of the file or after a failed read.
  bool Refill();
};

// Output half of WorkBuffer, written to the output file when it is full.
struct FileSink {
  Platform* Host = nullptr;
  FileHandle OutHandle = -1;
  std::uint8_t* Half = nullptr;
  std::uint16_t OutCount = 0;

  void Reset() { OutCount = 0; }
  Room AppendBuffer(std::size_t) { return {Half + OutCount, IoChunk - OutCount}; }
  // Counts the bytes now in the half; a full half is written at once, and on
  // failure the count stays as it was.
  std::uint16_t Commit(std::size_t n) {
    const std::size_t count = OutCount + n;
    if (count < IoChunk) {
      OutCount = static_cast<std::uint16_t>(count);
      return 0;
    }
    if (std::uint16_t code = FlushOutput(IoChunk)) return code;
    OutCount = 0;
    return 0;
  }
  std::uint8_t* StagingBlock() { return Half; }
  std::size_t Pending() const { return OutCount; }
  std::uint16_t FlushOutput(unsigned count);
};

// Everything one operation uses, in the one block it allocates.
struct Operation {
  std::uint8_t WorkBuffer[2 * IoChunk];
  std::uint8_t HeaderBuf[SignatureSize];
  FileSource In;
  FileSink Out;
  // The file that the create made, so that only it is ever deleted.
  FileId OutId;
  bool OutCreated = false;
  EncoderState Coder;
};

std::uint16_t PackPass(Platform& host, const char* input, const char* output, Operation& op);
std::uint16_t UnpackPass(Platform& host, const char* input, const char* output, Operation& op);

}  // namespace kolpack
