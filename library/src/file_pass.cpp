// SPDX-License-Identifier: MIT
#include "file_pass.hpp"

#include "decoder.hpp"
#include "encoder.hpp"

namespace kolpack {

bool FileSource::Refill() {
  if (ReadError != 0) return false;  // a failed input stays ended
  std::uint32_t got = 0;
  if (std::uint16_t code = Host->Read(InHandle, Half, IoChunk, got)) {
    ReadError = code;
    return false;
  }
  if (got == 0) {
    InCount = 0;
    return false;
  }
  InCount = static_cast<std::uint16_t>(got);
  InPos = 0;
  return true;
}

std::uint16_t FileSink::FlushOutput(unsigned count) {
  if (count == 0) return 0;
  std::uint32_t done = 0;
  if (std::uint16_t code = Host->Write(OutHandle, Half, count, done)) return code;
  return done < count ? ResultDiskFull : 0;
}

namespace {

std::uint16_t WriteSignature(Platform& host, Operation& op) {
  std::uint32_t done = 0;
  if (std::uint16_t code = host.Write(op.Out.OutHandle, Signature, SignatureSize, done))
    return code;
  return done < SignatureSize ? ResultDiskFull : 0;
}

std::uint16_t CheckSignature(Platform& host, Operation& op) {
  std::uint32_t got = 0;
  if (std::uint16_t code = host.Read(op.In.InHandle, op.HeaderBuf, SignatureSize, got)) return code;
  if (got < SignatureSize) return ResultNotPacked;
  for (unsigned i = 0; i < SignatureSize; ++i)
    if (op.HeaderBuf[i] != static_cast<std::uint8_t>(Signature[i])) return ResultNotPacked;
  return 0;
}

std::uint16_t Encode(Operation& op) { return EncodeFastest(op.Coder, op.In, op.Out); }
std::uint16_t Decode(Operation& op) { return DecodeStream(op.Coder.Forest.Window, op.In, op.Out); }

// The steps shared by both passes; they differ in the signature step and the
// coding loop.
template <std::uint16_t (*SignatureStep)(Platform&, Operation&),
          std::uint16_t (*CodingLoop)(Operation&)>
std::uint16_t RunPass(Platform& host, const char* input, const char* output, Operation& op) {
  op.In = FileSource{&host, -1, op.WorkBuffer};
  op.Out = FileSink{&host, -1, op.WorkBuffer + IoChunk};
  op.OutCreated = false;

  if (std::uint16_t code = host.Create(output, op.Out.OutHandle)) return code;
  op.OutCreated = host.IdentifyHandle(op.Out.OutHandle, op.OutId) == 0;
  if (std::uint16_t code = host.Open(input, op.In.InHandle)) {
    host.Close(op.Out.OutHandle);
    return code;
  }
  // A name that reached no file before the create (so the same-file test
  // could not see it) may now open the new output itself.
  FileId inId;
  if (op.OutCreated && host.IdentifyHandle(op.In.InHandle, inId) == 0 &&
      inId.volume == op.OutId.volume && inId.index == op.OutId.index) {
    host.Close(op.In.InHandle);
    host.Close(op.Out.OutHandle);
    return ResultSameFile;
  }

  std::uint16_t result = SignatureStep(host, op);
  if (result == 0) result = CodingLoop(op);
  // A read that failed while coding ended the input early: never a success.
  if (result == 0) result = op.In.ReadError;
  if (result == 0) result = op.Out.FlushOutput(op.Out.OutCount);
  if (result == 0) {
    FileTime stamp;
    if (host.GetFileTime(op.In.InHandle, stamp) == 0) host.SetFileTime(op.Out.OutHandle, stamp);
  }

  host.Close(op.In.InHandle);
  // Delayed write errors surface at the close of the output.
  std::uint16_t closed = host.Close(op.Out.OutHandle);
  if (result == 0) result = closed;
  return result;
}

}  // namespace

std::uint16_t PackPass(Platform& host, const char* input, const char* output, Operation& op) {
  return RunPass<WriteSignature, Encode>(host, input, output, op);
}

std::uint16_t UnpackPass(Platform& host, const char* input, const char* output, Operation& op) {
  return RunPass<CheckSignature, Decode>(host, input, output, op);
}

}  // namespace kolpack
