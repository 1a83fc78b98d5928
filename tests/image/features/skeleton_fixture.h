// SPDX-License-Identifier: LGPL-2.1-or-later
// Small skeleton pictures drawn by hand for the stage tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "image/features/plane.h"

namespace zel::features::test {

// A white w x h skeleton (255) with an unmasked orientation image (all 0).
struct SkeletonPicture {
  Plane skeleton;
  Plane orientation;

  SkeletonPicture(int w, int h) : skeleton(w, h, 255), orientation(w, h, 0) {}

  void dot(int x, int y) { skeleton.at(x, y) = 0; }
  // Black pixels from (x0, y0) to (x1, y1) inclusive along a row, a column or a 45-degree line.
  void line(int x0, int y0, int x1, int y1) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    const int sx = (x1 > x0) - (x1 < x0);
    const int sy = (y1 > y0) - (y1 < y0);
    for (int i = 0; i <= steps; ++i) dot(x0 + i * sx, y0 + i * sy);
  }
  int blackCount() const {
    int n = 0;
    for (uint8_t p : skeleton.pixels) n += p == 0;
    return n;
  }
};

}  // namespace zel::features::test
