// SPDX-License-Identifier: MIT
// Starting a child for a test, a function or a program, and waiting for it.
#include "child_process.hpp"

#include <fcntl.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// Forks children for tests and reduces how each one ends to a single int. StartChild runs a
// function in the forked copy and StartProgram replaces that copy with another program; both hand
// back a pid, which WaitChild must collect once. LeaveProc changes the process that calls it, so
// WhyProcStays tries it out in a throwaway child.
extern char** environ;

namespace kolpack::test {

pid_t StartChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int code = 124;
    try {
      code = body();
    } catch (...) {
    }
    // Skips exit handlers and the flushing of stdio buffers copied from the parent, which would
    // otherwise be written twice.
    _exit(code);
  }
  return pid;
}

namespace {

// The '=' must follow directly: "PATH" drops "PATH=/bin" but keeps "PATHS=x".
bool Unset(const char* entry, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
      return true;
  return false;
}

}  // namespace

pid_t StartProgram(const Program& program) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> args = program.args;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (!Unset(*e, program.unset)) envp.push_back(*e);
  envp.push_back(nullptr);
  const std::string output = program.output.empty() ? "/dev/null" : program.output;
  const std::string errors = program.errors.empty() ? "/dev/null" : program.errors;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || (!program.folder.empty() && ::chdir(program.folder.c_str()) != 0))
      _exit(125);
    ::execve(program.path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails, since on success it does not return.
    _exit(126);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  // An exit code of 3 gives 3; death by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool LeaveProc() {
#if defined(__linux__)
  // Mounts turn private before the unmount, which could otherwise spread to the parent's
  // namespace.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::umount2("/proc", MNT_DETACH) == 0 && ::access("/proc/self", F_OK) != 0;
#else
  return false;
#endif
}

const char* WhyProcStays() {
#if defined(__SANITIZE_ADDRESS__)
  return "a sanitizer build cannot run without /proc";
#else
  if (::geteuid() != 0 || RunInChild([] { return LeaveProc() ? 0 : 3; }) != 0)
    return "needs root, to unmount /proc in a mount namespace";
  return nullptr;
#endif
}

}  // namespace kolpack::test
