// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/bench_support.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "sensor/suspend_readiness.h"
#include "service/core/service_core.h"

namespace zel::bench {
namespace {

// Sorts its own copy and picks by rank, rounding the index down. With 101 rounds the low decile is
// index 10, the median index 50 and the 90th percentile index 90. The fraction must be below one
// to stay inside the vector; an empty one gives 0.
double at(std::vector<double> v, size_t numerator, size_t denominator) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * numerator / denominator];
}

// For a wait, `value` is what the word must still hold for the thread to sleep; for a wake, it is
// how many waiters to wake. The result is ignored because a wait may return early, so callers
// reload the word in a loop.
void futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

double lowDecile(std::vector<double> v) { return at(std::move(v), 1, 10); }
double median(std::vector<double> v) { return at(std::move(v), 1, 2); }
double percentile90(std::vector<double> v) { return at(std::move(v), 9, 10); }

Placement fixedPlacement() {
  Placement placement;
  const char* noPin = std::getenv("ZEL_BENCH_NO_PIN");
  if (noPin != nullptr && std::strcmp(noPin, "1") == 0) return placement;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return placement;
  int found = 0;
  // Searches from the highest number down: the first hit becomes the answerer, the second the
  // caller. With 0 to 7 allowed, these are 7 and 6.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) *(found++ == 0 ? &placement.answerer : &placement.caller) = cpu;
  placement.pinned = true;
  return placement;
}

void runOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Process id 0 means the calling thread, not the whole process.
  sched_setaffinity(0, sizeof one, &one);
}

void usePrivateObjectNamespace(const char* prefix) {
  // A namespace already set in the environment wins, and the prefix is then unused.
  if (std::getenv("ZEL_OBJECT_NAMESPACE") != nullptr) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string ns = std::string(prefix) + "-" + std::to_string(static_cast<long>(now % 1000000007));
  setenv("ZEL_OBJECT_NAMESPACE", ns.c_str(), 1);
}

bool startServiceWithUnit(service::ServiceCore& core, const std::string& kind) {
  std::string error;
  if (!core.start(&error)) {
    std::fprintf(stderr, "cannot start the service core: %s\n", error.c_str());
    return false;
  }
  if (!core.insertUnit(0, kind)) {
    std::fprintf(stderr, "cannot insert a unit in slot 0\n");
    return false;
  }
  if (!createReadinessObjects()) {
    std::fprintf(stderr, "cannot open the readiness objects\n");
    return false;
  }
  return true;
}

FutexPingPong::FutexPingPong() {
  m_peer = std::thread([this] {
    // Matches the initial value of m_ping, so the peer sleeps until the first turn.
    uint32_t seen = 0;
    for (;;) {
      uint32_t v;
      while ((v = m_ping.load()) == seen) futex(&m_ping, FUTEX_WAIT, seen);
      if (m_stop.load()) return;
      seen = v;
      // The store must precede the wake: a caller about to sleep on the old value then finds the
      // word changed and does not sleep.
      m_pong.store(v);
      futex(&m_pong, FUTEX_WAKE, INT_MAX);
    }
  });
}

FutexPingPong::~FutexPingPong() {
  // The stop flag is set before the ping moves. In the other order the peer could take the new
  // ping as a normal turn, answer it and sleep again, and the join would never return.
  m_stop = true;
  m_ping.fetch_add(1);
  futex(&m_ping, FUTEX_WAKE, INT_MAX);
  m_peer.join();
}

void FutexPingPong::roundTrip() {
  // The new ping value is the turn number the peer echoes: the first call moves ping from 0 to 1
  // and waits for pong 1. Only equality is tested, so wrapping past the 32-bit maximum does no
  // harm. One thread at a time may call this.
  const uint32_t v = m_ping.fetch_add(1) + 1;
  futex(&m_ping, FUTEX_WAKE, INT_MAX);
  // Sleep only on the value just seen: a pong stored in between must not be slept through.
  for (uint32_t seen; (seen = m_pong.load()) != v;) futex(&m_pong, FUTEX_WAIT, seen);
}

}  // namespace zel::bench
