// SPDX-License-Identifier: MIT
// File functions of the C++ interface. Compression and decompression run the
// library's own operation (same-file test, file pass, deletion on failure)
// over a platform that passes every call on to the system's and watches
// them: it counts the input's bytes for the progress callback and tells the
// library's own code 5 apart (same file, disk full, access denied).
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "chunk_io.hpp"
#include "operations.hpp"
#include "platform/platform.hpp"

namespace kolpack {
namespace {

constexpr std::uint16_t DosGeneralFailure = 31;

std::optional<std::uint64_t> SizeOf(const char* name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return std::nullopt;
  std::uint64_t size = std::filesystem::file_size(name, ec);
  if (ec) return std::nullopt;
  return size;
}

class WatchingPlatform final : public Platform {
 public:
  WatchingPlatform(Platform& base, const ProgressFn& progress) : base_(base), progress_(progress) {}

  bool CreateCalled() const { return create_called_; }
  bool ShortWrite() const { return short_write_; }
  // An exception from the progress callback, raised again once the
  // operation has cleaned up.
  void RethrowPending() const {
    if (pending_) std::rethrow_exception(pending_);
  }

  std::uint16_t Create(const char* name, FileHandle& handle) override {
    create_called_ = true;
    return base_.Create(name, handle);
  }
  std::uint16_t Open(const char* name, FileHandle& handle) override {
    std::uint16_t code = base_.Open(name, handle);
    if (code == 0) {
      input_ = handle;
      input_open_ = true;
      if (progress_) total_ = SizeOf(name);
    }
    return code;
  }
  std::uint16_t Read(FileHandle handle, void* buffer, std::uint32_t count,
                     std::uint32_t& done) override {
    if (pending_) return DosGeneralFailure;
    std::uint16_t code = base_.Read(handle, buffer, count, done);
    if (code == 0 && done > 0 && input_open_ && handle == input_ && progress_) {
      read_ += done;
      try {
        progress_(read_, total_);
      } catch (...) {
        pending_ = std::current_exception();
        return DosGeneralFailure;  // ends the pass, which then removes the output
      }
    }
    return code;
  }
  std::uint16_t Write(FileHandle handle, const void* buffer, std::uint32_t count,
                      std::uint32_t& done) override {
    std::uint16_t code = base_.Write(handle, buffer, count, done);
    if (code == 0 && done < count) short_write_ = true;
    return code;
  }
  std::uint16_t Close(FileHandle handle) override {
    if (input_open_ && handle == input_) input_open_ = false;
    return base_.Close(handle);
  }
  std::uint16_t GetFileTime(FileHandle handle, FileTime& time) override {
    return base_.GetFileTime(handle, time);
  }
  std::uint16_t SetFileTime(FileHandle handle, const FileTime& time) override {
    return base_.SetFileTime(handle, time);
  }
  std::uint16_t GetAttributes(const char* name, std::uint16_t& attributes) override {
    return base_.GetAttributes(name, attributes);
  }
  std::uint16_t SetAttributes(const char* name, std::uint16_t attributes) override {
    return base_.SetAttributes(name, attributes);
  }
  std::uint16_t IdentifyName(const char* name, FileId& id) override {
    return base_.IdentifyName(name, id);
  }
  std::uint16_t IdentifyHandle(FileHandle handle, FileId& id) override {
    return base_.IdentifyHandle(handle, id);
  }
  std::uint16_t Delete(const char* name, const FileId& expected) override {
    return base_.Delete(name, expected);
  }
  void* Allocate(std::size_t size) override { return base_.Allocate(size); }
  void Free(void* block) override { base_.Free(block); }
  void Yield() override { base_.Yield(); }
  CursorHandle LoadCursor(int resource) override { return base_.LoadCursor(resource); }
  CursorHandle SetCursor(CursorHandle cursor) override { return base_.SetCursor(cursor); }
  void AnsiToOem(char* text) override { base_.AnsiToOem(text); }

 private:
  Platform& base_;
  const ProgressFn& progress_;
  FileHandle input_ = -1;
  bool input_open_ = false;
  std::optional<std::uint64_t> total_;
  std::uint64_t read_ = 0;
  bool create_called_ = false;
  bool short_write_ = false;
  std::exception_ptr pending_;
};

using FileOperation = std::uint16_t (*)(Platform&, const char*, const char*);

Error RunFileOperation(FileOperation operation, const std::filesystem::path& input,
                       const std::filesystem::path& output, const ProgressFn& progress) {
  WatchingPlatform host(SystemPlatform(), progress);
  std::uint16_t code = operation(host, input.string().c_str(), output.string().c_str());
  host.RethrowPending();
  // The library raises 5 itself for two failures; the watched calls tell which.
  if (code == 5 && !host.CreateCalled()) return Error(Reason::kSameFile);
  if (code == 5 && host.ShortWrite()) return Error(Reason::kDiskFull);
  return Error::FromCode(code);
}

// Closes the file on every way out, an exception from the progress callback too.
struct OpenFile {
  Platform& Host;
  FileHandle Handle;
  ~OpenFile() { Host.Close(Handle); }
};

}  // namespace

Error compress_file(const std::filesystem::path& input, const std::filesystem::path& output,
                   const ProgressFn& progress) {
  return RunFileOperation(PackFile, input, output, progress);
}

Error decompress_file(const std::filesystem::path& input, const std::filesystem::path& output,
                     const ProgressFn& progress) {
  return RunFileOperation(UnpackFile, input, output, progress);
}

Result<std::uint64_t> check_file(const std::filesystem::path& input, const ProgressFn& progress) {
  Platform& host = SystemPlatform();
  FileHandle handle = -1;
  if (std::uint16_t code = host.Open(input.string().c_str(), handle)) return Error::FromCode(code);
  OpenFile file{host, handle};

  std::unique_ptr<UnpackBlock> block(new (std::nothrow) UnpackBlock);
  if (!block) return Error(Reason::kNoMemory);
  auto fill = [&](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
    std::uint32_t got = 0;
    if (std::uint16_t code = host.Read(handle, buffer, static_cast<std::uint32_t>(size), got))
      return Error::FromCode(code);
    return std::size_t{got};
  };
  ChunkSource<decltype(fill)> in{fill, block->InHalf, IoChunk, &progress,
                                 progress ? SizeOf(input.string().c_str()) : std::nullopt};
  CountingSink out(block->OutHalf);
  if (Error error = UnpackStream(block->Window, in, out)) return error;
  return out.Count;
}

}  // namespace kolpack
