// SPDX-License-Identifier: MIT
// What the whole-file operations do to the files around them, through each
// of the three ways in: the library's exports, koldemo as a user runs it,
// and the C++ file functions. Every operation runs in a child process, so
// that several can run at once and one can be killed mid-way.
//
// A failed operation leaves nothing new and changes nothing that stood there;
// a link keeps its link and its target takes the output; a device or FIFO
// is written in place; the output's mode is that of a create narrowed by the
// input's; sixteen operations into one name leave one whole output; a killed
// one leaves nothing; names up to 255 bytes work; and a hostile user who
// swaps every new name in the folder for a link never gets a root-only file
// read, written or replaced, nor a FIFO of theirs written into; and in a
// folder that hands its group to new files, the output has the input's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "kolpack/kolpack.h"
#include "kolpack/kolpack.hpp"
#include "scratch_dir.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;
using kolpack::test::Bytes;
using kolpack::test::ReadFile;
using kolpack::test::ReadText;
using kolpack::test::WaitChild;
using kolpack::test::WriteFile;
using Scratch = kolpack::test::ScratchDir;

Bytes Text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* const words[] = {"kilo ", "lima ", "oscar ", "papa ", "delta ", "\n"};
  Bytes out;
  while (out.size() < size) {
    const char* w = words[gen() % 6];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(static_cast<std::uint8_t>('a' + gen() % 26));
  }
  out.resize(size);
  return out;
}

Bytes Packed(const Bytes& data) {
  auto packed = kolpack::compress(data);
  if (!packed) throw std::runtime_error("compress failed");
  return *packed;
}

// Everything about a folder's entries that an operation could change.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  ino_t ino = 0;
  dev_t rdev = 0;
  struct timespec mtime {};
  uid_t uid = 0;
  std::string content;  // bytes of a regular file, target of a link

  bool operator==(const Entry& o) const {
    return mode == o.mode && ino == o.ino && rdev == o.rdev && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && uid == o.uid && content == o.content;
  }
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << std::oct << e.mode << std::dec << " ino " << e.ino << " size " << e.content.size();
}

using Snap = std::map<std::string, Entry>;

// The bytes of the regular file that `st` describes, read through a
// descriptor that follows no link; none when the name no longer holds that
// file (a name swapped for a link since the look never gives the bytes
// where the link leads).
std::optional<std::string> ContentOf(const fs::path& path, const struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat now;
  if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    content.emplace();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content->append(buffer, n);
  }
  ::close(fd);
  return content;
}

Snap Snapshot(const fs::path& dir) {
  Snap snap;
  // Entries may come and go while it looks (a hostile user's, say).
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode;
    e.ino = st.st_ino;
    e.rdev = st.st_rdev;
    // Data passing through a FIFO moves its time; nothing else of it changes.
    if (!S_ISFIFO(st.st_mode)) e.mtime = st.st_mtim;
    e.uid = st.st_uid;
    if (S_ISREG(st.st_mode)) {
      std::optional<std::string> content = ContentOf(item.path(), st);
      if (!content) continue;  // gone again, as if never seen
      e.content = std::move(*content);
    } else if (S_ISLNK(st.st_mode)) {
      e.content = fs::read_symlink(item.path(), ec).string();
    }
    snap[item.path().filename().string()] = e;
  }
  return snap;
}

std::vector<std::string> NamesOf(const Snap& snap) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : snap) names.push_back(name);
  return names;
}

// --- the three ways in, each run in a child process

enum class Door { Library, Koldemo, Cpp };
const Door Doors[] = {Door::Library, Door::Koldemo, Door::Cpp};

const char* DoorName(Door door) {
  switch (door) {
    case Door::Library:
      return "library";
    case Door::Koldemo:
      return "koldemo";
    case Door::Cpp:
      return "cpp";
  }
  return "?";
}

const std::string SuccessBox = "ZEV LZSS TEST\n(!) All done.\n";

struct Child {
  Door door;
  pid_t pid;
  std::string capture;  // koldemo's standard output
};

// The library's or the C++ functions' operation, as a child's exit code.
int Operate(Door door, bool pack, const std::string& in, const std::string& out) {
  if (door == Door::Library) {
    const auto code =
        pack ? LZSSPACKFILE(in.c_str(), out.c_str()) : LZSSUNPACKFILE(in.c_str(), out.c_str());
    return code == 0 ? 0 : 1;
  }
  kolpack::Error error = pack ? kolpack::compress_file(in, out) : kolpack::decompress_file(in, out);
  return error ? 1 : 0;
}

Child Start(Door door, bool pack, const std::string& in, const std::string& out,
            const std::string& capture) {
  if (door != Door::Koldemo)
    return {door, kolpack::test::StartChild([&] { return Operate(door, pack, in, out); }), capture};
  kolpack::test::Program koldemo{
      .path = KOLDEMO_PATH, .args = {"koldemo", pack ? "e" : "d", in, out}, .output = capture};
  return {door, kolpack::test::StartProgram(koldemo), capture};
}

// Waits for the child: true when its operation succeeded.
bool Finish(const Child& child) {
  if (WaitChild(child.pid) != 0) return false;
  return child.door != Door::Koldemo || ReadText(child.capture) == SuccessBox;
}

bool RunDoor(Door door, bool pack, const std::string& in, const std::string& out,
             const Scratch& capture) {
  return Finish(Start(door, pack, in, out, capture / "stdout"));
}

// The same, as the unprivileged user 65534.
bool RunDoorAsNobody(Door door, bool pack, const std::string& in, const std::string& out,
                     const Scratch& capture) {
  pid_t pid;
  if (door != Door::Koldemo) {
    pid = kolpack::test::StartChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
      return Operate(door, pack, in, out);
    });
  } else {
    kolpack::test::Program koldemo{
        .path = "/usr/bin/setpriv",
        .args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KOLDEMO_PATH,
                 pack ? "e" : "d", in, out},
        .output = capture / "stdout"};
    pid = kolpack::test::StartProgram(koldemo);
  }
  return Finish(Child{door, pid, capture / "stdout"});
}

std::string DoorParamName(const ::testing::TestParamInfo<Door>& info) {
  return DoorName(info.param);
}

// Reads a FIFO on a thread of its own until its writer closes it; releases
// itself if no writer ever comes.
class FifoReader {
 public:
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      int fd = ::open(path_.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        got_.insert(got_.end(), buffer, buffer + n);
      ::close(fd);
    });
  }
  Bytes Take() {
    int release = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) ::close(release);
    thread_.join();
    return got_;
  }
  ~FifoReader() {
    if (thread_.joinable()) Take();
  }

 private:
  std::string path_;
  Bytes got_;
  std::thread thread_;
};

// --- a failed operation changes nothing; a successful one writes only where it should

enum class In { Plain, Packed, Missing, Folder };
enum class Out { Absent, File, LinkToFile, Device, Fifo };

struct FrameCase {
  const char* name;
  bool pack;
  In input;
  Out output;
  bool succeeds;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const FrameCase FrameCases[] = {
    {"missing_input_over_a_file", true, In::Missing, Out::File, false},
    {"plain_input_unpacked_over_a_file", false, In::Plain, Out::File, false},
    {"folder_as_input_over_a_file", true, In::Folder, Out::File, false},
    {"missing_input_through_a_link", true, In::Missing, Out::LinkToFile, false},
    {"plain_input_unpacked_through_a_link", false, In::Plain, Out::LinkToFile, false},
    {"missing_input_into_a_device", true, In::Missing, Out::Device, false},
    {"plain_input_unpacked_into_a_fifo", false, In::Plain, Out::Fifo, false},
    {"pack_over_a_file", true, In::Plain, Out::File, true},
    {"pack_into_a_new_name", true, In::Plain, Out::Absent, true},
    {"pack_through_a_link", true, In::Plain, Out::LinkToFile, true},
    {"unpack_through_a_link", false, In::Packed, Out::LinkToFile, true},
    {"pack_into_a_device", true, In::Plain, Out::Device, true},
    {"pack_into_a_fifo", true, In::Plain, Out::Fifo, true},
    {"unpack_into_a_fifo", false, In::Packed, Out::Fifo, true},
};
// clang-format on

class Frame : public ::testing::TestWithParam<std::tuple<Door, FrameCase>> {};

TEST_P(Frame, ChangesOnlyWhatTheOperationWrites) {
  const auto& [door, c] = GetParam();
  Scratch dir, capture, elsewhere;
  const Bytes plain = Text(30000, 1), packed = Packed(plain);
  WriteFile(dir / "plain", plain);
  WriteFile(dir / "packed", packed);
  const Bytes important = Text(500, 2);
  std::string in = c.input == In::Plain    ? dir / "plain"
                   : c.input == In::Packed ? dir / "packed"
                   : c.input == In::Folder ? dir.path().string()
                                           : dir / "missing";
  std::string out = dir / "out";
  // A link's target lies in another folder, which must change in step.
  const std::string target = elsewhere / "important";
  switch (c.output) {
    case Out::Absent:
      break;
    case Out::File:
      WriteFile(out, important);
      break;
    case Out::LinkToFile:
      WriteFile(target, important);
      fs::create_symlink(target, out);
      break;
    case Out::Device:
      if (::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no private device node without root (mknod: " << std::strerror(errno)
                     << ")";
      break;
    case Out::Fifo:
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
      break;
  }
  const Snap before = Snapshot(dir.path()), before_elsewhere = Snapshot(elsewhere.path());
  std::unique_ptr<FifoReader> reader;
  if (c.output == Out::Fifo) reader = std::make_unique<FifoReader>(out);

  const bool ok = RunDoor(door, c.pack, in, out, capture);
  ASSERT_EQ(ok, c.succeeds);

  const Bytes expected = c.pack ? packed : plain;
  Snap after = Snapshot(dir.path()), after_elsewhere = Snapshot(elsewhere.path());
  if (reader) {
    EXPECT_EQ(reader->Take(), c.succeeds ? expected : Bytes()) << "through the FIFO";
  }
  if (!c.succeeds) {
    EXPECT_EQ(after, before) << "a failed operation changes nothing";
    EXPECT_EQ(after_elsewhere, before_elsewhere);
    return;
  }
  // Where the output must be, and nothing else changed.
  Snap want = before, want_elsewhere = before_elsewhere;
  if (c.output == Out::Absent || c.output == Out::File) {
    ASSERT_TRUE(after.count("out"));
    EXPECT_TRUE(S_ISREG(after["out"].mode));
    EXPECT_EQ(after["out"].content, std::string(expected.begin(), expected.end()));
    want["out"] = after["out"];
  } else if (c.output == Out::LinkToFile) {
    EXPECT_EQ(after["out"], before.at("out")) << "the link stays a link";
    ASSERT_TRUE(after_elsewhere.count("important"));
    EXPECT_EQ(after_elsewhere["important"].content, std::string(expected.begin(), expected.end()));
    want_elsewhere["important"] = after_elsewhere["important"];
  }
  EXPECT_EQ(NamesOf(after), NamesOf(want)) << "no stray file";
  EXPECT_EQ(after, want);
  EXPECT_EQ(after_elsewhere, want_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Doors, Frame, ::testing::Combine(::testing::ValuesIn(Doors), ::testing::ValuesIn(FrameCases)),
    [](const auto& info) {
      return std::string(DoorName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// --- modes

struct ModeCase {
  const char* name;
  mode_t input;
  mode_t mask;
  mode_t output;
};

// clang-format off
const ModeCase ModeCases[] = {
    {"private", 0600, 022, 0600},
    {"group_readable", 0640, 022, 0640},
    {"everyone", 0644, 022, 0644},
    {"read_only", 0444, 022, 0444},
    {"set_user_id", 04755, 022, 0644},
    {"set_group_id", 02775, 002, 0664},
    {"sticky", 01777, 022, 0644},
    {"wide_input_narrow_mask", 0666, 077, 0600},
    {"no_mask", 0777, 0, 0666},
};
// clang-format on

class Modes : public ::testing::TestWithParam<Door> {};

TEST_P(Modes, AreWhatACreateGivesNarrowedByTheInput) {
  const Door door = GetParam();
  for (const ModeCase& m : ModeCases) {
    SCOPED_TRACE(m.name);
    Scratch dir, capture;
    WriteFile(dir / "in", Text(5000, 3));
    WriteFile(dir / "stood", Text(10, 4));
    ASSERT_EQ(::chmod((dir / "stood").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir / "in").c_str(), m.input), 0);
    const mode_t old = ::umask(m.mask);
    const bool packed = RunDoor(door, true, dir / "in", dir / "in.kol", capture);
    // Over a file that stood there: its mode does not carry over.
    const bool over = RunDoor(door, true, dir / "in", dir / "stood", capture);
    ASSERT_EQ(::chmod((dir / "in.kol").c_str(), m.input), 0);
    const bool restored = RunDoor(door, false, dir / "in.kol", dir / "back", capture);
    ::umask(old);
    ASSERT_TRUE(packed && over && restored);
    struct stat st;
    for (const char* name : {"in.kol", "stood", "back"}) {
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      if (std::string(name) == "in.kol") continue;  // chmod-ed above for the restore
      EXPECT_EQ(st.st_mode & 07777, m.output) << name;
    }
  }
  // The compressed file's own mode, before it was changed for the restore.
  Scratch dir, capture;
  WriteFile(dir / "in", Text(100, 5));
  ASSERT_EQ(::chmod((dir / "in").c_str(), 0600), 0);
  const mode_t old = ::umask(022);
  const bool ok = RunDoor(door, true, dir / "in", dir / "in.kol", capture);
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(::stat((dir / "in.kol").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a private input gives a private output";
}

// Without /proc the mask cannot be read from there, and new files start
// under a temporary name: the output still gets what a create gives. (Each
// operation runs in a mount namespace of its own without /proc.)
TEST_P(Modes, FollowTheMaskAlsoWithoutProc) {
#if !defined(__linux__)
  GTEST_SKIP() << "mount namespaces are Linux's";
#else
  if (const char* why = kolpack::test::WhyProcStays()) GTEST_SKIP() << why;
  using kolpack::test::LeaveProc;
  const Door door = GetParam();
  // The loader finds koldemo's library from koldemo's own place, which it
  // reads from /proc.
  if (door == Door::Koldemo) GTEST_SKIP() << "koldemo cannot start without /proc";
  const auto run = [&](bool pack, const std::string& in, const std::string& out) {
    return kolpack::test::RunInChild(
               [&] { return LeaveProc() ? Operate(door, pack, in, out) : 3; }) == 0;
  };
  for (const ModeCase& m : ModeCases) {
    SCOPED_TRACE(m.name);
    Scratch dir;
    WriteFile(dir / "in", Text(5000, 3));
    ASSERT_EQ(::chmod((dir / "in").c_str(), m.input), 0);
    const mode_t old = ::umask(m.mask);
    const bool packed = run(true, dir / "in", dir / "in.kol");
    const bool restored = packed && run(false, dir / "in.kol", dir / "back");
    ::umask(old);
    ASSERT_TRUE(packed && restored);
    struct stat st;
    ASSERT_EQ(::stat((dir / "back").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.output);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Doors, Modes, ::testing::ValuesIn(Doors), DoorParamName);

// --- another user's names, and groups, in folders that others may write

bool Runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class Shared : public ::testing::TestWithParam<Door> {};

// A FIFO that another user put in a folder that everyone may write is not
// written into, for they would read what we write, not even through a link
// of our own that leads there; one of our own there is.
TEST_P(Shared, AnotherUsersFifoIsNotWrittenInto) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a FIFO to another user";
  Scratch top, capture;
  const Bytes plain = Text(20000, 12), packed = Packed(plain);
  WriteFile(top / "in", plain);
  const fs::path shared = top.path() / "shared", fifo = shared / "p", link = top / "link";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(fifo, link);
  for (bool theirs : {true, false})
    for (const fs::path& name : {fifo, link}) {
      SCOPED_TRACE(std::string(theirs ? "theirs" : "ours") + " through " + name.string());
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0622), 0);
      if (theirs) {
        ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
      }
      // Held open both ways, so that a writer never waits and nothing is lost.
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(RunDoor(door, true, top / "in", name, capture), !theirs);
      Bytes got(1 << 20);
      ssize_t n = ::read(fd, got.data(), got.size());
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(fd);
      EXPECT_EQ(got, theirs ? Bytes() : packed);
      struct stat st;
      ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// In a folder that gives new files its own group, the output has the
// input's group; where it cannot (a group the caller is not in), the group
// may do no more than everyone, so that no one reads what the input kept
// from them.
TEST_P(Shared, TheOutputHasTheInputsGroupOrNoMoreThanOthers) {
  const Door door = GetParam();
  if (::geteuid() != 0 || !Runs("setpriv --version"))
    GTEST_SKIP() << "needs root and setpriv, to run as another user";
  Scratch top, capture;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const Bytes plain = Text(20000, 13), packed = Packed(plain);
  const fs::path sg = top.path() / "sg";
  fs::create_directory(sg);
  ASSERT_EQ(::chown(sg.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(sg.c_str(), 02777), 0);
  WriteFile(top / "in", plain);
  WriteFile(top / "packed", packed);
  WriteFile(top / "theirs", plain);
  ASSERT_EQ(::chown((top / "theirs").c_str(), 65534, 0), 0);
  for (const char* name : {"in", "packed", "theirs"})
    ASSERT_EQ(::chmod((top / name).c_str(), 0640), 0);
  struct GroupCase {
    const char* name;
    bool pack;
    const char* input;
    const char* output;
    bool as_nobody;
    gid_t group;
    mode_t mode;
  };
  const GroupCase cases[] = {
      {"compress", true, "in", "sg/out", false, 0, 0640},
      {"restore", false, "packed", "sg/back", false, 0, 0640},
      {"group_we_are_not_in", true, "theirs", "sg/other", true, 65534, 0600},
  };
  const mode_t old = ::umask(022);
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = top / c.input, out = top / c.output;
    EXPECT_TRUE(c.as_nobody ? RunDoorAsNobody(door, c.pack, in, out, capture)
                            : RunDoor(door, c.pack, in, out, capture));
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  ::umask(old);
}

// Another user exchanging two names in a folder, to and fro, as fast as it
// can, until it is stopped or ended with the test's scope. Whether a run
// goes through while it does depends on how the two are scheduled, so the
// tests ask that of a run after Stop(), with each name back as planted.
class Exchanger {
 public:
  Exchanger(const fs::path& a, const fs::path& b) : a_(a), b_(b) {
    pid_ = kolpack::test::StartChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
  }
  ~Exchanger() { Stop(); }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  // Ends it, and exchanges the names once more where it left them swapped
  // (the first name the other user's).
  void Stop() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) WaitChild(pid_);
    pid_ = -1;
    struct stat st;
    if (::lstat(a_.c_str(), &st) == 0 && st.st_uid == 65534)
      ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }

 private:
  fs::path a_, b_;
  pid_t pid_;
};

// In `top` (open to all for looking through): "shared", which everyone may
// write (not sticky), and "vault", root's alone.
bool SharedAndVault(const fs::path& top) {
  const fs::path shared = top / "shared", vault = top / "vault";
  return ::chmod(top.c_str(), 0755) == 0 && fs::create_directory(shared) &&
         fs::create_directory(vault) && ::chmod(shared.c_str(), 0777) == 0 &&
         ::chmod(vault.c_str(), 0700) == 0;
}

// Our own link in a folder that everyone may write (not sticky) is
// exchanged, to and fro, with another user's link to a root-only file while
// root writes through ours again and again: the link that passed the look
// is the one whose target is taken, so the root-only file is never replaced.
TEST_P(Shared, OurLinkExchangedForTheirsIsNotFollowed) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user";
  Scratch top, capture;
  const fs::path shared = top.path() / "shared", vault = top.path() / "vault";
  ASSERT_TRUE(SharedAndVault(top.path()));
  WriteFile(vault / "secret", Text(300, 14));
  ASSERT_EQ(::chmod((vault / "secret").c_str(), 0600), 0);
  WriteFile(top / "in", Text(20000, 15));
  WriteFile(top / "own", Text(100, 16));
  const fs::path ours = shared / "out", theirs = shared / "theirs";
  fs::create_symlink(top / "own", ours);
  fs::create_symlink(vault / "secret", theirs);
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  const Snap vault_before = Snapshot(vault);

  Exchanger exchanger(ours, theirs);
  for (int run = 0; run < 300 && Snapshot(vault) == vault_before; ++run)
    (void)RunDoor(door, true, top / "in", ours, capture);
  exchanger.Stop();
  EXPECT_EQ(Snapshot(vault), vault_before) << "the root-only file was replaced";
  EXPECT_TRUE(RunDoor(door, true, top / "in", ours, capture)) << "our link, left alone";
  EXPECT_EQ(Snapshot(vault), vault_before);
}

// The output that stands in a folder that everyone may write (not sticky)
// is exchanged, to and fro, with another user's link to a root-only file
// while root replaces the output again and again: the look for one file
// under two names never changes the mode of the file that the link leads
// to, neither giving it a write bit nor taking its write bits away.
TEST_P(Shared, TheLookForOneFileChangesNoModeThroughTheirLink) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user";
  struct ModeCase {
    const char* name;
    mode_t ours;    // of the input and of the output that stands
    mode_t target;  // of the file their link leads to
  };
  const ModeCase cases[] = {
      {"read_only_target", 0644, 0444},
      {"writable_target", 0444, 0644},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch top, capture;
    const fs::path shared = top.path() / "shared", vault = top.path() / "vault";
    ASSERT_TRUE(SharedAndVault(top.path()));
    const fs::path target = vault / "file", ours = shared / "out", theirs = shared / "theirs";
    WriteFile(target, Text(300, 17));
    ASSERT_EQ(::chmod(target.c_str(), c.target), 0);
    WriteFile(top / "in", Text(20000, 18));
    ASSERT_EQ(::chmod((top / "in").c_str(), c.ours), 0);
    const Bytes standing = Text(100, 19);
    // Both names anew before each run, made whole under names of their own
    // and moved in: a run may have put its output where their link stood.
    const auto plant = [&] {
      const fs::path made = shared / "made", link = shared / "link";
      for (const fs::path& p : {ours, theirs, made, link}) ::unlink(p.c_str());
      int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      const bool whole = fd >= 0 && ::write(fd, standing.data(), standing.size()) ==
                                        static_cast<ssize_t>(standing.size());
      const bool mode = fd >= 0 && ::fchmod(fd, c.ours) == 0;
      if (fd >= 0) ::close(fd);
      return whole && mode && ::symlink(target.c_str(), link.c_str()) == 0 &&
             ::lchown(link.c_str(), 65534, 65534) == 0 &&
             ::rename(made.c_str(), ours.c_str()) == 0 &&
             ::rename(link.c_str(), theirs.c_str()) == 0;
    };
    const Snap vault_before = Snapshot(vault);

    Exchanger exchanger(ours, theirs);
    for (int run = 0; run < 300 && Snapshot(vault) == vault_before; ++run) {
      ASSERT_TRUE(plant());
      (void)RunDoor(door, true, top / "in", ours, capture);
    }
    exchanger.Stop();
    ASSERT_TRUE(plant());
    EXPECT_TRUE(RunDoor(door, true, top / "in", ours, capture)) << "our output, left alone";
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.target) << "the mode of the file their link leads to";
    EXPECT_EQ(Snapshot(vault), vault_before);
  }
}

// Our FIFO in a folder that everyone may write (not sticky) is exchanged,
// to and fro, with another user's FIFO that no one reads while root writes
// into ours again and again: only the FIFO that was looked at is opened, so
// no run waits for a reader of theirs that never comes.
TEST_P(Shared, AFifoExchangedForTheirsIsNotWaitedOn) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user";
  Scratch top, capture;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path shared = top.path() / "shared", ours = shared / "p", theirs = shared / "q";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  WriteFile(top / "in", Text(3000, 20));
  ASSERT_EQ(::mkfifo(ours.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(theirs.c_str(), 0600), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Held open both ways and drained after each run, so that a writer into
  // ours never waits.
  const int held = ::open(ours.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::size_t through = 0;
  const auto drain = [&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(held, buffer, sizeof buffer)) > 0) through += static_cast<std::size_t>(n);
  };

  // A run's exit status, or -1 when it was still waiting after 5 s.
  const auto run = [&] {
    Child child = Start(door, true, top / "in", ours, capture / "stdout");
    for (int waited = 0; waited < 500; ++waited) {
      int got = 0;
      if (::waitpid(child.pid, &got, WNOHANG) == child.pid) {
        drain();
        const int status = WIFEXITED(got) ? WEXITSTATUS(got) : 128;
        return status == 0 && door == Door::Koldemo && ReadText(capture / "stdout") != SuccessBox
                   ? 1
                   : status;
      }
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    WaitChild(child.pid);
    return -1;
  };

  Exchanger exchanger(ours, theirs);
  int hung = 0;
  for (int i = 0; i < 40 && hung == 0; ++i) hung += run() < 0 ? 1 : 0;
  exchanger.Stop();
  EXPECT_EQ(hung, 0) << "a run waited on the other user's FIFO";
  through = 0;
  EXPECT_EQ(run(), 0) << "our FIFO, left alone";
  EXPECT_GT(through, 0u);
  ::close(held);
}

// Another user's link to a root-only folder, put in a folder that everyone
// may write (not sticky), is a folder on the output's way: named through it
// directly, or through the text of a link of ours. It is not followed: the
// run fails and the root-only folder gets no file and loses none. A link of
// ours there, to a folder of ours, is followed as before.
TEST_P(Shared, TheirLinkAsAFolderOnTheWayIsNotFollowed) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  Scratch top, capture;
  const fs::path shared = top.path() / "shared", vault = top.path() / "vault";
  ASSERT_TRUE(SharedAndVault(top.path()));
  WriteFile(vault / "secret", Text(300, 20));
  ASSERT_EQ(::chmod((vault / "secret").c_str(), 0600), 0);
  WriteFile(top.path() / "in", Text(20000, 21));
  const fs::path theirs = shared / "d";
  fs::create_symlink(vault, theirs);
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  fs::create_symlink(theirs / "through_ours", shared / "ours");
  const Snap vault_before = Snapshot(vault);

  EXPECT_FALSE(RunDoor(door, true, top.path() / "in", theirs / "new", capture));
  EXPECT_FALSE(RunDoor(door, true, top.path() / "in", theirs / "secret", capture));
  EXPECT_FALSE(RunDoor(door, true, top.path() / "in", shared / "ours", capture));
  EXPECT_EQ(Snapshot(vault), vault_before) << "written through their link";

  fs::create_directory(top.path() / "mine");
  fs::create_directory_symlink(top.path() / "mine", shared / "m");
  EXPECT_TRUE(RunDoor(door, true, top.path() / "in", shared / "m" / "out", capture));
  EXPECT_TRUE(fs::exists(top.path() / "mine" / "out"));
}

INSTANTIATE_TEST_SUITE_P(Doors, Shared, ::testing::ValuesIn(Doors), DoorParamName);

// --- names of 240 to 255 bytes

class LongNames : public ::testing::TestWithParam<Door> {};

TEST_P(LongNames, UpToTheLongestNameWork) {
  const Door door = GetParam();
  Scratch dir, capture;
  const Bytes plain = Text(20000, 6), packed = Packed(plain);
  WriteFile(dir / "in", plain);
  for (std::size_t length = 240; length <= 255; ++length) {
    SCOPED_TRACE(length);
    const std::string kol(length, 'k'), back(length, 'b');
    ASSERT_TRUE(RunDoor(door, true, dir / "in", dir / kol, capture));
    EXPECT_EQ(ReadFile(dir / kol), packed);
    // Again over the file now standing there.
    ASSERT_TRUE(RunDoor(door, true, dir / "in", dir / kol, capture));
    ASSERT_TRUE(RunDoor(door, false, dir / kol, dir / back, capture));
    EXPECT_EQ(ReadFile(dir / back), plain);
    EXPECT_EQ(NamesOf(Snapshot(dir.path())), (std::vector<std::string>{back, "in", kol}));
    fs::remove(dir / kol);
    fs::remove(dir / back);
  }
  // One byte more is too long for any file system here.
  EXPECT_FALSE(RunDoor(door, true, dir / "in", dir / std::string(256, 'k'), capture));
  EXPECT_EQ(NamesOf(Snapshot(dir.path())), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Doors, LongNames, ::testing::ValuesIn(Doors), DoorParamName);

// --- sixteen at once into one name

class SixteenAtOnce : public ::testing::TestWithParam<Door> {};

TEST_P(SixteenAtOnce, LeaveOneWholeOutput) {
  const Door door = GetParam();
  constexpr int N = 16;
  Scratch dir, capture;
  std::vector<Bytes> packed;
  for (int i = 0; i < N; ++i) {
    Bytes data = Text(150000 + 1000 * i, 100 + i);
    WriteFile(dir / ("in" + std::to_string(i)), data);
    packed.push_back(Packed(data));
  }
  for (bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "over a file" : "into a new name");
    if (standing) WriteFile(dir / "out", Text(99, 7));
    std::vector<Child> children;
    for (int i = 0; i < N; ++i)
      children.push_back(Start(door, true, dir / ("in" + std::to_string(i)), dir / "out",
                               capture / ("stdout" + std::to_string(i))));
    int succeeded = 0;
    for (const Child& child : children) succeeded += Finish(child) ? 1 : 0;
    EXPECT_EQ(succeeded, N);
    const Bytes out = ReadFile(dir / "out");
    EXPECT_EQ(std::count(packed.begin(), packed.end(), out), 1)
        << "the output is exactly one input's whole result";
    EXPECT_EQ(Snapshot(dir.path()).size(), static_cast<std::size_t>(N + 1)) << "no stray file";
  }
}

INSTANTIATE_TEST_SUITE_P(Doors, SixteenAtOnce, ::testing::ValuesIn(Doors), DoorParamName);

// --- killed mid-way

// Whether the process holds an unnamed new file of `dir` open: an output
// under way that no name shows.
bool HoldsUnnamedFileIn(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind(dir.string() + "/", 0) == 0 && target.find("(deleted)") != std::string::npos)
      return true;
  }
  return false;
}

// Writes all of `bytes` into a FIFO that the child reads, giving up after
// some seconds without progress. The FIFO stays open in `fd`, so that the
// child waits for more rather than seeing the end of its input.
bool Feed(const std::string& fifo, const Bytes& bytes, int& fd) {
  fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  return done == bytes.size();
}

class Killed : public ::testing::TestWithParam<Door> {};

TEST_P(Killed, MidWayLeavesNothing) {
  const Door door = GetParam();
  const Bytes plain = Text(4 << 20, 8), packed = Packed(plain);
  for (bool pack : {true, false}) {
    for (bool standing : {false, true}) {
      SCOPED_TRACE(std::string(pack ? "pack" : "unpack") + (standing ? " over a file" : ""));
      Scratch dir, capture;
      ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
      if (standing) WriteFile(dir / "out", Text(99, 9));
      const Snap before = Snapshot(dir.path());
      Child child = Start(door, pack, dir / "in", dir / "out", capture / "stdout");
      const Bytes& stream = pack ? plain : packed;
      // A megabyte in, with the rest still to come: the output is well under way.
      int writer = -1;
      const bool fed = Feed(dir / "in", Bytes(stream.begin(), stream.begin() + (1 << 20)), writer);
      EXPECT_TRUE(fed);
      EXPECT_TRUE(HoldsUnnamedFileIn(child.pid, dir.path())) << "an output under way";
      ::kill(child.pid, SIGKILL);
      const int ended = WaitChild(child.pid);
      if (writer >= 0) ::close(writer);
      EXPECT_EQ(ended, -SIGKILL);
      EXPECT_EQ(Snapshot(dir.path()), before) << "nothing at the name, no stray file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Doors, Killed, ::testing::ValuesIn(Doors), DoorParamName);

// --- a hostile user in the output's folder

class Swapped : public ::testing::TestWithParam<Door> {};

// Root runs the operations in a folder that an unprivileged user may write,
// while that user swaps every name that appears there for a link to a
// root-only file. That file must stay untouched, and none of it may reach
// an output.
TEST_P(Swapped, NewNamesNeverLeadRootToAnotherFile) {
  const Door door = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapping user as another";
  if (!Runs("setpriv --version"))
    GTEST_SKIP() << "no setpriv, to run the swapping user without privileges";
  Scratch top, capture;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path secret_dir = top.path() / "root-only", work = top.path() / "shared";
  fs::create_directory(secret_dir);
  fs::create_directory(work);
  ASSERT_EQ(::chmod(secret_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);  // writable by all, not sticky
  const std::string secret = (secret_dir / "secret").string();
  const std::string tag = "SECRET-ROOT-ONLY-";
  const Bytes secret_bytes(tag.begin(), tag.end());
  Bytes secret_file;
  for (int i = 0; i < 200; ++i)
    secret_file.insert(secret_file.end(), secret_bytes.begin(), secret_bytes.end());
  WriteFile(secret, secret_file);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const Bytes plain = Text(200000, 10), packed = Packed(plain);
  WriteFile(work / "plain", plain);
  WriteFile(work / "packed", packed);
  const Snap secret_before = Snapshot(secret_dir);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // Ends the swapping user on every way out of the test.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } ender{helper};
  if (helper == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    std::string w = work.string();
    char* argv[] = {const_cast<char*>("setpriv"),
                    const_cast<char*>("--reuid=65534"),
                    const_cast<char*>("--regid=65534"),
                    const_cast<char*>("--clear-groups"),
                    const_cast<char*>("--no-new-privs"),
                    const_cast<char*>(SWAP_NAMES_PATH),
                    w.data(),
                    const_cast<char*>(secret.c_str()),
                    nullptr};
    ::execvp("setpriv", argv);
    _exit(126);
  }
  ::close(pipe_fds[1]);
  char ready[16] = {};
  ASSERT_GT(::read(pipe_fds[0], ready, sizeof ready - 1), 0);
  ASSERT_EQ(std::string(ready), "ready\n");

  constexpr int Rounds = 20;
  int succeeded = 0;
  for (int round = 0; round < Rounds; ++round) {
    const bool pack = round % 2 == 0, standing = round % 4 >= 2;
    std::error_code ignored;
    fs::remove(work / "out", ignored);
    if (standing) {
      // Made under a name that the swapping user leaves alone, then moved
      // in whole: root writing "out" by name would itself write through
      // the link that the swap puts there.
      const std::string made = (work / "~standing").string();
      int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      ASSERT_GE(fd, 0);
      const Bytes text = Text(50, 11);
      ASSERT_EQ(::write(fd, text.data(), text.size()), 50);
      ::close(fd);
      ASSERT_EQ(::rename(made.c_str(), (work / "out").c_str()), 0);
    }
    succeeded += RunDoor(door, pack, (work / (pack ? "plain" : "packed")).string(),
                         (work / "out").string(), capture)
                     ? 1
                     : 0;
    // Whatever the swapping did, no file of the folder holds the secret,
    // and a file under the output name is a whole output.
    for (const auto& [name, entry] : Snapshot(work)) {
      if (!S_ISREG(entry.mode)) continue;
      EXPECT_EQ(std::search(entry.content.begin(), entry.content.end(), secret_bytes.begin(),
                            secret_bytes.end()),
                entry.content.end())
          << name << " holds the root-only file's bytes";
      if (name == "out" && entry.uid == 0 && entry.content.size() != 50) {
        const Bytes& want = pack ? packed : plain;
        EXPECT_EQ(entry.content, std::string(want.begin(), want.end())) << "round " << round;
      }
    }
    EXPECT_EQ(Snapshot(secret_dir), secret_before) << "round " << round;
  }
  ::kill(helper, SIGTERM);
  char swapped[32] = {};
  ssize_t n = ::read(pipe_fds[0], swapped, sizeof swapped - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ender.pid = 0;
  EXPECT_GT(n, 0);
  EXPECT_GT(std::atol(swapped), 0) << "the hostile user swapped nothing";
  EXPECT_EQ(ReadFile(secret), secret_file);
  EXPECT_EQ(ReadFile(work / "plain"), plain);
  EXPECT_EQ(ReadFile(work / "packed"), packed);
  RecordProperty("succeeded", succeeded);
  RecordProperty("swapped", swapped);
}

INSTANTIATE_TEST_SUITE_P(Doors, Swapped, ::testing::ValuesIn(Doors), DoorParamName);

}  // namespace
