// SPDX-License-Identifier: MIT
// Uses both interfaces of an installed KOLPACK: compresses in memory with the
// C++ one, restores the file with the C one, and compares. Exit code 0 when
// every byte came back.
#include <kolpack/kolpack.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <kolpack/kolpack.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the consumer\n";
  std::vector<std::uint8_t> data(text.begin(), text.end());

  auto packed = kolpack::compress(data);
  if (!packed) return 3;
  {
    std::ofstream out(folder + "/packed.kol", std::ios::binary);
    out.write(reinterpret_cast<const char*>(packed->data()), packed->size());
  }
  if (LZSSUNPACKFILE((folder + "/packed.kol").c_str(), (folder + "/restored").c_str()) != 0)
    return 4;
  std::ifstream in(folder + "/restored", std::ios::binary);
  std::vector<std::uint8_t> restored{std::istreambuf_iterator<char>(in), {}};
  if (restored != data) return 5;
  if (kolpack::decompress(data).error().code() != KOLPACK_NOT_PACKED) return 6;
  std::printf("kolpack %s: %zu bytes -> %zu -> %zu\n", kolpack::version(), data.size(),
              packed->size(), restored.size());
  return 0;
}
