// SPDX-License-Identifier: LGPL-2.1-or-later
// Processing a typical (about 800-line) and a full-store (about 4000-line) swipe through the
// engine, the component alone on prebuilt lines, and one memcpy of the same 292-byte lines as
// the yardstick. Compare the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

#include "image/processing/image_processing_engine.h"
#include "image/processing/ir_rate.h"
#include "image/processing/ir_rate_image_processor.h"
#include "image/sensor_data.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace {

using namespace zel;

// Speeds that give about 800 and about 4000 lines with the standard framing.
double speedFor(int lines) { return lines >= 4000 ? 5.8 : 34.0; }

const SensorData& capture(int lines) {
  static std::map<int, SensorData> cache;
  auto it = cache.find(lines);
  if (it != cache.end()) return it->second;
  static const sim::FingerModel model = [] {
    sim::FingerModel m;
    std::string error;
    sim::buildFingerModel(sim::synthesiseFingerprint({}), {}, &m, &error);
    return m;
  }();
  sim::SwipeDescription d;
  sim::profileByName("normal", &d);
  d.speed = speedFor(lines);
  SensorData& sd = cache[lines];
  sim::fillSensorData(sim::simulateSwipe(model, d), &sd);
  return sd;
}

void BM_Engine(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  ImageProcessingEngine engine;
  for (auto _ : state) {
    state.PauseTiming();
    SensorData sd = source;
    engine.ResetApplied(sd, -1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.GetProcessedSensorData(sd));
    state.PauseTiming();
    sd = SensorData();  // the release is not part of the processing
    state.ResumeTiming();
  }
  state.counters["lines"] = source.ImageData().Rows();
}

void BM_Component(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  std::vector<uint8_t> lines;
  IR_Rate_ImageProcessor::RebuildLines(source, ir_rate::kMaxLines, &lines);
  std::vector<uint8_t> out(500 * 240);
  for (auto _ : state) {
    IR_Rate component;
    component.StartNewSwipe({});
    component.AddLines(lines.data(), lines.size());
    component.Finish();
    benchmark::DoNotOptimize(component.TakeResult(out.data(), 500));
  }
  state.counters["lines"] = static_cast<double>(lines.size() / 292);
}

void BM_Memcpy(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  std::vector<uint8_t> lines;
  IR_Rate_ImageProcessor::RebuildLines(source, ir_rate::kMaxLines, &lines);
  std::vector<uint8_t> copy(lines.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), lines.data(), lines.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lines.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(800)->Arg(4000);
BENCHMARK(BM_Component)->Arg(800)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine)->Arg(800)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
