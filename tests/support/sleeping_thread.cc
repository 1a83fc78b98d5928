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

enum class Sleep { sharedWait, anyWait, timedSleep };

// True while the thread sleeps as `kind` says. A shared wait is a futex wait on a shared word:
// glibc's and the sanitizer runtimes' own futexes are process-private, so a thread briefly held
// by one of them does not count then.
bool sleeping(const std::string& task, Sleep kind) {
  const std::string path = task + "/syscall";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  long number = -1;
  unsigned long word = 0, op = 0;
  const int fields = std::fscanf(f, "%ld 0x%lx 0x%lx", &number, &word, &op);
  std::fclose(f);
  if (fields < 1) return false;  // "running"
  if (kind == Sleep::timedSleep) return number == SYS_nanosleep || number == SYS_clock_nanosleep;
  if (number == SYS_futex_waitv) return true;
  const unsigned long command = op & FUTEX_CMD_MASK;
  return number == SYS_futex && fields == 3 && (kind == Sleep::anyWait || (op & FUTEX_PRIVATE_FLAG) == 0) &&
         (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET);
}

bool waitUntilSleeping(const std::string& task, int timeoutMs, Sleep kind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!sleeping(task, kind)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string ownTask(int tid) { return "/proc/self/task/" + std::to_string(tid); }

}  // namespace

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool waitUntilSleepingInWait(int tid, int timeoutMs) {
  return waitUntilSleeping(ownTask(tid), timeoutMs, Sleep::sharedWait);
}

bool waitUntilSleepingInAnyWait(int tid, int timeoutMs) {
  return waitUntilSleeping(ownTask(tid), timeoutMs, Sleep::anyWait);
}

bool waitUntilSleepingInTimedSleep(int tid, int timeoutMs) {
  return waitUntilSleeping(ownTask(tid), timeoutMs, Sleep::timedSleep);
}

bool waitUntilProcessSleepsInWait(int pid, int timeoutMs) {
  const std::string id = std::to_string(pid);
  return waitUntilSleeping("/proc/" + id + "/task/" + id, timeoutMs, Sleep::sharedWait);
}

}  // namespace zel::test
