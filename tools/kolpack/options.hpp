// SPDX-License-Identifier: MIT
// The command line of kolpack: one table of options drives the parsing, the
// --help text and the shell completion, so that the three cannot drift.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolpack::tool {

enum class Mode { Compress, Decompress, Test, List };

struct Options {
  Mode mode = Mode::Compress;
  bool to_stdout = false;  // -c, or -o -
  std::optional<std::string> output;
  bool force = false;
  bool remove_input = false;
  bool recursive = false;
  bool sync = false;
  std::string suffix = ".kol";
  int verbosity = 1;  // 0 with -q, 2 with -v
  bool progress = true;
  bool force_progress = false;
  unsigned threads = 1;
  unsigned file_threads = 1;  // of them, the threads that compress each file
  std::vector<std::string> files;
};

// One option. An action answers an error message, or nothing when the value
// was taken.
struct Option {
  char short_name;        // 0 for none
  const char* long_name;  // nullptr for none
  const char* value;      // the value's name in the help ("FILE"), nullptr for none
  const char* help;       // nullptr: not shown, the line before covers it
  std::optional<std::string> (*action)(Options&, std::string_view value);
  const char* shown = nullptr;  // the spelling in the help, when not the usual one
};

std::span<const Option> OptionTable();

// The --help text.
std::string HelpText();

// A bash completion script for kolpack, made from the table.
std::string BashCompletion();

// Fills `options` from the arguments; answers an exit code when the run ends
// here (help, version, a bad option or a bad combination), having printed
// what there is to say.
std::optional<int> Parse(int argc, char** argv, Options& options);

// Says what is wrong with the command line, and where help is to be had;
// answers the exit code 1.
int Misused(const std::string& text);

}  // namespace kolpack::tool
