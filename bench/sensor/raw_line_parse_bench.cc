// SPDX-License-Identifier: LGPL-2.1-or-later
// Parsing a 2000-line raw line stream (a slow simulated swipe, 584000 bytes) into a capture,
// beside a memcpy of the same bytes into a buffer written the same way before. Goal: the
// parse within 5x of the memcpy. "Reused" parses into one container again and again (its
// channel blocks stay), as a sensor parsing into a container it keeps would; "Fresh" makes a
// new container each time, so its blocks are allocated and first touched in the parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "sensor/raw_line_parser.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/idle_line_source.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"

namespace {

using namespace zel;

constexpr uint32_t kLines = 2000;

const sim::SensorGeometry& geometry() {
  static const sim::SensorGeometry g = sim::kx7Geometry(4);
  return g;
}

const std::vector<uint8_t>& stream() {
  static const std::vector<uint8_t> s = [] {
    sim::SynthesisOptions options;
    options.seed = 7;
    sim::FingerModel model;
    std::string error;
    if (!sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &model, &error)) std::abort();
    sim::SwipeDescription d;
    if (!sim::profileByName("slow", &d)) std::abort();
    SensorData sd;
    sim::fillSensorData(sim::simulateSwipe(model, d), &sd);
    std::vector<uint8_t> out;
    if (!sim::encodeCapture(sd, geometry(), {}, &out)) std::abort();
    out.resize(std::min<size_t>(out.size(), static_cast<size_t>(kLines) * kRawLineBytes));
    sim::IdleLineSource idle(geometry(), 7);
    if (out.size() < static_cast<size_t>(kLines) * kRawLineBytes)
      idle.append(kLines - static_cast<uint32_t>(out.size() / kRawLineBytes), &out);
    return out;
  }();
  return s;
}

RawLineSensor sensor() {
  RawLineSensor s;
  s.parameters = geometry().parameters;
  s.name = geometry().name;
  s.flexTapeID = geometry().flexTapeID;
  return s;
}

void MemcpyOfTheStream(benchmark::State& state) {
  const std::vector<uint8_t>& in = stream();
  std::vector<uint8_t> out(in.size(), 1);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void ParseReusedCapture(benchmark::State& state) {
  std::vector<uint8_t> bytes = stream();
  const RawLineSensor s = sensor();
  SensorData sd;
  for (auto _ : state) {
    PrintData data;
    data.buffer = bytes.data();
    data.bufferLength = data.length = static_cast<uint32_t>(bytes.size());
    if (processPrintData(s, data, &sd, nullptr) != 103 || data.rows != kLines) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(sd.ImageData().Data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void ParseFreshCapture(benchmark::State& state) {
  std::vector<uint8_t> bytes = stream();
  const RawLineSensor s = sensor();
  for (auto _ : state) {
    SensorData sd;
    PrintData data;
    data.buffer = bytes.data();
    data.bufferLength = data.length = static_cast<uint32_t>(bytes.size());
    if (processPrintData(s, data, &sd, nullptr) != 103) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(sd.ImageData().Data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(MemcpyOfTheStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseReusedCapture)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseFreshCapture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
