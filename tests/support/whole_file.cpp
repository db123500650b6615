// SPDX-License-Identifier: MIT
// Whole-file reads and writes for the tests.
#include "whole_file.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kolpack::test {

// Moves a file's whole content to or from memory, with each byte version going through its text
// version. Streams are opened in binary mode so that line ends are not translated.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadFile(const std::filesystem::path& path) {
  // The content is held twice until the return.
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  // The view borrows the vector's memory, with no copy, and carries its size, so zero bytes are
  // written like others.
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kolpack::test
