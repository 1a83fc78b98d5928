// SPDX-License-Identifier: LGPL-2.1-or-later
// From "print ready" to "fingerprint delivered": what zelCaptureStatus does with a finished
// capture (engine, cut to the finger rows, grey conversion, orientation, copy into the record),
// beside the image processor alone on the same swipe. Every iteration starts from a copy of
// the raw capture, because processing works in place; the copy alone is measured too, so the
// ratios can be taken without it:
//   delivery overhead = (Delivered - CopyOnly) / (ProcessorAlone - CopyOnly).
#include <benchmark/benchmark.h>

#include <string>

#include "api/capture_delivery.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"
#include "zelQUARNE_Sensor.h"

namespace {

using namespace zel;

// A typical swipe: a synthesised print, the "normal" profile (about 700 sensor lines).
const SensorData& typicalSwipe() {
  static const SensorData capture = [] {
    sim::SynthesisOptions options;
    options.seed = 7;
    sim::FingerModel model;
    std::string error;
    if (!sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &model, &error)) std::abort();
    sim::SwipeDescription d;
    if (!sim::profileByName("normal", &d)) std::abort();
    SensorData sd;
    sim::fillSensorData(sim::simulateSwipe(model, d), &sd);
    sd.SetDPI(500);
    return sd;
  }();
  return capture;
}

void CopyOnly(benchmark::State& state) {
  for (auto _ : state) {
    SensorData sd(typicalSwipe());
    benchmark::DoNotOptimize(sd.ImageData().Data());
  }
}

void ProcessorAlone(benchmark::State& state) {
  ImageProcessingEngine& engine = theImageProcessingEngine();
  for (auto _ : state) {
    SensorData sd(typicalSwipe());
    engine.ResetApplied(sd, -1);
    benchmark::DoNotOptimize(engine.GetProcessedSensorData(sd));
  }
}

void PrintReadyToDelivered(benchmark::State& state) {
  setImageOrientation(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    SensorData sd(typicalSwipe());
    theImageProcessingEngine().ResetApplied(sd, -1);
    ZELQUARNE_FINGERPRINT record{};
    record.m_version = ZELQUARNE_RECORD_VERSION;
    if (deliverImageCapture(&record, sd, 2, "") != ZELQUARNE_SENSOR_printReady) {
      state.SkipWithError("delivery failed");
      break;
    }
    benchmark::DoNotOptimize(record.pFingerprintData);
    zelFreeCapturedFingerprint(&record);
  }
  setImageOrientation(1, 0);
}

BENCHMARK(CopyOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessorAlone)->Unit(benchmark::kMicrosecond);
// Arguments: row order, mirror (1, 0 is the default orientation; 0, 1 the costliest copy).
BENCHMARK(PrintReadyToDelivered)->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
