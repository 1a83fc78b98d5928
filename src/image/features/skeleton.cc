// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 19 to 21: thinning, joining broken ridges, and the loop/bridge/triangle clean-up.
#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/junction_trace.h"
#include "image/features/kernel_path.h"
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

namespace {

// The deletable test of sub-pass 0 on 64 pixels at once, one bit per pixel in each of the eight
// neighbour words: the sum of products that takes exactly the kDeletable codes (the codes' bits
// 0 to 7 are n, ne, e, se, s, sw, w, nw). Sub-pass 1 is the same test turned by 180 degrees.
inline uint64_t deletable(uint64_t n, uint64_t ne, uint64_t e, uint64_t se, uint64_t s,
                          uint64_t sw, uint64_t w, uint64_t nw) {
  return (n & ~e & ~se & ~s & sw & w) | (~n & ~ne & se & s & sw & ~nw) |
         (n & ne & e & ~s & ~sw & ~w) | (n & ne & ~e & ~se & ~s & ~sw & nw) |
         (n & ne & e & se & s & ~w) | (~ne & ~e & ~se & ~s & sw & w & nw) |
         (~n & ~ne & ~e & s & w & nw) | (~n & ~ne & ~e & s & sw & w) |
         (~n & e & se & s & sw & w) | (n & ~e & ~se & ~s & w & nw) |
         (ne & e & se & ~sw & ~w & ~nw) | (~n & ~ne & ~e & se & s & w) |
         (n & ne & ~e & ~se & ~s & w) | (~n & e & se & s & ~w & ~nw);
}


}  // namespace

namespace {

// One row of a thinning sub-pass on bit rows with a zero word on each side (up[-1] and
// up[words] are read): out takes old without the pixels the sub-pass removes; returns the
// removed pixels' bits ORed together.
template <int Pass>
__attribute__((always_inline)) inline uint64_t thinRowBody(
    const uint64_t* __restrict up, const uint64_t* __restrict old,
    const uint64_t* __restrict down, const uint64_t* __restrict inner,
    uint64_t* __restrict out, int words) {
  uint64_t removed = 0;
  for (int k = 0; k < words; ++k) {
    const uint64_t n = up[k], s = down[k];
    const uint64_t ne = (up[k] >> 1) | (up[k + 1] << 63), nw = (up[k] << 1) | (up[k - 1] >> 63);
    const uint64_t e = (old[k] >> 1) | (old[k + 1] << 63), w = (old[k] << 1) | (old[k - 1] >> 63);
    const uint64_t se = (down[k] >> 1) | (down[k + 1] << 63),
                   sw = (down[k] << 1) | (down[k - 1] >> 63);
    const uint64_t gone = old[k] & inner[k] &
                          (Pass == 0 ? deletable(n, ne, e, se, s, sw, w, nw)
                                     : deletable(s, sw, w, nw, n, ne, e, se));
    out[k] = old[k] & ~gone;
    removed |= gone;
  }
  return removed;
}

ZEL_KERNEL_FORMS(uint64_t, thinRow0, thinRowBody<0>,
                 (const uint64_t* __restrict up, const uint64_t* __restrict old,
                  const uint64_t* __restrict down, const uint64_t* __restrict inner,
                  uint64_t* __restrict out, int words),
                 (up, old, down, inner, out, words))
ZEL_KERNEL_FORMS(uint64_t, thinRow1, thinRowBody<1>,
                 (const uint64_t* __restrict up, const uint64_t* __restrict old,
                  const uint64_t* __restrict down, const uint64_t* __restrict inner,
                  uint64_t* __restrict out, int words),
                 (up, old, down, inner, out, words))

}  // namespace

void thin(Plane& image, int maxIterations) {
  const int w = image.width;
  const int h = image.height;
  if (w < 3 || h < 3) return;
  // One bit per pixel (set = black), 64 pixels a word: a sub-pass decides on the image as it
  // was before it, so every pixel of a word takes its verdict from the same old words. Each
  // row of words has a zero word on both sides, so that the neighbours' shifts need no tests.
  const int words = (w + 63) / 64;
  const int pitch = words + 2;
  std::vector<uint64_t> bits(static_cast<size_t>(pitch) * h, 0);
  auto bitRow = [&](int y) { return bits.data() + static_cast<size_t>(y) * pitch + 1; };
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.row(y);
    uint64_t* out = bitRow(y);
    for (int k = 0; k < words; ++k) out[k] = blackMask(row, 64 * k, std::min(w, 64 * k + 64));
  }
  const std::vector<uint64_t> original = bits;
  // Only columns 1 .. w - 2 may change.
  std::vector<uint64_t> inner(words, 0);
  for (int x = 1; x < w - 1; ++x) inner[x >> 6] |= uint64_t{1} << (x & 63);
  std::vector<uint64_t> saved(pitch, 0);
  std::vector<uint64_t> keptAbove(pitch, 0);
  using RowKernel = uint64_t (*)(const uint64_t*, const uint64_t*, const uint64_t*,
                                 const uint64_t*, uint64_t*, int);
  const RowKernel rowKernels[2] = {pickKernel(thinRow0Plain, thinRow0Sse2, thinRow0Avx2),
                                   pickKernel(thinRow1Plain, thinRow1Sse2, thinRow1Avx2)};
  // A row whose last look in a sub-pass removed nothing removes nothing again in that sub-pass
  // until it or a row next to it changes: verdicts follow from the 3 x 3 window alone.
  // changed[y]: the sub-pass (counted over the whole run) that last changed row y;
  // idle[p][y]: the sub-pass in which p last looked at row y and removed nothing (-1: none).
  std::vector<int> changed(h, -1);
  std::vector<int> idle[2] = {std::vector<int>(h, -1), std::vector<int>(h, -1)};
  int subPass = 0;
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    bool deletedAny = false;
    for (int pass = 0; pass < 2; ++pass, ++subPass) {
      const uint64_t* up = bitRow(0);  // the row above as it was before this sub-pass
      for (int y = 1; y < h - 1; ++y) {
        uint64_t* mid = bitRow(y);
        const int last = idle[pass][y];
        if (last >= 0 && changed[y - 1] < last && changed[y] < last && changed[y + 1] < last) {
          up = mid;
          continue;
        }
        uint64_t* old = saved.data() + 1;
        std::copy(mid, mid + words, old);
        const uint64_t removed = rowKernels[pass](up, old, bitRow(y + 1), inner.data(), mid, words);
        if (removed == 0) {
          idle[pass][y] = subPass;
        } else {
          idle[pass][y] = -1;
          changed[y] = subPass;
          deletedAny = true;
        }
        // The next row reads this one as it was.
        saved.swap(keptAbove);
        up = keptAbove.data() + 1;
      }
    }
    if (!deletedAny) break;
  }
  for (int y = 1; y < h - 1; ++y) {
    uint8_t* row = image.row(y);
    const size_t base = static_cast<size_t>(y) * pitch + 1;
    for (int k = 0; k < words; ++k) {
      uint64_t gone = original[base + k] & ~bits[base + k];
      while (gone != 0) {
        row[k * 64 + std::countr_zero(gone)] = 255;
        gone &= gone - 1;
      }
    }
  }
}

void thinReference(Plane& image, int maxIterations) {
  const int w = image.width;
  const int h = image.height;
  if (w < 3 || h < 3) return;
  const ThinTables& tables = thinTables();
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    bool deletedAny = false;
    for (int pass = 0; pass < 2; ++pass) {
      const Plane before = image;
      for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
          int code = 0;
          for (int column = 0; column < 3; ++column) {
            for (int row = 0; row < 3; ++row) {
              code |= (before.at(x + column - 1, y + row - 1) == 0) << (3 * column + row);
            }
          }
          if (tables.remove[pass][code]) {
            image.at(x, y) = 255;
            deletedAny = true;
          }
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
    forEachBlack(skeleton.row(y), 1, w - 1, [&](int x) {
      if (orientation.at(x, y) & kMaskBit) return Visit::kUnchanged;
      if (transitions(skeleton, x, y) != 1) return Visit::kUnchanged;
      const TraceResult own = traceRidge(skeleton, {x, y}, 10, erased);
      if (own.erased >= 4) {
        const int r = direction(own.end.x - x, own.end.y - y);
        bool joined = false;
        const int left = std::max(1, x - 15);
        const int end = std::min(w - 2, x + 15) + 1;
        for (int fy = std::max(1, y - 15); fy <= std::min(h - 2, y + 15) && !joined; ++fy) {
          // Looking at a candidate leaves the skeleton as it was (its trace is painted back)
          // until one is joined, so the row's black pixels can be taken once.
          for (uint64_t black = blackMask(skeleton.row(fy), left, end); black != 0 && !joined;
               black &= black - 1) {
            const int fx = left + std::countr_zero(black);
            if (transitions(skeleton, fx, fy) != 1) continue;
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
      return Visit::kChanged;
    });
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
    forEachBlack(skeleton.row(y), 21, w - 21, [&](int x) {
      if (orientation.at(x, y) & kMaskBit) return Visit::kUnchanged;
      if (transitions(skeleton, x, y) != 3) return Visit::kUnchanged;
      examineJunction(skeleton, {x, y});
      return Visit::kChanged;
    });
  }
}

}  // namespace zel::features
