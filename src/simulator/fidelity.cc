#include "simulator/fidelity.h"

#include <algorithm>
#include <cmath>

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
  Fidelity best;
  best.ncc = -2;
  const int truthRows = truth.expectedRows;
  for (int s = -maxShift; s <= maxShift; ++s) {
    Moments m;
    for (int r = 0; r < truthRows; ++r) {
      const int o = r + s;
      if (o < 0 || o >= rows) continue;
      for (int x = 0; x < kImageColumns; ++x) {
        const size_t i = static_cast<size_t>(r) * kImageColumns + x;
        if (!truth.mask[i]) continue;
        m.add(truth.image[i], output[static_cast<size_t>(o) * kImageColumns + x]);
      }
    }
    const double v = m.ncc();
    if (v > best.ncc) best.ncc = v, best.shift = s;
  }
  if (best.ncc < -1) best.ncc = 0;

  // Blocks of 24 x 24 on a grid from the top-left corner of the aligned overlap (rows lost at
  // either end count in the row figure, not here), counted when at least 80 % of the block is
  // finger in the truth's mask.
  constexpr int kBlock = 24;
  const int overlapBegin = std::max(0, -best.shift);
  const int overlapEnd = std::min(truthRows, rows - best.shift);
  double sum = 0;
  int count = 0;
  for (int by = overlapBegin; by + kBlock <= overlapEnd; by += kBlock)
    for (int bx = 0; bx + kBlock <= kImageColumns; bx += kBlock) {
      int finger = 0;
      Moments m;
      for (int r = by; r < by + kBlock; ++r) {
        const size_t truthRow = static_cast<size_t>(r) * kImageColumns;
        const size_t outRow = static_cast<size_t>(r + best.shift) * kImageColumns;
        for (int x = bx; x < bx + kBlock; ++x) {
          finger += truth.mask[truthRow + x];
          m.add(truth.image[truthRow + x], output[outRow + x]);
        }
      }
      if (finger * 5 < kBlock * kBlock * 4) continue;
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
