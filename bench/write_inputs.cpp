// SPDX-License-Identifier: MIT
// Writes the worst inputs for the walk to files, for the whole-program
// comparison: write_inputs DIR SIZE_BYTES [name...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "inputs.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s dir size [name...]\n", argv[0]);
    return 2;
  }
  std::size_t size = std::strtoull(argv[2], nullptr, 10);
  for (const auto& wc : kolpack::bench::WorstCases) {
    bool wanted = argc == 3;
    for (int i = 3; i < argc; ++i) wanted |= std::strcmp(argv[i], wc.Name) == 0;
    if (!wanted) continue;
    kolpack::bench::Bytes bytes = wc.Make(size);
    std::string path = std::string(argv[1]) + "/" + wc.Name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
