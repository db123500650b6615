// SPDX-License-Identifier: MIT
// kolpack.hpp - the C++ interface of the KOLPACK compression library.
//
// The same compressed format as the C interface (kolpack.h), byte for byte,
// over memory buffers, streams and files. A compressed stream is the 8-byte
// signature "ZEVLZSS1" followed by the LZSS token stream; it has no length,
// no checksum and no end marker, so a stream ends where its input ends.
//
// Nothing here throws for a failure of the operation: every function answers
// with an Error, or a Result that holds either the value or an Error. Each
// Error carries the DOS error number that LZSSPACKFILE and LZSSUNPACKFILE
// would return for the same failure, and a message in words.
//
// Each operation keeps its state in one block of its own (39 to 55 KB for
// compression and for either file operation, about 3 MB with worker
// threads; up to 20 KB for decompressing a stream, none over memory, where
// the output is its own history), so
// operations on different threads never meet and need no lock. Streams and
// files run in constant memory.
//
// Callbacks (readers, writers, progress) run on the caller's thread. An
// exception thrown by one ends the operation and reaches the caller; a file
// operation first removes the new file it was writing.
#ifndef KOLPACK_KOLPACK_HPP
#define KOLPACK_KOLPACK_HPP

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(_WIN32)
#define KOLPACK_CPP_API
#else
#define KOLPACK_CPP_API [[gnu::visibility("default")]]
#endif

namespace kolpack {

// Why an operation failed.
enum class Reason : std::uint8_t {
  None,
  NoSuchFile,      // DOS 2, and on POSIX a folder missing on the path
  NoSuchFolder,    // DOS 3: a name on the path is no folder (on Windows, or missing), or too long
  TooManyOpen,     // DOS 4
  AccessDenied,    // DOS 5: no permission, read-only, or a folder
  SameFile,        // DOS 5: input and output are one file
  DiskFull,        // DOS 5: a write stored fewer bytes than asked
  InvalidHandle,   // DOS 6
  NoMemory,        // DOS 8
  NotCompressed,   // DOS 11: the signature is missing
  WriteFault,      // DOS 29
  ReadFault,       // DOS 30
  GeneralFailure,  // DOS 31, and any number this library does not know
  OutputTooSmall,  // 122: the caller's output buffer has no room for the rest
  InvalidCall,     // DOS 1: a streaming object used after its finish()

  // The earlier spellings, kept so that code written against them still builds.
  kNone [[deprecated("use Reason::None")]] = None,
  kNoSuchFile [[deprecated("use Reason::NoSuchFile")]] = NoSuchFile,
  kNoSuchFolder [[deprecated("use Reason::NoSuchFolder")]] = NoSuchFolder,
  kTooManyOpen [[deprecated("use Reason::TooManyOpen")]] = TooManyOpen,
  kAccessDenied [[deprecated("use Reason::AccessDenied")]] = AccessDenied,
  kSameFile [[deprecated("use Reason::SameFile")]] = SameFile,
  kDiskFull [[deprecated("use Reason::DiskFull")]] = DiskFull,
  kInvalidHandle [[deprecated("use Reason::InvalidHandle")]] = InvalidHandle,
  kNoMemory [[deprecated("use Reason::NoMemory")]] = NoMemory,
  kNotCompressed [[deprecated("use Reason::NotCompressed")]] = NotCompressed,
  kWriteFault [[deprecated("use Reason::WriteFault")]] = WriteFault,
  kReadFault [[deprecated("use Reason::ReadFault")]] = ReadFault,
  kGeneralFailure [[deprecated("use Reason::GeneralFailure")]] = GeneralFailure,
  kOutputTooSmall [[deprecated("use Reason::OutputTooSmall")]] = OutputTooSmall,
  kInvalidCall [[deprecated("use Reason::InvalidCall")]] = InvalidCall,
};

// The outcome of an operation: no error, or a reason with its DOS number.
class [[nodiscard]] KOLPACK_CPP_API Error {
 public:
  constexpr Error() = default;
  explicit Error(Reason reason);
  // From a result code of the C interface; 5 reads as access denied.
  [[nodiscard]] static Error from_code(std::uint16_t code);
  [[deprecated("use Error::from_code")]] [[nodiscard]] static Error FromCode(std::uint16_t code);

  // True when the operation failed.
  explicit operator bool() const { return reason_ != Reason::None; }
  [[nodiscard]] Reason reason() const { return reason_; }
  // The DOS error number that the C interface returns; 0 for success.
  [[nodiscard]] std::uint16_t code() const { return code_; }
  // The reason in words, e.g. "not a compressed file"; "success" for none.
  [[nodiscard]] const char* message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Reason reason_ = Reason::None;
  std::uint16_t code_ = 0;
};

// A value, or the Error that kept the operation from producing one.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(error) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // The value; only when has_value().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; no error when has_value().
  Error error() const { return has_value() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Reports progress: bytes of input consumed so far, and the input's whole size
// when it is known (a regular file). Called after each read of up to 8 KB
// of input (restoring a file reads the 8 bytes of its signature first), or,
// for an input read by position, as its bytes are coded.
using ProgressFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Fills the front of `buffer` and gives the number of bytes placed there;
// 0 means the end of the input. An Error ends the operation with it, and so
// does a number larger than buffer.size(), as Reason::ReadFault.
using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// Fills `buffer` with the input's bytes from `offset` on and gives the
// number placed there: all of buffer.size() unless the input ends first. An
// Error ends the operation with it. With threads, several call it at once,
// in any order, and a position may be read more than once.
using ReadAtFn =
    std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// Takes all of `bytes`, or gives the Error that ends the operation.
using WriteFn = std::function<Error(std::span<const std::uint8_t> bytes)>;

// The library's version, e.g. "1.0.0".
KOLPACK_CPP_API const char* version();
[[deprecated("use kolpack::version")]] KOLPACK_CPP_API const char* Version();

// The largest compressed size of `size` input bytes, the 8-byte signature
// included: every byte a literal, one flag byte per eight of them and one
// more for the last group. 0 for a size whose bound would not fit in a
// size_t, so that no buffer is ever sized by a wrapped figure.
constexpr std::size_t compress_bound(std::size_t size) {
  if (size > (SIZE_MAX - 9) / 9 * 8) return 0;
  return 8 + (size == 0 ? 0 : size + size / 8 + 1);
}

// Memory: the signature and the token stream of `data`, exactly the bytes
// that LZSSPACKFILE writes for a file holding `data`.
KOLPACK_CPP_API Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data);
// Restores what compress made; Reason::NotCompressed (11) without the signature.
KOLPACK_CPP_API Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> packed);

// Memory into the caller's buffer: gives the number of bytes placed at the
// front of `out`. The compressed size is at most compress_bound(data.size());
// the format stores no size, so the caller of decompress must know a limit.
// A buffer too small for the whole output gives Reason::OutputTooSmall, and what it
// holds then is unspecified.
KOLPACK_CPP_API Result<std::size_t> compress(std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out);
KOLPACK_CPP_API Result<std::size_t> decompress(std::span<const std::uint8_t> packed,
                                               std::span<std::uint8_t> out);

// How compression runs: on the caller's thread alone (threads 0, the
// default), or with the search trees spread over `threads` worker threads
// (at most 256) while the caller's thread chooses the items; the bytes are
// the same either way. The workers take some 3 MB between them and are gone
// when the call returns. Worth it from a few hundred kilobytes of input.
// Readers, writers and progress still run on the caller's thread.
struct CompressOptions {
  unsigned threads = 0;
};
KOLPACK_CPP_API Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data,
                                                           const CompressOptions& options);
KOLPACK_CPP_API Result<std::size_t> compress(std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out,
                                             const CompressOptions& options);

// The same over std::byte and char data.
namespace detail {
// Such data as the bytes that the functions above take.
inline std::span<const std::uint8_t> as_uint8(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}
inline std::span<const std::uint8_t> as_uint8(std::string_view data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}
inline std::span<std::uint8_t> as_uint8(std::span<std::byte> out) {
  return {reinterpret_cast<std::uint8_t*>(out.data()), out.size()};
}
inline std::span<std::uint8_t> as_uint8(std::span<char> out) {
  return {reinterpret_cast<std::uint8_t*>(out.data()), out.size()};
}
}  // namespace detail
inline Result<std::vector<std::uint8_t>> compress(std::span<const std::byte> data) {
  return compress(detail::as_uint8(data));
}
inline Result<std::vector<std::uint8_t>> compress(std::string_view data) {
  return compress(detail::as_uint8(data));
}
inline Result<std::vector<std::uint8_t>> decompress(std::span<const std::byte> packed) {
  return decompress(detail::as_uint8(packed));
}
inline Result<std::vector<std::uint8_t>> decompress(std::string_view packed) {
  return decompress(detail::as_uint8(packed));
}
inline Result<std::size_t> compress(std::span<const std::byte> data, std::span<std::byte> out) {
  return compress(detail::as_uint8(data), detail::as_uint8(out));
}
inline Result<std::size_t> compress(std::string_view data, std::span<char> out) {
  return compress(detail::as_uint8(data), detail::as_uint8(out));
}
inline Result<std::size_t> decompress(std::span<const std::byte> packed, std::span<std::byte> out) {
  return decompress(detail::as_uint8(packed), detail::as_uint8(out));
}
inline Result<std::size_t> decompress(std::string_view packed, std::span<char> out) {
  return decompress(detail::as_uint8(packed), detail::as_uint8(out));
}

// Streams, from a reader to a writer in constant memory. Read failures give
// Reason::ReadFault, an input stream that has already failed included, and
// write failures Reason::WriteFault, also from streams set to throw on their
// state (exceptions()); the writer is flushed at the end. Open
// file streams in binary mode, or line ends may be translated.
[[nodiscard]] KOLPACK_CPP_API Error compress(std::istream& in, std::ostream& out,
                                             const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error decompress(std::istream& in, std::ostream& out,
                                               const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error compress(const ReadFn& read, const WriteFn& write,
                                             const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error compress(std::istream& in, std::ostream& out,
                                             const CompressOptions& options,
                                             const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error compress(const ReadFn& read, const WriteFn& write,
                                             const CompressOptions& options,
                                             const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error decompress(const ReadFn& read, const WriteFn& write,
                                               const ProgressFn& progress = {});
// An input of `size` bytes that can be read at any position, such as a
// regular file. With threads (CompressOptions) and an input of some
// megabytes, the threads each code a stretch of it, which scales further
// than the split of the search trees that a stream gets (the input's start
// is tried first: where its trees keep their history, the stretches would
// be coded one after another, and the trees are split instead, as they are
// for an input of terabytes); the bytes are the same as ever. An input that
// ends before `size` gives Reason::ReadFault.
[[nodiscard]] KOLPACK_CPP_API Error compress(const ReadAtFn& read_at, std::uint64_t size,
                                             const WriteFn& write, const CompressOptions& options,
                                             const ProgressFn& progress = {});

// Files by name, as LZSSPACKFILE and LZSSUNPACKFILE: one file as both input
// and output is refused (Reason::SameFile). The output is written as a new file in
// its folder (the folder of its target, when the output name is a link) and
// takes the output name only when it is whole, with the input's last-write
// time and the permission bits that a create gives, narrowed by the input's
// (never set-id or sticky). A failed operation leaves nothing new behind,
// and a file that stood under the output name stays exactly as it was. An
// output name that reaches a device, a FIFO or a terminal is written in
// place, from where that file stands. A name with a NUL in it names no
// file: Reason::NoSuchFile for the input, Reason::NoSuchFolder for the
// output.
[[nodiscard]] KOLPACK_CPP_API Error compress_file(const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error decompress_file(const std::filesystem::path& input,
                                                    const std::filesystem::path& output,
                                                    const ProgressFn& progress = {});

// An open file of the system: a descriptor on POSIX, a HANDLE on Windows.
#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// Files that the caller has opened: reads `input` from where it stands to
// its end and writes the output at `output`'s position, through the same
// pass as the functions by name. Neither file is closed, named, truncated,
// stamped or changed in mode; that is the caller's. Two handles of one
// regular file are refused (Reason::SameFile).
[[nodiscard]] KOLPACK_CPP_API Error compress_file(NativeFile input, NativeFile output,
                                                  const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Error decompress_file(NativeFile input, NativeFile output,
                                                    const ProgressFn& progress = {});

// Decodes the compressed file `input` without writing anything, and gives
// the size that it restores to.
[[nodiscard]] KOLPACK_CPP_API Result<std::uint64_t> check_file(const std::filesystem::path& input,
                                                               const ProgressFn& progress = {});
[[nodiscard]] KOLPACK_CPP_API Result<std::uint64_t> check_file(NativeFile input,
                                                               const ProgressFn& progress = {});

namespace detail {
// The write() overloads over std::byte and char pieces, for a streaming
// object whose own write() takes std::uint8_t.
template <class Object>
class PieceWriter {
 public:
  [[nodiscard]] Error write(std::span<const std::byte> piece) {
    return static_cast<Object&>(*this).write(as_uint8(piece));
  }
  [[nodiscard]] Error write(std::string_view piece) {
    return static_cast<Object&>(*this).write(as_uint8(piece));
  }
};
}  // namespace detail

// Streaming, push-style, for event loops: an object takes the input in
// pieces of any size as they come, one byte at a time included, and hands
// on its output as it is made. The bytes are those of the one-shot
// functions above, however the input is cut. Each object runs in constant
// memory (about 47 KB to compress, 9 KB to decompress), whatever the size
// of the stream.
//
// Output goes to a WriteFn, or is appended to a vector that must outlive the
// object. By the time write() returns, everything that can be made from the
// input so far has been handed on, except for a few bytes the coder must
// see more input to decide; finish() hands on the rest. The first failure
// (a writer's Error, the missing signature) is answered by that call and
// every later one; an exception from the writer reaches the caller and
// ends the object, whose later calls give Reason::WriteFault. A write()
// after finish() gives Reason::InvalidCall; finish() again gives the first
// finish()'s answer.
class KOLPACK_CPP_API StreamEncoder : public detail::PieceWriter<StreamEncoder> {
 public:
  explicit StreamEncoder(WriteFn write);
  explicit StreamEncoder(std::vector<std::uint8_t>& out);
  // With threads (CompressOptions), output lags the input by up to about a
  // megabyte, the blocks that the threads work on; finish() hands on the rest.
  // The threads and their memory go at finish() or at the first failure.
  StreamEncoder(WriteFn write, const CompressOptions& options);
  StreamEncoder(std::vector<std::uint8_t>& out, const CompressOptions& options);
  StreamEncoder(StreamEncoder&&) noexcept;
  StreamEncoder& operator=(StreamEncoder&&) noexcept;
  ~StreamEncoder();

  // The next piece of input. The signature goes out with the first call.
  [[nodiscard]] Error write(std::span<const std::uint8_t> piece);
  using PieceWriter::write;
  // The end of the input: the rest of the compressed stream goes out.
  [[nodiscard]] Error finish();

 private:
  struct State;
  void WithThreads(const CompressOptions& options);
  std::unique_ptr<State> state_;
};

// Takes the compressed stream, signature first, and hands on the restored
// bytes. A stream whose first bytes are not the signature gives
// Reason::NotCompressed as soon as a byte differs, or at finish() when it was
// shorter than the signature.
class KOLPACK_CPP_API StreamDecoder : public detail::PieceWriter<StreamDecoder> {
 public:
  explicit StreamDecoder(WriteFn write);
  explicit StreamDecoder(std::vector<std::uint8_t>& out);
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();

  [[nodiscard]] Error write(std::span<const std::uint8_t> piece);
  using PieceWriter::write;
  [[nodiscard]] Error finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kolpack

#endif  // KOLPACK_KOLPACK_HPP
