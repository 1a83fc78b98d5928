// SPDX-License-Identifier: LGPL-2.1-or-later
// Walking along one-pixel-wide ridges of a skeleton (0 ridge, 255 background).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "image/features/plane.h"

namespace zel::features {

struct Point {
  int x;
  int y;
  bool operator==(const Point& other) const { return x == other.x && y == other.y; }
};

// Neighbour offsets in the order N, NE, E, SE, S, SW, W, NW (round the pixel).
constexpr int kRoundDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kRoundDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
// Order in which a trace picks its next pixel: N, E, S, W, NE, SE, SW, NW.
constexpr int kStepDx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
constexpr int kStepDy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};

// White-to-black changes going once round the 8 neighbours (the pixel itself not looked at).
// REQUIRES: (x, y) not on the outermost rows or columns.
inline int transitions(const Plane& image, int x, int y) {
  const uint8_t* p = image.data() + static_cast<size_t>(y) * image.width + x;
  const int s = image.width;
  const bool b[8] = {p[-s] == 0, p[-s + 1] == 0, p[1] == 0,      p[s + 1] == 0,
                     p[s] == 0,  p[s - 1] == 0,  p[-1] == 0,     p[-s - 1] == 0};
  int count = 0;
  for (int i = 0; i < 8; ++i) count += (!b[i] && b[(i + 1) & 7]) ? 1 : 0;
  return count;
}

// Bit i set where the pixel row[from + i] is black (0), for the at most 64 pixels from .. to - 1.
// Eight bytes at a time without branches: a byte is 0 exactly when adding 0x7F to its low 7
// bits leaves its top bit clear and it had none; a carry-free multiply gathers the eight top
// bits into one byte.
inline uint64_t blackMask(const uint8_t* row, int from, int to) {
  const int n = to - from;
  uint64_t mask = 0;
  int i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, row + from + i, 8);
      constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
      const uint64_t zero = ~(((v & kLow7) + kLow7) | v) & ~kLow7;
      mask |= (((zero >> 7) * 0x0102040810204080ULL) >> 56) << i;
    }
  }
  for (; i < n; ++i) mask |= static_cast<uint64_t>(row[from + i] == 0) << i;
  return mask;
}

// What a visit of forEachBlack did to the image.
enum class Visit { kUnchanged, kChanged, kStop };

// Calls visit(x) for every x in from .. to - 1, in increasing order, whose pixel in row is
// black when the scan reaches it, as a loop testing each pixel in turn would: the row is read
// 64 pixels at a time (skeletons are mostly white), and again from x + 1 after a visit that
// may have changed it. kStop ends the scan.
template <typename Visitor>
inline void forEachBlack(const uint8_t* row, int from, int to, Visitor&& visit) {
  for (int start = from; start < to; start += 64) {
    const int end = std::min(to, start + 64);
    uint64_t black = blackMask(row, start, end);
    while (black != 0) {
      const int x = start + std::countr_zero(black);
      black &= black - 1;
      const Visit done = visit(x);
      if (done == Visit::kStop) return;
      if (done == Visit::kChanged) {
        black = x + 1 < end ? blackMask(row, x + 1, end) << (x + 1 - start) : 0;
      }
    }
  }
}

// -1 for a white pixel, otherwise its transitions: 1 marks an ending, 3 a bifurcation.
inline int crossingNumber(const Plane& image, int x, int y) {
  if (image.at(x, y) != 0) return -1;
  return transitions(image, x, y);
}

// The first black neighbour in trace order; false when there is none.
inline bool nextRidgePixel(const Plane& image, int x, int y, Point* next) {
  for (int i = 0; i < 8; ++i) {
    const int nx = x + kStepDx[i];
    const int ny = y + kStepDy[i];
    if (image.inside(nx, ny) && image.at(nx, ny) == 0) {
      *next = {nx, ny};
      return true;
    }
  }
  return false;
}

struct TraceResult {
  int erased;  // points set to 255 (listed in the caller's buffer)
  Point end;   // where the trace stopped
};

// Follows the ridge from start for at most maxSteps steps while the current point is an ending
// off the outermost rows and columns, erasing each point passed (recorded in erased, which holds
// maxSteps points). The caller restores them.
TraceResult traceRidge(Plane& image, Point start, int maxSteps, Point* erased);

// Keeps a walk's second step from cutting the corner into a neighbouring branch: the two
// neighbours across the first step (from p to next) are blanked until the second step is taken,
// then restored exactly as they were.
class SideBlanking {
 public:
  void blank(Plane& image, Point p, Point next) {
    if (next.x == p.x) {
      m_points[0] = {p.x - 1, p.y};
      m_points[1] = {p.x + 1, p.y};
      m_count = 2;
    } else if (next.y == p.y) {
      m_points[0] = {p.x, p.y - 1};
      m_points[1] = {p.x, p.y + 1};
      m_count = 2;
    }
    for (int i = 0; i < m_count; ++i) {
      m_saved[i] = image.at(m_points[i].x, m_points[i].y);
      image.at(m_points[i].x, m_points[i].y) = 255;
    }
  }
  void restore(Plane& image) {
    for (int i = 0; i < m_count; ++i) image.at(m_points[i].x, m_points[i].y) = m_saved[i];
    m_count = 0;
  }

 private:
  Point m_points[2] = {};
  uint8_t m_saved[2] = {0, 0};
  int m_count = 0;
};

// Sets the listed points to value.
inline void paint(Plane& image, const Point* points, int count, uint8_t value) {
  for (int i = 0; i < count; ++i) image.at(points[i].x, points[i].y) = value;
}

}  // namespace zel::features
