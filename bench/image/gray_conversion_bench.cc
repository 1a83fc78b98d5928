// SPDX-License-Identifier: LGPL-2.1-or-later
// The grey conversions of a delivered-size image (440 rows of 240 columns) beside the
// element-by-element loops they replace and a memcpy of the same bytes. Compare the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "image/gray_scale_image.h"
#include "image/varray.h"

namespace {

using namespace zel;

// One pass handles 440 x 240 = 105,600 pixels.
constexpr int32_t kRows = 440, kCols = 240;

// Built on the first call and kept for the whole run. The fixed seed gives each run the same
// bytes, and the shift keeps the top 8 of the generator's 32 bits.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    std::mt19937 rng(3);
    std::vector<uint8_t> v(static_cast<size_t>(kRows) * kCols);
    for (uint8_t& x : v) x = static_cast<uint8_t>(rng() >> 24);
    return v;
  }();
  return b;
}

// One array shared by both array-to-grey benchmarks; it is handed out by mutable reference, so a
// write in one would change the input of the next.
VArray& samples() {
  static VArray a = [] {
    VArray v;
    v.FromGrayScaleImage(GrayScaleImage(bytes().data(), kRows, kCols, false, false, 0));
    return v;
  }();
  return a;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> out(bytes().size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes().data(), out.size());
    // Together these two calls make the compiler treat the buffer as read, so the copy can't be
    // dropped as dead.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_ArrayToGrayPerElement(benchmark::State& state) {
  VArray& a = samples();
  std::vector<uint8_t> out(a.NumElements());
  for (auto _ : state) {
    const float* p = a.Data();
    const size_t n = a.NumElements();
    // Two passes are needed: ToGray takes the range of the whole array, so no element can be
    // converted before the last one has been seen.
    float lo = p[0], hi = p[0];
    for (size_t i = 1; i < n; ++i) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
    for (size_t i = 0; i < n; ++i) out[i] = ToGray(p[i], lo, hi);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_ArrayToGray(benchmark::State& state) {
  VArray& a = samples();
  for (auto _ : state) {
    // Building and destroying the image is part of the timed work, whereas the per-element loop
    // reuses one buffer.
    GrayScaleImage g(a, 0);
    benchmark::DoNotOptimize(g.Data());
  }
}

void BM_GrayToArrayPerElement(benchmark::State& state) {
  std::vector<float> out(bytes().size());
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(FromGray(bytes()[i], -127.0, 128.0));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_GrayToArray(benchmark::State& state) {
  const GrayScaleImage g(bytes().data(), kRows, kCols, false, false, 0);
  // Declared outside the loop, so later passes refill an array that has already been filled once.
  VArray a;
  for (auto _ : state) {
    a.FromGrayScaleImage(g);
    benchmark::DoNotOptimize(a.Data());
  }
}

void BM_BytesToGrayPerElement(benchmark::State& state) {
  const bool flags = state.range(0) != 0;
  std::vector<uint8_t> out(bytes().size());
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); ++i) {
      int32_t v = bytes()[i];
      // Bias, wrap, then invert: 0 gives 255 - 127 = 128, 128 gives 0, and 129 wraps to 0 and
      // gives 255.
      if (flags) v = 255 - ((v + 127) % 256);
      out[i] = static_cast<uint8_t>(std::clamp(v % 256, 0, 255));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_BytesToGray(benchmark::State& state) {
  for (auto _ : state) {
    // The single argument sets both switches, matching the combined step of the per-element loop.
    GrayScaleImage g(bytes().data(), kRows, kCols, state.range(0) != 0, state.range(0) != 0, 0);
    benchmark::DoNotOptimize(g.Data());
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrayToGrayPerElement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrayToGray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrayToArrayPerElement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrayToArray)->Unit(benchmark::kMicrosecond);
// Argument: 0 plain copy, 1 inverted and biased.
BENCHMARK(BM_BytesToGrayPerElement)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Takes the same arguments as its per-element partner, so results pair up by argument.
BENCHMARK(BM_BytesToGray)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
