// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "skeleton_fixture.h"

namespace zel::features {
namespace {

using test::SkeletonPicture;

struct Detected {
  int x, y, direction, type;
};

std::vector<Detected> detect(SkeletonPicture& p) {
  auto result = std::make_unique<ExtractionResult>();
  const Plane before = p.skeleton;
  detectMinutiae(p.orientation, p.skeleton, result.get());
  EXPECT_EQ(p.skeleton.pixels, before.pixels) << "the traces must restore what they erase";
  std::vector<Detected> out;
  for (int i = 0; i < result->minutiaeCount; ++i) {
    out.push_back({result->x[i], result->y[i], result->direction[i], result->type[i]});
  }
  return out;
}

TEST(MinutiaeDetection, RidgeEndingDirectionNeedsTwentyPixelsOfRidge) {
  // A vertical ridge from row 20 down: its top ending looks down the ridge (60), its bottom
  // ending looks up it (180). Fewer than 21 pixels cannot carry a 20-step trace.
  const struct {
    int length;
    int topDirection, bottomDirection;
  } cases[] = {{30, 60, 180}, {21, 60, 180}, {20, -20, -20}, {10, -20, -20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " pixels");
    SkeletonPicture p(64, 64);
    p.line(32, 20, 32, 20 + c.length - 1);
    const std::vector<Detected> found = detect(p);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].y, 20);
    EXPECT_EQ(found[0].type, 0);
    EXPECT_EQ(found[0].direction, c.topDirection);
    EXPECT_EQ(found[1].y, 20 + c.length - 1);
    EXPECT_EQ(found[1].direction, c.bottomDirection);
  }
}

TEST(MinutiaeDetection, BifurcationPointsBetweenItsClosestBranches) {
  // A stem going down from (32, 32) and two arms going up to the left and right.
  SkeletonPicture p(64, 64);
  p.line(32, 32, 32, 55);
  p.line(31, 31, 12, 12);
  p.line(33, 31, 52, 12);
  const std::vector<Detected> found = detect(p);
  const Detected* fork = nullptr;
  for (const auto& d : found) {
    if (d.type == 1) {
      ASSERT_EQ(fork, nullptr);
      fork = &d;
    }
  }
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->x, 32);
  EXPECT_EQ(fork->y, 32);
  // Arms at 150 and 210 are the closest pair; their mean points straight up.
  EXPECT_EQ(fork->direction, 180);

  // With one arm shorter than 10 steps the fork is not trusted.
  SkeletonPicture shortArm(64, 64);
  shortArm.line(32, 32, 32, 55);
  shortArm.line(31, 31, 12, 12);
  shortArm.line(33, 31, 38, 26);
  for (const auto& d : detect(shortArm)) {
    if (d.type == 1) {
      EXPECT_EQ(d.direction, -20);
    }
  }
}

TEST(MinutiaeDetection, MaskedAndMarginPixelsAreNotCandidates) {
  SkeletonPicture p(64, 64);
  p.line(32, 1, 32, 40);   // top end in row 1: outside 2..h-3
  p.line(10, 50, 40, 50);  // its right end masked
  p.orientation.at(40, 50) |= kMaskBit;
  const std::vector<Detected> found = detect(p);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].x, 32);
  EXPECT_EQ(found[0].y, 40);
  EXPECT_EQ(found[1].x, 10);
  EXPECT_EQ(found[1].y, 50);
}

TEST(MinutiaeDetection, OnlyTheFirst1024CandidatesInRowOrderAreKept) {
  // Dashes of two pixels every 4 columns and rows: two endings each, 7688 in all.
  SkeletonPicture p(256, 256);
  for (int y = 4; y < 252; y += 4) {
    for (int x = 4; x < 252; x += 4) p.line(x, y, x, y + 1);
  }
  auto result = std::make_unique<ExtractionResult>();
  detectMinutiae(p.orientation, p.skeleton, result.get());
  ASSERT_EQ(result->minutiaeCount, kMaxMinutiae);
  // 8 rows of dashes give 992 endings; 32 more come from the top row of the ninth.
  EXPECT_EQ(result->y[1023], 36);
  EXPECT_EQ(result->x[1023], 4 + 31 * 4);
  EXPECT_EQ(result->y[991], 33);
  EXPECT_EQ(result->x[991], 248);
}

// The filter on a hand-made list of minutiae, in row order, in a 100 x 100 usable image.
class MinutiaeFilter : public ::testing::Test {
 protected:
  struct Minutia {
    int x, y, direction, type;
  };

  // Without an input picture there is no patch check (it also needs a quality below 96).
  std::vector<int> filter(const std::vector<Minutia>& list, int maskX = -1, int maskY = -1,
                          const Plane* input = nullptr) {
    Workspace ws(100, 100);
    ws.quality = input != nullptr ? 50 : 255;
    if (input != nullptr) ws.c = *input;
    if (maskX >= 0) ws.m.at(maskX, maskY) |= kMaskBit;
    auto result = std::make_unique<ExtractionResult>();
    result->minutiaeCount = static_cast<int32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      result->x[i] = list[i].x;
      result->y[i] = list[i].y;
      result->direction[i] = list[i].direction;
      result->type[i] = list[i].type;
      result->quality[i] = 0;
    }
    ExtractionContext context;
    filterMinutiae(ws, context, result.get());
    std::vector<int> directions(result->direction, result->direction + list.size());
    compactMinutiae(result.get());
    int kept = 0;
    for (int d : directions) kept += d >= 0;
    EXPECT_EQ(result->minutiaeCount, kept);
    return directions;
  }
};

TEST_F(MinutiaeFilter, ClustersOfMoreThanSixAreRejected) {
  const std::vector<Minutia> seven = {{50, 50, 0, 1}, {53, 50, 0, 1}, {56, 50, 0, 1},
                                      {50, 53, 0, 1}, {53, 53, 0, 1}, {56, 53, 0, 1},
                                      {50, 56, 0, 1}};
  EXPECT_EQ(filter(seven), std::vector<int>(7, -15));
  const std::vector<Minutia> six(seven.begin(), seven.begin() + 6);
  EXPECT_EQ(filter(six), std::vector<int>(6, 0));
  // A minutia already rejected still counts as a neighbour, and keeps its own code.
  std::vector<Minutia> withFailedTrace = seven;
  withFailedTrace[3].direction = -20;
  EXPECT_EQ(filter(withFailedTrace), (std::vector<int>{-15, -15, -15, -20, -15, -15, -15}));
}

TEST_F(MinutiaeFilter, FacingPairs) {
  const struct {
    const char* what;
    int type1, type2, gap, d1, d2;
    bool rejected;
  } cases[] = {
      {"two endings 2 apart, half a turn", 0, 0, 2, 10, 130, true},
      {"two endings 4 apart", 0, 0, 4, 10, 130, false},
      {"ending and fork 2 apart", 0, 1, 2, 10, 130, true},
      {"ending and fork 4 apart", 0, 1, 4, 10, 130, false},
      {"two forks 5 apart", 1, 1, 5, 10, 130, true},
      {"two forks 6 apart", 1, 1, 6, 10, 130, false},
      {"same direction", 0, 0, 2, 10, 10, false},
      {"18 units off a half turn", 0, 0, 2, 10, 148, true},
      {"19 units off a half turn", 0, 0, 2, 10, 149, false},
      {"across zero", 0, 0, 2, 230, 110, true},
  };
  for (const auto& c : cases) {
    const std::vector<int> d = filter({{50, 50, c.d1, c.type1}, {50 + c.gap, 50, c.d2, c.type2}});
    const std::vector<int> expected =
        c.rejected ? std::vector<int>{-45, -45} : std::vector<int>{c.d1, c.d2};
    EXPECT_EQ(d, expected) << c.what;
  }
}

TEST_F(MinutiaeFilter, BorderAndMaskedNeighbourhood) {
  const struct {
    const char* what;
    int x, y, maskX, maskY;
    bool rejected;
  } cases[] = {
      {"x = 9", 9, 50, -1, -1, true},
      {"x = 10", 10, 50, -1, -1, false},
      {"y = 9", 50, 9, -1, -1, true},
      {"x = w - 11", 89, 50, -1, -1, false},
      {"x = w - 10", 90, 50, -1, -1, true},
      {"y = h - 10", 50, 90, -1, -1, true},
      {"masked pixel 10 away", 50, 50, 60, 40, true},
      {"masked pixel 11 away", 50, 50, 61, 50, false},
  };
  for (const auto& c : cases) {
    const std::vector<int> d = filter({{c.x, c.y, 33, 0}}, c.maskX, c.maskY);
    EXPECT_EQ(d[0], c.rejected ? -25 : 33) << c.what;
  }
}

TEST_F(MinutiaeFilter, PatchCheckWantsRidgesAcrossTheDirection) {
  // Stripes of a 9-pixel period, running along the rows or along the columns.
  auto stripes = [](bool alongRows) {
    Plane p(100, 100);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        const int t = alongRows ? y : x;
        p.at(x, y) = static_cast<uint8_t>(128 + 100 * std::sin(2 * M_PI * t / 9.0));
      }
    }
    return p;
  };
  const Plane rows = stripes(true), columns = stripes(false), flat(100, 100, 128);
  const struct {
    const char* what;
    const Plane* input;
    int direction;
    bool kept;
  } cases[] = {
      {"ridges along the rows, minutia along them", &rows, 0, true},
      {"ridges along the rows, minutia pointing the other way", &rows, 120, true},
      {"ridges along the columns, minutia along the rows", &columns, 0, false},
      {"ridges along the columns, minutia along them", &columns, 60, true},
      {"no ridges at all", &flat, 0, false},
  };
  for (const auto& c : cases) {
    const std::vector<int> d = filter({{50, 50, c.direction, 0}}, -1, -1, c.input);
    EXPECT_EQ(d[0], c.kept ? c.direction : -1) << c.what;
  }
}

}  // namespace
}  // namespace zel::features
