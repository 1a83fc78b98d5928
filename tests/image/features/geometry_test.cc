// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/features/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "image/features/block_orientation.h"
#include "image/features/junction_trace.h"
#include "image/features/orientation.h"
#include "kernel_paths.h"

namespace zel::features {
namespace {

TEST(Geometry, DirectionOfAVector) {
  const struct {
    int dx, dy, expected;
  } cases[] = {
      {2, 1, 18},
      {4, 3, 25},
      {-2, 1, 102},
      {0, -20, 180},
      {0, 20, 60},
      {5, 0, 0},
      {-5, 0, 120},
      {3, -3, 210},
      {-3, -3, 150},
      {-3, 3, 90},
      {0, 0, 180},
      {2, -1, 222},
      {-2, -1, 138},
      // Long vectors are halved until both parts are below 50: (400, 300) looks up (50, 37)
      // -> (25, 18), not the exact angle of 36.87 degrees.
      {400, 300, 24},
      {100, 0, 0},
      {-1000, 1, 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direction(c.dx, c.dy), c.expected) << c.dx << ", " << c.dy;
  }
  // Every table direction lies in 0..239 and follows the angle within a unit.
  for (int dy = -49; dy <= 49; ++dy) {
    for (int dx = -49; dx <= 49; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int d = direction(dx, dy);
      ASSERT_GE(d, 0);
      ASSERT_LT(d, 240);
      double exact = std::atan2(dy, dx) * 180.0 / M_PI / 1.5;
      if (exact < 0) exact += 240;
      double diff = std::fabs(d - exact);
      if (diff > 120) diff = 240 - diff;
      ASSERT_LE(diff, 0.5 + 1e-9) << dx << ", " << dy;
    }
  }
}

TEST(Geometry, IntegerSquareRootAndItsLimits) {
  const struct {
    int a, b, expected;
  } cases[] = {
      {0, 0, 0},
      {3, 4, 5},
      {-3, -4, 5},
      {1, 1, 1},
      {2, 3, 3},
      {14, 0, 14},
      {10, 10, 14},
      {8192, 0, 8192},
      {0, 8192, 8192},
      {8193, 0, kDistanceOverflow},
      {0, -8193, kDistanceOverflow},
      {5792, 5792, 8191},               // 67094528, just below 2^26
      {5793, 5793, kDistanceOverflow},  // 67118498, above 2^26
      {100000, 3, kDistanceOverflow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distance(c.a, c.b), c.expected) << c.a << ", " << c.b;
  }
  // Against a binary-search root over a grid of pairs up to the limit, and each square with one
  // added (the sums where a rounded square root would step over).
  auto root = [](int64_t sum) {
    int64_t lo = 0, hi = 8193;  // lo^2 <= sum < hi^2
    while (hi - lo > 1) {
      const int64_t mid = (lo + hi) / 2;
      (mid * mid <= sum ? lo : hi) = mid;
    }
    return static_cast<int>(lo);
  };
  for (int a = 0; a <= 5792; a += 7) {
    for (int b = 0; b <= 5792; b += 89) {
      ASSERT_EQ(distance(a, b), root(int64_t{a} * a + int64_t{b} * b)) << a << ", " << b;
    }
  }
  for (int a = 1; a <= 8192; ++a) {
    ASSERT_EQ(distance(a, 0), a);
    ASSERT_EQ(distance(a, 1), a < 8192 ? a : kDistanceOverflow);  // 8192^2 + 1 is above 2^26
  }
}

TEST(Geometry, SineAndCosineTables) {
  const struct {
    int t, sine, cosine;
  } cases[] = {
      {0, 0, 10000},     {20, 5000, 8660}, {30, 7071, 7071}, {60, 10000, 0},
      {80, 8660, -5000}, {120, 0, -10000}, {180, -10000, 0}, {239, -262, 9997},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sine(c.t), c.sine) << c.t;
    EXPECT_EQ(cosine(c.t), c.cosine) << c.t;
  }
}

TEST(Geometry, StraightPathStepsAlongTheLongerAxisAndExcludesTheTarget) {
  using Path = std::vector<std::pair<int, int>>;
  const struct {
    int px, py, qx, qy;
    Path expected;
  } cases[] = {
      {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
      {0, 0, -4, -1, {{0, 0}, {-1, 0}, {-2, -1}, {-3, -1}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},  // equal differences step along the rows
      {5, 5, 5, 1, {{5, 5}, {5, 4}, {5, 3}, {5, 2}}},
      {2, 2, 2, 2, {}},
  };
  for (const auto& c : cases) {
    Path path;
    straightPath(c.px, c.py, c.qx, c.qy, [&](int x, int y) {
      path.emplace_back(x, y);
      return true;
    });
    EXPECT_EQ(path, c.expected) << c.px << "," << c.py << " -> " << c.qx << "," << c.qy;
  }
}

TEST(Geometry, FoldedDifferences) {
  EXPECT_EQ(foldOrientation(10, 110), 20);
  EXPECT_EQ(foldOrientation(0, 60), 60);
  EXPECT_EQ(foldOrientation(30, 40), 10);
  EXPECT_EQ(foldDirection(10, 230), 20);
  EXPECT_EQ(foldDirection(0, 120), 120);
  EXPECT_EQ(foldDirection(200, 10), 50);
}

TEST(Orientation, EstimateFromFourVariations) {
  const struct {
    int h, v, d1, d2, orientation, strength;
  } cases[] = {
      // Smallest pair sum V + D1 (tie with V + D2 goes to the earlier): code 45, offset 15.
      {100, 10, 60, 60, 60, 25},
      // No variation at all: no orientation.
      {0, 0, 0, 0, kNoOrientation, 255},
      {40, 40, 40, 40, kNoOrientation, 255},
      // Strong variation across the columns only: ridges run along the row.
      {10, 100, 60, 60, 0, 25},
  };
  for (const auto& c : cases) {
    const OrientationStrength os = estimateOrientation(c.h, c.v, c.d1, c.d2);
    EXPECT_EQ(os.orientation, c.orientation) << c.h << " " << c.v << " " << c.d1 << " " << c.d2;
    EXPECT_EQ(os.strength, c.strength) << c.h << " " << c.v << " " << c.d1 << " " << c.d2;
    EXPECT_EQ(estimateOrientationOnly(c.h, c.v, c.d1, c.d2), c.orientation);
  }
}

TEST(Orientation, FourAtATimeMatchesOneAtATime) {
  // Window sums of a 25 x 25 window reach 625 x 510; ties and flat windows are made often.
  std::mt19937 random(11);
  const int n = 4003;
  std::vector<int32_t> h(n + 1), v(n + 1), d1(n + 1), d2(n + 1);
  for (int i = 0; i < n; ++i) {
    const int range = i % 3 == 0 ? 4 : i % 3 == 1 ? 3000 : 318750;
    h[i] = static_cast<int32_t>(random() % range);
    v[i] = static_cast<int32_t>(random() % range);
    d1[i] = static_cast<int32_t>(random() % range * 71 / 100);
    d2[i] = static_cast<int32_t>(random() % range * 71 / 100);
    if (i % 17 == 0) v[i] = d1[i] = d2[i] = h[i];
    // Past the middle some values exceed 2^21, where the eight-lane form hands over to the
    // double one (kept below the 4.2 million up to which the plain form's products fit).
    if (i > n / 2 && i % 5 == 0) h[i] = static_cast<int32_t>(2097152 + random() % 2000000);
  }
  onEveryKernelPath([&] {
    for (int32_t limit : {-1, 0, 2000}) {
      std::vector<uint8_t> orientation(n, 200), strength(n, 200), only(n, 200);
      estimateOrientations(h.data(), v.data(), d1.data(), d2.data(), n, limit, orientation.data(),
                           strength.data());
      estimateOrientations(h.data(), v.data(), d1.data(), d2.data(), n, limit, only.data(),
                           nullptr);
      for (int i = 0; i < n; ++i) {
        OrientationStrength os = estimateOrientation(h[i], v[i], d1[i], d2[i]);
        if (limit >= 0 && std::max(std::max(h[i], v[i]), std::max(d1[i], d2[i])) <= limit) {
          os.strength = 255;
        }
        ASSERT_EQ(orientation[i], os.orientation) << i;
        ASSERT_EQ(only[i], os.orientation) << i;
        ASSERT_EQ(strength[i], os.strength) << i;
      }
    }
  });
}

// The running window sums against plain ones, at every edge and for windows wider than the
// image.
TEST(Orientation, PixelOrientationMatchesPlainWindowSums) {
  std::mt19937 random(5);
  // Rows wider than two vectors with a ragged end, windows wider than the image, and a radius
  // whose window sums no longer fit 16 bits.
  for (const auto& size : {std::array<int, 3>{37, 23, 12}, std::array<int, 3>{30, 41, 3},
                           std::array<int, 3>{9, 8, 12}, std::array<int, 3>{83, 30, 12},
                           std::array<int, 3>{50, 14, 0}, std::array<int, 3>{70, 20, 64},
                           std::array<int, 3>{1, 5, 2}}) {
    const int w = size[0], h = size[1], r = size[2];
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
    for (auto& g : grey) g = static_cast<uint8_t>(random() % 256);
    std::vector<uint16_t> variation(grey.size() * 4);
    variationValues(grey.data(), w, w, h, variation.data());
    std::vector<int32_t> scratch(static_cast<size_t>(w) * 4);
    std::vector<uint8_t> orientation(grey.size()), strength(grey.size());
    const int32_t limit = 5000;
    onEveryKernelPath([&] {
      pixelOrientation(grey.data(), w, w, h, r, limit, orientation.data(), w, strength.data(), w,
                       scratch.data());
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum[4] = {0, 0, 0, 0};
          for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
            for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
              for (int c = 0; c < 4; ++c)
                sum[c] += variation[(static_cast<size_t>(yy) * w + xx) * 4 + c];
            }
          }
          const int d1 = sum[2] * 71 / 100, d2 = sum[3] * 71 / 100;
          OrientationStrength os = estimateOrientation(sum[0], sum[1], d1, d2);
          if (std::max(std::max(sum[0], sum[1]), std::max(d1, d2)) <= limit) os.strength = 255;
          ASSERT_EQ(orientation[y * w + x], os.orientation)
              << w << "x" << h << " at " << x << "," << y;
          ASSERT_EQ(strength[y * w + x], os.strength) << w << "x" << h << " at " << x << "," << y;
        }
      }
    });
  }
}

TEST(Orientation, PoincareIndexOfARing) {
  std::vector<int> core, delta, flat, ambiguous;
  for (int i = 0; i < 8; ++i) {
    core.push_back(i * 15);  // turns half a circle clockwise round the ring
    delta.push_back((120 - i * 15) % 120);
    flat.push_back(40);
  }
  ambiguous = {0, 60, 0, 60, 0, 60, 0, 60};  // every step is exactly a quarter turn
  EXPECT_EQ(ringIndex(core.data(), 8), 1);
  EXPECT_EQ(ringIndex(delta.data(), 8), -1);
  EXPECT_EQ(ringIndex(flat.data(), 8), 0);
  EXPECT_EQ(ringIndex(ambiguous.data(), 8), 0);
  std::vector<int> core12;
  for (int i = 0; i < 12; ++i) core12.push_back(i * 10);
  EXPECT_EQ(ringIndex(core12.data(), 12), 1);
}

TEST(JunctionTrace, AngleClasses) {
  const struct {
    int a12, a23, a13, expected;
  } cases[] = {
      {120, 60, 60, 1},  // a bridge meeting a ridge at right angles
      {100, 80, 60, 2}, {90, 90, 60, -1},  {60, 120, 60, 1},  // the largest angle may be any of the
                                                              // three
      {111, 51, 69, 1}, {110, 60, 60, 2},  {120, 50, 70, 2},  {94, 31, 92, 2},
      {93, 60, 60, -1}, {120, 30, 90, -1}, {120, 93, 60, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(angleClassOf(c.a12, c.a23, c.a13), c.expected)
        << c.a12 << " " << c.a23 << " " << c.a13;
  }
}

}  // namespace
}  // namespace zel::features
