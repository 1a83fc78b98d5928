// SPDX-License-Identifier: LGPL-2.1-or-later
// The plain ridge trace.
#include "image/features/ridge_trace.h"

namespace zel::features {

// Whitening each ending makes its successor the new ending, so the walk continues until a fork,
// border, isolated pixel or step limit; the returned end is unerased unless no black neighbour was
// left.
TraceResult traceRidge(Plane& image, Point start, int maxSteps, Point* erased) {
  Point p = start;
  int count = 0;
  for (int step = 0; step < maxSteps; ++step) {
    if (p.x <= 0 || p.y <= 0 || p.x >= image.width - 1 || p.y >= image.height - 1) break;
    if (crossingNumber(image, p.x, p.y) != 1) break;
    image.at(p.x, p.y) = 255;
    erased[count++] = p;
    Point next;
    if (!nextRidgePixel(image, p.x, p.y, &next)) break;
    p = next;
  }
  return {count, p};
}

}  // namespace zel::features
