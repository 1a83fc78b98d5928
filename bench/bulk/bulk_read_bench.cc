// SPDX-License-Identifier: LGPL-2.1-or-later
// What a bulk read costs beyond moving its bytes once.
//
// Measured: a synchronous read (bulkRead, no time-out, all lines) of a swipe the service already
// holds, through a zelFPServiceHandler and the in-process service core: the two mouse-settings
// requests, bulkReadOK, the header exchange, and the copy from the service's block into the
// caller's buffer. Sizes: a full mailbox (2920000 bytes, 10000 lines) and a typical swipe
// (876000 bytes, 3000 lines).
// Baseline, in the same rounds: one memcpy of the same number of bytes into the same caller
// buffer (so it is touched the same way), plus four round trips through bare futex words to
// another thread (one per request a read makes). Goal: the read within 1.5x of the baseline.
//
// Also: the latency from the moment the last line of a swipe is queued on the unit to the 103
// answer of a caller that polls bulkReadCompletion for a return-immediately read.
//
// Placement: the service thread and the futex peer run on one processor, the caller on
// another (ZEL_BENCH_NO_PIN=1 leaves it to the scheduler). Exit code 3 when the goal is missed.
//
// zel_bulk_bench [rounds] [latency-rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/service_protocol.h"
#include "protocol/status_codes.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service/core/service_core.h"
#include "support/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zel::bench;
constexpr uint32_t kLine = zel::protocol::kBulkLineSize;

std::vector<uint8_t> swipeOf(uint32_t lines) {
  std::vector<uint8_t> bytes(size_t{lines} * kLine);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / kLine);
  return bytes;
}

double microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 101;
  const int latencyRounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 201;
  const Placement placement = fixedPlacement();
  if (placement.pinned) runOn(placement.answerer);  // the service's threads and the futex peer start from here
  usePrivateObjectNamespace("zelbulkbench");

  zel::service::ServiceCore core;
  if (!startServiceWithUnit(core)) return 1;
  int rc = 0;
  {
    FutexPingPong futexes;
    if (placement.pinned) runOn(placement.caller);
    zel::zelFPServiceHandler handler(0, false);
    zel::service::BulkReadEngine& unit = core.bulkReads(0);
    std::vector<uint8_t> buffer(zel::protocol::kBulkDataMax);

    bool failed = false;
    double worst = 0;
    for (const uint32_t lines : {10000u, 3000u}) {
      const std::vector<uint8_t> swipe = swipeOf(lines);
      const uint32_t bytes = static_cast<uint32_t>(swipe.size());
      auto read = [&] {
        // The swipe has happened: its lines are at the service before the clock starts.
        unit.queueSwipe(swipe);
        unit.waitSettled(5000);
        const auto start = Clock::now();
        int32_t st = -1;
        const uint32_t n = handler.bulkRead(0, buffer.data(), bytes, 0, 0, 0, &st, 0, 0, 1, 0, 0, 0, 0);
        const auto end = Clock::now();
        if (st != zel::status::printReady || n != bytes) {
          std::fprintf(stderr, "read of %u bytes answered %d with %u bytes\n", bytes, st, n);
          failed = true;
        }
        return microseconds(start, end);
      };
      auto baseline = [&] {
        const auto start = Clock::now();
        std::memcpy(buffer.data(), swipe.data(), bytes);
        for (int i = 0; i < 4; ++i) futexes.roundTrip();
        const auto end = Clock::now();
        return microseconds(start, end);
      };
      read();
      baseline();
      std::vector<double> readUs, baseUs;
      for (int r = 0; r < rounds && !failed; ++r) {
        readUs.push_back(read());
        baseUs.push_back(baseline());
      }
      if (failed) break;
      if (std::memcmp(buffer.data(), swipe.data(), bytes) != 0) {
        std::fprintf(stderr, "the data read differ from the swipe\n");
        failed = true;
        break;
      }
      const double q = lowDecile(readUs), b = lowDecile(baseUs);
      std::printf("%u lines (%u bytes), fastest tenth of %d rounds:\n", lines, bytes, rounds);
      std::printf("  memcpy + 4 futex round trips  %9.1f us\n", b);
      std::printf("  synchronous bulk read         %9.1f us (%.2f x baseline)\n", q, q / b);
      worst = std::max(worst, q / b);
    }

    // Latency: a return-immediately read waits; the swipe's lines arrive; the caller polls.
    std::vector<double> latencyUs;
    const std::vector<uint8_t> swipe = swipeOf(3000);
    const uint32_t bytes = static_cast<uint32_t>(swipe.size());
    for (int r = 0; r < latencyRounds && !failed; ++r) {
      int32_t st = -1;
      handler.bulkRead(0, buffer.data(), bytes, 0, 0, 1, &st, 0, 0, 0, 0, 0, 0, 0);
      if (st != zel::status::printPending) {
        std::fprintf(stderr, "return-immediately read answered %d\n", st);
        failed = true;
        break;
      }
      unit.beginSwipe();
      unit.appendSwipe(swipe.data(), bytes - kLine);
      unit.waitSettled(5000);
      const auto last = Clock::now();
      unit.appendSwipe(swipe.data() + bytes - kLine, kLine);
      unit.endSwipe();
      uint32_t n = 0;
      while (st == zel::status::printPending) n = handler.bulkReadCompletion(0, &st);
      const auto ready = Clock::now();
      if (st != zel::status::printReady || n != bytes) {
        std::fprintf(stderr, "polling ended with %d and %u bytes\n", st, n);
        failed = true;
        break;
      }
      latencyUs.push_back(microseconds(last, ready));
    }
    if (!failed) {
      std::printf(
          "last line queued -> 103 of a polling caller (%u-byte swipe, %d rounds): median %.1f us, "
          "90th percentile %.1f us\n",
          bytes, latencyRounds, median(latencyUs), percentile90(latencyUs));
      std::printf("ratio bulk read / (memcpy + 4 futex round trips): %.2f at worst (goal: 1.50 or less)\n", worst);
    }
    rc = failed ? 1 : worst <= 1.5 ? 0
                                   : 3;
  }
  zel::destroyReadinessObjects();
  core.stop();
  return rc;
}
