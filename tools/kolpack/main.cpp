// SPDX-License-Identifier: MIT
// kolpack: compresses and restores files from the command line, with the
// habits of the common compressors: FILE becomes FILE.kol, -d restores it,
// inputs are kept, no FILE means a pipe from standard input to standard
// output. Each input is opened once and worked on by its descriptor; each
// output gets its name only when it is whole (see temp_output.hpp). Exit
// code 0: success, 1: an error, 2: a warning (a file was skipped).
//
// This file starts the run: the standard descriptors, the signals, the list
// of inputs (with -r), the workers and the messages in the order of the
// inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "job.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "progress_bar.hpp"
#include "spare_thread.hpp"
#include "temp_output.hpp"

namespace kolpack::tool {
namespace {

// A closed 0, 1 or 2 would be taken by the next file opened, and messages or
// progress would land in an output: give each closed one /dev/null. Answers
// which were closed (bit N for descriptor N), or -1 when one stays closed.
int OpenStandardDescriptors() {
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return -1;
    closed |= 1 << fd;
  }
  return closed;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// With -r, each folder among the inputs becomes the files below it, in name
// order. Symbolic links are not followed unless -f; when compressing, files
// that already carry the suffix are left out, and when restoring, those that
// do not.
std::vector<std::string> Expand(const Options& options, Report& report,
                                std::vector<Walked>& walked) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& name : options.files) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(name, ec);
    if (!options.recursive || name == "-" || ec ||
        !(fs::is_directory(status) || (options.force && fs::is_directory(fs::status(name, ec))))) {
      files.push_back(name);
      walked.emplace_back();
      continue;
    }
    // The folder as the walk begins in it: each file found below it is
    // opened from that folder only, not from one put under its name since.
    Walked top;
    top.found = true;
    struct stat st;
    if (!options.force && ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      top = {true, name.size(), true, st.st_dev, st.st_ino};
    else if (!options.force)
      top.given = name.size();
    // One folder at a time: a folder or a name below the one given that went
    // away while the walk was on it is not there to be coded, and the rest
    // of the tree still is. So is the rest of the tree past a folder that
    // cannot be read, which is named in an error of its own.
    auto gone = [](const std::error_code& error) {
      return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    };
    std::vector<std::string> found;
    std::vector<fs::path> folders{fs::path(name)};
    // Each folder is walked once: with -f a link may lead back up the tree,
    // and going round it would never end.
    std::set<std::pair<dev_t, ino_t>> walked_folders;
    while (!folders.empty()) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      ec.clear();
      struct stat seen;
      if (::stat(folder.c_str(), &seen) == 0 &&
          !walked_folders.insert({seen.st_dev, seen.st_ino}).second) {
        report.Warn(folder.string(), "a folder that the walk has taken already -- ignored");
        continue;
      }
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        fs::file_status entry = it->symlink_status(ec);
        if (ec && gone(ec)) {
          ec.clear();
          continue;
        }
        if (ec) break;
        bool link = fs::is_symlink(entry);
        std::error_code unknown;  // a link that leads nowhere is taken as a file
        if (fs::is_directory(entry) ||
            (link && options.force && fs::is_directory(it->status(unknown)))) {
          folders.push_back(it->path());
          continue;
        }
        if (link && !options.force) continue;
        std::string path = it->path().string();
        bool suffixed = EndsWith(path, options.suffix) && it->path().filename() != options.suffix;
        if ((options.mode == Mode::Compress) == suffixed) continue;
        found.push_back(path);
      }
      if (ec && !(gone(ec) && folder != fs::path(name)))
        report.Fail(folder.string(), Words(ec.value()));
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    // Without -f no link below the folder is followed, also when one is
    // put there after the walk.
    walked.resize(files.size(), top);
  }
  return files;
}

int Main(int argc, char** argv) {
  const int closed = OpenStandardDescriptors();
  if (closed < 0) return ExitError;
  Options options;
  if (std::optional<int> done = Parse(argc, argv, options)) return *done;

  Report expanded;
  expanded.quiet = options.verbosity == 0;
  std::vector<Walked> walked;
  options.files = Expand(options, expanded, walked);
  std::fputs(expanded.err.c_str(), stderr);
  if (options.mode == Mode::Compress && (options.to_stdout || options.output) &&
      options.files.size() > 1) {
    // A compressed stream holds one file and has no end marker: several
    // inputs in one stream could never be told apart again.
    return Misused("-c and -o compress one input: the format holds one file, with no end marker");
  }
  if (options.mode == Mode::Decompress && options.output && options.files.size() > 1) {
    // The folders of -r gave several: each would replace the one before.
    return Misused("-o names one output: give exactly one input");
  }

  if (options.mode == Mode::List && (closed & 2) != 0) {
    // The list is what -l writes: standard output closed has it go nowhere.
    std::fprintf(stderr, "kolpack: stdout: %s\n", Words(EBADF).c_str());
    return ExitError;
  }

  mode_t mask = ::umask(0);
  ::umask(mask);
  const Runner::Start start = {0666 & ~mask, (closed & 1) != 0, (closed & 2) != 0};

  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted = threads;
  // Output to one stream, or input from one, keeps its order: one at a time.
  bool ordered = options.to_stdout ||
                 std::find(options.files.begin(), options.files.end(), "-") != options.files.end();
  if (ordered) threads = 1;
  threads = std::min({threads, MaxWorkers, static_cast<unsigned>(options.files.size())});
  threads = std::max(threads, 1u);
  // The threads that no file of its own takes go into each file: -T4 on
  // one file compresses it on four threads, with the same bytes.
  options.file_threads = std::max(1u, wanted / threads);

  CatchSignals();

  std::unique_ptr<ProgressBar> bar;
  if (options.verbosity > 0 &&
      (options.force_progress || (options.progress && ::isatty(STDERR_FILENO)))) {
    std::optional<std::uint64_t> total = 0;
    for (const std::string& file : options.files) {
      struct stat st;
      if (file != "-" && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        *total += static_cast<std::uint64_t>(st.st_size);
      else
        total.reset();
      if (!total) break;
    }
    bar = std::make_unique<ProgressBar>(total, options.force_progress);
  }

  Runner runner(options, bar.get(), start);
  std::vector<Report> reports(options.files.size());
  std::vector<char> finished(options.files.size(), 0);
  std::size_t next_print = 0;
  std::mutex print_mutex;
  std::atomic<std::size_t> next_job{0};
  int status = expanded.status;

  auto print_ready = [&] {
    while (next_print < reports.size() && finished[next_print]) {
      Report& r = reports[next_print++];
      auto print = [&] {
        std::fputs(r.out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(r.err.c_str(), stderr);
      };
      if (bar)
        bar->Message(print);
      else
        print();
      if (r.status == ExitError || (r.status == ExitWarning && status == ExitOk)) status = r.status;
    }
  };
  auto work = [&](unsigned slot) {
    for (;;) {
      std::size_t job = next_job++;
      if (job >= options.files.size()) return;
      Report report = runner.Run(options.files[job], slot, walked[job]);
      std::lock_guard<std::mutex> lock(print_mutex);
      reports[job] = std::move(report);
      finished[job] = 1;
      print_ready();
    }
  };

  if (options.mode == Mode::List)
    std::printf("%12s  %12s  %7s  %s\n", "compressed", "uncompressed", "factor", "name");
  // Threads that the system refuses leave their files to the others.
  std::vector<std::thread> pool(threads - 1);
  for (unsigned t = 1; t < threads; ++t)
    if (!StartSpareThread(pool[t - 1], [&work, t] { work(t); })) break;
  work(0);
  for (auto& t : pool)
    if (t.joinable()) t.join();
  if (bar) bar->Finish();

  if (options.mode == Mode::List && runner.totals.files > 1) {
    std::string line = ListLine(runner.totals.packed, runner.totals.original,
                                "(" + std::to_string(runner.totals.files.load()) + " files)");
    std::fputs(line.c_str(), stdout);
  }
  if (options.mode == Mode::Test && options.verbosity > 1)
    std::fputs(
        "kolpack: -t checked each signature, decoded every byte and looked at how each stream\n"
        "kolpack: ends; the format has no length or checksum, so damaged bytes, joined streams\n"
        "kolpack: and a cut where the compressor could have ended pass unseen\n",
        stderr);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kolpack: stdout: %s\n", Words(errno).c_str());
    status = ExitError;
  }
  return status;
}

}  // namespace
}  // namespace kolpack::tool

int main(int argc, char** argv) { return kolpack::tool::Main(argc, argv); }
