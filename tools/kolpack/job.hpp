// SPDX-License-Identifier: MIT
// The job over one input: open it once, look at the descriptor, code it into
// its output, and say what happened.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "messages.hpp"
#include "options.hpp"
#include "progress_bar.hpp"

namespace kolpack::tool {

struct ListTotals {
  std::atomic<std::uint64_t> packed{0}, original{0};
  std::atomic<unsigned> files{0};
};

// One line of the list: compressed size, original size and the factor
// between them (original over compressed).
std::string ListLine(std::uint64_t packed, std::uint64_t original, std::string_view name);

// Where the walk of -r found an input: whether it did, the length of the
// name of the folder that the user gave (0 when links are followed or no
// walk found it), below which no link is followed, and that folder as the
// walk found it, which it must still be.
struct Walked {
  bool found = false;
  std::size_t given = 0;
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Runner {
 public:
  // What the run found at its start.
  struct Start {
    mode_t new_mode;                   // the permission bits of a new file made from standard input
    bool stdin_closed, stdout_closed;  // and given /dev/null in their place
  };
  Runner(const Options& options, ProgressBar* bar, Start start)
      : options_(options), bar_(bar), start_(start) {}

  ListTotals totals;

  // Runs the job over `input` ("-" for standard input); `slot` is the
  // worker's own cleanup slot, `walked` where the walk of -r found it.
  Report Run(const std::string& input, unsigned slot, const Walked& walked = {});

 private:
  struct Input;
  struct Coded;

  bool Packing() const { return options_.mode == Mode::Compress; }
  void RunInput(Input& in, Report& report, unsigned slot);
  void Check(Input& in, Report& report);
  void ToStdout(Input& in, Report& report);
  // `beside`: the target is a name in the input's own folder.
  void ToFile(Input& in, const std::string& target, bool beside, Report& report, unsigned slot);
  void ToDevice(Input& in, const std::string& target, int fd, Report& report);
  Coded Code(Input& in, int out_fd);
  bool Failed(const Coded& coded, const Input& in, const std::string& out_name, Report& report);
  bool Changed(const Input& in) const;
  void RemoveInput(const Input& in, Report& report);
  void Listed(Report& report, std::uint64_t packed, std::uint64_t original,
              const std::string& name);

  const Options& options_;
  ProgressBar* bar_;
  Start start_;
};

}  // namespace kolpack::tool
