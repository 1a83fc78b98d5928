// SPDX-License-Identifier: LGPL-2.1-or-later
// Integer geometry shared by the extraction stages: directions, distances, paths, angle folds.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace zel::features {

constexpr int kNoOrientation = 127;  // orientation value of a pixel without ridge flow
constexpr uint8_t kMaskBit = 0x80;    // orientation-image bit: outside the usable area
constexpr int kDistanceOverflow = 8193;

// Direction 0..239 (units of 1.5 degrees, y down) of the vector (dx, dy); (0, 0) gives 180.
int direction(int dx, int dy) noexcept;

// Integer square root of a^2 + b^2 (floor); 8193 when a or b exceeds 8192 or the sum 2^26.
int distance(int a, int b) noexcept;

// Rounded 10000 x sin / cos of 1.5 degrees x t, t = 0..239.
int sine(int t) noexcept;
int cosine(int t) noexcept;

// Difference of two orientations 0..119 folded into 0..60.
inline int foldOrientation(int a, int b) noexcept {
  int d = std::abs(a - b);
  return d > 60 ? 120 - d : d;
}

// Difference of two directions 0..239 folded into 0..120.
inline int foldDirection(int a, int b) noexcept {
  int d = std::abs(a - b);
  return d > 120 ? 240 - d : d;
}

// Visits the pixels of the straight path from P towards Q, P included and Q excluded, one per
// step along the axis of the larger difference (rows on a tie). visit(x, y) returns false to stop.
template <typename Visit>
inline void straightPath(int px, int py, int qx, int qy, Visit&& visit) {
  const int dx = qx - px;
  const int dy = qy - py;
  const int adx = std::abs(dx);
  const int ady = std::abs(dy);
  if (adx == 0 && ady == 0) return;
  if (ady >= adx) {
    const int step = dy > 0 ? 1 : -1;
    const int gain = 100 * dx / ady;
    int acc = 0;
    int x = px;
    for (int y = py; y != qy; y += step) {
      if (!visit(x, y)) return;
      acc += gain;
      if (acc >= 50) {
        ++x;
        acc -= 100;
      } else if (acc < -49) {
        --x;
        acc += 100;
      }
    }
  } else {
    const int step = dx > 0 ? 1 : -1;
    const int gain = 100 * dy / adx;
    int acc = 0;
    int y = py;
    for (int x = px; x != qx; x += step) {
      if (!visit(x, y)) return;
      acc += gain;
      if (acc >= 50) {
        ++y;
        acc -= 100;
      } else if (acc < -49) {
        --y;
        acc += 100;
      }
    }
  }
}

}  // namespace zel::features
