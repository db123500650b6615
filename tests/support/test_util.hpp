// SPDX-License-Identifier: MIT
// Helpers of the tests that reach the coding core: hex vectors, CRC-32 and
// the core run over memory; with the scratch folder and whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "encoder.hpp"
#include "scratch_dir.hpp"
#include "status.hpp"
#include "whole_file.hpp"

namespace kolpack {
// Shows a status in a failed expectation as its kind and DOS number.
void PrintTo(const Status& status, std::ostream* os);
}  // namespace kolpack

namespace kolpack::test {

Bytes FromHex(std::string_view hex);
std::string ToHex(const Bytes& bytes);
Bytes FromText(std::string_view text);

std::uint32_t Crc32(const Bytes& bytes);

// The token stream of `input`, and the bytes that a token stream decodes to.
Bytes Encode(const Bytes& input, EncoderState& state);
Bytes Encode(const Bytes& input);
Bytes Decode(const Bytes& stream);

// The signature followed by `stream`.
Bytes Packed(const Bytes& stream);

// The numbers 0 to 2999, five digits each, each followed by a space.
Bytes NumbersInput();

// The files of the benchmark corpus (none when it is not there), sorted.
std::vector<std::filesystem::path> CorpusFiles();

}  // namespace kolpack::test
