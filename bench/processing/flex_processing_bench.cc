// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex processor on a 1000-line and a 4000-line simulated swipe, the reconstruction core
// alone on the unfolded rows the processor hands it, and one memcpy of the capture's line bytes
// (292 a line) as the yardstick. Compare the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "image/processing/ravolte_core.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/processing/ravolte_integer_core.h"
#include "image/sensor_data.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace {

using namespace zel;

// Speeds (canvas rows per line) that give about 1000 lines and the full store of 4000.
double speedFor(int lines) { return lines >= 4000 ? 0.12 : 0.52; }

// Each line count is simulated once, on first request, and kept for the rest of the run. The
// returned reference stays valid when the other size is added later, because std::map does not
// move its elements.
const SensorData& capture(int lines) {
  static std::map<int, SensorData> cache;
  auto it = cache.find(lines);
  if (it != cache.end()) return it->second;
  static const sim::FlexSwipeSimulator simulator(sim::synthesiseFingerprint({}));
  sim::FlexSwipeDescription d;
  sim::flexProfileByName("normal", &d);
  d.speed = d.speed2 = speedFor(lines);
  // The entry is created empty and then filled in place, so a capture is never copied on its way
  // into the cache.
  SensorData& sd = cache[lines];
  simulator.Simulate(d, &sd);
  return sd;
}

// The core's call as the processor made it, kept to be replayed.
struct KeptCall {
  // The bytes and row times are copied because `call` holds raw pointers into memory that belongs
  // to the processor's run. Those pointers must be replaced before a replay.
  std::vector<uint8_t> input;
  std::vector<uint32_t> times;
  ravolte::CoreCall call;
};

// Records the arguments and then passes the call on to the real integer core, so the processor
// still gets a genuine result. The KeptCall is not owned and must outlive this object.
class KeepingCore : public ravolte::ReconstructionCore {
 public:
  explicit KeepingCore(KeptCall* kept) : m_kept(kept) {}
  uint32_t Reconstruct(const ravolte::CoreCall& call) override {
    // One byte per pixel, rows * columns in all; the cast comes first so that the product is
    // formed in size_t.
    m_kept->input.assign(call.input, call.input + static_cast<size_t>(call.rows) * call.columns);
    m_kept->times.assign(call.rowTimes, call.rowTimes + call.rows);
    m_kept->call = call;
    return ravolte::IntegerCore().Reconstruct(call);
  }

 private:
  KeptCall* m_kept;
};

void BM_Processor(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  Ravolte_ImageProcessor processor;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass works on its own copy, so nothing done to it reaches the cached capture. Copying
    // and releasing both happen while the clock is paused.
    SensorData sd = source;
    state.ResumeTiming();
    benchmark::DoNotOptimize(processor.Process(sd));
    state.PauseTiming();
    sd = SensorData();
    state.ResumeTiming();
  }
  state.counters["lines"] = source.ImageData().Rows();
}

void BM_Core(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  KeptCall kept;
  {
    // One untimed run of the processor fills `kept`. The processor and its capture are gone after
    // this block, and only the copies remain.
    SensorData sd = source;
    Ravolte_ImageProcessor processor(std::make_unique<KeepingCore>(&kept));
    processor.Process(sd);
  }
  std::vector<uint8_t> input, canvas(static_cast<size_t>(ravolte::kCanvasRows) * ravolte::kCanvasColumns);
  std::vector<uint32_t> times;
  ravolte::IntegerCore core;
  for (auto _ : state) {
    state.PauseTiming();
    // Input, times and canvas are restored before each replay, so that every pass starts from the
    // same state whatever the previous one wrote.
    input = kept.input;
    times = kept.times;
    std::memset(canvas.data(), 255, canvas.size());
    // The canvas size is passed by address, so both variables are set afresh each time.
    uint32_t columns = ravolte::kCanvasColumns, rows = ravolte::kCanvasRows;
    ravolte::CoreCall call = kept.call;
    call.input = input.data();
    call.rowTimes = times.data();
    call.canvas = canvas.data();
    call.canvasColumns = &columns;
    call.canvasRows = &rows;
    state.ResumeTiming();
    benchmark::DoNotOptimize(core.Reconstruct(call));
  }
  state.counters["rows"] = kept.call.rows;
}

void BM_Memcpy(benchmark::State& state) {
  const SensorData& source = capture(static_cast<int>(state.range(0)));
  // The size follows the rows actually captured, not the nominal argument: exactly 1000 rows would
  // give 292000 bytes.
  const size_t bytes = static_cast<size_t>(source.ImageData().Rows()) * 292;
  // Filling both vectors touches their pages beforehand, which keeps first-touch page faults out
  // of the timing.
  std::vector<uint8_t> lines(bytes, 7), copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), lines.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(1000)->Arg(4000);
BENCHMARK(BM_Core)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Processor)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
