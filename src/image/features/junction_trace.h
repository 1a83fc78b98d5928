// SPDX-License-Identifier: LGPL-2.1-or-later
// Tracing the three branches of a skeleton junction, for the loop/bridge/triangle clean-up.
#pragma once

#include "image/features/plane.h"
#include "image/features/ridge_trace.h"

namespace zel::features {

constexpr int kBranchSteps = 30;

// Why a branch stopped.
enum BranchStatus : int {
  kMeetsJunction = -1,
  kFreeEnd = 0,
  kLong = 1,        // took every step
  kMeetsRidge = 2,
  kLeftArea = 3,    // reached the image margin; counts as none of the others
};

struct Branch {
  int count = 0;  // recorded points, the junction itself first
  int status = kLeftArea;
  int direction = 0;  // from the junction to the last recorded point
  Point points[kBranchSteps];
  Point last() const { return points[count - 1]; }
};

struct Junction {
  int branches = 0;
  Branch branch[3];

  bool hasStatus(int status) const {
    for (int i = 0; i < branches; ++i) {
      if (branch[i].status == status) return true;
    }
    return false;
  }
  // Sets every recorded point of every found branch (255 erases, 0 restores).
  void paintAll(Plane& image, uint8_t value) const {
    for (int i = 0; i < branches; ++i) paint(image, branch[i].points, branch[i].count, value);
  }
  // 1 for a clean ridge crossing (one straight angle, two right angles), 2 for a fork-like
  // junction, -1 otherwise. REQUIRES: three branches.
  int angleClass() const;
};

// Traces up to three branches from p, each erasing what it passes; returns the number found.
// The points stay erased: the caller paints them back as the rule needs.
int junctionTrace(Plane& image, Point p, Junction* junction);

// The angle class of three branch angles (folded direction differences).
int angleClassOf(int a12, int a23, int a13) noexcept;

}  // namespace zel::features
