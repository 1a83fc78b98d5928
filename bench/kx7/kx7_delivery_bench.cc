// SPDX-License-Identifier: LGPL-2.1-or-later
// From a swipe's last line in the service to the fingerprint in the caller's record, through a
// Kx7 sensor of the in-process service core.
//
// Measured, per round: a background scan is started (its pre-print baseline and calibration
// check come before the clock starts); the swipe's lines are streamed to the unit's bulk-read
// engine; the clock starts when the last line is queued, and stops when a caller polling the
// print status as fast as it can has the print delivered into a record (collection of the
// read, parsing of the raw lines, post-print baseline and texts, the image processor, cut,
// grey conversion, copy: what zelCaptureStatus does).
// Baseline, in the same rounds: the image processor alone on the same capture (copy of the
// capture subtracted), plus one synchronous bulk read of the same lines through a handler.
// Goal: delivery within 1.3x of the baseline.
//
// zel_kx7_delivery_bench [rounds] [profile]   (exit code 3 when the goal is missed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/capture_delivery.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "protocol/status_codes.h"
#include "sensor/kx7.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service/core/bulk_read_engine.h"
#include "service/core/kx7_unit.h"
#include "service/core/service_core.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"
#include "support/bench_support.h"
#include "zelQUARNE_Sensor.h"

namespace {

using namespace zel;
using Clock = std::chrono::steady_clock;
using bench::median;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const char* what) {
  std::fprintf(stderr, "zel_kx7_delivery_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 25;
  const std::string profile = argc > 2 ? argv[2] : "normal";

  service::ServiceCore core;
  if (!bench::startServiceWithUnit(core, "kx7")) return 1;
  std::string error;
  auto unit = std::dynamic_pointer_cast<service::Kx7Unit>(core.units().get(0));
  service::BulkReadEngine& engine = core.bulkReads(0);

  // The swipe: a synthesised print, as the capture it is and as the unit streams it.
  sim::SwipeDescription description;
  if (!sim::profileByName(profile, &description)) return fail("unknown profile");
  sim::SynthesisOptions print;
  print.seed = 7;
  const sim::SwipeSimulator simulator(sim::synthesiseFingerprint(print));
  SensorData swipe;
  if (!simulator.Simulate(description, &swipe, nullptr, &error)) return fail(error.c_str());
  std::vector<uint8_t> lines;
  if (!sim::encodeCapture(swipe, unit->geometry(), {}, &lines, nullptr, &error)) return fail(error.c_str());
  const uint32_t lineCount = static_cast<uint32_t>(lines.size() / protocol::kBulkLineSize);

  int32_t status = -1;
  auto sensor = std::make_unique<Kx7>(nullptr, 0, "", "", 0, 0);
  if (!sensor->open(&status, 0, false, false)) return fail("open");
  zelFPServiceHandler reader(0, false);
  std::vector<uint8_t> readBuffer(lines.size() + protocol::kBulkLineSize);
  ImageProcessingEngine& processor = theImageProcessingEngine();

  std::vector<double> delivered, toReady, processorAlone, copyOnly, bulkRead;
  SensorData parsed;
  for (int round = 0; round < rounds + 2; ++round) {
    // Sensor path.
    auto data = std::make_shared<SensorData>();
    if (sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 0, 1, 1}) != status::printPending)
      return fail("scan did not start");
    engine.beginSwipe();
    engine.appendSwipe(lines.data(), lines.size() - protocol::kBulkLineSize);
    const Clock::time_point start = Clock::now();
    engine.appendSwipe(lines.data() + lines.size() - protocol::kBulkLineSize, protocol::kBulkLineSize);
    engine.endSwipe();
    do status = sensor->printAcquisitionStatus();
    while (status == status::printPending);
    if (status != status::printReady) return fail("scan failed");
    const Clock::time_point ready = Clock::now();
    if (round == 0) parsed = *data;
    ZELQUARNE_FINGERPRINT record{};
    record.m_version = ZELQUARNE_RECORD_VERSION;
    processor.ResetApplied(*data, -1);
    if (deliverImageCapture(&record, *data, 2, "") != status::printReady) return fail("delivery failed");
    const Clock::time_point end = Clock::now();
    zelFreeCapturedFingerprint(&record);

    // Baseline: copy, processor on the copy, and one bulk read of the same lines.
    const Clock::time_point c0 = Clock::now();
    SensorData copy(parsed);
    const Clock::time_point c1 = Clock::now();
    processor.ResetApplied(copy, -1);
    processor.GetProcessedSensorData(copy);
    const Clock::time_point c2 = Clock::now();
    engine.queueSwipe(lines);
    engine.waitSettled(5000);
    int32_t readStatus = -1;
    const Clock::time_point r0 = Clock::now();
    const uint32_t got = reader.bulkRead(0, readBuffer.data(), static_cast<uint32_t>(readBuffer.size()), 0, 0, 0,
                                         &readStatus, lineCount + 1, 0, 1, 1, 1, 0, 0);
    const Clock::time_point r1 = Clock::now();
    if (readStatus != status::printReady || got != lines.size()) return fail("bulk read failed");

    if (round < 2) continue;  // warm-up
    delivered.push_back(ms(end - start));
    toReady.push_back(ms(ready - start));
    copyOnly.push_back(ms(c1 - c0));
    processorAlone.push_back(ms(c2 - c0));
    bulkRead.push_back(ms(r1 - r0));
  }
  sensor.reset();
  destroyReadinessObjects();
  core.stop();

  const double d = median(delivered);
  const double p = median(processorAlone) - median(copyOnly);
  const double b = median(bulkRead);
  const double ratio = d / (p + b);
  std::printf("swipe: profile %s, %u lines (%zu bytes), %d rounds, medians\n", profile.c_str(), lineCount,
              lines.size(), rounds);
  std::printf("  last line queued -> record delivered:  %8.3f ms\n", d);
  std::printf("    of which to the print-ready status:  %8.3f ms (collection, parsing, baseline, texts)\n",
              median(toReady));
  std::printf("  image processor alone:                 %8.3f ms (copy of the capture %.3f ms excluded)\n", p,
              median(copyOnly));
  std::printf("  one bulk read of the lines:            %8.3f ms\n", b);
  std::printf("  delivery / (processor + bulk read):    %8.3f (goal 1.3)\n", ratio);
  return ratio <= 1.3 ? 0 : 3;
}
