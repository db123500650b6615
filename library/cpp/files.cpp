// SPDX-License-Identifier: MIT
// File functions of the C++ interface. Compression and decompression run the
// library's own operation on the system's platform (the same-file test, the
// file pass, the output named only when it is whole), by name or on files
// that the caller has opened; the pass tells the progress function of its
// reads and answers a Status, which becomes the Error.
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "chunk_io.hpp"
#include "file_pass.hpp"
#include "operations.hpp"
#include "platform/platform.hpp"
#include "status_error.hpp"

namespace kolpack {
namespace {

// Hands the pass's progress to the caller's function. An exception from it
// stops the pass, which cleans up as after any failure; it is raised again
// once the operation has returned.
class ProgressRelay final : public PassProgress {
 public:
  explicit ProgressRelay(const ProgressFn& progress) : progress_(progress) {}

  PassProgress* Watch() { return progress_ ? this : nullptr; }
  bool Advance(std::uint64_t done, std::optional<std::uint64_t> total) override {
    try {
      progress_(done, total);
      return true;
    } catch (...) {
      pending_ = std::current_exception();
      return false;
    }
  }
  void RethrowPending() const {
    if (pending_) std::rethrow_exception(pending_);
  }

 private:
  const ProgressFn& progress_;
  std::exception_ptr pending_;
};

using NamedOperation = Status (*)(Platform&, const char*, const char*, PassProgress*);
using OpenOperation = Status (*)(Platform&, FileHandle, FileHandle, PassProgress*);

// Whether a name holds a NUL: the system takes names as C strings and
// would stop at it, at the name of another file, which the output could
// then replace. No file has such a name.
bool Cut(const std::filesystem::path& name) {
  return name.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

// The platform for the names of paths, and a path's name as it takes them:
// the bytes themselves on POSIX; UTF-8 on Windows, which holds every
// character of a name (the ANSI code page holds few, and path::string()
// throws for the others).
Platform& NamesPlatform() {
#if defined(_WIN32)
  return SystemPlatformWithUtf8Names();
#else
  return SystemPlatform();
#endif
}

// A path's name, or the pass's answer to a name that no file has.
Result<std::string> NameFor(const std::filesystem::path& name, Reason missing) {
  if (Cut(name)) return Error(missing);
  try {
#if defined(_WIN32)
    const std::u8string bytes = name.u8string();
    return std::string(bytes.begin(), bytes.end());
#else
    return name.native();
#endif
  } catch (const std::bad_alloc&) {
    return Error(Reason::NoMemory);
  } catch (const std::system_error&) {
    return Error(missing);  // a name without a UTF-8 form
  }
}

Error RunNamed(NamedOperation operation, const std::filesystem::path& input,
               const std::filesystem::path& output, const ProgressFn& progress) {
  // As the pass would answer: the output is made first, under a name that
  // none can take; an input of that name is missing.
  const Result<std::string> out = NameFor(output, Reason::NoSuchFolder);
  if (!out) return out.error();
  const Result<std::string> in = NameFor(input, Reason::NoSuchFile);
  if (!in) return in.error();
  ProgressRelay relay(progress);
  Status status = operation(NamesPlatform(), in->c_str(), out->c_str(), relay.Watch());
  relay.RethrowPending();
  return ErrorOf(status);
}

FileHandle HandleOf(NativeFile file) {
#if defined(_WIN32)
  return reinterpret_cast<FileHandle>(file);
#else
  return file;
#endif
}

Error RunOpen(OpenOperation operation, NativeFile input, NativeFile output,
              const ProgressFn& progress) {
  ProgressRelay relay(progress);
  Status status = operation(SystemPlatform(), HandleOf(input), HandleOf(output), relay.Watch());
  relay.RethrowPending();
  return ErrorOf(status);
}

// Closes the file on every way out, an exception from the progress callback too.
struct OpenFile {
  Platform& Host;
  FileHandle Handle;
  ~OpenFile() { Host.Close(Handle); }
};

Result<std::uint64_t> CheckOpen(Platform& host, FileHandle handle, const ProgressFn& progress) {
  std::unique_ptr<UnpackBlock> block(new (std::nothrow) UnpackBlock);
  if (!block) return Error(Reason::NoMemory);
  std::optional<std::uint64_t> total;
  FileId id;
  if (progress && host.IdentifyHandle(handle, id) == 0 && id.regular) total = id.size;
  auto fill = [&](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
    std::uint32_t got = 0;
    if (std::uint16_t code = host.Read(handle, buffer, static_cast<std::uint32_t>(size), got))
      return Error::from_code(code);
    return std::size_t{got};
  };
  ChunkSource<decltype(fill)> in{fill, block->InHalf, IoChunk, &progress, total};
  CountingSink out(block->OutHalf);
  if (Error error = UnpackStream(block->Window, in, out)) return error;
  return out.Count;
}

}  // namespace

Error compress_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    const ProgressFn& progress) {
  return RunNamed(PackFile, input, output, progress);
}

Error decompress_file(const std::filesystem::path& input, const std::filesystem::path& output,
                      const ProgressFn& progress) {
  return RunNamed(UnpackFile, input, output, progress);
}

Error compress_file(NativeFile input, NativeFile output, const ProgressFn& progress) {
  return RunOpen(PackOpenFiles, input, output, progress);
}

Error decompress_file(NativeFile input, NativeFile output, const ProgressFn& progress) {
  return RunOpen(UnpackOpenFiles, input, output, progress);
}

Result<std::uint64_t> check_file(const std::filesystem::path& input, const ProgressFn& progress) {
  const Result<std::string> name = NameFor(input, Reason::NoSuchFile);
  if (!name) return name.error();
  Platform& host = NamesPlatform();
  FileHandle handle = -1;
  if (std::uint16_t code = host.Open(name->c_str(), handle)) return Error::from_code(code);
  OpenFile file{host, handle};
  return CheckOpen(host, handle, progress);
}

Result<std::uint64_t> check_file(NativeFile input, const ProgressFn& progress) {
  return CheckOpen(SystemPlatform(), HandleOf(input), progress);
}

}  // namespace kolpack
