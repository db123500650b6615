// SPDX-License-Identifier: MIT
// The main routine of koldemo. The words are cut in place in a private copy
// of the command line, and the library gets pointers into that copy.
#include "koldemo_main.hpp"

#include <cstring>
#include <vector>

#include "kolpack/kolpack.h"

namespace koldemo {

namespace {

// Skips spaces and takes the word that follows, ending it with a zero byte
// where its closing space stood. Only the space separates words: a tab
// belongs to its word. Answers nullptr when only spaces remain.
char* NextWord(char*& scan) {
  while (*scan == ' ') ++scan;
  if (*scan == '\0') return nullptr;
  char* word = scan;
  while (*scan != ' ' && *scan != '\0') ++scan;
  if (*scan == ' ') *scan++ = '\0';
  return word;
}

// Folds only a to z, so no locale can make another byte match.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsCompressWord(const char* word) { return UpperAscii(word[0]) == 'E' && word[1] == '\0'; }

}  // namespace

std::uint16_t KolDemoMain(DriverPlatform& platform, const char* command_line) {
  // Sized to the line, so a line of any length fits with its zero byte.
  std::vector<char> copy(command_line, command_line + std::strlen(command_line) + 1);
  char* scan = copy.data();

  const char* mode = NextWord(scan);
  const char* input = mode != nullptr ? NextWord(scan) : nullptr;
  const char* output = input != nullptr ? NextWord(scan) : nullptr;
  if (output == nullptr) {
    return static_cast<std::uint16_t>(platform.ShowBox(Caption, UsageText, BoxIcon::Information));
  }

  // Every mode word other than e selects decompression.
  std::uint16_t result =
      IsCompressWord(mode) ? LZSSPACKFILE(input, output) : LZSSUNPACKFILE(input, output);
  if (result == KOLPACK_OK) {
    platform.ShowBox(Caption, SuccessText, BoxIcon::Exclamation);
  } else {
    platform.ShowBox(Caption, ErrorText, BoxIcon::Information);
  }
  return 0;
}

}  // namespace koldemo
