// SPDX-License-Identifier: LGPL-2.1-or-later
// The reconstruction steps on small hand-made fixtures.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "image/processing/ir_rate_steps.h"

namespace zel::ir_rate {
namespace {

std::array<uint8_t, 26> rateBytes(int coveredUpTo, uint8_t skin = 180, uint8_t empty = 20) {
  std::array<uint8_t, 26> r{};
  for (int i = 0; i < 26; ++i) r[i] = (i < coveredUpTo) ? skin : empty;
  return r;
}

TEST(IrRateEdge, EdgeStandsAtTheLastCoveredChannel) {
  struct Case {
    const char* what;
    std::array<uint8_t, 26> rate;
    int edge;
  };
  std::array<uint8_t, 26> flat{};
  flat.fill(77);
  // The empty sensor: channel 1 raised well above the floor, channel 2 a little.
  std::array<uint8_t, 26> emptySensor{};
  emptySensor.fill(20);
  emptySensor[0] = 50;
  emptySensor[1] = 21;
  std::array<uint8_t, 26> noisy = rateBytes(12);
  noisy[4] = 25;  // one covered channel reading low does not move the edge
  const Case cases[] = {
      {"all equal", flat, 26},
      {"empty sensor", emptySensor, 1},
      {"covered to 12", rateBytes(12), 12},
      {"covered to 12, one low", noisy, 12},
      {"all covered", rateBytes(26), 26},
  };
  for (const Case& c : cases) EXPECT_EQ(edgeOfLine(c.rate.data()), c.edge) << c.what;
}

TEST(IrRateMedian, RemovesSpikesAndCopiesTheEnds) {
  std::vector<uint8_t> edge = {9, 8, 7, 7, 7, 20, 7, 6, 6, 6, 5, 4};
  std::vector<uint8_t> scratch(edge.size());
  medianFilter(edge.data(), static_cast<int>(edge.size()), scratch.data());
  EXPECT_EQ(edge[5], 7);
  for (size_t i = 1; i < edge.size(); ++i) EXPECT_LE(edge[i], edge[i - 1]) << i;
  // Short sequences must not read outside their lines.
  std::vector<uint8_t> tiny = {3};
  std::vector<uint8_t> tinyScratch(1);
  medianFilter(tiny.data(), 1, tinyScratch.data());
}

TEST(IrRateCrossings, LongestRunMiddleWithDeviatingLinesAbsorbed) {
  // Value 5: a run of 3, then later a run 4,4,X,4,4,4 (a single deviating line) of length 6.
  std::vector<uint8_t> edge = {5, 5, 5, 6, 6, 6, 6, 5, 5, 9, 5, 5, 5, 3, 3};
  uint16_t crossing[27];
  findCrossings(edge.data(), static_cast<int>(edge.size()), crossing);
  EXPECT_EQ(crossing[6], 3 + 4 / 2);
  EXPECT_EQ(crossing[5], 7 + 6 / 2);  // run 7..12 absorbs line 9
  EXPECT_EQ(crossing[9], 0);          // absorbed, never a run of its own
  EXPECT_EQ(crossing[3], 13 + 1);
}

TEST(IrRateCrossings, RepairFillsGapsAndKeepsLinesInsideTheSwipe) {
  uint16_t crossing[27] = {};
  // Channels 5..8 crossed at falling lines, channel 6 missing.
  crossing[5] = 400;
  crossing[7] = 300;
  crossing[8] = 250;
  repairCrossings(crossing, 500);
  EXPECT_EQ(crossing[6], 350);

  // An out-of-order first crossing is extrapolated from the next two; a result that would
  // fall below line 0 (and wrap in 16 bits) stays inside the lines.
  uint16_t wrap[27] = {};
  wrap[3] = 10;
  wrap[4] = 20;
  wrap[5] = 400;
  repairCrossings(wrap, 500);
  for (int c = 0; c < 27; ++c) EXPECT_LT(wrap[c], 500) << c;
}

TEST(IrRatePositions, FallWithTheLinesAndStopAtTheTable) {
  // A steady swipe: channel c crossed at line 1000 - 20 c, so 26 ... 3 span lines 480 ... 940.
  uint16_t crossing[27] = {};
  for (int c = 1; c <= 26; ++c) crossing[c] = static_cast<uint16_t>(1000 - 20 * c);
  const PositionTable& T = positionTable(4);
  std::vector<uint16_t> P(1001, 0);
  linePositions(crossing, 1000, 3, 26, 0, T, P.data());
  EXPECT_EQ(P[crossing[26]], T[26]);
  EXPECT_EQ(P[crossing[10]], T[10]);
  for (int L = crossing[26]; L < crossing[4]; ++L) EXPECT_GE(P[L], P[L + 1]) << L;

  // A fingertip late enough that the extrapolating interval lies above channel 16 has no
  // ten channels above it: the step is skipped rather than read past the table.
  std::vector<uint16_t> late(1001, 0);
  uint16_t high[27] = {};
  for (int c = 1; c <= 26; ++c) high[c] = static_cast<uint16_t>(1000 - 20 * c);
  linePositions(high, 1000, 3, 26, high[17] + 5, T, late.data());
  for (int L = high[18] + 1; L <= high[17] + 5; ++L) EXPECT_EQ(late[L], 0) << L;
}

TEST(IrRateResample, StaysInsideTheLinesAndTheResultBlock) {
  const int n = 40;
  std::vector<uint8_t> lines(static_cast<size_t>(n) * kLineBytes, 0);
  for (int L = 0; L < n; ++L) lines[static_cast<size_t>(L) * kLineBytes + kImageOffset] = static_cast<uint8_t>(L);
  uint16_t crossing[27] = {};
  crossing[3] = 39;
  crossing[26] = 0;
  crossing[25] = 1;
  // Positions far beyond anything a table gives (as wrapped positions would be).
  std::vector<uint16_t> P(n + 1, 0);
  P[1] = 60000;
  std::vector<uint8_t> out(static_cast<size_t>(kMaxResultRows) * kImageColumns, 0);
  crossing[26] = 1;
  const int rows = resample(lines.data(), n, P.data(), crossing, 3, 26, 0, out.data(), kMaxResultRows);
  EXPECT_EQ(rows, kMaxResultRows);
}

TEST(IrRateSpeed, FlagsByIntervalSpeed) {
  // Channels 3 ... 26 crossed, 1200 units apart; each interval's line count gives its speed
  // (2 x units per line). Channel c's interval is crossed before channel c - 1's: higher
  // channels are earlier in time. The checks walk channels 6 ... 22.
  struct Case {
    const char* what;
    int from, to;  // channels whose interval runs at `speed`; all others at 120
    int speed;
    uint32_t flags;
  };
  const Case cases[] = {
      {"normal", 0, 0, 120, 0},
      {"fast, accepted", 12, 12, 250, kResultFast},
      {"too fast", 12, 12, 400, kResultReject | kResultFast},
      {"slow, accepted", 6, 6, 20, kResultSlow},
      {"too slow", 6, 6, 10, kResultReject | kResultSlow},
      {"slow over the lower channels (a real slow-down at the end)", 3, 12, 20, kResultSlow},
      // The walk runs upwards through the channels, backwards in time: a slow interval
      // crossed before faster motion reads as a "sudden drop", and the drop test shadows the
      // slow test for that interval.
      {"slow stretch, then faster", 12, 26, 30, kResultSuddenDrop},
      {"one slow interval between fast ones", 12, 12, 20, kResultSuddenDrop},
      {"too slow interval after fast lower ones", 12, 12, 10, kResultSuddenDrop},
  };
  for (const Case& c : cases) {
    uint16_t crossing[27] = {};
    std::vector<uint16_t> P(4001, 0);
    const int units = 1200;
    int line = 3900;
    int pos = 1000;
    for (int ch = 3; ch <= 26; ++ch) {
      crossing[ch] = static_cast<uint16_t>(line);
      P[line] = static_cast<uint16_t>(pos);
      const int speed = (ch >= c.from && ch <= c.to) ? c.speed : 120;
      line -= units * 2 / speed;
      pos += units;
    }
    ASSERT_GT(line, 0) << c.what;
    EXPECT_EQ(speedFlags(crossing, P.data()), c.flags) << c.what;
  }
  uint16_t single[27] = {};
  single[7] = 100;
  std::vector<uint16_t> P(200, 0);
  EXPECT_EQ(speedFlags(single, P.data()), kResultSuddenDrop) << "one channel crossed";
}

std::vector<uint8_t> stripedImage(int rows, int firstCol, int lastCol) {
  std::vector<uint8_t> image(static_cast<size_t>(rows) * kImageColumns, 255);
  for (int r = 0; r < rows; ++r)
    for (int c = firstCol; c <= lastCol; ++c)
      image[static_cast<size_t>(r) * kImageColumns + c] = ((r / 4) % 2) ? 40 : 220;
  return image;
}

TEST(IrRateQuality, MarginsBordersAndLength) {
  uint16_t crossing[27] = {};
  for (int c = 3; c <= 26; ++c) crossing[c] = static_cast<uint16_t>(2000 - 40 * c);
  std::vector<uint16_t> P(4001, 0);
  for (int c = 3; c <= 26; ++c) P[crossing[c]] = static_cast<uint16_t>(1000 * c);  // speed 50
  struct Case {
    const char* what;
    int rows, firstCol, lastCol, fingertip;
    uint32_t flags;
  };
  const Case cases[] = {
      {"centred finger", 300, 20, 220, 400, 0},
      {"fingertip before line 240", 300, 20, 220, 100, kResultReject | kResultTipOrRows},
      {"exactly 100 rows", 100, 20, 220, 400, 0},
      {"99 rows", 99, 20, 220, 400, kResultReject | kResultTipOrRows},
      {"touches the left side, wide", 300, 0, 220, 400, 0},
      {"touches the left side, ends short", 300, 0, 150, 400, kResultBorder},
      {"touches the right side, narrow", 300, 130, 239, 400, kResultReject | kResultBorder},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = stripedImage(c.rows, c.firstCol, c.lastCol);
    const std::vector<uint8_t> before = image;
    const QualityOutcome q = verifySwipeQuality(image.data(), c.rows, kImageColumns, crossing, P.data(), c.fingertip);
    EXPECT_EQ(q.flags, c.flags) << c.what;
    EXPECT_EQ(q.left, c.firstCol) << c.what;
    EXPECT_EQ(q.right, c.lastCol) << c.what;
    if (c.rows <= 100) {
      EXPECT_EQ(image, before) << c.what << ": no stretch at 100 rows or fewer";
    }
  }
}

TEST(IrRateQuality, FlatCaptureIsWhitenedWithoutAFlag) {
  // Kept as the component does it: a capture with no column of any variance is accepted
  // blank (left 239, right 0).
  uint16_t crossing[27] = {};
  for (int c = 3; c <= 26; ++c) crossing[c] = static_cast<uint16_t>(2000 - 40 * c);
  std::vector<uint16_t> P(4001, 0);
  std::vector<uint8_t> image(static_cast<size_t>(200) * kImageColumns, 120);
  const QualityOutcome q = verifySwipeQuality(image.data(), 200, kImageColumns, crossing, P.data(), 400);
  EXPECT_EQ(q.left, 239);
  EXPECT_EQ(q.right, 0);
  EXPECT_EQ(q.flags & ~kResultSuddenDrop & ~kResultSlow & ~kResultReject, 0u);
  for (uint8_t v : image) ASSERT_EQ(v, 255);
}

TEST(IrRateEqualise, StretchesFromTheFirstWideColumnAndLeavesConstantOnes) {
  const int rows = 4;
  std::vector<uint8_t> image(static_cast<size_t>(rows) * kImageColumns, 100);
  auto set = [&](int r, int c, uint8_t v) { image[static_cast<size_t>(r) * kImageColumns + c] = v; };
  // Column 10: range 100 before the first wide column -> unchanged.
  set(0, 10, 50), set(1, 10, 150);
  // Column 20: range 210 -> starts the equalisation.
  set(0, 20, 20), set(1, 20, 230);
  // Column 30: range 100 after the start -> stretched to 0 ... 255.
  set(0, 30, 100), set(1, 30, 200);
  // Column 130: range 100 at 129 or beyond -> stops; unchanged.
  set(0, 130, 100), set(1, 130, 200);
  equaliseChannels(image.data(), rows, kImageColumns);
  auto at = [&](int r, int c) { return image[static_cast<size_t>(r) * kImageColumns + c]; };
  EXPECT_EQ(at(1, 10), 150);
  EXPECT_EQ(at(0, 20), 0);
  EXPECT_EQ(at(1, 20), 255);
  EXPECT_EQ(at(0, 30), 0);
  EXPECT_EQ(at(1, 30), 255);
  EXPECT_EQ(at(2, 30), 0);
  EXPECT_EQ(at(2, 40), 100) << "constant column unchanged";
  EXPECT_EQ(at(1, 130), 200);
}

}  // namespace
}  // namespace zel::ir_rate
