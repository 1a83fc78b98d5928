// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "image/features/box_filter.h"
#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/oriented_smoothing.h"
#include "kernel_paths.h"

namespace zel::features {
namespace {

std::vector<uint8_t> noise(int width, int height, uint32_t seed, int levels = 256) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(static_cast<size_t>(width) * height);
  for (auto& p : v) p = static_cast<uint8_t>(random() % levels);
  return v;
}

// The running-sum forms must give exactly the plain window sums, also when the window is wider
// than the image and at every edge.
TEST(BoxFilter, RunningSumsMatchThePlainWindows) {
  const struct {
    int width, height, radius;
  } cases[] = {{37, 23, 1},  {37, 23, 3},   {64, 48, 4}, {40, 30, 7}, {50, 50, 16},
               {20, 90, 16}, {30, 20, 128}, {1, 17, 2},  {17, 1, 2},  {301, 19, 1},
               {133, 21, 2}, {130, 25, 5},  {7, 12, 4},  {9, 9, 0}};
  onEveryKernelPath([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " r=" << c.radius);
      const std::vector<uint8_t> src = noise(c.width, c.height, c.width * 31 + c.radius);
      std::vector<int32_t> scratch(boxMeanScratch(c.width));
      std::vector<uint8_t> fast(src.size()), plain(src.size());
      boxMean(src.data(), c.width, fast.data(), c.width, c.width, c.height, c.radius,
              scratch.data());
      boxMeanReference(src.data(), c.width, plain.data(), c.width, c.width, c.height, c.radius);
      EXPECT_EQ(fast, plain);

      const std::vector<uint8_t> bits = noise(c.width, c.height, c.radius, 2);
      std::vector<uint16_t> sum(src.size()), sumPlain(src.size());
      boxSum16(bits.data(), c.width, sum.data(), c.width, c.width, c.height, c.radius,
               scratch.data());
      boxSum16Reference(bits.data(), c.width, sumPlain.data(), c.width, c.width, c.height,
                        c.radius);
      EXPECT_EQ(sum, sumPlain);
    }
  });
}

// Narrow windows add up in 16 bits: a white image gives radius 7 its largest window sum,
// 225 x 255, just below 2^16, and radius 8 (the first on 32 bits) the same mean. Window counts
// always add up in 16 bits; sums beyond 2^16 keep their low 16 bits, as the plain windows'.
TEST(BoxFilter, SixteenBitSumsAtTheirLimit) {
  onEveryKernelPath([&] {
    for (int radius : {7, 8}) {
      SCOPED_TRACE(testing::Message() << "r=" << radius);
      const int width = 100, height = 40;
      std::vector<uint8_t> src(width * height, 255);
      src[5 * width + 50] = 254;
      std::vector<int32_t> scratch(boxMeanScratch(width));
      std::vector<uint8_t> fast(src.size()), plain(src.size());
      boxMean(src.data(), width, fast.data(), width, width, height, radius, scratch.data());
      boxMeanReference(src.data(), width, plain.data(), width, width, height, radius);
      EXPECT_EQ(fast, plain);
    }
    const int width = 90, height = 50, radius = 16;
    const std::vector<uint8_t> src = noise(width, height, 7);
    std::vector<int32_t> scratch(boxMeanScratch(width));
    std::vector<uint16_t> sum(src.size()), sumPlain(src.size());
    boxSum16(src.data(), width, sum.data(), width, width, height, radius, scratch.data());
    boxSum16Reference(src.data(), width, sumPlain.data(), width, width, height, radius);
    EXPECT_EQ(sum, sumPlain);
  });
}

TEST(BoxFilter, MeanIsTruncatedAndClippedAtTheEdges) {
  // 3 x 1 image, radius 1: the corners average two pixels, the centre three.
  const uint8_t src[3] = {0, 1, 255};
  uint8_t dst[3] = {};
  std::vector<int32_t> scratch(boxMeanScratch(3));
  boxMean(src, 3, dst, 3, 3, 1, 1, scratch.data());
  EXPECT_EQ(dst[0], 0);    // (0 + 1) / 2
  EXPECT_EQ(dst[1], 85);   // 256 / 3
  EXPECT_EQ(dst[2], 128);  // 256 / 2
}

// The table is written out once; sampling the turned box again must give it exactly.
TEST(LineFilter, TableIsThePointSampledBox) {
  for (int o = 0; o < 120; ++o) {
    int count[13][13] = {};
    const double theta = 1.5 * M_PI / 180.0 * o;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (int j = 0; j <= 100; ++j) {
      const double q = -0.5 + (j + 0.5) / 101.0;
      for (int i = 0; i <= 1110; ++i) {
        const double a = -5.5 + (i + 0.5) / 101.0;
        const int x = static_cast<int>(std::floor(a * c - q * s + 0.5));  // halves round up
        const int y = static_cast<int>(std::floor(a * s + q * c + 0.5));
        ++count[y + 6][x + 6];
      }
    }
    // Rounding can tip a point lying exactly on a pixel border to one side only; the table
    // keeps the counts of the half below and right of the centre for both offsets of a pair.
    std::map<std::pair<int, int>, int> sampled, table;
    for (int y = 0; y <= 6; ++y) {
      for (int x = -6; x <= 6; ++x) {
        if ((y > 0 || x >= 0) && count[y + 6][x + 6] != 0) sampled[{x, y}] = count[y + 6][x + 6];
      }
    }
    const LineFilter& f = lineFilter(o);
    table[{0, 0}] = f.centre;
    for (int i = 0; i < f.pairCount; ++i) table[{f.dx[i], f.dy[i]}] = f.weight[i];
    ASSERT_EQ(table, sampled) << "orientation " << o;
  }
}

TEST(LineFilter, TableMatchesTheWorkedExamples) {
  for (int o = 0; o < 120; ++o) {
    const LineFilter& f = lineFilter(o);
    int total = f.centre;
    ASSERT_LE(f.pairCount, kLineFilterMaxPairs) << o;
    for (int i = 0; i < f.pairCount; ++i) {
      total += 2 * f.weight[i];
      ASSERT_LE(std::abs(f.dx[i]), kLineFilterReach);
      ASSERT_LE(std::abs(f.dy[i]), kLineFilterReach);
    }
    ASSERT_EQ(total, kLineFilterTotal) << o;
  }

  auto weights = [](int o) {
    std::map<std::pair<int, int>, int> w;
    const LineFilter& f = lineFilter(o);
    w[{0, 0}] = f.centre;
    for (int i = 0; i < f.pairCount; ++i) {
      w[{f.dx[i], f.dy[i]}] = f.weight[i];
      w[{-f.dx[i], -f.dy[i]}] = f.weight[i];
    }
    return w;
  };
  std::map<std::pair<int, int>, int> along;
  for (int x = -5; x <= 5; ++x) along[{x, 0}] = 10201;
  EXPECT_EQ(weights(0), along);
  std::map<std::pair<int, int>, int> across;
  for (int y = -5; y <= 5; ++y) across[{0, y}] = 10201;
  EXPECT_EQ(weights(60), across);

  std::map<std::pair<int, int>, int> diagonal;
  for (int k = -2; k <= 2; ++k) diagonal[{k, k}] = 9343;
  for (int k : {-3, 3}) diagonal[{k, k}] = 9242;
  for (int k : {-4, 4}) diagonal[{k, k}] = 3106;
  for (int k = -4; k <= 3; ++k) {
    diagonal[{k + 1, k}] = 2550;
    diagonal[{k, k + 1}] = 2550;
  }
  EXPECT_EQ(weights(30), diagonal);
}

TEST(LineFilter, DensityWeights) {
  const struct {
    int o, weight;
  } cases[] = {{0, 100},  {3, 99},  {11, 93},   {30, 78},   {45, 89},  {15, 89},
               {60, 100}, {90, 78}, {119, 100}, {127, 100}, {120, 100}};
  for (const auto& c : cases) EXPECT_EQ(densityWeight(c.o), c.weight) << c.o;
}

TEST(RidgeRepair, PassesByOrientationStrength) {
  const ExtractionContext defaults;
  const struct {
    int strength, passes;
  } cases[] = {{0, 0},  {20, 0}, {21, 0}, {22, 1}, {23, 1}, {24, 2},  {25, 2},
               {26, 2}, {27, 3}, {28, 3}, {29, 4}, {30, 4}, {200, 4}, {255, 4}};
  for (const auto& c : cases) EXPECT_EQ(repairCount(c.strength, defaults), c.passes) << c.strength;
  ExtractionContext more = defaults;
  more.repairBCount1 = 2;
  EXPECT_EQ(repairCount(0, more), 2);
  more.repairBCount2 = 9;  // 2 + 9 passes at full strength do not fit the three count bits
  EXPECT_EQ(repairCount(255, more), 7);
}

// Sizes in turn: one print, one smaller than a filter, one above what a thread keeps frames
// for, and the first again (its kept frame is reused).
TEST(OrientedSmoothing, FastKernelMatchesThePlainForm) {
  for (const auto& size : {std::pair{41, 29}, std::pair{7, 5}, std::pair{650, 660},
                           std::pair{41, 29}}) {
    const int w = size.first, h = size.second;
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const std::vector<uint8_t> src = noise(w, h, 7);
    std::vector<uint8_t> orientation = noise(w, h, 8, 120);
    // Some pixels without orientation, some with the mask bit (which does not change the filter).
    for (size_t i = 0; i < orientation.size(); i += 7) orientation[i] = kNoOrientation;
    for (size_t i = 3; i < orientation.size(); i += 11) orientation[i] |= kMaskBit;
    // Ridge flow changes slowly along a row: long runs of one orientation.
    std::vector<uint8_t> flow(src.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) flow[y * w + x] = static_cast<uint8_t>((x / 5 + y / 3) % 121);
    }
    const std::vector<uint8_t> select = noise(w, h, 9, 8);
    // Blank background: stretches of pixels without orientation, and of unselected ones, some
    // 16 and more wide, some shorter.
    std::vector<uint8_t> blank(flow), patchy = noise(w, h, 9, 8);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if ((x / (11 + y % 13) + y / 4) % 2 == 0) blank[y * w + x] = kNoOrientation;
        if ((x / (9 + y % 17) + y / 5) % 3 == 0) patchy[y * w + x] = 0;
      }
    }
    const std::vector<uint8_t>* fields[3] = {&orientation, &flow, &blank};
    const uint8_t* selections[3] = {nullptr, select.data(), patchy.data()};
    // The plain form's results, the same on every path: [selection][field].
    std::vector<uint8_t> plain[3][3];
    for (int s = 0; s < 3; ++s) {
      for (int f = 0; f < 3; ++f) {
        plain[s][f].resize(src.size());
        orientedSmoothReference(src.data(), w, fields[f]->data(), w, selections[s], w, 0x07,
                                plain[s][f].data(), w, w, h);
      }
    }
    onEveryKernelPath([&] {
      for (int s = 0; s < 3; ++s) {
        for (int f = 0; f < 3; ++f) {
          std::vector<uint8_t> fast(src.size());
          orientedSmooth(src.data(), w, fields[f]->data(), w, selections[s], w, 0x07, fast.data(),
                         w, w, h);
          EXPECT_EQ(fast, plain[s][f]) << "selection " << s << ", field " << f;
        }
      }
    });
    for (size_t i = 0; i < src.size(); ++i) {
      if ((select[i] & 0x07) == 0) {
        ASSERT_EQ(plain[1][0][i], src[i]) << i;
      }
    }
  }
}

TEST(OrientedSmoothing, ConstantImageStaysConstantEverywhere) {
  const int w = 24, h = 19;
  const std::vector<uint8_t> src(static_cast<size_t>(w) * h, 173);
  const std::vector<uint8_t> orientation = noise(w, h, 3, 128);  // 120..127 mean none
  std::vector<uint8_t> dst(src.size());
  orientedSmooth(src.data(), w, orientation.data(), w, nullptr, 0, 0, dst.data(), w, w, h);
  EXPECT_EQ(dst, src);
}

TEST(OrientedSmoothing, NoOrientationMeansThePlainThreeByThreeMean) {
  const int w = 16, h = 16;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h, 0);
  src[8 * w + 8] = 90;
  const std::vector<uint8_t> orientation(src.size(), kNoOrientation);
  std::vector<uint8_t> dst(src.size());
  orientedSmooth(src.data(), w, orientation.data(), w, nullptr, 0, 0, dst.data(), w, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool near = std::abs(x - 8) <= 1 && std::abs(y - 8) <= 1;
      ASSERT_EQ(dst[y * w + x], near ? 10 : 0) << x << "," << y;
    }
  }
  // Along the row: the bright pixel spreads over the taps of its row only (the interior
  // pixels divide by the full weight; nearer the edge only taps inside count).
  const std::vector<uint8_t> alongRow(src.size(), 0);
  orientedSmooth(src.data(), w, alongRow.data(), w, nullptr, 0, 0, dst.data(), w, w, h);
  for (int x = 6; x <= 9; ++x) EXPECT_EQ(dst[8 * w + x], 90 * 10201 / 112211) << x;
  EXPECT_EQ(dst[8 * w + 3], 90 * 10201 / (112211 - 2 * 10201));
  EXPECT_EQ(dst[7 * w + 8], 0);
  EXPECT_EQ(dst[8 * w + 2], 0);
}

// The baseline and plain paths run everywhere; a path the processor lacks is refused and leaves
// the one in force.
TEST(KernelPath, ForcingKeepsToWhatTheProcessorRuns) {
  const KernelPath saved = kernelPath();
  EXPECT_TRUE(kernelPathRuns(KernelPath::kPlain));
  EXPECT_TRUE(kernelPathRuns(KernelPath::kSse2));
  ASSERT_TRUE(forceKernelPath(KernelPath::kPlain));
  EXPECT_EQ(kernelPath(), KernelPath::kPlain);
  EXPECT_EQ(forceKernelPath(KernelPath::kAvx2), kernelPathRuns(KernelPath::kAvx2));
  EXPECT_EQ(kernelPath(),
            kernelPathRuns(KernelPath::kAvx2) ? KernelPath::kAvx2 : KernelPath::kPlain);
  forceKernelPath(saved);
}

}  // namespace
}  // namespace zel::features
