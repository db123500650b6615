// SPDX-License-Identifier: MIT
// A hostile user for the output tests: watches a folder and swaps every name
// that appears in it for a symbolic link to a file of the caller's choice,
// as fast as the events come.
//
//   swap_names FOLDER TARGET
//
// Prints "ready" once it watches, then, when it is ended with SIGTERM, the
// number of names it swapped. Its own links are made as "~swap<N>" and
// renamed over the new name, which is one step for whoever looks.
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stop = 0;

void Stop(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: swap_names FOLDER TARGET\n");
    return 2;
  }
  const std::string folder = argv[1];
  const char* target = argv[2];
  struct sigaction action {};
  action.sa_handler = Stop;
  sigaction(SIGTERM, &action, nullptr);

  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned long swapped = 0, made = 0;
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (!stop) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) continue;  // EINTR from SIGTERM ends the loop
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      if (event->len == 0 || event->name[0] == '~') continue;
      const std::string link = folder + "/~swap" + std::to_string(made++);
      if (symlink(target, link.c_str()) != 0) continue;
      if (rename(link.c_str(), (folder + "/" + event->name).c_str()) == 0)
        ++swapped;
      else
        unlink(link.c_str());
    }
  }
  std::printf("%lu\n", swapped);
  return 0;
}
