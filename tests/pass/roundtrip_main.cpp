// SPDX-License-Identifier: MIT
// Compresses a file through the library's exports, restores it, and reports
// the two result codes: the sample job of the README.
#include <cstdio>

#include "kolpack/kolpack.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s input packed restored\n", argv[0]);
    return 2;
  }
  unsigned pack = LZSSPACKFILE(argv[1], argv[2]);
  unsigned unpack = pack == 0 ? LZSSUNPACKFILE(argv[2], argv[3]) : 0;
  if (pack != 0 || unpack != 0) {
    std::fprintf(stderr, "pack result %u, unpack result %u\n", pack, unpack);
    return 1;
  }
  return 0;
}
