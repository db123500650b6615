// SPDX-License-Identifier: MIT
// Helpers shared by the tests: hex vectors, scratch folders, whole files,
// CRC-32 and the coding core run over memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "encoder.hpp"
#include "status.hpp"

namespace kolpack {
// Shows a status in a failed expectation as its kind and DOS number.
void PrintTo(const Status& status, std::ostream* os);
}  // namespace kolpack

namespace kolpack::test {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(std::string_view hex);
std::string ToHex(const Bytes& bytes);
Bytes FromText(std::string_view text);

std::uint32_t Crc32(const Bytes& bytes);

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

// The token stream of `input`, and the bytes that a token stream decodes to.
Bytes Encode(const Bytes& input, EncoderState& state);
Bytes Encode(const Bytes& input);
Bytes Decode(const Bytes& stream);

// The signature followed by `stream`.
Bytes Packed(const Bytes& stream);

// The numbers 0 to 2999, five digits each, each followed by a space.
Bytes NumbersInput();

// A scratch folder removed again at the end of the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The files of the benchmark corpus (none when it is not there), sorted.
std::vector<std::filesystem::path> CorpusFiles();

}  // namespace kolpack::test
