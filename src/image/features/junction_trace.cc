// SPDX-License-Identifier: LGPL-2.1-or-later
// Junction branch tracing and the branch angle classes.
#include "image/features/junction_trace.h"

#include "image/features/geometry.h"

namespace zel::features {
namespace {

// Traces one branch; false when the branch does not exist (nothing recorded).
bool traceBranch(Plane& image, Point start, const Junction& done, Branch* b) {
  const int w = image.width;
  const int h = image.height;
  const int index = done.branches;
  b->count = 0;
  b->status = kLeftArea;
  Point p = start;
  SideBlanking sides;
  int step = 0;
  for (; step < kBranchSteps; ++step) {
    if (p.x < 2 || p.x > w - 3 || p.y < 2 || p.y > h - 3) {
      b->status = kLeftArea;
      break;
    }
    const int cn = transitions(image, p.x, p.y);
    if (step == 0 && cn == 0) return false;
    b->points[b->count++] = p;
    if (index > 0) {
      bool meets = false;
      for (int e = 0; e < index && !meets; ++e) {
        const Branch& earlier = done.branch[e];
        for (int i = 2; i < earlier.count; ++i) {
          if (earlier.points[i] == p) {
            meets = true;
            break;
          }
        }
      }
      if (meets) {
        image.at(p.x, p.y) = 255;
        b->status = kMeetsRidge;
        break;
      }
    }
    if (step >= 2 && cn != 1) {
      b->status = cn == 0 ? kFreeEnd : cn == 2 ? kMeetsRidge : kMeetsJunction;
      break;
    }
    image.at(p.x, p.y) = 255;
    Point next;
    if (!nextRidgePixel(image, p.x, p.y, &next)) {
      b->status = kFreeEnd;
      break;
    }
    if (step == 0) {
      // With two 4-adjacent black neighbours, keep the second step from cutting the corner
      // into the neighbouring branch.
      auto black = [&](int dx, int dy) { return image.at(p.x + dx, p.y + dy) == 0; };
      const bool n = black(0, -1), e = black(1, 0), s = black(0, 1), wv = black(-1, 0);
      if ((n && e) || (e && s) || (s && wv) || (wv && n)) sides.blank(image, p, next);
    }
    p = next;
    if (step == 1) sides.restore(image);
  }
  sides.restore(image);
  if (step == kBranchSteps) b->status = kLong;
  const Point end = b->last();
  b->direction = direction(end.x - start.x, end.y - start.y);
  return true;
}

}  // namespace

int junctionTrace(Plane& image, Point p, Junction* junction) {
  junction->branches = 0;
  for (int i = 0; i < 3; ++i) {
    if (!traceBranch(image, p, *junction, &junction->branch[i])) break;
    ++junction->branches;
  }
  return junction->branches;
}

int angleClassOf(int a12, int a23, int a13) noexcept {
  const int angles[3] = {a12, a23, a13};
  int largest = 0;
  for (int i = 1; i < 3; ++i) {
    if (angles[i] > angles[largest]) largest = i;
  }
  const int a = angles[largest];
  const int o1 = angles[(largest + 1) % 3];
  const int o2 = angles[(largest + 2) % 3];
  if (a > 110 && o1 >= 51 && o1 <= 69 && o2 >= 51 && o2 <= 69) return 1;
  if (a < 94 || o1 < 31 || o1 > 92 || o2 < 31 || o2 > 92) return -1;
  return 2;
}

int Junction::angleClass() const {
  return angleClassOf(foldDirection(branch[0].direction, branch[1].direction),
                      foldDirection(branch[1].direction, branch[2].direction),
                      foldDirection(branch[0].direction, branch[2].direction));
}

}  // namespace zel::features
