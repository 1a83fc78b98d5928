// SPDX-License-Identifier: LGPL-2.1-or-later
// Fast kernels against their plain references on a print-sized frame (reported as a ratio by
// comparing the paired benchmarks of one run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "image/features/box_filter.h"
#include "image/features/oriented_smoothing.h"

namespace {

// Each fast kernel and its reference get identical input bytes, buffer sizes and arguments, so the
// ratio of a pair reflects the code alone. Buffers are built before the timing loop and stay out
// of the figures. A change to a seed, size or argument must be made on both sides of a pair.
constexpr int kWidth = 300;
constexpr int kHeight = 400;

// Fills 300 * 400 = 120000 bytes from a linear congruential sequence, so the same seed gives the
// same frame in every run. The unsigned arithmetic wraps modulo 2^32 by design.
std::vector<uint8_t> frame(uint32_t seed) {
  std::vector<uint8_t> v(kWidth * kHeight);
  for (auto& p : v) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a sequence repeat after short periods.
    // Seed 1 steps to 1015568748, whose top byte is 60.
    p = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

void BM_BoxMean(benchmark::State& state) {
  const auto src = frame(1);
  std::vector<uint8_t> dst(src.size());
  // Working memory is sized by the kernel's own helper and reused by every iteration.
  std::vector<int32_t> col(zel::features::boxMeanScratch(kWidth));
  for (auto _ : state) {
    zel::features::boxMean(src.data(), kWidth, dst.data(), kWidth, kWidth, kHeight,
                           static_cast<int>(state.range(0)), col.data());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_BoxMean)->Arg(3)->Arg(16);

void BM_BoxMeanReference(benchmark::State& state) {
  const auto src = frame(1);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    zel::features::boxMeanReference(src.data(), kWidth, dst.data(), kWidth, kWidth, kHeight,
                                    static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_BoxMeanReference)->Arg(3)->Arg(16);

void BM_OrientedSmooth(benchmark::State& state) {
  const auto src = frame(2);
  auto orientation = frame(3);
  // Folds random bytes into 0 to 119, so 255 becomes 15; the reference benchmark must fold them
  // the same way.
  for (auto& o : orientation) o = static_cast<uint8_t>(o % 120);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    zel::features::orientedSmooth(src.data(), kWidth, orientation.data(), kWidth, nullptr, 0, 0,
                                  dst.data(), kWidth, kWidth, kHeight);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_OrientedSmooth);

void BM_OrientedSmoothReference(benchmark::State& state) {
  const auto src = frame(2);
  auto orientation = frame(3);
  for (auto& o : orientation) o = static_cast<uint8_t>(o % 120);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    zel::features::orientedSmoothReference(src.data(), kWidth, orientation.data(), kWidth, nullptr,
                                           0, 0, dst.data(), kWidth, kWidth, kHeight);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_OrientedSmoothReference);

}  // namespace

BENCHMARK_MAIN();
