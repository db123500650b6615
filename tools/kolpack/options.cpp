// SPDX-License-Identifier: MIT
// The option table of kolpack and the parser, help and completion over it.
#include "options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kolpack/kolpack.hpp"
#include "messages.hpp"

namespace kolpack::tool {
namespace {

using Message = std::optional<std::string>;

// Set by --help and --version: print, then end the run with 0.
enum class Stop { None, Help, Version };
// An action can only hand back an error text, so --help and --version leave their request here for
// Parse() to act on. It is shared by the whole process, and Parse() resets it at its start.
Stop PendingStop = Stop::None;

std::optional<unsigned> ParseCount(std::string_view text) {
  // Six digits are at most 999999, so the sum below cannot overflow. The limit counts characters,
  // not value: "0000001" is refused although it is 1.
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Of the modes the last one given counts, but -t and -l decode as -d does:
// a -d beside them, as in -td, keeps the test or the list that writes
// nothing rather than restoring the files.
template <Mode M>
Message SetMode(Options& o, std::string_view) {
  // The check looks only at the mode so far: -t -d stays Test and -d -t becomes Test, but in -t -z
  // -d the -z has cleared the test, so the result is Decompress.
  if (M == Mode::Decompress && (o.mode == Mode::Test || o.mode == Mode::List)) return {};
  o.mode = M;
  return {};
}

// The format has one level: -1 to -9, --fast and --best are taken and change
// nothing, so that scripts written for other compressors still run.
Message Level(Options&, std::string_view) { return {}; }

// -c, -o - and -o FILE each choose the one output: two different choices
// are refused, in whatever order they come, as neither can be taken over
// the other without leaving the user's choice undone.
std::string OutputShown(const std::optional<std::string>& file) {
  return file ? "'" + Shown(*file) + "'" : "standard output";
}

// No value in `file` stands for standard output. At most one of to_stdout and output is set after
// this call, and neither is touched when the choice is refused.
Message ChooseOutput(Options& o, std::optional<std::string> file) {
  // The first half lets the first choice through, when nothing is set yet. Repeating a choice is
  // accepted, as in -c -o - or -o a -o a; names are compared as text, so a and ./a count as two
  // outputs.
  if ((o.to_stdout || o.output) && o.output != file)
    return "two outputs given, " + OutputShown(o.output) + " and " + OutputShown(file) +
           ": give one";
  o.to_stdout = !file;
  o.output = std::move(file);
  return {};
}

Message Output(Options& o, std::string_view value) {
  if (value.empty()) return "option '-o' needs a file name";
  if (value == "-") return ChooseOutput(o, std::nullopt);
  return ChooseOutput(o, std::string(value));
}

Message Stdout(Options& o, std::string_view) { return ChooseOutput(o, std::nullopt); }

// Zero is accepted here and stays 0 in the options; Main replaces it with the number of cores.
Message Threads(Options& o, std::string_view value) {
  std::optional<unsigned> n = ParseCount(value);
  if (!n) return "not a number of files at once: '" + std::string(value) + "'";
  o.threads = *n;
  return {};
}

Message Suffix(Options& o, std::string_view value) {
  // A slash would make the suffix reach into another folder instead of extending the file's name.
  if (value.empty() || value.find('/') != std::string_view::npos)
    return "not a suffix: '" + std::string(value) + "'";
  o.suffix = std::string(value);
  return {};
}

// Makes an action that stores one constant, so of two options that set the same field the last one
// counts: -k --rm removes the inputs, --rm -k keeps them.
#define KOLPACK_FLAG(field, to)                 \
  [](Options& o, std::string_view) -> Message { \
    o.field = to;                               \
    return {};                                  \
  }

// Parser, help and completion all read this table, in this order. A short name of 0 or a null long
// name means there is none, and a null value means that the option takes none. A null help text
// hides the entry from --help, yet it is still parsed and completed. A line feed inside a help
// text begins a new line in the help column.
const Option Table[] = {
    {'d', "decompress", nullptr, "restore compressed files (FILE.kol becomes FILE)",
     SetMode<Mode::Decompress>},
    {0, "uncompress", nullptr, nullptr, SetMode<Mode::Decompress>},
    {'z', "compress", nullptr, "compress (the default)", SetMode<Mode::Compress>},
    {'t', "test", nullptr,
     "check compressed files by a full decode; nothing\n"
     "is written (see below for what it can find)",
     SetMode<Mode::Test>},
    {'l', "list", nullptr,
     "list compressed size, original size and the\n"
     "factor between them (original over compressed)",
     SetMode<Mode::List>},
    {'c', "stdout", nullptr, "write to standard output, keep every file as it is", Stdout},
    {0, "to-stdout", nullptr, nullptr, Stdout},
    {'o', "output", "FILE", "write the one result to FILE (-: standard output)", Output},
    {'f', "force", nullptr,
     "overwrite outputs, follow symbolic links, take\n"
     "set-id files, write compressed data to a terminal\n"
     "or read it from one, compress files that already\n"
     "end in the suffix",
     KOLPACK_FLAG(force, true)},
    {'k', "keep", nullptr, "keep the inputs (the default)", KOLPACK_FLAG(remove_input, false)},
    {0, "rm", nullptr,
     "remove each input once its output is whole and\n"
     "on the disk (never after a warning)",
     KOLPACK_FLAG(remove_input, true)},
    {'r', "recursive", nullptr, "take the files in folders and in the folders below",
     KOLPACK_FLAG(recursive, true)},
    {'S', "suffix", "SUF", "use the suffix SUF instead of .kol", Suffix},
    {0, "sync", nullptr, "flush every output to the disk before going on",
     KOLPACK_FLAG(sync, true)},
    {'T', "threads", "N",
     "work on N files at once, and give the threads\n"
     "left over to each file (0: one per core;\n"
     "default 1)",
     Threads},
    {'1', "fast", nullptr, "accepted and ignored: the format has one level", Level,
     "-1 ... -9, --fast, --best"},
    {'2', nullptr, nullptr, nullptr, Level},
    {'3', nullptr, nullptr, nullptr, Level},
    {'4', nullptr, nullptr, nullptr, Level},
    {'5', nullptr, nullptr, nullptr, Level},
    {'6', nullptr, nullptr, nullptr, Level},
    {'7', nullptr, nullptr, nullptr, Level},
    {'8', nullptr, nullptr, nullptr, Level},
    {'9', "best", nullptr, nullptr, Level},
    {'v', "verbose", nullptr, "report each file", KOLPACK_FLAG(verbosity, 2)},
    {'q', "quiet", nullptr, "report nothing but errors; no progress bar",
     KOLPACK_FLAG(verbosity, 0)},
    // Of --no-progress and --progress the last one counts.
    {0, "no-progress", nullptr, "no progress bar",
     [](Options& o, std::string_view) -> Message {
       // Both fields must be cleared: Main shows the bar on force_progress alone, so one left over
       // from an earlier --progress would win over this option.
       o.progress = o.force_progress = false;
       return {};
     }},
    {0, "progress", nullptr,
     "show the progress bar even when standard error\n"
     "is no terminal",
     [](Options& o, std::string_view) -> Message {
       o.progress = o.force_progress = true;
       return {};
     }},
    {'h', "help", nullptr, "show this help and exit",
     [](Options&, std::string_view) -> Message {
       // Parse() looks at this only after the whole argument, so -hV prints the version, and a bad
       // letter after the h is still reported as an error.
       PendingStop = Stop::Help;
       return {};
     }},
    {'V', "version", nullptr, "show the version and exit",
     [](Options&, std::string_view) -> Message {
       PendingStop = Stop::Version;
       return {};
     }},
};

#undef KOLPACK_FLAG

// The threads entry gives "-T, --threads=N". Without a short name, four spaces take the place of
// "-T, ", so that the long names line up in the help.
std::string Spelling(const Option& option) {
  if (option.shown != nullptr) return option.shown;
  std::string text;
  if (option.short_name != 0) text = std::string("-") + option.short_name;
  if (option.long_name != nullptr) {
    text += option.short_name != 0 ? ", --" : "    --";
    text += option.long_name;
  }
  if (option.value != nullptr)
    text += (option.long_name != nullptr ? "=" : " ") + std::string(option.value);
  return text;
}

// Entries with a short name of 0 are never found, since the characters come from inside an
// argument and cannot be NUL.
const Option* FindShort(char c) {
  for (const Option& option : Table)
    if (option.short_name == c) return &option;
  return nullptr;
}

// An exact name, or the one option that the name begins.
const Option* FindLong(std::string_view name, bool& ambiguous) {
  const Option* found = nullptr;
  ambiguous = false;
  for (const Option& option : Table) {
    if (option.long_name == nullptr) continue;
    std::string_view long_name = option.long_name;
    if (long_name == name) return &option;
    if (long_name.substr(0, name.size()) == name) {
      // Names that share an action are one choice under two spellings and do not clash. "--st"
      // finds stdout alone, while "--s" also begins suffix and sync, whose actions differ, and is
      // ambiguous.
      if (found != nullptr && found->action != option.action) ambiguous = true;
      found = &option;
    }
  }
  return ambiguous ? nullptr : found;
}

}  // namespace

// Returns the exit code so that a caller can print the message and leave in one statement.
int Misused(const std::string& text) {
  std::fprintf(stderr, "kolpack: %s\nTry 'kolpack --help' for more information.\n", text.c_str());
  return 1;
}

std::span<const Option> OptionTable() { return Table; }

std::string HelpText() {
  std::string text =
      "Usage: kolpack [OPTION]... [FILE]...\n"
      "Compress each FILE into FILE.kol, or restore it with -d. Inputs are kept.\n"
      "With no FILE, or when FILE is -, read standard input and write standard output.\n"
      "\n";
  for (const Option& option : Table) {
    if (option.help == nullptr) continue;
    std::string line = "  " + Spelling(option);
    std::string_view help = option.help;
    bool first = true;
    while (!help.empty()) {
      std::size_t cut = help.find('\n');
      std::string_view part = help.substr(0, cut);
      // The help text starts at column 29, counted from 0. The ignored level options take 27
      // characters with their indent and get two spaces of padding; a spelling of 29 or more stays
      // on a line of its own, with its help starting below it.
      if (first && line.size() < 29) {
        line.append(29 - line.size(), ' ');
      } else {
        text += line + "\n";
        line.assign(29, ' ');
      }
      line += part;
      first = false;
      // The test for npos ends the loop: npos + 1 wraps to 0, and substr(0) would give the same
      // last part again for ever.
      help = cut == std::string_view::npos ? std::string_view() : help.substr(cut + 1);
    }
    text += line + "\n";
  }
  text +=
      "\n"
      "The format carries no length and no checksum: -t finds a missing signature and\n"
      "an end that the compressor never writes, but not damaged bytes, joined\n"
      "streams or a cut where the compressor could have ended.\n"
      "Exit status: 0 success, 1 an error, 2 a warning (a file was skipped or changed).\n";
  return text;
}

std::string BashCompletion() {
  std::string words, with_file, with_number, with_text;
  for (const Option& option : Table) {
    std::string spellings;
    // Each spelling starts with a space, which separates the words here and becomes the '|' of a
    // shell pattern below: " -o --output" turns into "|-o|--output".
    if (option.short_name != 0) spellings += std::string(" -") + option.short_name;
    if (option.long_name != nullptr) spellings += std::string(" --") + option.long_name;
    words += spellings;
    if (option.value == nullptr) continue;
    std::string_view value = option.value;
    // The placeholder in the table picks what is completed: FILE offers file names, N a few
    // numbers, and any other placeholder nothing.
    std::string& list = value == "FILE" ? with_file : value == "N" ? with_number : with_text;
    for (char c : spellings) list += c == ' ' ? '|' : c;
  }
  // Drops the leading '|'. An empty list yields "--" instead, because a case branch without a
  // pattern is a syntax error in the shell.
  auto cases = [](std::string list) { return list.empty() ? std::string("--") : list.substr(1); };
  return "# SPDX-License-Identifier: MIT\n"
         "# bash completion for kolpack, made from its option table.\n"
         "_kolpack() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n"
         "    " +
         cases(with_file) +
         ") compopt -o default; return ;;\n"
         "    " +
         cases(with_number) +
         ") COMPREPLY=($(compgen -W '0 1 2 4 8' -- \"$cur\")); return ;;\n"
         "    " +
         cases(with_text) +
         ") return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         words.substr(1) +
         " ' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  compopt -o default\n"
         "}\n"
         "complete -F _kolpack kolpack\n";
}

// Answers no value when the run should go on, otherwise the exit code to end with. Options act as
// they are met, so after an error `options` holds those that came before it.
std::optional<int> Parse(int argc, char** argv, Options& options) {
  PendingStop = Stop::None;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The size test comes before arg[0] is read, so an empty argument is taken as a file name. A
    // "-" after "--" still means standard input, as it is stored in the same form.
    if (only_files || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      options.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2), value;
      bool has_value = false;
      // Only the first '=' splits, so --output=a=b names the file a=b. has_value tells --output=
      // with its empty value, which the action refuses, from --output, which takes the next
      // argument.
      if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      bool ambiguous = false;
      const Option* option = FindLong(name, ambiguous);
      std::string shown = "'--" + std::string(name) + "'";
      if (ambiguous) return Misused("option " + shown + " is ambiguous");
      if (option == nullptr) return Misused("unknown option " + shown);
      // From here on messages use the full name from the table, also when the user typed only its
      // beginning.
      shown = "'--" + std::string(option->long_name) + "'";
      if (option->value == nullptr && has_value)
        return Misused("option " + shown + " takes no value");
      if (option->value != nullptr && !has_value) {
        if (i + 1 >= argc) return Misused("option " + shown + " needs a value");
        // The next argument is the value whatever it looks like: after --output, a -d is a file
        // name and not an option.
        value = argv[++i];
      }
      if (Message error = option->action(options, value)) return Misused(*error);
    } else {
      // Letters may be joined, and the first that takes a value ends the group: -vT4 is -v and
      // then -T with 4, while -Tv hands "v" to Threads(), which refuses it.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const Option* option = FindShort(arg[k]);
        if (option == nullptr) return Misused(std::string("unknown option '-") + arg[k] + "'");
        std::string_view value;
        if (option->value != nullptr) {
          value = arg.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= argc)
              return Misused(std::string("option '-") + arg[k] + "' needs a value");
            value = argv[++i];
          }
          // The rest of the argument was the value, so no letter of it may be read as an option.
          k = arg.size();
        }
        if (Message error = option->action(options, value)) return Misused(*error);
      }
    }
    // Checked after each option argument, so nothing that follows --help on the command line is
    // parsed or can fail.
    if (PendingStop != Stop::None) {
      if (PendingStop == Stop::Help)
        std::fputs(HelpText().c_str(), stdout);
      else
        std::printf("kolpack %s\n", kolpack::version());
      // A help that could not be written is no success (a full disk).
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kolpack: stdout: %s\n", Words(errno).c_str());
        return 1;
      }
      return 0;
    }
  }
  // This comes before the counts below, so that -o FILE without an input passes as one input,
  // standard input.
  if (options.files.empty()) options.files.push_back("-");
  if (std::count(options.files.begin(), options.files.end(), "-") > 1)
    return Misused("standard input can be read only once");
  // -l writes its list to standard output and -t nothing: a file named for
  // either would never be written.
  if (options.output && (options.mode == Mode::Test || options.mode == Mode::List))
    return Misused("-t and -l write no file: -o " + OutputShown(options.output) + " has no use");
  // A single folder given with -r passes here; Main counts again once Expand() has turned it into
  // files.
  if (options.output && options.files.size() != 1)
    return Misused("-o names one output: give exactly one input");
  return std::nullopt;
}

}  // namespace kolpack::tool
