// SPDX-License-Identifier: MIT
// kolpack and the files around it: signals, long names, inputs that change,
// devices, and a hostile user swapping names in a shared folder. Whatever
// happens, nothing but a whole output appears under a name, and nothing is
// read or written through a name that was swapped.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.hpp"

namespace {

using namespace kolpack_test;

// Writes a new file where the helper below may be putting links: the test
// itself must not write through one.
bool WriteFresh(const fs::path& path, const Bytes& bytes) {
  for (int tries = 0; tries < 1000; ++tries) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && whole;
  }
  return false;
}

// Another user (65534) in a helper process: it watches `folder` for the
// events in `mask` and acts on each one's name ("" for none), keeping two
// counts, until it is stopped or a minute has passed.
class OtherUser {
 public:
  using Counts = std::array<unsigned, 2>;
  using Act = std::function<void(const std::string& name, Counts& counts)>;
  static constexpr uid_t Id = 65534;

  OtherUser(const fs::path& folder, std::uint32_t mask, const Act& act) {
    if (::pipe(ready_) != 0 || ::pipe(stop_) != 0 || ::pipe(count_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      char byte;
      started_ = pid_ > 0 && ::read(ready_[0], &byte, 1) == 1;
      return;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(Id) != 0 || ::setuid(Id) != 0) ::_exit(2);
    int watch = ::inotify_init1(0);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), mask) < 0) ::_exit(3);
    char one = 1;
    if (::write(ready_[1], &one, 1) != 1) ::_exit(4);
    Counts counts = {0, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd fds[2] = {{watch, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 || fds[1].revents) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      alignas(struct inotify_event) char events[4096];
      ssize_t n = ::read(watch, events, sizeof events);
      for (char* p = events; n > 0 && p < events + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + event->len;
        act(event->len ? event->name : "", counts);
      }
    }
    if (::write(count_[1], counts.data(), sizeof counts) != sizeof counts) ::_exit(5);
    ::_exit(0);
  }
  ~OtherUser() {
    if (pid_ > 0 && !stopped_) Stop();
    for (int fd : {ready_[0], ready_[1], stop_[0], stop_[1], count_[0], count_[1]})
      if (fd >= 0) ::close(fd);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool started() const { return started_; }
  // Stops it: its counts, or nothing where it did not end well.
  std::optional<Counts> Stop() {
    stopped_ = true;
    int status = 0;
    Counts counts;
    if (::write(stop_[1], "x", 1) != 1 || ::waitpid(pid_, &status, 0) != pid_ ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        ::read(count_[0], counts.data(), sizeof counts) != sizeof counts)
      return std::nullopt;
    return counts;
  }

 private:
  int ready_[2] = {-1, -1}, stop_[2] = {-1, -1}, count_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool started_ = false, stopped_ = false;
};

class ToolFiles : public ToolTest {
 protected:
  // The names in the fixture folder, hidden ones included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }
};

// Starts `$K -o out` on a FIFO that stays open, waits until kolpack holds its
// output open, and then (as the lines given) signals it.
std::string Interrupted(const std::string& before, const std::string& signal_line) {
  return "mkfifo pipe && { " + before +
         " $K -o out < pipe & pid=$!; exec 3> pipe; head -c 20000 text >&3; n=0; "
         "while ! ls -l /proc/$pid/fd 2>/dev/null | grep -Eq \"$PWD/(#|\\.kol)\"; do "
         "[ $n -lt 1000 ] || break; sleep 0.01; n=$((n+1)); done; "
         "ls -l /proc/$pid/fd > seen; " +
         signal_line + "; wait $pid; echo $? > status; exec 3>&-; rm pipe; }";
}

// Starts `$K args` in the background, waits until it holds `held` open,
// stops it while the lines `meanwhile` run, lets it go on, and leaves its
// exit status in the file "status".
std::string Paused(const std::string& args, const std::string& held, const std::string& meanwhile) {
  return "$K " + args +
         " & pid=$!; "
         "n=0; while ! ls -l /proc/$pid/fd 2>/dev/null | grep -q \"$PWD/" +
         held +
         "\"; do "
         "[ $n -lt 1000 ] || break; sleep 0.005; n=$((n+1)); done; "
         "kill -STOP $pid; " +
         meanwhile + "; kill -CONT $pid; wait $pid; echo $? > status";
}

TEST_F(ToolFiles, ASignalLeavesNothingBehind) {
  const std::set<std::string> before = Names();
  for (const char* signal : {"TERM", "INT", "HUP", "QUIT", "PIPE", "XFSZ", "ALRM", "KILL"}) {
    SCOPED_TRACE(signal);
    // A background run starts with SIGINT and SIGQUIT ignored unless told
    // otherwise; no core file.
    ASSERT_EQ(Run(Interrupted("ulimit -c 0; K=\"env --default-signal=INT,QUIT $K\";",
                              std::string("kill -") + signal + " $pid")),
              0)
        << Err();
    EXPECT_NE(ReadText(dir_ / "seen").find(dir_.string() + "/"), std::string::npos)
        << "the output was open while the run went on";
    int number = std::stoi(ReadText(dir_ / "status"));
    EXPECT_GT(number, 128) << "ended by the signal";
    fs::remove(dir_ / "seen");
    fs::remove(dir_ / "status");
    EXPECT_EQ(Names(), before) << "no output and no hidden file";
  }
}

// Without /proc an unprivileged run cannot link an unnamed file in, so it
// writes under a hidden name: that name must go again, on success and when
// any signal that ends a process by default ends the run: sent by a user, by
// a limit or as a fault. (Run as nobody in a mount namespace without /proc.)
TEST_F(ToolFiles, AHiddenNameGoesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build cannot run without /proc";
#endif
  if (::geteuid() != 0 || std::system("unshare -m true 2> /dev/null") != 0 ||
      std::system("command -v setpriv > /dev/null") != 0)
    GTEST_SKIP() << "needs root, unshare and setpriv";
  ::chmod(root_.c_str(), 0755);
  ::chmod(dir_.c_str(), 0777);
  fs::path wrapper = root_ / "noproc";
  WriteAll(wrapper, Expected("#!/bin/sh\numount -l /proc && "
                             "exec setpriv --reuid=65534 --regid=65534 --clear-groups " KOLPACK_TOOL
                             " \"$@\"\n"));
  ::chmod(wrapper.c_str(), 0755);
  const std::string k =
      "ulimit -c 0; K=\"env --default-signal=INT unshare -m " + wrapper.string() + "\";";
  const std::set<std::string> before = Names();
  ASSERT_EQ(Run(k + " $K text && $K -d -o back text.kol && cmp back text"), 0) << Err();
  fs::remove(dir_ / "text.kol");
  fs::remove(dir_ / "back");
  EXPECT_EQ(Names(), before);
  for (const char* signal : {"TERM", "INT", "XCPU", "VTALRM", "PROF", "IO", "PWR", "SYS", "TRAP",
                             "ABRT", "SEGV", "RTMIN", "RTMAX"}) {
    ASSERT_EQ(Run(Interrupted(k, std::string("kill -") + signal + " $pid")), 0) << Err();
    EXPECT_NE(ReadText(dir_ / "seen").find(dir_.string() + "/.kol"), std::string::npos)
        << "a hidden name was in use\n"
        << ReadText(dir_ / "seen");
    EXPECT_GT(std::stoi(ReadText(dir_ / "status")), 128) << "ended by " << signal;
    fs::remove(dir_ / "seen");
    fs::remove(dir_ / "status");
    EXPECT_EQ(Names(), before) << signal;
    for (const std::string& name : Names())
      if (!before.count(name)) fs::remove(dir_ / name);
  }
}

// Started with SIGHUP ignored, as nohup starts it: the signal changes nothing.
TEST_F(ToolFiles, IgnoredSignalsStayIgnored) {
  ASSERT_EQ(Run("mkfifo pipe && { trap '' HUP; $K -o out < pipe & pid=$!; exec 3> pipe; "
                "head -c 100 text >&3; sleep 0.2; kill -HUP $pid; tail -c +101 text >&3; "
                "exec 3>&-; wait $pid; echo $? > status; rm pipe; }"),
            0)
      << Err();
  EXPECT_EQ(ReadText(dir_ / "status"), "0\n");
  EXPECT_TRUE(ReadAll(dir_ / "out") == packed_->at("text"));
}

// The hidden file of a fallback, or none at all, fits beside the longest name
// a file can have: every name of 240 to 255 bytes compresses (while the .kol
// name fits) and restores.
TEST_F(ToolFiles, LongNames) {
  for (std::size_t length = 240; length <= 255; ++length) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    fs::copy_file(dir_ / "text", dir_ / name);
    bool fits = length + 4 <= 255;
    EXPECT_EQ(Run("$K " + name), fits ? 0 : 1) << Err();
    if (fits) {
      EXPECT_TRUE(ReadAll(dir_ / (name + ".kol")) == packed_->at("text"));
    } else {
      EXPECT_NE(Err().find("name too long"), std::string::npos) << Err();
    }
    fs::remove(dir_ / name);
    if (length + 4 <= 255) fs::remove(dir_ / (name + ".kol"));
    std::string packed = std::string(length - 4, 'p') + ".kol";
    fs::copy_file(dir_ / "sample.kol", dir_ / packed);
    EXPECT_EQ(Run("$K -d --rm " + packed), 0) << Err();
    EXPECT_TRUE(ReadAll(dir_ / packed.substr(0, length - 4)) == originals_->at("sample"));
    EXPECT_FALSE(fs::exists(dir_ / packed));
    fs::remove(dir_ / packed.substr(0, length - 4));
  }
  for (const std::string& name : Names()) EXPECT_NE(name[0], '.') << name;
}

// An input that grows while it is read: a warning, exit 2, and --rm keeps it.
TEST_F(ToolFiles, AGrowingInputIsKept) {
  // Random bytes, so that coding them takes a good fraction of a second and
  // the append lands while the input is still being read, even on a busy
  // machine (repeated text codes many times faster).
  ASSERT_EQ(Run("head -c 24000000 /dev/urandom > big; " +
                Paused("--rm big", "big", "printf more >> big")),
            0)
      << Err();
  EXPECT_EQ(ReadText(dir_ / "status"), "2\n") << Err();
  EXPECT_NE(Err().find("big: changed while it was read (size or change time); input kept"),
            std::string::npos)
      << Err();
  EXPECT_TRUE(fs::exists(dir_ / "big"));
  EXPECT_TRUE(fs::exists(dir_ / "big.kol"));
}

// A device node of our own in the scratch folder (the null device): written
// into, never replaced by a regular file, with -f or without.
TEST_F(ToolFiles, ADeviceNodeIsWrittenIntoNotReplaced) {
  if (::geteuid() != 0 || Run("mknod dev c 1 3") != 0)
    GTEST_SKIP() << "mknod needs root (and the right to make devices)";
  ASSERT_EQ(Run("$K -o dev text && $K -f -o dev bin && "
                "ln -s dev link && $K -f -o link empty && test -c dev && test -L link"),
            0)
      << Err();
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A helper process of another user watches the shared folder and swaps each
// new name, and the input, for a symbolic link to a file that only root may
// read, while root runs kolpack there again and again. That file must stay
// as it was, and none of it may reach an output. (With -f kolpack follows
// an input's link by design, so the one forced run reads standard input; it
// writes where the helper keeps planting a link.)
TEST_F(ToolFiles, SwappedNamesReachNoPrivateFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the helper as another user";
  fs::path shared = dir_ / "shared", vault = dir_ / "vault", secret = vault / "secret";
  fs::create_directory(shared);
  fs::create_directory(vault);
  for (const fs::path& p : {root_, dir_}) ::chmod(p.c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  ::chmod(vault.c_str(), 0700);
  std::string marker = "PRIVATE-MARKER-";
  std::string secret_text;
  for (int i = 0; i < 200; ++i) secret_text += marker + std::to_string(i) + "\n";
  WriteAll(secret, Bytes(secret_text.begin(), secret_text.end()));
  ::chmod(secret.c_str(), 0600);
  struct stat secret_before;
  ASSERT_EQ(::stat(secret.c_str(), &secret_before), 0);

  // Swaps every name that appears, by a rename over it.
  OtherUser other(
      shared, IN_CREATE | IN_MOVED_TO, [&](const std::string& name, OtherUser::Counts& counts) {
        auto swap = [&](const std::string& name) {
          std::string link = (shared / ".swap").string(), target = (shared / name).string();
          ::unlink(link.c_str());
          if (::symlink(secret.c_str(), link.c_str()) == 0 &&
              ::rename(link.c_str(), target.c_str()) == 0)
            ++counts[0];
        };
        if (!name.empty() && name != ".swap") swap(name);
        swap("in");
        swap("z.kol");
        swap("out");  // a link planted where a forced run will write
      });
  ASSERT_TRUE(other.started()) << "the helper did not start";

  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "an ordinary line of the input, number " + std::to_string(i) + "\n";
  for (int run = 0; run < 40; ++run) {
    for (const char* name : {"in.kol", "z", "out"}) ::unlink((shared / name).c_str());
    ASSERT_TRUE(WriteFresh(shared / "in", Bytes(text.begin(), text.end())));
    ASSERT_TRUE(WriteFresh(shared / "z.kol", packed_->at("sample")));
    Run("$K -q shared/in; $K -q -d shared/z.kol; $K -q -c shared/in > c.kol; "
        "$K -q -d -o shared/out shared/z.kol; $K -q -d -f -o shared/out < sample.kol");
    // What the runs wrote outside the shared folder holds no private bytes.
    EXPECT_EQ(ReadText(dir_ / "c.kol").find("PRIVATE"), std::string::npos);
  }
  std::optional<OtherUser::Counts> counts = other.Stop();
  ASSERT_TRUE(counts) << "the helper failed";
  EXPECT_GT((*counts)[0], 40u) << "the helper swapped names";

  struct stat secret_after;
  ASSERT_EQ(::stat(secret.c_str(), &secret_after), 0);
  EXPECT_EQ(secret_after.st_uid, 0u);
  EXPECT_EQ(secret_after.st_mode, secret_before.st_mode);
  EXPECT_EQ(secret_after.st_size, secret_before.st_size);
  EXPECT_EQ(secret_after.st_mtim.tv_nsec, secret_before.st_mtim.tv_nsec);
  EXPECT_EQ(secret_after.st_ctim.tv_sec, secret_before.st_ctim.tv_sec);
  EXPECT_EQ(secret_after.st_ctim.tv_nsec, secret_before.st_ctim.tv_nsec);
  EXPECT_TRUE(ReadAll(secret) == Bytes(secret_text.begin(), secret_text.end()));

  // No regular file in the shared folder holds the private bytes, as they
  // stand or once restored.
  for (const auto& entry : fs::directory_iterator(shared)) {
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    std::string raw = ReadText(entry.path());
    EXPECT_EQ(raw.find(marker), std::string::npos) << entry.path();
    fs::path back = root_ / "back";
    if (LZSSUNPACKFILE(entry.path().c_str(), back.c_str()) == 0) {
      EXPECT_EQ(ReadText(back).find(marker), std::string::npos) << entry.path();
    }
    fs::remove(back);
  }
}

// A file system that writes back later reports a failed write only when a
// descriptor is closed (a preloaded close plays one). The output must then
// not get its name: no new name, an earlier file of that name kept, the
// input kept, and the failure reported.
TEST_F(ToolFiles, AWriteThatFailsOnlyAtCloseIsAFailure) {
  struct Case {
    const char* name;
    const char* command;
    const char* output;  // a part of standard error naming it
    const char* absent;  // a name that must not appear ("" none)
  };
  const Case cases[] = {
      {"new_output", "$K text", "text.kol:", "text.kol"},
      {"replaced", "$K -f bin", "bin.kol:", ""},
      {"input_removed", "$K --rm text", "text.kol:", "text.kol"},
      {"restored", "$K -d sample.kol", "sample:", "sample"},
      {"to_stdout", "$K -c text > c.kol", "stdout:", ""},
  };
  WriteAll(dir_ / "bin.kol", packed_->at("sample"));
  const std::set<std::string> before = Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sanitizer's runtime would refuse to come after the preloaded one.
    EXPECT_EQ(
        Run(std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                        "LD_PRELOAD=") +
            KOLPACK_LATE_WRITE_ERROR + " " + c.command),
        1)
        << Err();
    EXPECT_NE(Err().find("late_write_error: close failed"), std::string::npos) << Err();
    EXPECT_NE(Err().find(c.output), std::string::npos) << Err();
    if (*c.absent != '\0') {
      EXPECT_FALSE(fs::exists(dir_ / c.absent));
    }
    std::set<std::string> names = Names();
    names.erase("c.kol");
    EXPECT_EQ(names, before);
    EXPECT_TRUE(ReadAll(dir_ / "text") == originals_->at("text"));
    EXPECT_TRUE(ReadAll(dir_ / "bin.kol") == packed_->at("sample"));
  }
}

// A folder that cannot be flushed to the disk (a preloaded fsync plays one)
// leaves the new name not known to be there after a crash: --rm must keep
// the input, and --rm and --sync report the failure. A run that flushes
// nothing does not meet it.
TEST_F(ToolFiles, AFolderThatCannotBeFlushedKeepsTheInput) {
  struct Case {
    const char* name;
    const char* command;
    int exit_code;
    const char* output;  // the name the output takes
    const char* input;   // the name of the input, which stays
  };
  const Case cases[] = {
      {"compress_rm", "$K --rm text", 1, "text.kol", "text"},
      {"restore_rm", "$K -d --rm sample.kol", 1, "sample", "sample.kol"},
      {"elsewhere_rm", "mkdir o && $K --rm -o o/out bin", 1, "o/out", "bin"},
      {"compress_sync", "$K -f --sync text", 1, "text.kol", "text"},
      {"no_flush", "$K -f text", 0, "text.kol", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    SetUp();
    EXPECT_EQ(Run(std::string("export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                              "verify_asan_link_order=0 LD_PRELOAD=") +
                  KOLPACK_FOLDER_SYNC_ERROR + "; " + c.command),
              c.exit_code)
        << Err();
    const bool flushed = c.exit_code != 0;
    EXPECT_EQ(Err().find("folder_sync_error: fsync failed") != std::string::npos, flushed) << Err();
    if (flushed) {
      EXPECT_NE(Err().find(std::string("kolpack: ") + c.output + ": its folder was not flushed"),
                std::string::npos)
          << Err();
    }
    EXPECT_TRUE(fs::exists(dir_ / c.input));
    EXPECT_TRUE(fs::exists(dir_ / c.output));
  }
}

// Root replaces another user's output in a folder that everyone may write
// but only owners may rename in (the sticky bit). The new file must become
// theirs only once it has its name: while it stood under a hidden name as
// theirs, they could exchange it for a file of their own, which root's
// rename then made the output. A helper of that user tries at every name
// that appears there.
TEST_F(ToolFiles, AnOutputBecomesItsOwnersOnlyUnderItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the helper as another user";
  const uid_t nobody = OtherUser::Id;
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  for (const fs::path& p : {root_, dir_}) ::chmod(p.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  WriteAll(shared / "text", originals_->at("text"));
  WriteAll(shared / "text.kol", packed_->at("sample"));
  WriteAll(dir_ / "text.kol", packed_->at("text"));
  for (const char* name : {"text", "text.kol"})
    ASSERT_EQ(::chown((shared / name).c_str(), nobody, nobody), 0);

  // Counts the hidden names seen, and those exchanged for its own file.
  const std::string bait = (shared / "bait").string();
  OtherUser other(shared, IN_CREATE, [&](const std::string& name, OtherUser::Counts& counts) {
    if (name.compare(0, 4, ".kol") != 0) return;
    ++counts[0];
    const std::string hidden = (shared / name).string();
    for (int tries = 0; tries < 200; ++tries) {
      int fd = ::open(bait.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
      if (fd < 0 || ::write(fd, "bait", 4) != 4 || ::close(fd) != 0) ::_exit(6);
      if (::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, hidden.c_str(), RENAME_EXCHANGE) == 0) {
        ++counts[1];
        return;
      }
      if (errno == ENOENT) return;  // renamed into place already
    }
  });
  ASSERT_TRUE(other.started()) << "the helper did not start";
  // Each run's output, and its owner, checked before the next run.
  EXPECT_EQ(Run("for i in $(seq 150); do $K -q -f shared/text && cmp -s shared/text.kol text.kol "
                "|| echo \"run $i: not the output\"; [ $(stat -c %u shared/text.kol) = 65534 ] "
                "|| echo \"run $i: not its owner's\"; done"),
            0)
      << Err();
  EXPECT_EQ(Out(), "");
  std::optional<OtherUser::Counts> counts = other.Stop();
  ASSERT_TRUE(counts) << "the helper failed";
  EXPECT_GT((*counts)[0], 0u) << "the helper saw no hidden name";
  EXPECT_EQ((*counts)[1], 0u) << "hidden names exchanged by the other user";
}

// A folder that the walk of -r found, or the folder given to it, is swapped
// for a link to another one while an earlier file is coded: the files seen
// below it are not reached through the link, so nothing outside the tree is
// read, written or removed.
TEST_F(ToolFiles, AFolderSwappedAfterTheWalkIsNotFollowed) {
  struct Case {
    const char* name;
    const char* given;   // to -r
    const char* folder;  // the one swapped, which holds "notes"
    const char* moved;   // where it goes
    const char* link;    // what the link put in its place holds
    const char* packed;  // where the earlier file's output lands
  };
  const Case cases[] = {
      {"below_the_folder_given", "tree", "tree/sub", "sub.real", "../outside", "tree/a.kol"},
      {"the_folder_given", "tree", "tree", "tree.real", "outside", "tree.real/a.kol"},
      {"the_folder_given_with_a_slash", "tree/", "tree", "tree.real", "outside", "tree.real/a.kol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"tree", "sub.real", "tree.real", "outside"})
      fs::remove_all(dir_ / path);
    const std::string folder = c.folder, moved = c.moved, link = c.link;
    ASSERT_EQ(Run("mkdir -p tree/sub outside && head -c 24000000 /dev/urandom > tree/a && "
                  "cp text " +
                  folder + "/notes && cp bin outside/notes || exit 1; " +
                  Paused(std::string("-r --rm ") + c.given, "tree/a",
                         "mv " + folder + " " + moved + " && ln -s " + link + " " + folder)),
              0)
        << Err();
    EXPECT_EQ(ReadText(dir_ / "status"), "2\n") << Err();
    EXPECT_NE(Err().find(folder + "/notes: a folder on its way was replaced -- ignored"),
              std::string::npos)
        << Err();
    EXPECT_TRUE(fs::exists(dir_ / "outside/notes") &&
                ReadAll(dir_ / "outside/notes") == originals_->at("bin"))
        << "changed or removed through the link";
    EXPECT_FALSE(fs::exists(dir_ / "outside/notes.kol"));
    EXPECT_TRUE(ReadAll(dir_ / moved / "notes") == originals_->at("text"));
    EXPECT_TRUE(fs::exists(dir_ / c.packed));
  }
}

// A folder below the one given to -r comes and goes while the walk lists
// the tree, again and again: the walk passes over it while it is gone, and
// every file of the tree is still taken.
TEST_F(ToolFiles, AFolderThatGoesAwayDuringTheWalkLeavesTheRestOfTheTree) {
  ASSERT_EQ(Run("for i in $(seq 100); do mkdir -p tree/d$i && cp sample.kol tree/d$i/x.kol; done"),
            0)
      << Err();
  const std::string flicker = (dir_ / "tree/gone").string();
  std::atomic<bool> stop{false};
  std::atomic<unsigned> gone{0};
  std::thread flickering([&] {
    while (!stop)
      if (::mkdir(flicker.c_str(), 0755) == 0 && ::rmdir(flicker.c_str()) == 0) ++gone;
  });
  EXPECT_EQ(Run("for i in $(seq 40); do $K -l -r tree > out || exit 1; "
                "[ $(grep -c 'x.kol$' out) = 100 ] || exit 2; done"),
            0)
      << Err();
  stop = true;
  flickering.join();
  EXPECT_GT(gone.load(), 40u);
  EXPECT_EQ(Err(), "");
}

// Folders below the one given to -r that cannot be read: each is named in
// its own error, and every other folder of the tree is still taken,
// whichever order the walk meets them in. (Run as nobody where the test is
// root, since root reads any folder.)
TEST_F(ToolFiles, FoldersThatCannotBeReadLeaveTheRestOfTheTree) {
  std::string as = "";
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv > /dev/null") != 0) GTEST_SKIP() << "needs setpriv";
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const fs::path& p : {root_, dir_}) ::chmod(p.c_str(), 0755);
  }
  const std::set<int> unreadable = {15, 25};
  ASSERT_EQ(Run("for i in $(seq 10 29); do mkdir -p tree/d$i && cp text tree/d$i/t; done && "
                "chmod -R a+rwX tree && chmod 0 tree/d15 tree/d25"),
            0)
      << Err();
  EXPECT_EQ(Run(as + "$K -r tree"), 1) << Err();
  const std::string err = Err();
  for (int i : unreadable)
    EXPECT_NE(err.find("kolpack: tree/d" + std::to_string(i) + ": permission denied\n"),
              std::string::npos)
        << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  for (int i = 10; i < 30; ++i) {
    if (unreadable.count(i)) continue;
    const fs::path packed = dir_ / ("tree/d" + std::to_string(i)) / "t.kol";
    EXPECT_TRUE(fs::exists(packed) && ReadAll(packed) == packed_->at("text")) << packed;
  }
  for (int i : unreadable) ::chmod((dir_ / ("tree/d" + std::to_string(i))).c_str(), 0755);
}

// The folder of a named input is swapped for a link to another one while
// the input is coded: the output still goes beside the input, and --rm
// removes the input from there, for the folder is opened once.
TEST_F(ToolFiles, AFolderSwappedWhileItsFileIsCodedKeepsTheOutput) {
  ASSERT_EQ(Run("mkdir -p tree/sub outside && head -c 24000000 /dev/urandom > tree/sub/big && "
                "cp tree/sub/big big || exit 1; " +
                Paused("--rm tree/sub/big", "tree/sub/big",
                       "mv tree/sub sub.real && ln -s ../outside tree/sub")),
            0)
      << Err();
  EXPECT_EQ(ReadText(dir_ / "status"), "0\n") << Err();
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "sub.real/big"));
  ASSERT_EQ(Run("$K -dc sub.real/big.kol | cmp - big"), 0) << Err();
}

// The folder of a named input is exchanged with a link to another folder,
// to and fro, while kolpack restores the input again and again: the output
// goes where the input was found, never through the link.
TEST_F(ToolFiles, AFolderSwappedToAndFroNeverTakesTheOutput) {
  ASSERT_EQ(Run("mkdir -p tree/sub outside && cp sample.kol tree/sub/x.kol && "
                "ln -s ../outside tree/lnk"),
            0);
  const std::string sub = (dir_ / "tree/sub").string(), lnk = (dir_ / "tree/lnk").string();
  std::atomic<bool> stop{false};
  std::atomic<unsigned> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  Run("for i in $(seq 300); do $K -q -d tree/sub/x.kol; done");
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 300u);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// Names that another user put in a folder that others may write: a FIFO of
// theirs is never written into, not even through a link of ours, and a link
// of theirs is never followed (with -f it is replaced like any name). A FIFO
// of our own there is written into.
TEST_F(ToolFiles, AnotherUsersNamesInASharedFolderAreNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give names to another user";
  struct Case {
    const char* name;
    const char* setup;
    const char* command;
    int exit_code;
    const char* fifo;  // where the bytes would go
    bool written;      // whether they must
    const char* err;   // a part of standard error
  };
  const Case cases[] = {
      {"their_fifo", "mkfifo shared/p && chown 65534 shared/p", "$K -o shared/p text", 1,
       "shared/p", false, "shared/p: another user's FIFO or device in a shared folder"},
      {"their_fifo_forced", "mkfifo shared/p && chown 65534 shared/p", "$K -f -o shared/p text", 1,
       "shared/p", false, "another user's"},
      {"their_link_to_a_fifo",
       "mkfifo p && cp text shared && ln -s $PWD/p shared/text.kol && chown -h 65534 "
       "shared/text.kol",
       "$K shared/text && test -L shared/text.kol", 2, "p", false,
       "shared/text.kol: already exists"},
      {"their_link_forced",
       "mkfifo p && cp text shared && ln -s $PWD/p shared/text.kol && chown -h 65534 "
       "shared/text.kol",
       "$K -f shared/text && test -f shared/text.kol && cmp -s shared/text.kol text.kol", 0, "p",
       false, ""},
      {"our_link_to_their_fifo", "mkfifo shared/p && chown 65534 shared/p && ln -s shared/p out",
       "$K -f -o out text", 1, "shared/p", false, "out: another user's FIFO"},
      {"our_fifo", "mkfifo shared/p", "$K -o shared/p text", 0, "shared/p", true, ""},
      {"our_link_to_our_fifo", "mkfifo shared/p && ln -s shared/p out", "$K -o out text", 0,
       "shared/p", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "shared");
    fs::remove(dir_ / "p");
    fs::remove(dir_ / "out");
    fs::create_directory(dir_ / "shared");
    ::chmod((dir_ / "shared").c_str(), 01777);
    ASSERT_EQ(Run(c.setup), 0) << Err();
    WriteAll(dir_ / "text.kol", packed_->at("text"));
    // Held open both ways, so that a writer never waits and nothing is lost.
    int fifo = ::open((dir_ / c.fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(Run(c.command), c.exit_code) << Err();
    EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
    Bytes got(1 << 20);
    ssize_t n = ::read(fifo, got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fifo);
    EXPECT_TRUE(got == (c.written ? packed_->at("text") : Bytes())) << got.size() << " bytes";
  }
}

// A FIFO of ours in a shared folder is exchanged, to and fro, with one of
// another user's while kolpack writes into it again and again: what is
// written in place is only ever the FIFO that was looked at.
TEST_F(ToolFiles, AFifoSwappedForAnothersAfterTheLookIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a FIFO to another user";
  ASSERT_EQ(Run("mkdir shared && chmod 1777 shared && mkfifo shared/p shared/theirs && "
                "chown 65534 shared/theirs"),
            0)
      << Err();
  const std::string ours = (dir_ / "shared/p").string(), theirs = (dir_ / "shared/theirs").string();
  int held[2];
  for (int i = 0; i < 2; ++i) {
    held[i] = ::open((i ? theirs : ours).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held[i], 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<unsigned> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
  });
  Run("for i in $(seq 300); do $K -q -o shared/p empty; done");
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 300u);
  char buffer[65536];
  EXPECT_LT(::read(held[1], buffer, sizeof buffer), 0) << "bytes in the other user's FIFO";
  EXPECT_GT(::read(held[0], buffer, sizeof buffer), 0) << "bytes in ours";
  for (int fd : held) ::close(fd);
}

// The output's group is the input's, also in a folder whose new files take
// the folder's group; where it cannot be (a group we are not in), the group
// may do no more than everyone, so that no one reads what the input kept
// from them.
TEST_F(ToolFiles, TheOutputsGroupIsTheInputsOrHasNoMoreThanOthers) {
  if (::geteuid() != 0 || std::system("command -v setpriv > /dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv, to run as another user";
  for (const fs::path& p : {root_, dir_}) ::chmod(p.c_str(), 0755);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  ASSERT_EQ(Run("mkdir sg && chgrp 65534 sg && chmod 2777 sg && chmod 640 text sample.kol && "
                "cp text theirs && chown 65534:0 theirs"),
            0)
      << Err();
  struct Case {
    const char* name;
    std::string command;
    const char* output;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {
      {"compress", "$K -o sg/out text", "sg/out", 0, 0640},
      {"restore", "$K -d -o sg/back sample.kol", "sg/back", 0, 0640},
      {"group_we_are_not_in", nobody + "$K -o sg/other theirs", "sg/other", 65534, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.command), 0) << Err();
    struct stat st;
    ASSERT_EQ(::stat((dir_ / c.output).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

}  // namespace

// Another user's link to a root-only folder, put in a folder that everyone
// may write (not sticky), stands as a folder on the way to an output, to an
// output beside an input, or to an input that --rm removes: it is not
// followed for any of them, so the root-only folder gets no file and loses
// none. A link of ours there is followed as before.
TEST_F(ToolFiles, AnotherUsersLinkAsAFolderOnTheWayIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  ASSERT_EQ(Run("mkdir shared vault mine && chmod 777 shared && chmod 700 vault && "
                "cp text vault/secret && ln -s $PWD/vault shared/d && chown -h 65534 shared/d && "
                "ln -s $PWD/mine shared/m && ls -la vault > before"),
            0)
      << Err();
  const char* commands[] = {
      "$K -o shared/d/new text", "$K -f -o shared/d/secret text",
      "$K shared/d/secret",      "$K --rm -o out.kol shared/d/secret",
      "$K -r --rm shared/d/",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(Run(command), 0) << Err();
    EXPECT_EQ(Run("ls -la vault > after && cmp -s before after && cmp -s vault/secret text"), 0)
        << "the root-only folder changed";
  }
  EXPECT_EQ(Run("$K -o shared/m/out.kol text && test -f mine/out.kol"), 0) << Err();
}
