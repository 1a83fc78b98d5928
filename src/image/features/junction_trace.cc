// SPDX-License-Identifier: LGPL-2.1-or-later
// Junction branch tracing and the branch angle classes.
#include "image/features/junction_trace.h"

#include <cstdint>

#include "image/features/geometry.h"

namespace zel::features {
namespace {

// The recorded points of a junction's earlier branches from their third on, one bit each in a
// 64 x 64 square centred on the junction: a branch takes at most kBranchSteps steps of one
// pixel, so all its points lie within kBranchSteps - 1 of the junction.
struct EarlierPoints {
  static_assert(kBranchSteps <= 32, "branch points must fit the square");
  uint64_t rows[64] = {};
  Point centre;
  bool has(Point p) const { return (rows[p.y - centre.y + 32] >> (p.x - centre.x + 32)) & 1; }
  void add(const Branch& b) {
    for (int i = 2; i < b.count; ++i) {
      rows[b.points[i].y - centre.y + 32] |= uint64_t{1} << (b.points[i].x - centre.x + 32);
    }
  }
};

// Traces one branch; false when the branch does not exist (nothing recorded).
bool traceBranch(Plane& image, Point start, const Junction& done, const EarlierPoints& earlier,
                 Branch* b) {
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
      if (earlier.has(p)) {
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
  EarlierPoints earlier;
  earlier.centre = p;
  for (int i = 0; i < 3; ++i) {
    if (!traceBranch(image, p, *junction, earlier, &junction->branch[i])) break;
    earlier.add(junction->branch[i]);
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
