// SPDX-License-Identifier: MIT
// A file read or written whole, in one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kolpack::test {

using Bytes = std::vector<std::uint8_t>;

// Both throw std::runtime_error when the file cannot be read.
Bytes ReadFile(const std::filesystem::path& path);
std::string ReadText(const std::filesystem::path& path);

// Creates or truncates the file; throws std::runtime_error when the bytes
// are not all written.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace kolpack::test
