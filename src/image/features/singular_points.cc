// SPDX-License-Identifier: LGPL-2.1-or-later
// Pixel-level location and direction of cores and deltas.
#include "image/features/singular_points.h"

#include <algorithm>
#include <vector>

#include "image/features/geometry.h"

namespace zel::features {

// Turns block candidates into singular points with a pixel position, a direction and an index.
// Neighbouring candidates are grouped, and a group whose members share one index is searched for
// the pixel where orientation varies most, first within its blocks, then in a window round that
// peak. Rays from the final pixel then give its direction, and the result arrays are filled up to
// their limit.
int orientationVariation(const Plane& orientation, int x, int y) noexcept {
  const int o = orientation.at(x, y) & 0x7F;
  if (o == kNoOrientation) return 0;
  int total = 0;
  // The window is clipped at the border and the sum is not rescaled, so a corner pixel adds up 9
  // pixels instead of 25.
  for (int yy = std::max(0, y - 2); yy <= std::min(orientation.height - 1, y + 2); ++yy) {
    const uint8_t* row = orientation.row(yy);
    for (int xx = std::max(0, x - 2); xx <= std::min(orientation.width - 1, x + 2); ++xx) {
      const int q = row[xx] & 0x7F;
      if (q != kNoOrientation) total += foldOrientation(o, q);
    }
  }
  return total;
}

namespace {

// The direction from the point along which the orientation field best follows the ray.
int pointDirection(const Plane& orientation, int px, int py) {
  // The lowest mean difference wins, with -1 meaning no ray scored yet; on a tie the first ray in
  // scan order stays.
  int bestScore = -1;
  int bestX = px + 40;
  int bestY = py;
  for (int dy = -41; dy <= 41; ++dy) {
    for (int dx = -41; dx <= 41; ++dx) {
      // Keeps a thin ring of radius about 40: (40, 0) gives 0 and passes, (41, 0) gives 81 and is
      // skipped.
      if (std::abs(dx * dx + dy * dy - 1600) >= 40) continue;
      const int qx = px + dx;
      const int qy = py + dy;
      // Orientations repeat every half turn, 120 units, so directions 30 and 150 both compare as
      // 30.
      const int ray = direction(dx, dy) % 120;
      int sum = 0;
      int count = 0;
      straightPath(qx, qy, px, py, [&](int x, int y) {
        if (orientation.inside(x, y)) {
          const int o = orientation.at(x, y) & 0x7F;
          // Pixels without orientation say nothing about the ray.
          if (o != kNoOrientation) {
            sum += foldOrientation(o, ray);
            ++count;
          }
        }
        return true;
      });
      const int score = count == 0 ? 60 : sum / count;
      if (bestScore < 0 || score < bestScore) {
        bestScore = score;
        bestX = qx;
        bestY = qy;
      }
    }
  }
  return direction(bestX - px, bestY - py);
}

}  // namespace

void locateSingularPoints(const Plane& orientation, const BlockCandidate* candidates, int count,
                          ExtractionResult* result) {
  const int w = orientation.width;
  const int h = orientation.height;
  std::vector<int> group(count, -1);
  std::vector<int> members;
  for (int seed = 0; seed < count; ++seed) {
    if (group[seed] >= 0) continue;
    members.clear();
    members.push_back(seed);
    group[seed] = seed;
    bool added = true;
    // Passes repeat until one adds nothing, because a late member can bring in a candidate already
    // passed over.
    while (added) {
      added = false;
      for (int i = 0; i < count; ++i) {
        if (group[i] >= 0) continue;
        for (int m : members) {
          const int dx = candidates[i].bx - candidates[m].bx;
          const int dy = candidates[i].by - candidates[m].by;
          // Blocks touching by side or corner join (1 + 1 = 2), while two blocks apart do not (4).
          if (dx * dx + dy * dy < 4) {
            group[i] = seed;
            members.push_back(i);
            added = true;
            // Leaving at once matters: push_back may have invalidated the iterators of this loop
            // over members.
            break;
          }
        }
      }
    }
    bool sameIndex = true;
    for (int m : members) sameIndex = sameIndex && candidates[m].index == candidates[seed].index;
    // A mixed group yields no point, and its members stay marked, so none seeds another group.
    if (!sameIndex) continue;

    int best = -1;
    int bestX = 0;
    int bestY = 0;
    for (int m : members) {
      const int x0 = candidates[m].bx * kBlockSide;
      const int y0 = candidates[m].by * kBlockSide;
      for (int y = y0; y < y0 + kBlockSide; ++y) {
        for (int x = x0; x < x0 + kBlockSide; ++x) {
          const int v = orientationVariation(orientation, x, y);
          if (v > best) {
            best = v;
            bestX = x;
            bestY = y;
          }
        }
      }
    }
    int refined = -1;
    int px = bestX;
    int py = bestY;
    // The window stays centred on the block peak while px and py move, and may reach beyond the
    // group's blocks.
    for (int y = std::max(0, bestY - 16); y <= std::min(h - 1, bestY + 16); ++y) {
      for (int x = std::max(0, bestX - 16); x <= std::min(w - 1, bestX + 16); ++x) {
        const int v = orientationVariation(orientation, x, y);
        if (v > refined) {
          refined = v;
          px = x;
          py = y;
        }
      }
    }
    // Once the result is full, the remaining groups are dropped.
    if (result->singularCount >= kMaxSingularPoints) return;
    const int n = result->singularCount++;
    result->sx[n] = px;
    result->sy[n] = py;
    result->sdir[n] = pointDirection(orientation, px, py);
    result->sidx[n] = candidates[seed].index;
  }
}

}  // namespace zel::features
