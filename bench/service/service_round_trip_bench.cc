// How much the service link adds to the bare cost of waking another thread and back.
//
// Baseline: two threads ping-pong through a pair of manual-reset events with the same
// set/wait/reset steps a request uses. Measured: the cheapest request (EnumerateUnits, no
// payload) from a zelFPServiceHandler to the in-process service core and back, through the
// gate, serviceMutex, the command block and both events. Both run alternately in rounds in
// one process; the result is the ratio of the medians.
//
// zel_service_bench [rounds] [iterations-per-round]
#include <algorithm>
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

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

template <class F>
double nsPerCall(int iterations, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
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
    PingPong bare;
    // Warm both paths up before measuring.
    nsPerCall(iterations, [&] { bare.roundTrip(); });
    nsPerCall(iterations, request);

    std::vector<double> bareNs, requestNs;
    for (int r = 0; r < rounds; ++r) {
      bareNs.push_back(nsPerCall(iterations, [&] { bare.roundTrip(); }));
      requestNs.push_back(nsPerCall(iterations, request));
    }
    const double b = median(bareNs), q = median(requestNs);
    const double ratio = q / b;
    std::printf("bare event ping-pong      %10.0f ns per round trip (median of %d x %d)\n", b, rounds, iterations);
    std::printf("EnumerateUnits request    %10.0f ns per round trip\n", q);
    std::printf("ratio                     %10.2f (goal: 1.30 or less)\n", ratio);
    rc = ratio <= 1.3 ? 0 : 3;
  }
  zel::destroyReadinessObjects();
  core.stop();
  return rc;
}
