// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "kernel_paths.h"
#include "skeleton_fixture.h"

namespace zel::features {
namespace {

using test::SkeletonPicture;

TEST(Thinning, ThickBarBecomesOnePixelWideAndStaysConnected) {
  SkeletonPicture p(64, 40);
  for (int y = 16; y <= 22; ++y) p.line(8, y, 55, y);
  thin(p.skeleton, 12);
  // Away from the bar's ends every column keeps exactly one ridge pixel, in the bar's middle
  // rows, and neighbouring columns touch.
  int previous = -1;
  for (int x = 14; x <= 49; ++x) {
    int count = 0, row = -1;
    for (int y = 0; y < 40; ++y) {
      if (p.skeleton.at(x, y) == 0) {
        ++count;
        row = y;
      }
    }
    ASSERT_EQ(count, 1) << "column " << x;
    EXPECT_GE(row, 17);
    EXPECT_LE(row, 21);
    if (previous >= 0) {
      EXPECT_LE(std::abs(row - previous), 1) << "column " << x;
    }
    previous = row;
  }
  // A one-pixel line is left as it is.
  SkeletonPicture thinLine(40, 20);
  thinLine.line(5, 10, 34, 10);
  const Plane before = thinLine.skeleton;
  thin(thinLine.skeleton, 12);
  EXPECT_EQ(thinLine.skeleton.pixels, before.pixels);
}

// The word-parallel thinning against the pixel-by-pixel one: blobs and noise on widths on both
// sides of the 64-pixel words, black touching the outermost rows and columns, grey values
// (not 0) left as they are, and an iteration limit that stops thinning part way.
TEST(Thinning, MatchesThePixelByPixelReference) {
  const struct {
    int width, height, iterations, density;
  } cases[] = {{3, 3, 12, 60}, {7, 5, 12, 70}, {63, 40, 12, 55}, {64, 33, 12, 55}, {65, 48, 12, 60}, {129, 70, 12, 50}, {200, 90, 2, 65}, {130, 64, 1, 80}};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.iterations);
    Plane image(c.width, c.height, 255);
    // Thick random discs, then speckle and a few grey pixels.
    for (int disc = 0; disc < c.width * c.height / 150 + 1; ++disc) {
      const int cx = static_cast<int>(next() % c.width);
      const int cy = static_cast<int>(next() % c.height);
      const int r = 1 + static_cast<int>(next() % 6);
      for (int y = std::max(0, cy - r); y <= std::min(c.height - 1, cy + r); ++y) {
        for (int x = std::max(0, cx - r); x <= std::min(c.width - 1, cx + r); ++x) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) image.at(x, y) = 0;
        }
      }
    }
    for (auto& v : image.pixels) {
      const int roll = static_cast<int>(next() % 100);
      if (roll < 100 - c.density) continue;
      if (roll < 100 - c.density / 2) v = 0;
      else if (roll == 99) v = 128;
    }
    Plane expected = image;
    thinReference(expected, c.iterations);
    onEveryKernelPath([&] {
      Plane thinned = image;
      thin(thinned, c.iterations);
      EXPECT_EQ(thinned.pixels, expected.pixels);
    });
  }
}

TEST(GapJoining, CollinearSegmentsAreJoinedOnlyWhenTheyFaceEachOther) {
  const struct {
    const char* what;
    int secondStart, secondRow, secondLength;
    bool masked;
    bool joined;
  } cases[] = {
      {"ends 8 pixels apart", 33, 32, 16, false, true},
      {"ends 14 pixels apart", 39, 32, 16, false, true},
      {"ends 16 pixels apart: beyond the search window", 41, 32, 16, false, false},
      {"partner of 3 pixels is too short to trust", 33, 32, 3, false, false},
      {"partner 6 rows off the line", 33, 38, 16, false, false},
      {"ending in the unusable area", 33, 32, 16, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SkeletonPicture p(80, 64);
    p.line(10, 32, 25, 32);
    p.line(c.secondStart, c.secondRow, c.secondStart + c.secondLength - 1, c.secondRow);
    if (c.masked) {
      for (auto& o : p.orientation.pixels) o |= kMaskBit;
    }
    const int before = p.blackCount();
    joinGaps(p.skeleton, p.orientation);
    bool filled = true;
    for (int x = 26; x < c.secondStart; ++x) filled = filled && p.skeleton.at(x, 32) == 0;
    EXPECT_EQ(filled, c.joined);
    // Nothing else changes: the traced points are all made black again.
    EXPECT_EQ(p.blackCount(), before + (c.joined ? c.secondStart - 26 : 0));
  }
}

// Two ridges 12 rows apart joined by a bridge from (50, 41) down to (bottomX, 51).
TEST(JunctionCleanup, SlantedBridgesAreCutAndSquareOnesKept) {
  const struct {
    const char* what;
    int bottomX;
    bool kept;
  } cases[] = {
      {"at right angles to both ridges", 50, true},
      {"at 60 degrees: both junctions fork-like", 57, false},
      {"nearly square", 53, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SkeletonPicture p(100, 100);
    p.line(10, 40, 89, 40);
    p.line(10, 52, 89, 52);
    straightPath(50, 41, c.bottomX, 51, [&](int x, int y) {
      p.dot(x, y);
      return true;
    });
    p.dot(c.bottomX, 51);
    thin(p.skeleton, 12);
    const Plane before = p.skeleton;
    cleanJunctions(p.skeleton, p.orientation);
    if (c.kept) {
      EXPECT_EQ(p.skeleton.pixels, before.pixels);
    } else {
      int bridge = 0;
      for (int y = 41; y <= 51; ++y) {
        for (int x = 0; x < 100; ++x) bridge += p.skeleton.at(x, y) == 0;
      }
      EXPECT_EQ(bridge, 0);
    }
    // The ridges themselves come through whole.
    for (int x = 10; x <= 89; ++x) {
      ASSERT_EQ(p.skeleton.at(x, 40), 0) << x;
      ASSERT_EQ(p.skeleton.at(x, 52), 0) << x;
    }
  }
}

TEST(JunctionCleanup, ClosedLoopIsOpenedOnOneSide) {
  // A ridge that splits into a diamond and joins again: the junction's two arcs end at the
  // same point, so one of them (the first traced on equal lengths: the upper) goes.
  SkeletonPicture p(100, 100);
  p.line(10, 50, 44, 50);
  p.line(56, 50, 89, 50);
  p.line(45, 49, 50, 44);
  p.line(51, 45, 55, 49);
  p.line(45, 51, 50, 56);
  p.line(51, 55, 55, 51);
  cleanJunctions(p.skeleton, p.orientation);
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(p.skeleton.at(44 + k, 50 - k), 255) << "upper arc " << k;
    EXPECT_EQ(p.skeleton.at(44 + k, 50 + k), 0) << "lower arc " << k;
    EXPECT_EQ(p.skeleton.at(56 - k, 50 + k), 0) << "lower arc " << k;
  }
  for (int x = 10; x <= 44; ++x) ASSERT_EQ(p.skeleton.at(x, 50), 0) << x;
  for (int x = 56; x <= 89; ++x) ASSERT_EQ(p.skeleton.at(x, 50), 0) << x;
}

}  // namespace
}  // namespace zel::features
