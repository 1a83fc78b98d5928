// SPDX-License-Identifier: LGPL-2.1-or-later
// How much the service link adds to the bare cost of waking another thread and back.
//
// Baselines: two threads ping-pong through bare futex words (the floor: one wake and one sleep
// each way), and through a pair of the platform's manual-reset events with the same
// set/wait/reset steps a request uses. The goal is on the one-processor figure; across two
// processors the platform's own event hand-over dominates (its benchmark shows the same). Measured: the cheapest request (EnumerateUnits, no
// payload) from a zelFPServiceHandler to the in-process service core and back, through the
// gate, serviceMutex, the command block and both events. Both run alternately in rounds in
// one process; the result is the ratio of their fastest tenths.
//
// Placement is fixed so that the scheduler does not decide the ratio: every answering thread
// (service, peers) runs on one processor, the caller first on another (the last two of the
// allowed set), then on the same one; ZEL_BENCH_NO_PIN=1 leaves placement to the scheduler.
//
// zel_service_bench [rounds] [iterations-per-round]
#include <algorithm>
#include <atomic>
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service/core/service_core.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest tenth of the rounds: what each path costs when nothing else gets in the way
// (other load only ever adds time, and it falls on the rounds unevenly).
double lowDecile(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 10];
}

class PingPong {
 public:
  PingPong() {
    m_ping.createLocal(zel::platform::EventReset::manual, false);
    m_pong.createLocal(zel::platform::EventReset::manual, false);
    m_peer = std::thread([this] {
      for (;;) {
        m_ping.wait(zel::platform::kInfinite);
        m_ping.reset();
        if (m_stop.load()) return;
        m_pong.set();
      }
    });
  }
  ~PingPong() {
    m_stop = true;
    m_ping.set();
    m_peer.join();
  }
  void roundTrip() {
    m_pong.reset();
    m_ping.set();
    m_pong.wait(zel::platform::kInfinite);
  }

 private:
  zel::platform::Event m_ping, m_pong;
  std::atomic<bool> m_stop{false};
  std::thread m_peer;
};

// The same hand-over on two futex words, without any platform code.
class FutexPingPong {
 public:
  FutexPingPong() {
    m_peer = std::thread([this] {
      uint32_t seen = 0;
      for (;;) {
        uint32_t v;
        while ((v = m_ping.load()) == seen) futex(&m_ping, FUTEX_WAIT, seen);
        if (m_stop.load()) return;
        seen = v;
        m_pong.store(v);
        futex(&m_pong, FUTEX_WAKE, INT_MAX);
      }
    });
  }
  ~FutexPingPong() {
    m_stop = true;
    m_ping.fetch_add(1);
    futex(&m_ping, FUTEX_WAKE, INT_MAX);
    m_peer.join();
  }
  void roundTrip() {
    const uint32_t v = m_ping.fetch_add(1) + 1;
    futex(&m_ping, FUTEX_WAKE, INT_MAX);
    // Sleep only on the value just seen: a pong stored in between must not be slept through.
    for (uint32_t seen; (seen = m_pong.load()) != v;) futex(&m_pong, FUTEX_WAIT, seen);
  }

 private:
  static void futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
  }
  std::atomic<uint32_t> m_ping{0}, m_pong{0}, m_stop{0};
  std::thread m_peer;
};

// The last two allowed processors; false when there are fewer.
bool twoProcessors(int* caller, int* answerer) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
  int found = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) *(found++ == 0 ? answerer : caller) = cpu;
  return true;
}

// Moves the calling thread to one processor; threads it starts later inherit that.
void runOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

template <class F>
double nsPerCall(int iterations, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const char* noPin = std::getenv("ZEL_BENCH_NO_PIN");
  int callerCpu = -1, answererCpu = -1;
  const bool pin = (noPin == nullptr || std::strcmp(noPin, "1") != 0) && twoProcessors(&callerCpu, &answererCpu);
  if (pin) runOn(answererCpu);  // the service thread and the peers start from here
  // Private object names, so that the bench never meets a running service.
  if (std::getenv("ZEL_OBJECT_NAMESPACE") == nullptr) {
    const std::string ns = "zelbench-" + std::to_string(static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007));
    setenv("ZEL_OBJECT_NAMESPACE", ns.c_str(), 1);
  }

  zel::service::ServiceCore core;
  std::string error;
  if (!core.start(&error)) {
    std::fprintf(stderr, "cannot start the service core: %s\n", error.c_str());
    return 1;
  }
  core.insertUnit(0);
  if (!zel::createReadinessObjects()) {
    std::fprintf(stderr, "cannot open the readiness objects\n");
    return 1;
  }
  int rc = 0;
  {
    zel::zelFPServiceHandler handler(0, false);
    auto cmd = std::make_unique<zel::protocol::CommandBlock>();
    auto request = [&] {
      std::memset(cmd.get(), 0, zel::protocol::kCommandHeadSize);
      cmd->requestType = zel::protocol::kEnumerateUnits;
      int32_t status = 0;
      if (handler._serviceCommandTransaction(*cmd, 5000, &status) != 0 || status != 100) std::abort();
    };
    FutexPingPong futexes;
    PingPong events;

    // One placement: every path measured in interleaved rounds; returns request / futex.
    auto measure = [&](const char* placement) {
      nsPerCall(iterations, [&] { futexes.roundTrip(); });
      nsPerCall(iterations, [&] { events.roundTrip(); });
      nsPerCall(iterations, request);
      std::vector<double> futexNs, eventNs, requestNs;
      for (int r = 0; r < rounds; ++r) {
        futexNs.push_back(nsPerCall(iterations, [&] { futexes.roundTrip(); }));
        eventNs.push_back(nsPerCall(iterations, [&] { events.roundTrip(); }));
        requestNs.push_back(nsPerCall(iterations, request));
      }
      const double f = lowDecile(futexNs), e = lowDecile(eventNs), q = lowDecile(requestNs);
      std::printf("%s (fastest tenth of %d rounds of %d):\n", placement, rounds, iterations);
      std::printf("  bare futex ping-pong      %8.0f ns per round trip\n", f);
      std::printf("  platform event ping-pong  %8.0f ns per round trip (%.2f x futex)\n", e, e / f);
      std::printf("  EnumerateUnits request    %8.0f ns per round trip (%.2f x futex, %.2f x events)\n", q, q / f,
                  q / e);
      return q / f;
    };

    double ratio = 0;
    if (pin) {
      runOn(callerCpu);
      const double crossing = measure("caller and service on two processors");
      runOn(answererCpu);
      ratio = measure("caller and service on one processor");
      std::printf("ratio request / bare futex ping-pong: %.2f on one processor, %.2f across two "
                  "(goal: 1.30 or less)\n", ratio, crossing);
    } else {
      ratio = measure("scheduler placement");
      std::printf("ratio request / bare futex ping-pong: %.2f (goal: 1.30 or less)\n", ratio);
    }
    rc = ratio <= 1.3 ? 0 : 3;
  }
  zel::destroyReadinessObjects();
  core.stop();
  return rc;
}
