// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 19 to 21: thinning, joining broken ridges, and the loop/bridge/triangle clean-up.
#include <algorithm>
#include <array>
#include <vector>

#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/junction_trace.h"
#include "image/features/ridge_trace.h"

namespace zel::features {
namespace {

constexpr std::array<uint8_t, 34> kDeletable = {7,   14,  15,  28,  30,  31,  56,  60,  62,
                                                 63,  67,  88,  97,  99,  112, 120, 124, 126,
                                                 131, 135, 143, 159, 191, 193, 195, 208, 216,
                                                 224, 225, 227, 240, 248, 252, 254};

// Whether a black centre pixel goes in sub-pass 0 or 1, for every 3 x 3 window coded as three
// 3-bit columns (left, centre, right; in each, bit 0 above, bit 1 middle, bit 2 below; a bit
// set = black). The window code of a white centre maps to false.
struct ThinTables {
  std::array<std::array<uint8_t, 512>, 2> remove{};

  ThinTables() {
    std::array<bool, 256> deletable{};
    for (uint8_t v : kDeletable) deletable[v] = true;
    for (int code = 0; code < 512; ++code) {
      auto bit = [&](int column, int row) { return (code >> (3 * column + row)) & 1; };
      if (!bit(1, 1)) continue;
      const int n = bit(1, 0), ne = bit(2, 0), e = bit(2, 1), se = bit(2, 2), s = bit(1, 2),
                sw = bit(0, 2), wv = bit(0, 1), nw = bit(0, 0);
      const int first = nw << 7 | wv << 6 | sw << 5 | s << 4 | se << 3 | e << 2 | ne << 1 | n;
      const int second = se << 7 | e << 6 | ne << 5 | n << 4 | nw << 3 | wv << 2 | sw << 1 | s;
      remove[0][code] = deletable[first];
      remove[1][code] = deletable[second];
    }
  }
};

const ThinTables& thinTables() {
  static const ThinTables tables;
  return tables;
}

}  // namespace

void thin(Plane& image, int maxIterations) {
  const int w = image.width;
  const int h = image.height;
  if (w < 3 || h < 3) return;
  const ThinTables& tables = thinTables();
  std::vector<uint8_t> column(w);
  // Each sub-pass decides on the image as it was before the sub-pass. Rows change only once
  // passed, so the row above is the one that needs keeping: its old pixels, when it changed.
  std::vector<uint8_t> kept[2] = {std::vector<uint8_t>(w), std::vector<uint8_t>(w)};
  std::vector<uint8_t> active[2] = {std::vector<uint8_t>(h, 1), std::vector<uint8_t>(h, 1)};
  // A pixel's verdict follows from its 3 x 3 window alone, and one that stayed stays until
  // its window changes. So each sub-pass looks, per row, only at the columns next to pixels
  // removed since that sub-pass last ran (every column the first time): [from, to) per row.
  struct Span {
    int from, to;
  };
  std::vector<Span> dirty[2] = {std::vector<Span>(h, Span{1, w - 1}),
                                std::vector<Span>(h, Span{1, w - 1})};
  std::vector<Span> now(h);
  auto touch = [&](int y, int from, int to) {
    for (int p = 0; p < 2; ++p) {
      for (int yy = std::max(1, y - 1); yy <= std::min(h - 2, y + 1); ++yy) {
        Span& d = dirty[p][yy];
        if (d.from >= d.to) {
          d = {from, to};
        } else {
          d.from = std::min(d.from, from);
          d.to = std::max(d.to, to);
        }
      }
    }
  };
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    bool deletedAny = false;
    for (int pass = 0; pass < 2; ++pass) {
      const std::array<uint8_t, 512>& remove = tables.remove[pass];
      now.swap(dirty[pass]);
      std::fill(dirty[pass].begin(), dirty[pass].end(), Span{0, 0});
      const uint8_t* up = image.row(0);
      for (int y = 1; y < h - 1; ++y) {
        const uint8_t* mid = image.row(y);
        const int from = std::max(1, now[y].from);
        const int to = std::min(w - 1, now[y].to);
        if (!active[pass][y] || from >= to) {
          // Unchanged in this sub-pass; a row with nothing to look at removes nothing.
          if (active[pass][y]) active[pass][y] = 0;
          up = mid;
          continue;
        }
        const uint8_t* down = image.row(y + 1);
        for (int x = from - 1; x <= to; ++x) {
          column[x] =
              static_cast<uint8_t>((up[x] == 0) | (mid[x] == 0) << 1 | (down[x] == 0) << 2);
        }
        uint8_t* saved = kept[y & 1].data();
        std::copy(mid, mid + w, saved);
        up = saved;
        uint8_t* out = image.row(y);
        int first = w;
        int last = -1;
        for (int x = from; x < to; ++x) {
          const uint8_t gone = remove[column[x - 1] | column[x] << 3 | column[x + 1] << 6];
          out[x] = gone ? 255 : out[x];
          // Without branches: removals are too irregular to predict.
          first = gone && first == w ? x : first;
          last = gone ? x : last;
        }
        if (last < 0) {
          active[pass][y] = 0;
        } else {
          touch(y, std::max(1, first - 1), std::min(w - 1, last + 2));
          deletedAny = true;
        }
      }
    }
    if (!deletedAny) break;
  }
}

void joinGaps(Plane& skeleton, const Plane& orientation) {
  const int w = skeleton.width;
  const int h = skeleton.height;
  Point erased[10];
  Point partnerErased[10];
  for (int y = 1; y <= h - 2; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      if (orientation.at(x, y) & kMaskBit) continue;
      if (crossingNumber(skeleton, x, y) != 1) continue;
      const TraceResult own = traceRidge(skeleton, {x, y}, 10, erased);
      if (own.erased >= 4) {
        const int r = direction(own.end.x - x, own.end.y - y);
        bool joined = false;
        for (int fy = std::max(1, y - 15); fy <= std::min(h - 2, y + 15) && !joined; ++fy) {
          for (int fx = std::max(1, x - 15); fx <= std::min(w - 2, x + 15) && !joined; ++fx) {
            if (crossingNumber(skeleton, fx, fy) != 1) continue;
            const int a = direction(fx - x, fy - y);
            if (foldDirection(a, r) < 110) continue;
            bool clear = true;
            bool first = true;
            straightPath(x, y, fx, fy, [&](int px, int py) {
              if (!first && skeleton.at(px, py) == 0) clear = false;
              first = false;
              return clear;
            });
            if (!clear) continue;
            const TraceResult partner = traceRidge(skeleton, {fx, fy}, 10, partnerErased);
            paint(skeleton, partnerErased, partner.erased, 0);
            if (partner.erased < 4) continue;
            const int away = direction(partner.end.x - fx, partner.end.y - fy);
            if (foldDirection(away, (a + 120) % 240) < 110) continue;
            straightPath(x, y, fx, fy, [&](int px, int py) {
              skeleton.at(px, py) = 0;
              return true;
            });
            joined = true;
          }
        }
      }
      paint(skeleton, erased, own.erased, 0);
    }
  }
}

namespace {

void drawLine(Plane& image, Point p, Point q) {
  if (p == q) return;
  image.at(q.x, q.y) = 0;
  straightPath(p.x, p.y, q.x, q.y, [&](int x, int y) {
    image.at(x, y) = 0;
    return true;
  });
}

// Restores the first points of J's other branches and all of K's, after a bridge is cut.
void restoreAround(Plane& image, const Junction& j, int jBranch, const Junction& k, int kBack) {
  for (int i = 0; i < 3; ++i) {
    if (i == jBranch) continue;
    paint(image, j.branch[i].points, std::min(3, j.branch[i].count), 0);
  }
  for (int i = 0; i < 3; ++i) {
    if (i == kBack) continue;
    paint(image, k.branch[i].points, k.branch[i].count, 0);
  }
}

bool containsPoint(const Branch& b, Point p) {
  for (int i = 0; i < b.count; ++i) {
    if (b.points[i] == p) return true;
  }
  return false;
}

void examineJunction(Plane& image, Point jp) {
  Junction j;
  if (junctionTrace(image, jp, &j) < 3 || !j.hasStatus(kMeetsRidge)) {
    j.paintAll(image, 0);
    return;
  }
  // Closed loop: two branches ending in the same point.
  static constexpr int kPairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  int loop = -1;
  for (int p = 0; p < 3; ++p) {
    if (j.branch[kPairs[p][0]].last() == j.branch[kPairs[p][1]].last()) loop = p;
  }
  if (loop >= 0) {
    const int first = kPairs[loop][0];
    const int second = kPairs[loop][1];
    const int keepErased = j.branch[first].count >= j.branch[second].count ? first : second;
    j.paintAll(image, 255);
    for (int i = 0; i < 3; ++i) {
      if (i != keepErased) paint(image, j.branch[i].points, j.branch[i].count, 0);
    }
    return;
  }
  j.paintAll(image, 0);
  int shortBranches = 0;
  for (int i = 0; i < 3; ++i) shortBranches += j.branch[i].count < 11 ? 1 : 0;
  for (int bi = 0; bi < 3; ++bi) {
    const Branch& b = j.branch[bi];
    if (b.status != kMeetsRidge) continue;
    const Point kp = b.last();
    Junction k;
    const int kCount = junctionTrace(image, kp, &k);
    k.paintAll(image, 0);
    if (kCount < 3) return;
    if (shortBranches >= 2) {
      for (int oi = 0; oi < 3; ++oi) {
        if (oi == bi) continue;
        for (int ki = 0; ki < 3; ++ki) {
          if (!(j.branch[oi].last() == k.branch[ki].last())) continue;
          const Point shared = j.branch[oi].last();
          paint(image, b.points, b.count, 255);
          paint(image, j.branch[oi].points, j.branch[oi].count, 255);
          paint(image, k.branch[ki].points, k.branch[ki].count, 255);
          const Point centre = {(jp.x + kp.x + shared.x) / 3, (jp.y + kp.y + shared.y) / 3};
          drawLine(image, centre, jp);
          drawLine(image, centre, kp);
          drawLine(image, centre, shared);
          return;
        }
      }
    }
    int back = 0;
    const Point middle = b.points[b.count / 2];
    for (int ki = 0; ki < 3; ++ki) {
      if (containsPoint(k.branch[ki], middle)) {
        back = ki;
        break;
      }
    }
    int jOther[2], kOther[2];
    for (int i = 0, n = 0; i < 3; ++i) {
      if (i != bi) jOther[n++] = i;
    }
    for (int i = 0, n = 0; i < 3; ++i) {
      if (i != back) kOther[n++] = i;
    }
    if (b.count < 15 && j.angleClass() == 2 && k.angleClass() == 2) {
      paint(image, b.points, b.count, 255);
      restoreAround(image, j, bi, k, back);
      return;
    }
    if (b.count < 6 &&
        foldDirection(j.branch[jOther[0]].direction, j.branch[jOther[1]].direction) < 41 &&
        foldDirection(k.branch[kOther[0]].direction, k.branch[kOther[1]].direction) < 41) {
      if (b.count > 2) paint(image, b.points + 1, b.count - 2, 255);
      restoreAround(image, j, bi, k, back);
      return;
    }
  }
}

}  // namespace

void cleanJunctions(Plane& skeleton, const Plane& orientation) {
  const int w = skeleton.width;
  const int h = skeleton.height;
  for (int y = 21; y < h - 21; ++y) {
    for (int x = 21; x < w - 21; ++x) {
      if (skeleton.at(x, y) != 0 || (orientation.at(x, y) & kMaskBit)) continue;
      if (transitions(skeleton, x, y) != 3) continue;
      examineJunction(skeleton, {x, y});
    }
  }
}

}  // namespace zel::features
