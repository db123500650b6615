// SPDX-License-Identifier: MIT
// kolpack: compresses and restores files from the command line, with the
// habits of the common compressors: FILE becomes FILE.kol, -d restores it,
// inputs are kept, no FILE means a pipe from standard input to standard
// output. Outputs are written under a temporary name beside the target and
// renamed into place only on success, so a failure never leaves a partial
// file nor harms an earlier one. Exit code 0: success, 1: an error, 2: a
// warning (a file was skipped).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kolpack/kolpack.hpp"
#include "progress_bar.hpp"

namespace kolpack::tool {
namespace {

constexpr std::string_view Suffix = ".kol";
enum Status { kOk = 0, kError = 1, kWarning = 2 };
enum class Mode { kCompress, kDecompress, kTest, kList };

struct Options {
  Mode mode = Mode::kCompress;
  bool to_stdout = false;
  std::optional<std::string> output;
  bool force = false;
  bool remove_input = false;
  int verbosity = 1;  // 0 with -q, 2 with -v
  bool progress = true;
  bool force_progress = false;
  unsigned threads = 1;
  std::vector<std::string> files;
};

const char* const Usage =
    "Usage: kolpack [OPTION]... [FILE]...\n"
    "Compress each FILE into FILE.kol, or restore it with -d. Inputs are kept.\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -d, --decompress   restore compressed files (FILE.kol becomes FILE)\n"
    "  -z, --compress     compress (the default)\n"
    "  -t, --test         check compressed files: signature and full decode, nothing written\n"
    "  -l, --list         list compressed size, original size and ratio\n"
    "  -c, --stdout       write to standard output, keep every file as it is\n"
    "  -o, --output=FILE  write the (single) result to FILE\n"
    "  -f, --force        overwrite outputs, write compressed data to a terminal,\n"
    "                     compress files that already end in .kol\n"
    "  -k, --keep         keep the inputs (the default)\n"
    "      --rm           remove each input once its output is in place\n"
    "  -T, --threads=N    work on N files at once (0: one per core; default 1)\n"
    "  -v, --verbose      report each file\n"
    "  -q, --quiet        report nothing but errors; no progress bar\n"
    "      --no-progress  no progress bar\n"
    "      --progress     show the progress bar even when standard error is no terminal\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 an error, 2 a warning (a file was skipped).\n";

// ---- messages -------------------------------------------------------------

// What one job has to say, printed in the order of the inputs whatever order
// the jobs finish in.
struct Report {
  std::string out;  // for standard output (the list)
  std::string err;  // for standard error
  Status status = kOk;

  void Error(std::string_view name, std::string_view reason) {
    err += "kolpack: " + std::string(name) + ": " + std::string(reason) + "\n";
    status = kError;
  }
  void Warning(const Options& options, std::string_view name, std::string_view reason) {
    if (options.verbosity > 0)
      err += "kolpack: " + std::string(name) + ": " + std::string(reason) + "\n";
    if (status == kOk) status = kWarning;
  }
};

// The reason of a failed system call, in the same words as the library's.
std::string Words(int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case ENOTDIR:
      return "no such folder";
    case ENAMETOOLONG:
      return "name too long";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "read-only file system";
    case EISDIR:
      return "is a directory";
    case ENOSPC:
    case EDQUOT:
      return "disk full";
    case EIO:
      return "input/output error";
    case ENOMEM:
      return "out of memory";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    default: {
      std::string text = std::strerror(error);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return text;
    }
  }
}

kolpack::Error ErrnoError(int error, bool writing) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kolpack::Error(Reason::kDiskFull);
    case EACCES:
    case EPERM:
    case EISDIR:
      return kolpack::Error(Reason::kAccessDenied);
    case ENOMEM:
      return kolpack::Error(Reason::kNoMemory);
    default:
      return kolpack::Error(writing ? Reason::kWriteFault : Reason::kReadFault);
  }
}

// ---- temporary outputs ----------------------------------------------------

// Temporary names in use, one slot per worker, removed by the signal handler
// when the run is interrupted.
constexpr unsigned MaxWorkers = 128;
char TempNames[MaxWorkers][4096];
volatile std::sig_atomic_t TempUsed[MaxWorkers];

extern "C" void OnSignal(int signal) {
  for (unsigned i = 0; i < MaxWorkers; ++i)
    if (TempUsed[i]) ::unlink(TempNames[i]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void CatchSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnSignal);
}

// A unique, empty file beside `target`, removed again unless Commit() moved
// it into place.
class TempOutput {
 public:
  TempOutput(const std::string& target, unsigned slot) : slot_(slot) {
    std::string::size_type cut = target.rfind('/');
    std::string dir = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
    name_ = dir + "." + base + ".XXXXXX";
    if (name_.size() >= sizeof TempNames[0]) {
      error_ = ENAMETOOLONG;
      return;
    }
    std::memcpy(TempNames[slot_], name_.c_str(), name_.size() + 1);
    TempUsed[slot_] = 0;
    int fd = ::mkstemp(TempNames[slot_]);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    TempUsed[slot_] = 1;
    name_ = TempNames[slot_];
    fd_ = fd;
  }
  ~TempOutput() {
    CloseFd();
    if (TempUsed[slot_]) ::unlink(name_.c_str());
    TempUsed[slot_] = 0;
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  int error() const { return error_; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Renames the file onto `target`; without `replace` an existing target is
  // kept and EEXIST comes back. Answers 0 or an errno value.
  int Commit(const std::string& target, bool replace) {
    int result = 0;
    if (replace) {
      if (::rename(name_.c_str(), target.c_str()) != 0) result = errno;
    } else if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
               0) {
      result = errno;
      if (result == EINVAL || result == ENOSYS) {  // a file system without the flag
        result = ::link(name_.c_str(), target.c_str()) == 0 ? 0 : errno;
        if (result == 0) ::unlink(name_.c_str());
      }
    }
    if (result == 0) TempUsed[slot_] = 0;
    return result;
  }

 private:
  unsigned slot_;
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
};

// ---- byte streams over descriptors ----------------------------------------

ReadFn FdReader(int fd) {
  return [fd](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return ErrnoError(errno, false);
    }
  };
}

WriteFn FdWriter(int fd) {
  return [fd](std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ErrnoError(n < 0 ? errno : ENOSPC, true);
      done += static_cast<std::size_t>(n);
    }
    return kolpack::Error();
  };
}

// ---- one input --------------------------------------------------------------

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", value);
  return text;
}

std::string ListLine(std::uint64_t packed, std::uint64_t original, std::string_view name) {
  char text[64];
  if (packed > 0)
    std::snprintf(text, sizeof text, "%12llu  %12llu  %7.3f  ",
                  static_cast<unsigned long long>(packed),
                  static_cast<unsigned long long>(original),
                  static_cast<double>(original) / static_cast<double>(packed));
  else
    std::snprintf(text, sizeof text, "%12llu  %12llu  %7s  ",
                  static_cast<unsigned long long>(packed),
                  static_cast<unsigned long long>(original), "-");
  return text + std::string(name) + "\n";
}

struct ListTotals {
  std::atomic<std::uint64_t> packed{0}, original{0};
  std::atomic<unsigned> files{0};
};

class Runner {
 public:
  Runner(const Options& options, ProgressBar* bar) : options_(options), bar_(bar) {}

  ListTotals totals;

  Report Run(const std::string& input, unsigned slot) {
    Report report;
    if (input == "-")
      RunStdin(report, slot);
    else
      RunFile(input, report, slot);
    return report;
  }

 private:
  bool Packing() const { return options_.mode == Mode::kCompress; }

  // A progress callback that adds this job's new bytes to the bar.
  ProgressFn Progress(std::uint64_t& last) const {
    if (bar_ == nullptr) return {};
    return [this, &last](std::uint64_t done, std::optional<std::uint64_t>) {
      bar_->Add(done - last);
      last = done;
    };
  }

  static const char* Shown(const std::string& name) {
    return name == "-" ? "(stdin)" : name.c_str();
  }

  // Standard output must not receive compressed data while it is a terminal.
  bool RefuseTerminal(Report& report) const {
    if (Packing() && !options_.force && ::isatty(STDOUT_FILENO)) {
      report.Error("(stdout)", "compressed data not written to a terminal (use -f to force)");
      return true;
    }
    return false;
  }

  void RunStdin(Report& report, unsigned slot) {
    std::uint64_t last = 0;
    const char* name = "(stdin)";
    if (options_.mode == Mode::kTest || options_.mode == Mode::kList) {
      std::uint64_t packed = 0, original = 0;
      ReadFn counted = [&packed, read = FdReader(STDIN_FILENO)](std::span<std::uint8_t> b) {
        Result<std::size_t> got = read(b);
        if (got) packed += *got;
        return got;
      };
      WriteFn count = [&original](std::span<const std::uint8_t> bytes) {
        original += bytes.size();
        return kolpack::Error();
      };
      if (kolpack::Error error = decompress(counted, count, Progress(last)))
        return report.Error(name, error.message());
      Listed(report, packed, original, name);
      return;
    }
    if (options_.output && !options_.to_stdout)
      return ToFile(report, STDIN_FILENO, name, *options_.output, slot, nullptr);
    if (RefuseTerminal(report)) return;
    if (kolpack::Error error = Code(FdReader(STDIN_FILENO), FdWriter(STDOUT_FILENO), last))
      report.Error(name, error.message());
  }

  kolpack::Error Code(const ReadFn& read, const WriteFn& write, std::uint64_t& last) const {
    return Packing() ? compress(read, write, Progress(last))
                     : decompress(read, write, Progress(last));
  }

  void Listed(Report& report, std::uint64_t packed, std::uint64_t original, std::string_view name) {
    if (options_.mode == Mode::kList) {
      report.out += ListLine(packed, original, name);
      totals.packed += packed;
      totals.original += original;
      ++totals.files;
    } else if (options_.verbosity > 1) {
      report.err += std::string(name) + ": OK\n";
    }
  }

  void RunFile(const std::string& input, Report& report, unsigned slot) {
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) return report.Error(input, Words(errno));
    if (S_ISDIR(st.st_mode)) return report.Warning(options_, input, "is a directory -- ignored");

    if (options_.mode == Mode::kTest || options_.mode == Mode::kList) {
      std::uint64_t last = 0;
      Result<std::uint64_t> size = check_file(input, Progress(last));
      if (!size) return report.Error(input, size.error().message());
      Listed(report, static_cast<std::uint64_t>(st.st_size), *size, input);
      return;
    }

    if (options_.to_stdout) {
      if (RefuseTerminal(report)) return;
      int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return report.Error(input, Words(errno));
      std::uint64_t last = 0;
      kolpack::Error error = Code(FdReader(fd), FdWriter(STDOUT_FILENO), last);
      ::close(fd);
      if (error) report.Error(input, error.message());
      return;
    }

    if (!S_ISREG(st.st_mode))
      return report.Warning(options_, input, "not a regular file -- ignored");
    std::string target;
    if (options_.output) {
      target = *options_.output;
    } else if (Packing()) {
      if (EndsWith(input, Suffix) && !options_.force)
        return report.Warning(options_, input, "already has the .kol suffix -- unchanged");
      target = input + std::string(Suffix);
    } else {
      if (!EndsWith(input, Suffix) || input.size() == Suffix.size() ||
          input[input.size() - Suffix.size() - 1] == '/')
        return report.Warning(options_, input, "unknown suffix -- ignored");
      target = input.substr(0, input.size() - Suffix.size());
    }
    ToFile(report, -1, input, target, slot, &st);
  }

  // Codes `input` (or the descriptor `in_fd` when it is not -1) into
  // `target` through a temporary file beside it.
  void ToFile(Report& report, int in_fd, const std::string& input, const std::string& target,
              unsigned slot, const struct stat* in_st) {
    struct stat out_st;
    if (::stat(target.c_str(), &out_st) == 0) {
      if (in_st != nullptr && out_st.st_dev == in_st->st_dev && out_st.st_ino == in_st->st_ino)
        return report.Error(input, "input and output are the same file");
      if (!options_.force)
        return report.Warning(options_, target, "already exists; not overwritten (use -f)");
      if (S_ISDIR(out_st.st_mode)) return report.Error(target, "is a directory");
    }

    TempOutput temp(target, slot);
    if (temp.error() == ENOENT) return report.Error(target, "no such folder");
    if (temp.error() != 0) return report.Error(target, Words(temp.error()));
    std::uint64_t last = 0;
    kolpack::Error error;
    if (in_fd >= 0) {
      error = Code(FdReader(in_fd), FdWriter(temp.fd()), last);
      if (!error && ::fsync(temp.fd()) != 0 && errno != EINVAL) error = ErrnoError(errno, true);
      temp.CloseFd();
    } else {
      temp.CloseFd();  // the library opens the file by its name
      error = Packing() ? compress_file(input, temp.name(), Progress(last))
                        : decompress_file(input, temp.name(), Progress(last));
    }
    if (error) {
      // Name the file that the reason is about.
      bool about_output =
          error.reason() == Reason::kDiskFull || error.reason() == Reason::kWriteFault;
      return report.Error(about_output ? target : input, error.message());
    }

    if (in_st != nullptr) {
      // The owner where allowed, then the permission bits (chown may clear
      // set-id bits, so it goes first). The time stamp came with the pass.
      if (::chown(temp.name().c_str(), in_st->st_uid, in_st->st_gid) != 0) {
        // Another owner is for the superuser only; keep ours.
      }
      if (::chmod(temp.name().c_str(), in_st->st_mode & 07777) != 0)
        return report.Error(target, Words(errno));
    }
    if (int failed = temp.Commit(target, options_.force)) {
      if (failed == EEXIST)
        return report.Warning(options_, target, "already exists; not overwritten (use -f)");
      return report.Error(target, Words(failed));
    }

    if (options_.verbosity > 1) {
      std::string line = Shown(input);
      if (Packing() && in_st != nullptr && in_st->st_size > 0) {
        struct stat done;
        if (::stat(target.c_str(), &done) == 0)
          line += ": " + Percent(100.0 * (1.0 - static_cast<double>(done.st_size) /
                                                    static_cast<double>(in_st->st_size)));
        else
          line += ":";
      } else {
        line += ":";
      }
      report.err += line + " -- created " + target + "\n";
    }
    if (options_.remove_input && in_st != nullptr && ::unlink(input.c_str()) != 0)
      report.Error(input, "cannot remove: " + Words(errno));
  }

  const Options& options_;
  ProgressBar* bar_;
};

// ---- the command line -------------------------------------------------------

std::optional<unsigned> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Fills `options`; answers an exit code when the run ends here (help,
// version, a bad option).
std::optional<int> Parse(int argc, char** argv, Options& options) {
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "kolpack: %s\nTry 'kolpack --help' for more information.\n", text.c_str());
    return std::optional<int>(kError);
  };
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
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
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      auto take_value = [&]() -> std::optional<std::string_view> {
        if (has_value) return value;
        if (i + 1 < argc) return std::string_view(argv[++i]);
        return std::nullopt;
      };
      if (name == "output" || name == "threads") {
        auto v = take_value();
        if (!v) return bad("option '--" + std::string(name) + "' needs a value");
        if (name == "output") {
          options.output = std::string(*v);
        } else {
          auto n = ParseCount(*v);
          if (!n) return bad("not a number of threads: '" + std::string(*v) + "'");
          options.threads = *n;
        }
        continue;
      }
      if (has_value) return bad("option '--" + std::string(name) + "' takes no value");
      if (name == "decompress" || name == "uncompress")
        options.mode = Mode::kDecompress;
      else if (name == "compress")
        options.mode = Mode::kCompress;
      else if (name == "test")
        options.mode = Mode::kTest;
      else if (name == "list")
        options.mode = Mode::kList;
      else if (name == "stdout")
        options.to_stdout = true;
      else if (name == "force")
        options.force = true;
      else if (name == "keep")
        options.remove_input = false;
      else if (name == "rm")
        options.remove_input = true;
      else if (name == "verbose")
        options.verbosity = 2;
      else if (name == "quiet")
        options.verbosity = 0;
      else if (name == "no-progress")
        options.progress = false;
      else if (name == "progress")
        options.force_progress = true;
      else if (name == "help") {
        std::fputs(Usage, stdout);
        return kOk;
      } else if (name == "version") {
        std::printf("kolpack %s\n", kolpack::Version());
        return kOk;
      } else {
        return bad("unknown option '--" + std::string(name) + "'");
      }
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      switch (c) {
        case 'd':
          options.mode = Mode::kDecompress;
          break;
        case 'z':
          options.mode = Mode::kCompress;
          break;
        case 't':
          options.mode = Mode::kTest;
          break;
        case 'l':
          options.mode = Mode::kList;
          break;
        case 'c':
          options.to_stdout = true;
          break;
        case 'f':
          options.force = true;
          break;
        case 'k':
          options.remove_input = false;
          break;
        case 'v':
          options.verbosity = 2;
          break;
        case 'q':
          options.verbosity = 0;
          break;
        case 'h':
          std::fputs(Usage, stdout);
          return kOk;
        case 'V':
          std::printf("kolpack %s\n", kolpack::Version());
          return kOk;
        case 'o':
        case 'T': {
          std::string_view value = arg.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= argc) return bad(std::string("option '-") + c + "' needs a value");
            value = argv[++i];
          }
          if (c == 'o') {
            options.output = std::string(value);
          } else {
            auto n = ParseCount(value);
            if (!n) return bad("not a number of threads: '" + std::string(value) + "'");
            options.threads = *n;
          }
          k = arg.size();
          break;
        }
        default:
          return bad(std::string("unknown option '-") + c + "'");
      }
    }
  }
  if (options.files.empty()) options.files.push_back("-");
  if (options.output && options.files.size() != 1)
    return bad("-o names one output: give exactly one input");
  if (std::count(options.files.begin(), options.files.end(), "-") > 1)
    return bad("standard input can be read only once");
  return std::nullopt;
}

int Main(int argc, char** argv) {
  Options options;
  if (auto done = Parse(argc, argv, options)) return *done;

  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Output to one stream, or input from one, keeps its order: one at a time.
  bool ordered = options.to_stdout ||
                 std::find(options.files.begin(), options.files.end(), "-") != options.files.end();
  if (ordered) threads = 1;
  threads = std::min({threads, MaxWorkers, static_cast<unsigned>(options.files.size())});

  CatchSignals();

  std::unique_ptr<ProgressBar> bar;
  if (options.verbosity > 0 &&
      (options.force_progress || (options.progress && ::isatty(STDERR_FILENO)))) {
    std::optional<std::uint64_t> total = 0;
    for (const std::string& file : options.files) {
      struct stat st;
      if (file != "-" && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        *total += st.st_size;
      else
        total.reset();
      if (!total) break;
    }
    bar = std::make_unique<ProgressBar>(total, options.force_progress);
  }

  Runner runner(options, bar.get());
  std::vector<Report> reports(options.files.size());
  std::vector<char> finished(options.files.size(), 0);
  std::size_t next_print = 0;
  std::mutex print_mutex;
  std::atomic<std::size_t> next_job{0};
  int status = kOk;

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
      if (r.status == kError || (r.status == kWarning && status == kOk)) status = r.status;
    }
  };
  auto work = [&](unsigned slot) {
    for (;;) {
      std::size_t job = next_job++;
      if (job >= options.files.size()) return;
      Report report = runner.Run(options.files[job], slot);
      std::lock_guard<std::mutex> lock(print_mutex);
      reports[job] = std::move(report);
      finished[job] = 1;
      print_ready();
    }
  };

  if (options.mode == Mode::kList)
    std::printf("%12s  %12s  %7s  %s\n", "compressed", "uncompressed", "ratio", "name");
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& t : pool) t.join();
  if (bar) bar->Finish();

  if (options.mode == Mode::kList && runner.totals.files > 1) {
    std::string line = ListLine(runner.totals.packed, runner.totals.original,
                                "(" + std::to_string(runner.totals.files.load()) + " files)");
    std::fputs(line.c_str(), stdout);
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "kolpack: (stdout): %s\n", Words(errno).c_str());
    status = kError;
  }
  return status;
}

}  // namespace
}  // namespace kolpack::tool

int main(int argc, char** argv) { return kolpack::tool::Main(argc, argv); }
