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
#include <optional>

#include "coder.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "platform/platform.hpp"
#include "status.hpp"

namespace kolpack {

// Told of the input's bytes as the pass reads them.
class PassProgress {
 public:
  // The bytes read so far, and the input's size when it is a regular file.
  // Answers false to stop the pass.
  virtual bool Advance(std::uint64_t done, std::optional<std::uint64_t> total) = 0;

 protected:
  ~PassProgress() = default;
};

// Input half of WorkBuffer, refilled from the input file 8192 bytes at a time.
// A failed read ends the input like the end of the file, and is kept in
// ReadError so that the pass can fail with it.
struct FileSource {
  Platform* Host = nullptr;
  FileHandle InHandle = -1;
  std::uint8_t* Half = nullptr;
  std::uint16_t InPos = IoChunk;
  std::uint16_t InCount = IoChunk;
  Status ReadError;
  PassProgress* Progress = nullptr;
  std::uint64_t Done = 0;
  std::optional<std::uint64_t> Total;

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
  // Counts bytes read from the input and tells the progress of them; false
  // when it stops the pass (ReadError then says so).
  bool Counted(std::uint32_t got);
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
  Status Commit(std::size_t n) {
    const std::size_t count = OutCount + n;
    if (count < IoChunk) {
      OutCount = static_cast<std::uint16_t>(count);
      return {};
    }
    if (Status code = FlushOutput(IoChunk)) return code;
    OutCount = 0;
    return {};
  }
  std::uint8_t* StagingBlock() { return Half; }
  std::size_t Pending() const { return OutCount; }
  Status FlushOutput(unsigned count);
};

// Everything one operation uses, in the one block it allocates.
struct Operation {
  std::uint8_t WorkBuffer[2 * IoChunk];
  std::uint8_t HeaderBuf[SignatureSize];
  FileSource In;
  FileSink Out;
  // The output while it is written; only it is ever removed.
  NewFile Target;
  PassProgress* Progress = nullptr;
  EncoderState Coder;
};

Status PackPass(Platform& host, const char* input, const char* output, Operation& op);
Status UnpackPass(Platform& host, const char* input, const char* output, Operation& op);

// Steps of a pass on files that the caller opened and keeps: the same-file
// test, the signature step, the coding loop and the final flush.
Status PackHandles(Platform& host, FileHandle input, FileHandle output, Operation& op);
Status UnpackHandles(Platform& host, FileHandle input, FileHandle output, Operation& op);

}  // namespace kolpack
