// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/fidelity.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "image/sensor_data.h"

namespace zel::sim {

namespace {

struct Moments {
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  int n = 0;
  void add(double x, double y) {
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    ++n;
  }
  // Undefined when either side is flat.
  bool defined() const {
    return n >= 2 && sxx - sx * sx / n > 1e-9 && syy - sy * sy / n > 1e-9;
  }
  // 0 when undefined.
  double ncc() const {
    if (!defined()) return 0;
    const double vx = sxx - sx * sx / n;
    const double vy = syy - sy * sy / n;
    return (sxy - sx * sy / n) / std::sqrt(vx * vy);
  }
};

}  // namespace

Fidelity measureFidelity(const uint8_t* output, int rows, const GroundTruth& truth, int maxShift) {
  FidelityImage out{output, rows, kImageColumns, nullptr};
  FidelityImage t{truth.image.data(), truth.expectedRows, kImageColumns, truth.mask.data()};
  return measureFidelity(out, t, FidelitySearch{-maxShift, maxShift, 0, 0});
}

namespace {

// NCC over the truth's finger at one shift, sampling every step-th row and column; -2 when the
// overlap holds too little finger.
double nccAt(const FidelityImage& out, const FidelityImage& truth, int dy, int dx, int step, int minFinger) {
  Moments m;
  const int r0 = std::max(0, -dy), r1 = std::min(truth.rows, out.rows - dy);
  const int c0 = std::max(0, -dx), c1 = std::min(truth.columns, out.columns - dx);
  for (int r = r0; r < r1; r += step) {
    const size_t tr = static_cast<size_t>(r) * truth.columns;
    const size_t orow = static_cast<size_t>(r + dy) * out.columns;
    for (int x = c0; x < c1; x += step) {
      if (!truth.mask[tr + x]) continue;
      m.add(truth.pixels[tr + x], out.pixels[orow + x + dx]);
    }
  }
  if (m.n * step * step < minFinger) return -2;
  return m.defined() ? m.ncc() : -2;
}

}  // namespace

Fidelity measureFidelity(const FidelityImage& output, const FidelityImage& truth, const FidelitySearch& search) {
  Fidelity best;
  best.ncc = -2;
  if (output.pixels == nullptr || truth.pixels == nullptr || truth.mask == nullptr || output.rows <= 0 ||
      truth.rows <= 0 || output.columns <= 0 || truth.columns <= 0)
    return Fidelity{};
  int finger = 0;
  for (size_t i = 0; i < static_cast<size_t>(truth.rows) * truth.columns; ++i) finger += truth.mask[i] != 0;
  const int minFinger = finger / 4;
  const long shifts = static_cast<long>(search.rowTo - search.rowFrom + 1) * (search.columnTo - search.columnFrom + 1);
  auto consider = [&](int dy, int dx, int step) {
    const double v = nccAt(output, truth, dy, dx, step, minFinger);
    if (v > best.ncc) best.ncc = v, best.shift = dy, best.columnShift = dx;
  };
  if (shifts <= 2000) {
    for (int dy = search.rowFrom; dy <= search.rowTo; ++dy)
      for (int dx = search.columnFrom; dx <= search.columnTo; ++dx) consider(dy, dx, 1);
  } else {
    // A wide search: a coarse pass on every third pixel and shift, then the neighbourhood of
    // its best few at full resolution.
    constexpr int kStep = 3;
    std::vector<std::pair<double, std::pair<int, int>>> coarse;
    for (int dy = search.rowFrom; dy <= search.rowTo; dy += kStep)
      for (int dx = search.columnFrom; dx <= search.columnTo; dx += kStep) {
        const double v = nccAt(output, truth, dy, dx, kStep, minFinger);
        if (v > -2) coarse.push_back({v, {dy, dx}});
      }
    std::sort(coarse.begin(), coarse.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (coarse.size() > 5) coarse.resize(5);
    for (const auto& candidate : coarse)
      for (int dy = candidate.second.first - kStep; dy <= candidate.second.first + kStep; ++dy)
        for (int dx = candidate.second.second - kStep; dx <= candidate.second.second + kStep; ++dx)
          if (dy >= search.rowFrom && dy <= search.rowTo && dx >= search.columnFrom && dx <= search.columnTo)
            consider(dy, dx, 1);
  }
  if (best.ncc < -1) return Fidelity{};

  // Blocks of 24 x 24 on a grid from the top-left corner of the aligned overlap (rows lost at
  // either end count in the row figure, not here), counted when at least 80 % of the block is
  // finger in the truth's mask.
  constexpr int kBlock = 24;
  const int overlapBegin = std::max(0, -best.shift);
  const int overlapEnd = std::min(truth.rows, output.rows - best.shift);
  const int columnBegin = std::max(0, -best.columnShift);
  const int columnEnd = std::min(truth.columns, output.columns - best.columnShift);
  double sum = 0;
  int count = 0;
  for (int by = overlapBegin; by + kBlock <= overlapEnd; by += kBlock)
    for (int bx = columnBegin; bx + kBlock <= columnEnd; bx += kBlock) {
      int inside = 0;
      Moments m;
      for (int r = by; r < by + kBlock; ++r) {
        const size_t truthRow = static_cast<size_t>(r) * truth.columns;
        const size_t outRow = static_cast<size_t>(r + best.shift) * output.columns + best.columnShift;
        for (int x = bx; x < bx + kBlock; ++x) {
          inside += truth.mask[truthRow + x] != 0;
          m.add(truth.pixels[truthRow + x], output.pixels[outRow + x]);
        }
      }
      if (inside * 5 < kBlock * kBlock * 4) continue;
      // A block flat in either image has no correlation to speak of: it is counted apart
      // rather than averaged in as 0.
      if (!m.defined()) {
        ++best.flatBlocks;
        continue;
      }
      sum += m.ncc();
      ++count;
    }
  best.blocks = count;
  best.blockNcc = count > 0 ? sum / count : 0;
  return best;
}

std::vector<uint8_t> processedImageBytes(const SensorData& sd) {
  const Image& image = sd.ImageData();
  std::vector<uint8_t> bytes(image.NumElements());
  const float* data = image.Data();
  for (size_t i = 0; i < bytes.size() && data; ++i)
    bytes[i] = static_cast<uint8_t>(std::clamp(std::lround(128.0f - data[i]), 0L, 255L));
  return bytes;
}

}  // namespace zel::sim
