// SPDX-License-Identifier: MIT
// The kolpack command as a user runs it: each case is a shell command line
// (pipes and redirections included) run in a fresh folder of fixtures, and
// every file it leaves is compared byte for byte with what the C exports
// write for the same input.
#include "kolpack/kolpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The stream is read to its end as raw bytes. A path that cannot be opened gives an empty vector
// and no error, so a missing file looks like an empty one here; a caller that cares tests for
// existence first.
Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Single quotes make the shell take spaces and dollar signs literally. The text must not hold a
// single quote itself, since that would end the quoting.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The originals; each case's folder also holds sample.kol (the library's
// compression of "sample", whose original is not there) and bogus.kol.
std::map<std::string, Bytes> Originals() {
  std::map<std::string, Bytes> files;
  std::string numbers;
  // Repetitive text: the values are 0, 7, 14 and so on modulo 1000. The line break follows each i
  // divisible by 10, so the first line is just "0" and the second runs from 7 to 70. The sequence
  // starts over after 1000 numbers.
  for (int i = 0; i < 9000; ++i) numbers += std::to_string(i * 7 % 1000) + (i % 10 ? " " : "\n");
  files["text"] = Bytes(numbers.begin(), numbers.end());
  // The seed is fixed and the standard defines this engine's output, so the bytes are the same on
  // each run. The cast below keeps the low eight bits of each number.
  std::mt19937 gen(7);
  Bytes bin(30000);
  for (auto& b : bin) b = static_cast<std::uint8_t>(gen());
  files["bin"] = bin;
  files["empty"] = {};
  std::string sample;
  for (int i = 0; i < 500; ++i)
    sample += "the same words again and again, line " + std::to_string(i) + "\n";
  files["sample"] = Bytes(sample.begin(), sample.end());
  return files;
}

// What LZSSPACKFILE writes for each original.
std::map<std::string, Bytes> PackedByExport(const std::map<std::string, Bytes>& originals) {
  std::map<std::string, Bytes> packed;
  // The process id keeps test processes that run at the same time out of each other's reference
  // folder.
  fs::path dir = fs::temp_directory_path() / ("kolpack-ref-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [name, bytes] : originals) {
    WriteAll(dir / name, bytes);
    // Each round writes to the same name "out" and reads it back before the next round replaces
    // it. No original may therefore be called "out".
    if (LZSSPACKFILE((dir / name).c_str(), (dir / "out").c_str()) != 0)
      throw std::runtime_error("LZSSPACKFILE failed");
    packed[name] = ReadAll(dir / "out");
  }
  fs::remove_all(dir);
  return packed;
}

struct FileCheck {
  const char* path;
  // "NAME": the original NAME; "pack:NAME": the library's compression of
  // it; "absent": no such file; anything else: these literal bytes.
  const char* content;
};

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct Case {
  const char* name;
  const char* command;  // $K is the kolpack binary; runs in the fixture folder
  int exit_code;
  std::vector<FileCheck> files;
  // Three states: nullptr leaves standard error unchecked, "" demands that it be empty, and other
  // text must occur somewhere in it.
  const char* err = nullptr;  // a part of standard error; "" for nothing at all
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Case. Failures then show the case's name in place of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every case: the bytes it writes, its exit code and what it says.
const std::vector<Case>& Cases() {
  // The table is built at the first call and kept, so it is ready whenever the instantiation below
  // asks for it.
  static const std::vector<Case> cases = {
      {"compress_keeps_input", "$K text", 0, {{"text.kol", "pack:text"}, {"text", "text"}}, ""},
      {"compress_several",
       "$K text bin empty",
       0,
       {{"text.kol", "pack:text"}, {"bin.kol", "pack:bin"}, {"empty.kol", "pack:empty"}},
       ""},
      {"threads_one_per_core",
       "$K -T 0 text bin empty",
       0,
       {{"text.kol", "pack:text"}, {"bin.kol", "pack:bin"}, {"empty.kol", "pack:empty"}},
       ""},
      {"rm_removes_input", "$K --rm text", 0, {{"text.kol", "pack:text"}, {"text", "absent"}}, ""},
      {"decompress",
       "$K -d sample.kol",
       0,
       {{"sample", "sample"}, {"sample.kol", "pack:sample"}},
       ""},
      {"decompress_rm",
       "$K -d --rm sample.kol",
       0,
       {{"sample", "sample"}, {"sample.kol", "absent"}},
       ""},
      {"decompress_threads",
       "cp sample.kol a.kol && cp sample.kol b.kol && $K -dT2 a.kol b.kol",
       0,
       {{"a", "sample"}, {"b", "sample"}},
       ""},
      {"stdin_to_stdout", "$K < text > out", 0, {{"out", "pack:text"}}, ""},
      {"dash_is_stdin", "$K -d - < sample.kol > out", 0, {{"out", "sample"}}, ""},
      {"pipe_through_both", "cat bin | $K | $K -d | cat > out", 0, {{"out", "bin"}}, ""},
      {"stdout_keeps_files",
       "$K -c text > out",
       0,
       {{"out", "pack:text"}, {"text.kol", "absent"}},
       ""},
      {"stdout_empty_file", "$K -c empty > out", 0, {{"out", "pack:empty"}}, ""},
      {"decompress_to_stdout",
       "$K -dc sample.kol > out",
       0,
       {{"out", "sample"}, {"sample", "absent"}},
       ""},
      {"output_name",
       "$K -o custom text",
       0,
       {{"custom", "pack:text"}, {"text.kol", "absent"}},
       ""},
      {"output_name_from_stdin", "$K -d -o back < sample.kol", 0, {{"back", "sample"}}, ""},
      {"no_overwrite",
       "printf old > text.kol; $K text",
       2,
       {{"text.kol", "old"}},
       "text.kol: already exists; not overwritten"},
      {"force_overwrites", "printf old > text.kol; $K -f text", 0, {{"text.kol", "pack:text"}}, ""},
      {"quiet_warning_still_exits_2",
       "printf old > text.kol; $K -q text",
       2,
       {{"text.kol", "old"}},
       ""},
      {"not_compressed",
       "$K -d bogus.kol",
       1,
       {{"bogus", "absent"}},
       "bogus.kol: not a compressed file"},
      {"failure_keeps_earlier_file",
       "printf old > bogus; $K -df bogus.kol",
       1,
       {{"bogus", "old"}},
       "not a compressed file"},
      {"no_such_file",
       "$K missing text",
       1,
       {{"text.kol", "pack:text"}, {"missing.kol", "absent"}},
       "missing: no such file"},
      {"directory_skipped", "mkdir d; $K d", 2, {}, "d: is a directory -- ignored"},
      {"unknown_suffix", "$K -d text", 2, {{"text", "text"}}, "text: unknown suffix -- ignored"},
      {"already_compressed",
       "$K sample.kol",
       2,
       {{"sample.kol.kol", "absent"}},
       "already has the .kol suffix"},
      {"output_folder_missing", "$K -o nowhere/x text", 1, {}, "nowhere/x: no such folder"},
      {"same_file", "$K -f -o text text", 1, {{"text", "text"}}, "same file"},
      {"disk_full", "$K -c text > /dev/full", 1, {}, "disk full"},
      {"test_good", "$K -t sample.kol && $K -t < sample.kol", 0, {{"sample", "absent"}}, ""},
      {"test_verbose", "$K -tv sample.kol", 0, {}, "sample.kol: OK"},
      {"test_bad", "$K -t bogus.kol", 1, {}, "bogus.kol: not a compressed file"},
      {"test_bad_stdin", "$K -t < text", 1, {}, "(stdin): not a compressed file"},
      {"forced_progress", "$K --progress -c bin > out", 0, {{"out", "pack:bin"}}, "100%"},
      {"output_needs_one_input", "$K -o x text bin", 1, {{"x", "absent"}}, "exactly one input"},
      {"unknown_option", "$K --frobnicate text", 1, {{"text.kol", "absent"}}, "unknown option"},
      {"help", "$K --help > out && grep -q -- --decompress out", 0, {}, ""},
      {"version", "$K -V | grep -q '^kolpack [0-9]'", 0, {}, ""},
  };
  return cases;
}

// The fixture for both the table cases and the single tests below. These form two suites, so the
// suite-wide setup and teardown run once for each, while every test gets its own folder. The
// single tests have no parameter and must not call GetParam.
class Command : public ::testing::TestWithParam<Case> {
 protected:
  // The packed set is computed from the originals, so the order of these two lines matters. Both
  // maps are shared by the suite's tests, which only read them.
  static void SetUpTestSuite() {
    originals_ = new std::map<std::string, Bytes>(Originals());
    packed_ = new std::map<std::string, Bytes>(PackedByExport(*originals_));
  }
  static void TearDownTestSuite() {
    delete originals_;
    delete packed_;
  }

  void SetUp() override {
    // mkdtemp replaces the X letters in place, so it needs a writable string; afterwards the
    // pattern holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "kolpack-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    // Commands run one level below the root. The captured stdout and stderr lie beside this
    // folder, so tests that look through it for leftovers do not meet them.
    dir_ = root_ / "work";
    fs::create_directory(dir_);
    for (const char* name : {"text", "bin", "empty"}) WriteAll(dir_ / name, originals_->at(name));
    WriteAll(dir_ / "sample.kol", packed_->at("sample"));
    WriteAll(dir_ / "bogus.kol", {'n', 'o', 't', ' ', 'p', 'a', 'c', 'k', 'e', 'd'});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `command` in the fixture folder; gives its exit code.
  int Run(const std::string& command) {
    // The parentheses make the redirections cover the whole command, with its pipes and lists, not
    // just its last part. A redirection inside the command still wins, as in "$K < text > out".
    // Input from /dev/null keeps a command without one from waiting on the tester's terminal. Both
    // capture files are truncated on each call, so Err() tells of the latest run only.
    std::string line = "K=" + Quoted(KOLPACK_TOOL) + "; cd " + Quoted(dir_.string()) + " && (" +
                       command + ") < /dev/null > " + Quoted((root_ / "stdout").string()) + " 2> " +
                       Quoted((root_ / "stderr").string());
    int status = std::system(line.c_str());
    // A shell ended by a signal is reported the way shells do it, as 128 plus the signal number:
    // SIGTERM, 15, would give 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Err() const {
    Bytes bytes = ReadAll(root_ / "stderr");
    return std::string(bytes.begin(), bytes.end());
  }

  // The order of the tests decides the meaning. "pack:text" loses its five-character prefix and
  // gives the compressed form of text; "text" gives the original; "old" is neither, so it stands
  // for its own three bytes. Literal content must therefore not equal an original's name. An
  // unknown name after "pack:" throws from at().
  Bytes Expected(const std::string& token) const {
    if (token.rfind("pack:", 0) == 0) return packed_->at(token.substr(5));
    if (originals_->count(token)) return originals_->at(token);
    return Bytes(token.begin(), token.end());
  }

  static std::map<std::string, Bytes>* originals_;
  static std::map<std::string, Bytes>* packed_;
  fs::path root_, dir_;
};

std::map<std::string, Bytes>* Command::originals_ = nullptr;
std::map<std::string, Bytes>* Command::packed_ = nullptr;

TEST_P(Command, WritesTheLibrarysBytes) {
  const Case& c = GetParam();
  // A wrong exit code does not stop the test, so the files and messages are still checked and
  // reported.
  EXPECT_EQ(Run(c.command), c.exit_code) << c.command << "\n" << Err();
  for (const FileCheck& check : c.files) {
    // The conversion to std::string compares the characters; comparing the two pointers would not.
    if (std::string(check.content) == "absent") {
      EXPECT_FALSE(fs::exists(dir_ / check.path)) << check.path;
      continue;
    }
    // This one has to stop the case: ReadAll would turn a missing file into empty bytes and blur
    // the cause.
    ASSERT_TRUE(fs::exists(dir_ / check.path)) << check.path;
    EXPECT_TRUE(ReadAll(dir_ / check.path) == Expected(check.content))
        << check.path << " should hold " << check.content;
  }
  if (c.err != nullptr && *c.err == '\0') {
    EXPECT_EQ(Err(), "");
  } else if (c.err != nullptr) {
    EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
  }
  // A temporary output never stays behind, whatever happened.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// The generator names each test after its row, as in
// Lines/Command.WritesTheLibrarysBytes/decompress_rm, so one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Lines, Command, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Command, TimeStampAndPermissionsTravel) {
  // The original is moved aside before restoring, because an existing text would not be
  // overwritten without -f. The move keeps its time stamp and mode, so orig serves as the
  // reference for both outputs.
  ASSERT_EQ(Run("touch -d '2001-02-03 04:05:06' text && chmod 640 text && $K text && "
                "mv text orig && $K -d text.kol"),
            0)
      << Err();
  struct stat orig, packed, restored;
  ASSERT_EQ(::stat((dir_ / "orig").c_str(), &orig), 0);
  ASSERT_EQ(::stat((dir_ / "text.kol").c_str(), &packed), 0);
  ASSERT_EQ(::stat((dir_ / "text").c_str(), &restored), 0);
  for (const struct stat* st : {&packed, &restored}) {
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st->st_mode & 07777, 0640u);
    EXPECT_EQ(st->st_mtim.tv_sec, orig.st_mtim.tv_sec);
    EXPECT_EQ(st->st_mtim.tv_nsec, orig.st_mtim.tv_nsec);
  }
  EXPECT_TRUE(ReadAll(dir_ / "text") == originals_->at("text"));
}

TEST_F(Command, ListShowsBothSizes) {
  // One bad input makes the exit code 1, yet the good one must still be listed.
  ASSERT_EQ(Run("$K -l sample.kol bogus.kol > list"), 1);
  Bytes bytes = ReadAll(dir_ / "list");
  std::string list(bytes.begin(), bytes.end());
  // The heading holds no digits, so a size found in the list has to come from a row.
  EXPECT_NE(list.find(std::to_string(packed_->at("sample").size())), std::string::npos) << list;
  EXPECT_NE(list.find(std::to_string(originals_->at("sample").size())), std::string::npos) << list;
  EXPECT_EQ(list.find("bogus"), std::string::npos) << list;
  EXPECT_NE(Err().find("bogus.kol: not a compressed file"), std::string::npos);
}

// Interrupted while its input is still open: the temporary output goes, and
// no output appears. The input is a pipe that stays open until the signal.
TEST_F(Command, AnInterruptedRunLeavesNothing) {
  // Descriptor 3 holds the pipe's writing end open, so after "abc" the tool waits for more input.
  // The loop polls for a name starting with ".out." at most 500 times, 0.01 seconds apart, about
  // five seconds of sleep. The descriptor is closed only after wait: closing it earlier would end
  // the input and let the run finish normally. The tool's own exit code goes to the file status,
  // as the group's result is that of rm.
  ASSERT_EQ(Run("mkfifo pipe && { $K -o out < pipe & pid=$!; exec 3> pipe; printf abc >&3; "
                "n=0; while ! ls -a | grep -q '^\\.out\\.' && [ $n -lt 500 ]; do "
                "sleep 0.01; n=$((n+1)); done; ls -a > seen; kill -TERM $pid; wait $pid; "
                "echo $? > status; exec 3>&-; rm pipe; }"),
            0)
      << Err();
  Bytes seen = ReadAll(dir_ / "seen");
  // Without this check the test would also pass if the signal came before a temporary output was
  // made.
  EXPECT_NE(std::string(seen.begin(), seen.end()).find(".out."), std::string::npos)
      << "the temporary output existed while the run went on";
  Bytes status = ReadAll(dir_ / "status");
  // 143 is 128 plus 15, the number of SIGTERM; echo adds the line break.
  EXPECT_EQ(std::string(status.begin(), status.end()), "143\n") << "ended by the signal";
  fs::remove(dir_ / "seen");
  fs::remove(dir_ / "status");
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string().substr(0, 4), ".out") << entry.path();
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Needs a terminal: `script` gives the command one.
TEST_F(Command, NoCompressedDataToATerminal) {
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  // With -e, script hands back the command's exit code, and -c names the command. The terminal
  // receives the tool's standard error too, so the message is looked for in shown and not through
  // Err().
  EXPECT_EQ(Run("script -qec \"$K -c text\" /dev/null > shown"), 1);
  Bytes shown = ReadAll(dir_ / "shown");
  EXPECT_NE(std::string(shown.begin(), shown.end()).find("not written to a terminal"),
            std::string::npos);
  EXPECT_EQ(Run("script -qec \"$K -d -c sample.kol\" /dev/null > shown"), 0)
      << "restored data may go to a terminal";
}

}  // namespace
