// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/sleeping_thread.h"

#include <chrono>
#include <cstdio>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace zel::test {

namespace {

// True while the thread sleeps in a futex wait; with sharedOnly, on a shared word only: glibc's
// and the sanitizer runtimes' own futexes are process-private, so a thread briefly held by one
// of them does not count then.
bool sleepingInWait(int tid, bool sharedOnly) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  long number = -1;
  unsigned long word = 0, op = 0;
  const int fields = std::fscanf(f, "%ld 0x%lx 0x%lx", &number, &word, &op);
  std::fclose(f);
  if (fields < 1) return false;  // "running"
  if (number == SYS_futex_waitv) return true;
  const unsigned long command = op & FUTEX_CMD_MASK;
  return number == SYS_futex && fields == 3 && (!sharedOnly || (op & FUTEX_PRIVATE_FLAG) == 0) &&
         (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET);
}

bool waitUntilSleeping(int tid, int timeoutMs, bool sharedOnly) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!sleepingInWait(tid, sharedOnly)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool waitUntilSleepingInWait(int tid, int timeoutMs) { return waitUntilSleeping(tid, timeoutMs, true); }

bool waitUntilSleepingInAnyWait(int tid, int timeoutMs) { return waitUntilSleeping(tid, timeoutMs, false); }

}  // namespace zel::test
