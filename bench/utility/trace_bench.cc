// SPDX-License-Identifier: LGPL-2.1-or-later
// Trace call sites: off (the flag test alone), on (one formatted, stamped, flushed line), and
// the yardstick of the same line written with fprintf and fflush. After the Google Benchmark
// table, rounds of both alternate (so a busy machine slows both alike) and the ratio of their
// median per-line times is printed beside its goal, 1.3x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "utility/library_lifetime.h"
#include "utility/vtrace.h"

namespace {

// Scratch folder of this run, set first thing in main because the settings, the trace output and
// the plain files are all placed under it.
std::string gFolder;

// Writes one trace setting under the local machine root. Call it only after main has set
// ZEL_REGISTRY_MACHINE, so that the value goes to the private hive.
void setNumber(const char* value, uint32_t n) {
  zel::platform::RegistryKey key;
  zel::platform::Registry::Default().createKey(zel::platform::RegistryRoot::localMachine,
                                              "SOFTWARE\\Kelvarin\\VTrace", &key);
  key.writeDword(value, n);
}

void setText(const char* value, const std::string& text) {
  zel::platform::RegistryKey key;
  zel::platform::Registry::Default().createKey(zel::platform::RegistryRoot::localMachine,
                                              "SOFTWARE\\Kelvarin\\VTrace", &key);
  key.writeString(value, text);
}

void BM_TraceOff(benchmark::State& state) {
  zel::VTrace::setEnabledFlag(false);
  int i = 0;
  for (auto _ : state) {
    ZEL_TRACE(zel::VTRACE_SENSOR, true, "Sensor::acquirePrint - line %d of %s", ++i, "unit 0");
    // Makes the compiler assume memory has changed, so the work of one pass cannot be carried over
    // to the next.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceOff);

void BM_TraceOn(benchmark::State& state) {
  zel::VTrace::setEnabledFlag(true);
  zel::VTrace::reinitializeTraceObject();
  int i = 0;
  for (auto _ : state) ZEL_TRACE(zel::VTRACE_ERROR | zel::VTRACE_SENSOR, false, "Sensor::acquirePrint - line %d of %s", ++i, "unit 0");
  // Switched off again so that the benchmarks that follow do not run with tracing on.
  zel::VTrace::setEnabledFlag(false);
}
BENCHMARK(BM_TraceOn);

void BM_FprintfFlush(benchmark::State& state) {
  // Opened for appending, since the library may call this function several times while it settles
  // on an iteration count.
  std::FILE* file = std::fopen((gFolder + "/plain.out").c_str(), "a");
  int i = 0;
  for (auto _ : state) {
    // The width 32 is taken by the `*`: the 24-character path is padded with 8 spaces. The time
    // stamp and ids are constant text, so the yardstick pays for formatting and writing but not
    // for reading a clock.
    std::fprintf(file, "%-*s|%s|Sensor::acquirePrint - line %d of %s\n", 32, "/usr/bin/zel_trace_bench",
                 "12/22/26 17:05:09|      1.500000 sec|         0|P:00000077|T:00000088", ++i, "unit 0");
    // Flushing after each line hands every line to the system separately instead of letting stdio
    // gather them.
    std::fflush(file);
  }
  std::fclose(file);
}
BENCHMARK(BM_FprintfFlush);

// Takes the vector by value because it sorts it. The vector must not be empty; for 31 rounds the
// result is index 15, the exact middle.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds per line of `lines` calls of op.
template <typename Op>
double perLine(int lines, Op op) {
  // The clock is read only twice per batch, so its cost is spread over all the lines.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) op(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / lines;
}

void printRatio() {
  constexpr int kRounds = 31;
  constexpr int kLines = 2000;
  std::FILE* file = std::fopen((gFolder + "/plain-ratio.out").c_str(), "a");
  zel::VTrace::setEnabledFlag(true);
  zel::VTrace::reinitializeTraceObject();
  std::vector<double> traced, plain;
  // Each round times 2000 traced lines and then 2000 plain ones, so a slow spell tends to touch
  // both series, and the medians discount the odd disturbed round.
  for (int round = 0; round < kRounds; ++round) {
    traced.push_back(perLine(kLines, [](int i) {
      ZEL_TRACE(zel::VTRACE_ERROR | zel::VTRACE_SENSOR, false, "Sensor::acquirePrint - line %d of %s", i, "unit 0");
    }));
    plain.push_back(perLine(kLines, [file](int i) {
      std::fprintf(file, "%-*s|%s|Sensor::acquirePrint - line %d of %s\n", 32, "/usr/bin/zel_trace_bench",
                   "12/22/26 17:05:09|      1.500000 sec|         0|P:00000077|T:00000088", i, "unit 0");
      std::fflush(file);
    }));
  }
  zel::VTrace::setEnabledFlag(false);
  std::fclose(file);
  const double t = medianOf(traced);
  const double p = medianOf(plain);
  // The goal is only printed: 1300 ns against 1000 ns would show 1.30x, and the exit code does not
  // depend on it.
  std::printf("\ntraced line %.0f ns, fprintf + fflush %.0f ns: %.2fx (goal 1.30x or less)\n", t, p, t / p);
}

}  // namespace

int main(int argc, char** argv) {
  // The process id in the name keeps simultaneous runs apart.
  gFolder = (std::filesystem::temp_directory_path() / ("zel_trace_bench-" + std::to_string(zel::platform::processId()))).string();
  std::filesystem::create_directories(gFolder);
  // Private hives and objects: the bench never touches a real configuration.
  setenv("ZEL_REGISTRY_MACHINE", (gFolder + "/machine.reg").c_str(), 1);
  setenv("ZEL_OBJECT_NAMESPACE", ("zelbench-" + std::to_string(zel::platform::processId())).c_str(), 1);
  // Both settings are written after the hive has been redirected and before the trace object is
  // created.
  setNumber("enabled", 1);
  setText("filename", gFolder + "/VTrace.out");
  zel::libraryAttach();
  zel::VTrace::createTraceObject();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Has to run while the trace object still exists, as it traces through it.
  printRatio();
  zel::VTrace::destroyTraceObject();
  zel::libraryDetach(false);
  // Comes last, after the trace object is destroyed, because the trace output and the private hive
  // lie in this folder.
  std::filesystem::remove_all(gFolder);
  return 0;
}
