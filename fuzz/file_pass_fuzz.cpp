// SPDX-License-Identifier: MIT
// Fuzz target: a whole pack or unpack operation (the same-file test, the
// block, the file pass and its buffered I/O) over a platform of files in
// memory whose reads come back in pieces of sizes that the input chooses,
// with one read or write failed, or cut short, at a call it chooses.
//
// Input: byte 0 picks pack or unpack and the failure, bytes 1 and 2 seed
// the piece sizes and the failing call, the rest is the data (for an
// unpack, the token stream behind the signature). Every run must end with
// the code the failure calls for, the bytes of the coding core run
// directly when it succeeds, no output and no new file left when it fails,
// every file closed and the block freed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "operations.hpp"
#include "platform/platform.hpp"

namespace {

using kolpack::FileHandle;
using kolpack::fuzz::Bytes;
using kolpack::fuzz::Fail;
using kolpack::fuzz::WithSignature;

enum class Failure { None, ReadError, WriteError, ShortWrite };

struct Plan {
  std::uint32_t seed = 1;  // piece sizes of reads
  Failure failure = Failure::None;
  unsigned at = 0;  // the read or write, counted from 1, that fails
};

// Files in memory by name. Reads give at most the next piece size; the
// planned failure hits its call. Counts reads and writes, open handles and
// live blocks.
class MemoryPlatform final : public kolpack::Platform {
 public:
  explicit MemoryPlatform(Plan plan) : plan_(plan), pieces_(plan.seed) {}

  std::map<std::string, Bytes> files;
  unsigned reads = 0, writes = 0;
  std::set<FileHandle> open;
  std::set<void*> blocks;
  // The size that the first read gave, for the signature rule.
  std::uint32_t first_read = 0;

  // A new file under a name of its own until it is committed.
  std::uint16_t Create(const char* name, kolpack::NewFile& file) override {
    std::string temp = std::string("new ") + name;
    files[temp].clear();
    ids_[temp] = ++lastId_;
    std::snprintf(file.Temp, sizeof file.Temp, "%s", temp.c_str());
    std::snprintf(file.Name, sizeof file.Name, "%s", name);
    file.Live = true;
    file.Mode = 0644;
    return Take(temp.c_str(), file.Handle);
  }
  std::uint16_t Commit(kolpack::NewFile& file) override {
    if (!file.Live) Fail("a commit of no new file");
    files[file.Name] = files[file.Temp];
    ids_[file.Name] = ids_[file.Temp];
    files.erase(file.Temp);
    ids_.erase(file.Temp);
    file.Live = false;
    return 0;
  }
  void Discard(kolpack::NewFile& file) override {
    if (!file.Live) Fail("a discard of no new file");
    files.erase(file.Temp);
    ids_.erase(file.Temp);
    file.Live = false;
  }
  bool NamesTarget(const char* name, const kolpack::NewFile& file) override {
    return std::strcmp(name, file.Name) == 0;
  }
  std::uint16_t SetFileMode(FileHandle, std::uint16_t) override { return 0; }
  std::uint16_t Open(const char* name, FileHandle& handle) override {
    if (!files.count(name)) return 2;
    return Take(name, handle);
  }
  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override {
    done = 0;
    ++reads;
    if (plan_.failure == Failure::ReadError && reads == plan_.at) return 30;
    Handle& h = handles_.at(handle);
    const Bytes& data = files[h.name];
    std::size_t n = std::min<std::size_t>({count, pieces_.Upto(12000), data.size() - h.pos});
    if (n > 0) std::memcpy(buffer, data.data() + h.pos, n);
    h.pos += n;
    done = static_cast<std::uint32_t>(n);
    if (reads == 1) first_read = done;
    return 0;
  }
  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override {
    done = 0;
    ++writes;
    if (plan_.failure == Failure::WriteError && writes == plan_.at) return 29;
    if (plan_.failure == Failure::ShortWrite && writes == plan_.at) count /= 2;
    Bytes& data = files[handles_.at(handle).name];
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    data.insert(data.end(), bytes, bytes + count);
    done = count;
    return 0;
  }
  std::uint16_t Close(FileHandle handle) override {
    if (!open.erase(handle)) Fail("a handle closed that was not open");
    return 0;
  }
  std::uint16_t GetFileTime(FileHandle, kolpack::FileTime& time) override {
    time = {1234, 5};
    return 0;
  }
  std::uint16_t SetFileTime(FileHandle, const kolpack::FileTime&) override { return 0; }
  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override {
    if (!files.count(name)) return 2;
    attributes = kolpack::AttrArchive;
    return 0;
  }
  std::uint16_t SetAttributes(const char* name, std::uint16_t) override {
    return files.count(name) ? 0 : 2;
  }
  std::uint16_t IdentifyName(const char* name, kolpack::FileId& id) override {
    if (!files.count(name)) return 2;
    if (!ids_.count(name)) ids_[name] = ++lastId_;
    id = {};
    id.volume = 1;
    id.index = ids_[name];
    id.regular = true;
    id.size = files[name].size();
    id.mode = 0644;
    return 0;
  }
  std::uint16_t IdentifyHandle(FileHandle handle, kolpack::FileId& id) override {
    return IdentifyName(handles_.at(handle).name.c_str(), id);
  }
  void* Allocate(std::size_t size) override {
    void* block = std::malloc(size);
    blocks.insert(block);
    return block;
  }
  void Free(void* block) override {
    if (!blocks.erase(block)) Fail("a block freed that was not allocated");
    std::free(block);
  }
  void Yield() override {}
  kolpack::CursorHandle LoadCursor(int) override { return 2; }
  kolpack::CursorHandle SetCursor(kolpack::CursorHandle cursor) override {
    kolpack::CursorHandle previous = cursor_;
    cursor_ = cursor;
    return previous;
  }
  void AnsiToOem(char*) override {}

  kolpack::CursorHandle cursor() const { return cursor_; }

 private:
  struct Handle {
    std::string name;
    std::size_t pos = 0;
  };
  std::uint16_t Take(const char* name, FileHandle& handle) {
    handle = next_++;
    handles_[handle] = {name, 0};
    open.insert(handle);
    return 0;
  }

  Plan plan_;
  kolpack::fuzz::Pieces pieces_;
  std::map<FileHandle, Handle> handles_;
  std::map<std::string, std::uint64_t> ids_;  // which file a name reaches
  std::uint64_t lastId_ = 0;
  FileHandle next_ = 3;
  kolpack::CursorHandle cursor_ = 1;
};

Bytes Expected(bool pack, const Bytes& data) {
  if (!pack) return kolpack::fuzz::Decode(data.data(), data.size());
  const Bytes stream = kolpack::fuzz::Encode(data.data(), data.size());
  return WithSignature(stream.data(), stream.size());
}

std::uint16_t Run(MemoryPlatform& host, bool pack, const Bytes& input) {
  host.files["in"] = input;
  std::uint16_t result = kolpack::DosNumber(pack ? kolpack::PackFile(host, "in", "out")
                                                 : kolpack::UnpackFile(host, "in", "out"));
  if (!host.open.empty()) Fail("a file left open");
  if (!host.blocks.empty()) Fail("the block not freed");
  if (host.cursor() != 1) Fail("the cursor not restored");
  if (result != 0 && host.files.size() != 1) Fail("output or new file left after a failure");
  if (result == 0 && host.files.size() != 2) Fail("a new file left beside the output");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  kolpack::fuzz::Split split;
  if (!kolpack::fuzz::SplitInput(input, size, 3, split)) return 0;
  const std::uint8_t* settings = split.settings;
  const bool pack = settings[0] & 1;
  const Bytes data = split.Data();
  const Bytes file = pack ? data : WithSignature(data.data(), data.size());
  Plan plan;
  plan.seed = kolpack::fuzz::Seed(settings[1]) + settings[2];

  // Clean, with reads in pieces: the core's bytes, or 11 for an unpack whose
  // signature did not come in one read.
  MemoryPlatform clean(plan);
  std::uint16_t result = Run(clean, pack, file);
  const bool signature_cut = !pack && clean.first_read < kolpack::SignatureSize;
  if (result != (signature_cut ? 11 : 0)) Fail("a clean run gave another result");
  if (result == 0 && clean.files["out"] != Expected(pack, data))
    Fail("output differs from the core's bytes");

  // One failing call among those the clean run made (or one past them).
  plan.failure = static_cast<Failure>(1 + (settings[0] >> 1) % 3);
  const unsigned calls = plan.failure == Failure::ReadError ? clean.reads : clean.writes;
  plan.at = 1 + (settings[1] + 7u * settings[2]) % (calls + 1);
  MemoryPlatform faulty(plan);
  result = Run(faulty, pack, file);
  std::uint16_t expected = signature_cut ? 11 : 0;
  if (plan.at <= calls && !signature_cut)
    expected = plan.failure == Failure::ReadError    ? 30
               : plan.failure == Failure::WriteError ? 29
                                                     : 5;
  if (signature_cut && plan.at == 1 && plan.failure == Failure::ReadError) expected = 30;
  if (result != expected) Fail("a failure gave another result than its own");
  if (result == 0 && faulty.files["out"] != Expected(pack, data)) Fail("success with other bytes");
  return 0;
}
