// SPDX-License-Identifier: LGPL-2.1-or-later
// What the service benchmarks share: statistics over rounds, a fixed placement of the threads
// on processors, a bare futex ping-pong as the floor of a hand-over between two threads,
// private object names (so that a benchmark never meets a running service) and the start of
// the in-process service core.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zel::service {
class ServiceCore;
}

namespace zel::bench {

// The fastest tenth of the rounds: what a path costs when nothing else gets in the way (other
// load only ever adds time, and it falls on the rounds unevenly).
double lowDecile(std::vector<double> v);
double median(std::vector<double> v);
double percentile90(std::vector<double> v);

// The last two processors the process may run on: the answering threads (service, peers) go to
// `answerer`, the caller to `caller`. Not pinned when there are fewer than two, or when
// ZEL_BENCH_NO_PIN=1 leaves placement to the scheduler.
struct Placement {
  bool pinned = false;
  int caller = -1;
  int answerer = -1;
};
Placement fixedPlacement();

// Moves the calling thread to one processor; threads it starts later inherit that.
void runOn(int cpu);

// Object names of the process's own (ZEL_OBJECT_NAMESPACE), unless the caller named some.
void usePrivateObjectNamespace(const char* prefix);

// Starts the in-process service core with one unit of `kind` (the default kind when empty) in
// slot 0, and the library's readiness objects; false, with a line on stderr, when any fails.
bool startServiceWithUnit(service::ServiceCore& core, const std::string& kind = std::string());

// Two threads handing a turn back and forth through two futex words, without any platform code.
class FutexPingPong {
 public:
  FutexPingPong();
  ~FutexPingPong();
  FutexPingPong(const FutexPingPong&) = delete;
  FutexPingPong& operator=(const FutexPingPong&) = delete;
  void roundTrip();

 private:
  std::atomic<uint32_t> m_ping{0}, m_pong{0}, m_stop{0};
  std::thread m_peer;
};

}  // namespace zel::bench
