// SPDX-License-Identifier: MIT
// Preloaded into a program, plays a system that gives no thread: every
// pthread_create fails as when the process has run out of them, and says
// so on standard error, so that a test can tell that it was loaded.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  static const char said[] = "no_threads: thread refused\n";
  (void)!write(2, said, sizeof said - 1);
  return EAGAIN;
}
