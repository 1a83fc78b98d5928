// SPDX-License-Identifier: LGPL-2.1-or-later
// How much the service link adds to the bare cost of waking another thread and back.
//
// Baselines: two threads ping-pong through bare futex words (one wake and one sleep each way),
// and through a pair of the platform's manual-reset events with the same set/wait/reset steps
// a request uses. The goal is on the one-processor figure. Across two processors the bare
// futex is no floor: the platform's waits watch their words briefly before they sleep, so
// neither side sleeps there, while each bare wake-up of an idle processor costs tens of
// microseconds. Measured: the cheapest request (EnumerateUnits, no payload) from a
// zelFPServiceHandler to the in-process service core and back, through the gate,
// serviceMutex, the command block and both events. Both run alternately in rounds in
// one process; the result is the ratio of their fastest tenths.
//
// Placement is fixed so that the scheduler does not decide the ratio: every answering thread
// (service, peers) runs on one processor, the caller first on another (the last two of the
// allowed set), then on the same one; ZEL_BENCH_NO_PIN=1 leaves placement to the scheduler.
//
// zel_service_bench [rounds] [iterations-per-round]
#include <atomic>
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
#include "support/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zel::bench;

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
  const Placement placement = fixedPlacement();
  if (placement.pinned) runOn(placement.answerer);  // the service thread and the peers start from here
  // Private object names, so that the bench never meets a running service.
  usePrivateObjectNamespace("zelbench");

  zel::service::ServiceCore core;
  if (!startServiceWithUnit(core)) return 1;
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
    if (placement.pinned) {
      runOn(placement.caller);
      const double crossing = measure("caller and service on two processors");
      runOn(placement.answerer);
      ratio = measure("caller and service on one processor");
      std::printf(
          "ratio request / bare futex ping-pong: %.2f on one processor, %.2f across two "
          "(goal: 1.30 or less)\n",
          ratio, crossing);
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
