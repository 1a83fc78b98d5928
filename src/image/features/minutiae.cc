// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 22 to 24: minutiae detection, filtering and compaction.
#include <algorithm>
#include <cstdlib>

#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/ridge_trace.h"

namespace zel::features {
namespace {

// Rejection codes take the place of the direction. Valid directions are 0..239, so a negative
// value marks a minutia that stays in the arrays until compactMinutiae drops it.
constexpr int kRejectTrace = -20;
constexpr int kRejectCluster = -15;
constexpr int kRejectFacing = -45;
constexpr int kRejectBorder = -25;
constexpr int kRejectPatch = -1;

int endingDirection(Plane& skeleton, Point p) {
  Point erased[20];
  const TraceResult t = traceRidge(skeleton, p, 20, erased);
  paint(skeleton, erased, t.erased, 0);
  if (t.erased < 20) return kRejectTrace;
  return direction(t.end.x - p.x, t.end.y - p.y);
}

// One branch from a bifurcation: the first three steps skip the ending test, and the two
// neighbours across the first step are blanked until the second step is done.
TraceResult traceBranch(Plane& skeleton, Point start, Point* erased) {
  const int w = skeleton.width;
  const int h = skeleton.height;
  Point p = start;
  int count = 0;
  SideBlanking sides;
  for (int step = 0; step < 20; ++step) {
    if (p.x <= 0 || p.y <= 0 || p.x >= w - 1 || p.y >= h - 1) break;
    if (step >= 3 && crossingNumber(skeleton, p.x, p.y) != 1) break;
    skeleton.at(p.x, p.y) = 255;
    erased[count++] = p;
    Point next;
    if (!nextRidgePixel(skeleton, p.x, p.y, &next)) break;
    if (step == 0) sides.blank(skeleton, p, next);
    p = next;
    if (step == 1) sides.restore(skeleton);
  }
  // Covers a branch that stopped before the restore at step 1.
  sides.restore(skeleton);
  // After 20 full steps p is the pixel beyond the last erased one; when no next pixel was found it
  // is the last erased one.
  return {count, p};
}

int bifurcationDirection(Plane& skeleton, Point p) {
  Point erased[3][20];
  TraceResult t[3];
  // All three traces run before any is painted back: what one branch erased keeps the next from
  // following the same ridge.
  for (int b = 0; b < 3; ++b) t[b] = traceBranch(skeleton, p, erased[b]);
  for (int b = 0; b < 3; ++b) paint(skeleton, erased[b], t[b].erased, 0);
  int d[3];
  for (int b = 0; b < 3; ++b) {
    if (t[b].erased < 10) return kRejectTrace;
    d[b] = direction(t[b].end.x - p.x, t[b].end.y - p.y);
  }
  // Pairs: third and second, second and first, third and first.
  const int pairs[3][2] = {{2, 1}, {1, 0}, {2, 0}};
  // Finds the two branches closest in direction; the minutia then points along the bisector
  // between them. On a tie the earlier pair stays.
  int best = 0;
  int largest = 0;
  int diff[3];
  for (int i = 0; i < 3; ++i) {
    diff[i] = foldDirection(d[pairs[i][0]], d[pairs[i][1]]);
    if (diff[i] < diff[best]) best = i;
    largest = std::max(largest, diff[i]);
  }
  // Two coinciding branches, or three that all lie within less than 90 degrees of each other, do
  // not form a usable fork.
  if (diff[best] == 0 || largest < 60) return kRejectTrace;
  const int d1 = d[pairs[best][0]];
  const int d2 = d[pairs[best][1]];
  const int raw = std::abs(d1 - d2);
  if (raw <= 120) return (d1 + d2) / 2;
  // The short arc crosses direction 0, where a plain mean would point the opposite way: 230 and 20
  // give 230 + 15 = 245, which wraps to 5.
  return (std::max(d1, d2) + (240 - raw) / 2) % 240;
}

int minutiaQuality(const Plane& orientation, int x, int y) {
  const int o = orientation.at(x, y) & 0x7F;
  if (o == kNoOrientation) return 0;
  int sum = 0;
  int count = 0;
  for (int yy = std::max(0, y - 10); yy <= std::min(orientation.height - 1, y + 10); ++yy) {
    const uint8_t* row = orientation.row(yy);
    for (int xx = std::max(0, x - 10); xx <= std::min(orientation.width - 1, x + 10); ++xx) {
      const int q = row[xx] & 0x7F;
      if (q == kNoOrientation) continue;
      sum += foldOrientation(o, q);
      ++count;
    }
  }
  // The mean deviation from the centre orientation, 0..60, stretched to 0..255, so higher means
  // less regular flow: a mean of 12 gives 51.
  return count == 0 ? 0 : sum * 255 / (count * 60);
}

// Rejects a minutia whose neighbourhood in the input does not look like ridges across it.
bool patchRejects(const Plane& input, int x0, int y0, int d) {
  // Turning by -d makes the patch columns advance along direction d and its rows across it, so
  // differences between successive rows measure the change from ridge to valley.
  const int t = (240 - d) % 240;
  const int s = sine(t);
  const int k = cosine(t);
  int patch[30][30];
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 30; ++c) {
      const int x = x0 + ((r - 15) * s + (c - 15) * k) / 10000;
      const int y = y0 + ((r - 15) * k - (c - 15) * s) / 10000;
      patch[r][c] = input.inside(x, y) ? input.at(x, y) : 255;
    }
  }
  int smooth[30][30];
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 30; ++c) smooth[r][c] = patch[r][c];
  }
  for (int r = 1; r < 29; ++r) {
    for (int c = 1; c < 29; ++c) {
      int sum = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) sum += patch[r + dr][c + dc];
      }
      smooth[r][c] = sum / 9;
    }
  }
  // The border takes the nearest smoothed values. Rows go first, so that the column pass also
  // fills the corners with smoothed values.
  for (int c = 0; c < 30; ++c) {
    smooth[0][c] = smooth[1][c];
    smooth[29][c] = smooth[28][c];
  }
  for (int r = 0; r < 30; ++r) {
    smooth[r][0] = smooth[r][1];
    smooth[r][29] = smooth[r][28];
  }
  int diff[30][30];
  int total = 0;
  for (int r = 0; r < 29; ++r) {
    for (int c = 0; c < 30; ++c) {
      diff[r][c] = std::abs(smooth[r][c] - smooth[r + 1][c]);
      total += diff[r][c];
    }
  }
  for (int c = 0; c < 30; ++c) diff[29][c] = 0;
  // 870 is the number of differences, 29 x 30. Capping at twice their mean keeps a few strong
  // edges from carrying a half: a total of 8700 gives a cap of 20. A total below 870 gives a cap
  // of 0, and the patch is rejected.
  const int cap = 2 * (total / 870);
  int top = 0, bottom = 0, left = 0, right = 0;
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 30; ++c) {
      const int v = std::min(diff[r][c], cap);
      (r < 15 ? top : bottom) += v;
      (c < 15 ? left : right) += v;
    }
  }
  // Each half has 450 cells, so these are mean capped differences in hundredths; 130 below stands
  // for 1.3. Every cell counts in two halves, so the limit of 760 asks for an overall mean of
  // about 1.9.
  top = top * 100 / 450;
  bottom = bottom * 100 / 450;
  left = left * 100 / 450;
  right = right * 100 / 450;
  return top < 130 || bottom < 130 || left < 130 || right < 130 ||
         top + bottom + left + right < 760;
}

}  // namespace

void detectMinutiae(const Plane& orientation, Plane& skeleton, ExtractionResult* result) {
  const int w = skeleton.width;
  const int h = skeleton.height;
  result->minutiaeCount = 0;
  bool full = false;
  // Going down row by row leaves the minutiae sorted by y, which the early loop exits in
  // filterMinutiae rely on.
  for (int y = 2; y <= h - 3 && !full; ++y) {
    forEachBlack(skeleton.row(y), 2, w - 2, [&](int x) {
      if (orientation.at(x, y) & kMaskBit) return Visit::kUnchanged;
      const int cn = transitions(skeleton, x, y);
      if (cn != 1 && cn != 3) return Visit::kUnchanged;
      if (result->minutiaeCount >= kMaxMinutiae) {
        full = true;
        return Visit::kStop;
      }
      const int i = result->minutiaeCount++;
      result->x[i] = x;
      result->y[i] = y;
      result->type[i] = cn == 1 ? 0 : 1;
      // The result may be a rejection code; the minutia is recorded all the same and still takes
      // up one of the kMaxMinutiae places.
      result->direction[i] =
          cn == 1 ? endingDirection(skeleton, {x, y}) : bifurcationDirection(skeleton, {x, y});
      result->quality[i] = minutiaQuality(orientation, x, y);
      return Visit::kChanged;  // the traces are painted back, but read the row again anyway
    });
  }
}

void filterMinutiae(const Workspace& ws, const ExtractionContext& context,
                    ExtractionResult* result) {
  const int count = result->minutiaeCount;
  int32_t* dir = result->direction;
  const int32_t* xs = result->x;
  const int32_t* ys = result->y;

  // Clusters: every detected minutia counts as a neighbour, rejected or not.
  std::vector<uint8_t> crowded(count, 0);
  for (int i = 0; i < count; ++i) {
    int neighbours = 0;
    for (int j = i - 1; j >= 0 && ys[i] - ys[j] < 15; --j) {
      if (distance(xs[i] - xs[j], ys[i] - ys[j]) < 15) ++neighbours;
    }
    for (int j = i + 1; j < count && ys[j] - ys[i] < 15; ++j) {
      if (distance(xs[i] - xs[j], ys[i] - ys[j]) < 15) ++neighbours;
    }
    crowded[i] = neighbours > 5;
  }
  for (int i = 0; i < count; ++i) {
    if (crowded[i] && dir[i] >= 0) dir[i] = kRejectCluster;
  }

  if (context.facingPairRule != 0) {
    for (int i = 0; i < count; ++i) {
      // Six rows apart already exceeds the larger distance limit. The test of dir[i] ends the
      // search once i has been paired off, so one minutia cancels at most one partner.
      for (int j = i + 1; j < count && ys[j] - ys[i] < 6 && dir[i] >= 0; ++j) {
        if (dir[j] < 0) continue;
        const int limit = (result->type[i] == 0 || result->type[j] == 0) ? 3 : 6;
        if (distance(xs[i] - xs[j], ys[i] - ys[j]) >= limit) continue;
        const int turn = (((dir[i] - dir[j]) % 240) + 240) % 240;
        // Nearly opposite means within 18 units, 27 degrees, of a half turn: directions 10 and 125
        // give a turn of 125, which is 5 away, and both are dropped.
        if (std::abs(turn - 120) < 19) {
          dir[i] = kRejectFacing;
          dir[j] = kRejectFacing;
        }
      }
    }
  }

  const int w = ws.width;
  const int h = ws.height;
  for (int i = 0; i < count; ++i) {
    if (dir[i] < 0) continue;
    const int x = xs[i];
    const int y = ys[i];
    // This test must come first: it keeps the 21 x 21 window below within the image, and the loop
    // is skipped when it fails.
    bool reject = x < 10 || y < 10 || x > w - 11 || y > h - 11;
    for (int yy = y - 10; yy <= y + 10 && !reject; ++yy) {
      for (int xx = x - 10; xx <= x + 10; ++xx) {
        if (ws.m.at(xx, yy) & kMaskBit) {
          reject = true;
          break;
        }
      }
    }
    if (reject) dir[i] = kRejectBorder;
  }

  // The patch test comes last because it needs a valid direction to turn the patch by, and it
  // samples 900 pixels for each survivor.
  if (ws.quality < 96 && !ws.c.pixels.empty()) {
    for (int i = 0; i < count; ++i) {
      if (dir[i] >= 0 && patchRejects(ws.c, xs[i], ys[i], dir[i])) dir[i] = kRejectPatch;
    }
  }
}

// Works in place and keeps the order: kept never passes i, so no entry is overwritten before it is
// read. Entries past the new count keep their old values.
void compactMinutiae(ExtractionResult* result) {
  int kept = 0;
  for (int i = 0; i < result->minutiaeCount; ++i) {
    if (result->direction[i] < 0) continue;
    result->x[kept] = result->x[i];
    result->y[kept] = result->y[i];
    result->direction[kept] = result->direction[i];
    result->type[kept] = result->type[i];
    result->quality[kept] = result->quality[i];
    ++kept;
  }
  result->minutiaeCount = kept;
}

}  // namespace zel::features
