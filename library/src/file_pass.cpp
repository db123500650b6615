// SPDX-License-Identifier: MIT
// The file pass: create the new output, open the input, the signature step,
// the coding loop, the final flush, the input's time stamp and mode on the
// output's handle, both closes, and last the output's name.
#include "file_pass.hpp"

#include "decoder.hpp"
#include "encoder.hpp"

namespace kolpack {

bool FileSource::Counted(std::uint32_t got) {
  Done += got;
  if (Progress == nullptr || Progress->Advance(Done, Total)) return true;
  ReadError = Status::Kind::Stopped;
  return false;
}

bool FileSource::Refill() {
  if (ReadError) return false;  // a failed input stays ended
  std::uint32_t got = 0;
  if (Status code = Status::FromSystem(Host->Read(InHandle, Half, IoChunk, got))) {
    ReadError = code;
    return false;
  }
  if (got == 0 || !Counted(got)) {
    InCount = 0;
    return false;
  }
  InCount = static_cast<std::uint16_t>(got);
  InPos = 0;
  return true;
}

Status FileSink::FlushOutput(unsigned count) {
  if (count == 0) return {};
  std::uint32_t done = 0;
  if (Status code = Status::FromSystem(Host->Write(OutHandle, Half, count, done))) return code;
  return done < count ? Status::Kind::DiskFull : Status();
}

namespace {

Status WriteSignature(Platform& host, Operation& op) {
  std::uint32_t done = 0;
  if (Status code =
          Status::FromSystem(host.Write(op.Out.OutHandle, Signature, SignatureSize, done)))
    return code;
  return done < SignatureSize ? Status::Kind::DiskFull : Status();
}

Status CheckSignature(Platform& host, Operation& op) {
  std::uint32_t got = 0;
  if (Status code = Status::FromSystem(host.Read(op.In.InHandle, op.HeaderBuf, SignatureSize, got)))
    return code;
  if (got > 0 && !op.In.Counted(got)) return op.In.ReadError;
  if (got < SignatureSize) return Status::Kind::NotCompressed;
  for (unsigned i = 0; i < SignatureSize; ++i)
    if (op.HeaderBuf[i] != static_cast<std::uint8_t>(Signature[i]))
      return Status::Kind::NotCompressed;
  return {};
}

Status Encode(Operation& op) { return EncodeFastest(op.Coder, op.In, op.Out); }
Status Decode(Operation& op) { return DecodeStream(op.Coder.Forest.Window, op.In, op.Out); }

using Step = Status (*)(Platform&, Operation&);
using Loop = Status (*)(Operation&);

bool SameId(const FileId& a, const FileId& b) { return a.volume == b.volume && a.index == b.index; }

void Begin(Platform& host, Operation& op, FileHandle input, FileHandle output) {
  op.In = FileSource{};
  op.In.Host = &host;
  op.In.InHandle = input;
  op.In.Half = op.WorkBuffer;
  op.In.Progress = op.Progress;
  op.Out = FileSink{};
  op.Out.Host = &host;
  op.Out.OutHandle = output;
  op.Out.Half = op.WorkBuffer + IoChunk;
}

// The steps on two open files: the signature step, the coding loop and the
// final flush.
template <Step SignatureStep, Loop CodingLoop>
Status CodeFiles(Platform& host, Operation& op) {
  Status result = SignatureStep(host, op);
  if (!result) result = CodingLoop(op);
  // A read that failed while coding ended the input early: never a success.
  if (!result) result = op.In.ReadError;
  if (!result) result = op.Out.FlushOutput(op.Out.OutCount);
  return result;
}

template <Step SignatureStep, Loop CodingLoop>
Status RunPass(Platform& host, const char* input, const char* output, Operation& op) {
  Begin(host, op, -1, -1);
  op.Target = NewFile{};

  if (Status code = Status::FromSystem(host.Create(output, op.Target))) return code;
  op.Out.OutHandle = op.Target.Handle;
  FileId out_id;
  const bool out_known = host.IdentifyHandle(op.Out.OutHandle, out_id) == 0;
  if (std::uint16_t code = host.Open(input, op.In.InHandle)) {
    host.Close(op.Out.OutHandle);
    // An input that does not exist yet may be the name the new file is to
    // take: one file named twice, which no identity could show.
    if (code == KOLPACK_DOS_FILE_NOT_FOUND && !op.Target.Direct &&
        host.NamesTarget(input, op.Target))
      return Status::Kind::SameFile;
    return Status::FromSystem(code);
  }
  FileId in_id;
  const bool in_known = host.IdentifyHandle(op.In.InHandle, in_id) == 0;
  if (in_known && in_id.regular) op.In.Total = in_id.size;

  // The new file, or the device written in place, may be the input itself.
  Status result;
  if (in_known && out_known && SameId(in_id, out_id)) result = Status::Kind::SameFile;
  if (!result) result = CodeFiles<SignatureStep, CodingLoop>(host, op);
  if (!result && !op.Target.Direct) {
    FileTime stamp;
    if (host.GetFileTime(op.In.InHandle, stamp) == 0) host.SetFileTime(op.Out.OutHandle, stamp);
    // What a plain create gives, narrowed by the input's permission bits
    // (the owner's alone when they are unknown): a private input never
    // makes a readable output.
    std::uint16_t narrow = in_known ? in_id.mode : 0700;
    // Made under another group than the input's (that of a folder which
    // hands its own to new files): the input's group, or where that cannot
    // be, a group that may do no more than everyone.
    if (in_known && out_known && in_id.group != out_id.group &&
        host.SetFileGroup(op.Out.OutHandle, in_id.group) != 0)
      narrow &= static_cast<std::uint16_t>(~070u | ((narrow & 07u) << 3));
    result = Status::FromSystem(host.SetFileMode(op.Out.OutHandle, op.Target.Mode & narrow & 0777));
  }

  host.Close(op.In.InHandle);
  // Delayed write errors surface at the close of the output.
  Status closed = Status::FromSystem(host.Close(op.Out.OutHandle));
  if (!result) result = closed;
  // The output takes its name only when it is whole.
  if (!result && !op.Target.Direct) result = Status::FromSystem(host.Commit(op.Target));
  return result;
}

template <Step SignatureStep, Loop CodingLoop>
Status RunOnHandles(Platform& host, FileHandle input, FileHandle output, Operation& op) {
  Begin(host, op, input, output);
  FileId in_id, out_id;
  const bool in_known = host.IdentifyHandle(input, in_id) == 0;
  if (in_known && in_id.regular) op.In.Total = in_id.size;
  if (in_known && in_id.regular && host.IdentifyHandle(output, out_id) == 0 &&
      SameId(in_id, out_id))
    return Status::Kind::SameFile;
  return CodeFiles<SignatureStep, CodingLoop>(host, op);
}

}  // namespace

Status PackPass(Platform& host, const char* input, const char* output, Operation& op) {
  return RunPass<WriteSignature, Encode>(host, input, output, op);
}

Status UnpackPass(Platform& host, const char* input, const char* output, Operation& op) {
  return RunPass<CheckSignature, Decode>(host, input, output, op);
}

Status PackHandles(Platform& host, FileHandle input, FileHandle output, Operation& op) {
  return RunOnHandles<WriteSignature, Encode>(host, input, output, op);
}

Status UnpackHandles(Platform& host, FileHandle input, FileHandle output, Operation& op) {
  return RunOnHandles<CheckSignature, Decode>(host, input, output, op);
}

}  // namespace kolpack
