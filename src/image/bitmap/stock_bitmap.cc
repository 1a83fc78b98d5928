// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/bitmap/stock_bitmap.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace zel {

namespace {

constexpr int kW = static_cast<int>(kStockBitmapColumns);
constexpr int kH = static_cast<int>(kStockBitmapRows);

constexpr uint8_t kPaper = 255;
constexpr uint8_t kOutline = 40;
constexpr uint8_t kRidge = 80;
constexpr uint8_t kValley = 236;

// The fingertip: a half ellipse on top of straight sides, open at the bottom edge.
// Integer tests keep the picture identical on every build.
bool insideTip(int x, int y, int rx, int ry, int centreY, int bottom) {
  const int64_t dx = x - kW / 2;
  if (y > bottom) return false;
  if (y >= centreY) return std::abs(static_cast<int>(dx)) <= rx;
  const int64_t dy = y - centreY;
  return dx * dx * ry * ry + dy * dy * rx * rx <= static_cast<int64_t>(rx) * rx * ry * ry;
}

using Picture = std::array<uint8_t, kStockBitmapColumns * kStockBitmapRows>;

Picture drawPicture() {
  Picture p;
  p.fill(kPaper);
  constexpr int kCentreY = 72, kBottom = 166, kCoreY = 88;
  constexpr double kPeriod = 7.0, kRidgeWidth = 2.6;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t& px = p[static_cast<size_t>(y) * kW + x];
      if (!insideTip(x, y, 52, 64, kCentreY, kBottom)) continue;
      if (!insideTip(x, y, 49, 61, kCentreY, kBottom)) {
        px = kOutline;
        continue;
      }
      // A loop: rings round the core above it, straight ridges running down below it.
      const double dx = (x - kW / 2) * 1.15;
      const double dy = y - kCoreY;
      const double d = y <= kCoreY ? std::sqrt(dx * dx + dy * dy) : std::fabs(dx);
      px = std::fmod(d + kRidgeWidth / 2, kPeriod) < kRidgeWidth ? kRidge : kValley;
    }
  }
  return p;
}

}  // namespace

const uint8_t* stockPicture() {
  static const Picture gPicture = drawPicture();
  return gPicture.data();
}

}  // namespace zel
