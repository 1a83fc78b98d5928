// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex reconstruction core: its stages on small hand-made contexts, the whole core on
// captures of any shape, and simulated swipes through the processor with the real core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "image/processing/flex_fixture.h"
#include "image/processing/ravolte_core.h"
#include "image/processing/ravolte_core_context.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/processing/ravolte_integer_core.h"
#include "image/processing/ravolte_steps.h"
#include "image/sensor_data.h"
#include "simulator/fidelity.h"

namespace zel {
namespace {

using namespace ravolte;

constexpr uint32_t W = 400;

// Rows of W bytes, each row filled with one value.
std::vector<uint8_t> flatRows(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out(values.size() * W);
  for (size_t r = 0; r < values.size(); ++r) std::memset(out.data() + r * W, values[r], W);
  return out;
}

CoreContext contextOver(std::vector<uint8_t>& input, std::vector<uint32_t>& times) {
  CoreContext c;
  c.p = parametersFor(geometryFor(4));
  c.input = input.data();
  c.W = W;
  c.R = static_cast<uint32_t>(input.size() / W);
  c.times = times.data();
  return c;
}

// ---- Stage 1 ----

TEST(RavolteCoreSelection, AdaptiveThresholdFollowsTheShareOfLongCaptures) {
  struct Case {
    const char* what;
    uint32_t rows;
    uint8_t pairDifference;  // difference inside each compared pair of rows
    uint32_t threshold;
  };
  const Case cases[] = {
      // Under 400 rows every row is compared with itself: all differences 0, the floor.
      {"380 rows", 380, 40, 100},
      // 800 rows: p 50, step 2, pairs of neighbouring rows; half the counts must be passed.
      {"800 rows, pairs 25 apart", 800, 25, 250},
      {"800 rows, pairs 60 apart", 800, 60, 400},
      {"800 rows, pairs 5 apart", 800, 5, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> values(c.rows);
    for (uint32_t r = 0; r < c.rows; ++r) values[r] = r % 2 ? static_cast<uint8_t>(100 + c.pairDifference) : 100;
    const std::vector<uint8_t> rows = flatRows(values);
    EXPECT_EQ(adaptiveThreshold(rows.data(), W, c.rows), c.threshold) << c.what;
  }
}

TEST(RavolteCoreSelection, FewerThanAHundredMovingLinesRejectWithAnEmptyCanvas) {
  // 300 rows of which only 60 step far enough from the row two selections back.
  std::vector<uint8_t> values(300, 100);
  for (int r = 0; r < 60; ++r) values[static_cast<size_t>(r)] = static_cast<uint8_t>(r % 2 ? 250 : 100);
  std::vector<uint8_t> input = flatRows(values);
  std::vector<uint32_t> times(300);
  for (uint32_t r = 0; r < 300; ++r) times[r] = 500 * r;
  std::vector<uint8_t> canvas(static_cast<size_t>(kCanvasRows) * kCanvasColumns, 255);
  uint32_t columns = kCanvasColumns, rows = kCanvasRows;
  CoreCall call{input.data(), W, 300, canvas.data(), &columns, &rows, 4, 0, times.data(), 0, 0x4000};
  EXPECT_EQ(IntegerCore().Reconstruct(call), 0x80004004u);
  EXPECT_EQ(columns, 0u);
  EXPECT_EQ(rows, 0u);
}

// ---- Stage 2 ----

struct PauseCase {
  const char* what;
  std::vector<uint32_t> map;
  uint32_t direction;
  std::vector<uint32_t> mapAfter;
  uint32_t rowsAfter;
  int32_t jumps;
};

TEST(RavolteCorePauses, PausesLeaveTheInputAndTheTimeLine) {
  const PauseCase cases[] = {
      {"one step of 39 rows", {0, 3, 6, 9, 48, 51, 54}, 1, {0, 3, 6, 9, 10, 13, 16}, 17, 1},
      {"a step of 20 is no pause", {0, 20, 23, 26, 29}, 1, {0, 20, 23, 26, 29}, 30, 0},
      {"a run of big steps is one pause", {0, 3, 15, 27, 39, 42}, 1, {0, 3, 4, 5, 6, 9}, 10, 1},
      // Direction 0: a pause beyond 80 % of the map ends the walk at the entry before it.
      {"late pause, direction 0", {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 60}, 0, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}, 28, 0},
      {"late pause, direction 1", {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 60}, 1, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 28}, 29, 1},
  };
  for (const PauseCase& pc : cases) {
    const uint32_t R = pc.map.back() + 5;
    std::vector<uint8_t> values(R);
    for (uint32_t r = 0; r < R; ++r) values[r] = static_cast<uint8_t>(r);  // a row names its source
    std::vector<uint8_t> input = flatRows(values);
    std::vector<uint32_t> times(R);
    for (uint32_t r = 0; r < R; ++r) times[r] = 500 * r + (r % 3) * 7;  // uneven steps
    const std::vector<uint32_t> oldTimes = times;
    CoreContext c = contextOver(input, times);
    c.direction = pc.direction;
    c.M.assign(R, 0);
    std::copy(pc.map.begin(), pc.map.end(), c.M.begin());
    c.Rp = static_cast<uint32_t>(pc.map.size());
    removePauses(c);
    EXPECT_EQ(std::vector<uint32_t>(c.M.begin(), c.M.begin() + c.Rp), pc.mapAfter) << pc.what;
    EXPECT_EQ(c.R, pc.rowsAfter) << pc.what;
    EXPECT_EQ(c.J, pc.jumps) << pc.what;
    // Each selected row still holds its own source and keeps its own time step.
    for (uint32_t k = 0; k < c.Rp && k < pc.map.size(); ++k) {
      const uint32_t at = c.M[k], source = pc.map[k];
      EXPECT_EQ(c.inputRow(at)[0], source) << pc.what << " entry " << k;
      if (k > 0 && at > 0) {
        EXPECT_EQ(times[at] - times[at - 1], oldTimes[source] - oldTimes[source - 1]) << pc.what;
      }
    }
  }
}

// ---- Stage 3 ----

// A main segment with the finger over `fingerFrom` ... `fingerTo` for rows 40 ... 79 and no finger
// elsewhere, read out as the sensor does (from the last column down, each sample lowering the later
// ones by its excess), with a little noise so that an untouched empty column is not all white.
std::vector<uint8_t> mainSegmentWithFinger(uint32_t rows, int fingerFrom, int fingerTo) {
  constexpr uint32_t kWidth = 200;
  constexpr double kAlpha = 67625.0 / 1048576.0, kEmpty = -10;
  std::vector<uint8_t> out(static_cast<size_t>(rows) * kWidth);
  std::mt19937 noise(5);
  for (uint32_t r = 0; r < rows; ++r) {
    double excess = 0;
    for (int c = kWidth - 1; c >= 0; --c) {
      const bool finger = r >= 40 && r < 80 && c >= fingerFrom && c <= fingerTo;
      const double truth = kEmpty + (finger ? 100.0 + 40.0 * (c % 2) : static_cast<double>(noise() % 7) - 3.0);
      const double value = std::clamp(std::round(truth - kAlpha * excess), -128.0, 127.0);
      excess += value - kEmpty;
      out[r * kWidth + static_cast<uint32_t>(c)] = static_cast<uint8_t>(127 - value);
    }
  }
  return out;
}

TEST(RavolteCoreNormalisation, TheEdgeWalksWhitenByColumnNumberWhateverTheReadingOrder) {
  // The main segment is read from its last column down; the walks that whiten the empty sides go
  // by column: the right one whitens up to the last column, the left one stops before column 0.
  struct Case {
    int fingerFrom, fingerTo;
    int whiteFrom, whiteTo;  // columns 255 in every row
    int untouched;           // an empty column the walks leave alone (-1: none)
  };
  const Case cases[] = {
      {0, 109, 110, 199, -1},
      {90, 199, 1, 89, 0},
  };
  constexpr uint32_t kRows = 200;
  CoreParameters p;
  p.mainWidth = 200;
  p.sideFirst = 1;  // no side segment
  p.sideLast = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("finger over columns " + std::to_string(k.fingerFrom) + " ... " + std::to_string(k.fingerTo));
    std::vector<uint8_t> image = mainSegmentWithFinger(kRows, k.fingerFrom, k.fingerTo);
    normalise(image.data(), kRows, 200, -9 * (int64_t{1} << 20), p);
    auto whiteColumn = [&](int c) {
      for (uint32_t r = 0; r < kRows; ++r)
        if (image[r * 200 + static_cast<uint32_t>(c)] != 255) return false;
      return true;
    };
    for (int c = k.whiteFrom; c <= k.whiteTo; ++c) EXPECT_TRUE(whiteColumn(c)) << "column " << c;
    if (k.untouched >= 0) {
      EXPECT_FALSE(whiteColumn(k.untouched)) << "column " << k.untouched;
    }
    // The finger is left: its rows stay well below white.
    uint32_t finger = 0;
    for (uint32_t r = 40; r < 80; ++r) finger += image[r * 200 + static_cast<uint32_t>(k.fingerFrom + 5)] < 200;
    EXPECT_EQ(finger, 40u);
  }
}

// ---- Stages 6 to 8 on hand-made contexts ----

// A context of R rows all selected (M[k] = k), every row time 500 apart, with given speeds.
struct CanvasFixture {
  std::vector<uint8_t> input;
  std::vector<uint32_t> times;
  std::vector<uint8_t> canvas;
  CoreContext c;
  explicit CanvasFixture(uint32_t R, uint32_t speed, int16_t h = 0, size_t canvasBytes = size_t{kCanvasRows} * kCanvasColumns)
      : input(static_cast<size_t>(R) * W), times(R), canvas(canvasBytes, 255) {
    for (uint32_t r = 0; r < R; ++r) {
      std::memset(input.data() + static_cast<size_t>(r) * W, static_cast<int>(r % 200), W);
      times[r] = 500 * r;
    }
    c = contextOver(input, times);
    c.Rp = R;
    c.M.resize(R);
    std::iota(c.M.begin(), c.M.end(), 0u);
    c.E.assign(R, speed);
    c.H.assign(R, h);
    c.D.assign(R, 8);
    c.canvas = canvas.data();
    c.canvasBytes = canvasBytes;
  }
};

TEST(RavolteCoreCanvas, ARowPerCanvasStepAndBlendsWhereOneStepMakesSeveral) {
  // Speed 100000 (thousandths) over 500 time units: one canvas row per input row.
  {
    CanvasFixture f(300, 100000);
    buildCanvas(f.c);
    EXPECT_EQ(f.c.canvasColumns, 200u);
    EXPECT_EQ(f.c.canvasRows, 300u);
  }
  // Selected rows four input rows apart with 120000 units of travel between them: the input
  // rows are walked one by one (30000 each), one canvas row whenever a row's worth is reached.
  // The first canvas row is selected row 10 (input row 40): the first ten lie more than 20
  // input rows apart.
  {
    CanvasFixture f(400, 60000);
    f.c.Rp = 100;
    for (uint32_t k = 0; k < 100; ++k) f.c.M[k] = 4 * k;
    buildCanvas(f.c);
    EXPECT_EQ(f.c.canvasRows, 1u + (89u * 120000u) / 50000u);
    EXPECT_EQ(f.canvas[0], 40);
  }
  // 1.8 rows per input row (input row r holds 10 r): where a step brings two rows, the first
  // is the earlier input row itself and the second the blend half way.
  {
    CanvasFixture f(20, 180000);
    for (uint32_t r = 0; r < 20; ++r) std::memset(f.input.data() + static_cast<size_t>(r) * W, static_cast<int>(10 * r), W);
    buildCanvas(f.c);
    std::vector<int> firsts;
    for (uint32_t r = 0; r < 12; ++r) firsts.push_back(f.canvas[static_cast<size_t>(r) * 200]);
    EXPECT_EQ(firsts, (std::vector<int>{0, 10, 10, 15, 20, 25, 30, 35, 40, 45, 60, 60}));
  }
}

TEST(RavolteCoreCanvas, RowsStopAtTheCanvasEndAndTravelDoesNotWrap) {
  struct Case {
    const char* what;
    uint32_t R;
    uint32_t speed;
    int16_t h;
    size_t canvasBytes;
    uint32_t rows;
  };
  const Case cases[] = {
      // 4000 rows fit exactly half-width rows without compensation.
      {"4500 rows at one per row", 4500, 100000, 0, size_t{kCanvasRows} * kCanvasColumns, kCanvasRows},
      // With compensation (full-width rows from row 1) only 3999 rows fit; the rows past them
      // were once written beyond the canvas. Compensation keeps 400 of them.
      {"compensated, one step of thousands of rows", 200, 4000000000u, 1200, size_t{kCanvasRows} * kCanvasColumns, 400},
      // The step's product (500 x 4e9) does not fit 32 bits: it must not wrap into few rows.
      // 500 x 8600000 is 4.3e9, past 32 bits: wrapped, a step would make no row instead of 86.
      {"a step past 32 bits", 30, 8600000, 0, size_t{kCanvasRows} * kCanvasColumns, 1 + 29 * 86},
      {"a small canvas", 300, 100000, 0, size_t{100} * 200, 100},
  };
  for (const Case& k : cases) {
    CanvasFixture f(k.R, k.speed, k.h, k.canvasBytes);
    buildCanvas(f.c);
    EXPECT_EQ(f.c.canvasRows, k.rows) << k.what;
  }
}

TEST(RavolteCoreCanvas, LateralCompensationWidensTheRowsOrRejects) {
  struct Case {
    const char* what;
    int16_t h;
    uint32_t direction;
    uint32_t width;
    uint32_t rows;
    uint32_t flags;
  };
  const Case cases[] = {
      // 1000 thousandths over P0 = 8 rows: 1/8 pixel per canvas row, 300 rows -> 37 pixels.
      {"shift 1000 a row", 1000, 1, 200 + 299 * 125 / 1000, 300, 0},
      {"shift -1200 a row", -1200, 1, 200 + 299 * 150 / 1000, 300, 0},
      // 8000 over 8 rows: one pixel per row, 299 pixels of spread: wider than 400.
      {"past the row width", 8000, 1, 0, 0, 0x80008000u},
  };
  for (const Case& k : cases) {
    CanvasFixture f(300, 100000, k.h);
    f.c.direction = k.direction;
    buildCanvas(f.c);
    EXPECT_EQ(f.c.canvasColumns, k.width) << k.what;
    EXPECT_EQ(f.c.canvasRows, k.rows) << k.what;
    EXPECT_EQ(f.c.result, k.flags) << k.what;
    if (k.rows > 0) {
      // Each row is padded by its shift.
      const uint8_t* last = f.canvas.data() + static_cast<size_t>(k.rows - 1) * k.width;
      const size_t pad = k.h > 0 ? k.width - 200 : 0;
      EXPECT_EQ(last[pad], (k.rows - 1) % 200) << k.what;
      EXPECT_EQ(last[k.h > 0 ? 0 : 200], 255) << k.what;
    }
  }
}

TEST(RavolteCoreCanvas, AnOffCentreFingerWithTheSpoofMarkIsRejectedBySide) {
  struct Case {
    const char* what;
    uint32_t firstDark, lastDark;  // columns of the canvas that hold the finger
    uint32_t flags;
  };
  const Case cases[] = {
      {"finger from column 70", 70, 199, 0x80041000u},
      {"finger up to column 130", 0, 130, 0x80021000u},
      {"finger centred", 30, 170, 0x1000u},
  };
  for (const Case& k : cases) {
    CanvasFixture f(300, 100000);
    for (uint32_t r = 0; r < 300; ++r) {
      uint8_t* row = f.input.data() + static_cast<size_t>(r) * W;
      for (uint32_t col = 0; col < 200; ++col)
        row[col] = col >= k.firstDark && col <= k.lastDark ? static_cast<uint8_t>((r + col) % 2 ? 40 : 160) : 255;
    }
    f.c.result = 0x1000;
    buildCanvas(f.c);
    EXPECT_EQ(f.c.result, k.flags) << k.what << std::hex << " 0x" << f.c.result;
  }
}

TEST(RavolteCoreVerdict, SpeedPausesSizeDriftAndBrightness) {
  struct Case {
    const char* what;
    uint32_t word;
    int32_t J, S1, S0, rows, S4, centre;
    uint32_t expected;
  };
  const Case cases[] = {
      {"steady", 0, 0, 100, 110, 350, 0, 120, 0},
      {"fast", 0, 0, 230, 260, 350, 0, 120, 0x2},
      {"too fast by mean", 0, 0, 251, 260, 350, 0, 120, 0x80000002u},
      {"too fast by peak", 0, 0, 230, 310, 350, 0, 120, 0x80000002u},
      {"slow", 0, 0, 18, 30, 350, 0, 120, 0x10},
      {"too slow", 0, 0, 14, 30, 350, 0, 120, 0x80000010u},
      {"six pauses", 0, 6, 100, 110, 350, 0, 120, 0x80000001u},
      {"six pauses on a rejected word", 0x80002000u, 6, 100, 110, 350, 0, 120, 0x80002001u},
      {"short canvas", 0, 0, 100, 110, 150, 0, 120, 0x80000004u},
      {"empty canvas is no short one", 0, 0, 100, 110, 0, 0, 120, 0},
      {"drift", 0, 0, 100, 110, 350, 3900, 120, 0x80008000u},
      {"suspect, dark centre", 0x4000, 0, 100, 110, 350, 0, 70, 0x84000u},
      {"suspect, bright centre", 0x4000, 0, 100, 110, 350, 0, 150, 0x14000u},
      {"rejected suspect, dark centre", 0x80002000u, 0, 100, 110, 350, 0, 70, 0x80082000u},
      {"tests after a rejection do not run", 0x80000004u, 0, 14, 310, 150, 9000, 120, 0x80000004u},
  };
  for (const Case& k : cases) {
    CoreContext c;
    c.result = k.word;
    c.J = k.J;
    c.speedMean = k.S1;
    c.speedMax = k.S0;
    c.canvasRows = static_cast<uint32_t>(k.rows);
    c.S4 = k.S4;
    c.centralBrightness = k.centre;
    judge(c);
    EXPECT_EQ(c.result, k.expected) << k.what << std::hex << " 0x" << c.result;
  }
}

TEST(RavolteCoreSpeeds, AZeroTimeStepGivesSpeedZeroAndTheMedianSmooths) {
  CanvasFixture f(200, 0);
  f.times[50] = f.times[42];  // row 42 and its aligned row 50 at one time
  computeSpeeds(f.c);
  // 8 rows x 500 units: 8 x 5e7 / 4000 = 100000 everywhere; one 0 is smoothed away.
  EXPECT_EQ(f.c.speedMean, 100);
  EXPECT_EQ(f.c.speedMin, 100);
  std::vector<uint32_t> v = {9, 1, 5, 7, 3, 8, 2, 6, 4};
  runningMedian(v, 9, 1);
  // Inside: medians of three; the ends take the smoothed values one radius inside.
  EXPECT_EQ(v, (std::vector<uint32_t>{5, 5, 5, 5, 7, 3, 6, 4, 6}));
}

// ---- The whole core on inputs of any shape ----

TEST(RavolteCore, InputsOfAnyShapeGiveAStatusNeverAFault) {
  struct Case {
    const char* what;
    uint32_t columns, rows;
    int times;  // 0 rising, 1 all equal, 2 falling, 3 random
    int content;  // 0 random, 1 flat, 2 stripes moving a row per line
    uint32_t flexVersion;
  };
  const Case cases[] = {
      {"one column", 1, 300, 0, 0, 4},     {"seven columns", 7, 300, 0, 0, 4},
      {"fifty columns", 50, 300, 0, 2, 4}, {"51 rows", 400, 51, 0, 0, 4},
      {"random rows", 400, 1000, 3, 0, 4}, {"equal times", 400, 1000, 1, 2, 4},
      {"falling times", 400, 1000, 2, 2, 4}, {"flat rows", 400, 1000, 0, 1, 4},
      {"moving stripes", 400, 3000, 0, 2, 4}, {"version 0 geometry", 400, 600, 0, 2, 0},
      {"unknown version", 400, 600, 0, 2, 99}, {"narrow side", 260, 600, 3, 0, 3},
  };
  std::mt19937 random(5);
  for (const Case& k : cases) {
    std::vector<uint8_t> input(static_cast<size_t>(k.columns) * k.rows);
    for (uint32_t r = 0; r < k.rows; ++r)
      for (uint32_t col = 0; col < k.columns; ++col) {
        uint8_t& b = input[static_cast<size_t>(r) * k.columns + col];
        b = k.content == 0 ? static_cast<uint8_t>(random()) : k.content == 1 ? 128 : static_cast<uint8_t>(((r + col) / 4) % 2 ? 30 : 220);
      }
    std::vector<uint32_t> times(k.rows);
    for (uint32_t r = 0; r < k.rows; ++r)
      times[r] = k.times == 0 ? 500 * r : k.times == 1 ? 7 : k.times == 2 ? 4000000000u - 500 * r : static_cast<uint32_t>(random());
    std::vector<uint8_t> canvas(static_cast<size_t>(kCanvasRows) * kCanvasColumns, 255);
    uint32_t columns = kCanvasColumns, rows = kCanvasRows;
    CoreCall call{input.data(), k.columns, k.rows, canvas.data(), &columns, &rows, k.flexVersion, 1, times.data(), 0, 0};
    const uint32_t word = IntegerCore().Reconstruct(call);
    EXPECT_LE(static_cast<uint64_t>(columns) * rows, canvas.size()) << k.what;
    EXPECT_LE(columns, kCanvasColumns) << k.what;
    (void)word;
  }
  // Missing pieces and too few rows leave the canvas size alone.
  std::vector<uint8_t> input(400 * 50, 0), canvas(static_cast<size_t>(kCanvasRows) * kCanvasColumns, 255);
  std::vector<uint32_t> times(50, 0);
  uint32_t columns = kCanvasColumns, rows = kCanvasRows;
  CoreCall call{input.data(), 400, 50, canvas.data(), &columns, &rows, 4, 0, times.data(), 0, 0};
  EXPECT_EQ(IntegerCore().Reconstruct(call), kCoreTooFewRows);
  call.rows = 51;
  call.columns = 0;
  EXPECT_EQ(IntegerCore().Reconstruct(call), kCoreTooFewRows);
  call.input = nullptr;
  EXPECT_EQ(IntegerCore().Reconstruct(call), kCoreNoInput);
  EXPECT_EQ(columns, kCanvasColumns);
  EXPECT_EQ(rows, kCanvasRows);
}

// ---- Simulated swipes through the processor ----

TEST(RavolteCoreSwipes, TheRingPrintRebuildsAndTheVerdictFollowsTheSwipe) {
  // Quality flags as the engine leaves them (the rejection is the status, not a flag).
  struct Case {
    const char* profile;
    uint32_t flags;  // the flags that must be raised
    bool rejected;
    uint32_t seed = 0;  // the noise draw, 0 for the profile's own
  };
  // At 2.8 rows per line the alignment holds on some noise draws only (it fails on about a
  // quarter of real prints too); draw 1 keeps it, so that the speed verdict is what is judged.
  const Case cases[] = {
      {"normal", 0, false},          {"reverse", 0, false},     {"pause", 0, false},
      {"too-fast", 0x2, true, 1},    {"slow", 0x10, false},     {"too-slow", 0x10, true},
      {"many-pauses", 0x1, true},    {"too-much-drift", 0x8000, true},
  };
  for (const Case& k : cases) {
    sim::FlexGroundTruth truth;
    SensorData sd = test::flexCapture(
        k.profile, [&](sim::FlexSwipeDescription& d) { d.seed = k.seed ? k.seed : d.seed; }, &truth);
    Ravolte_ImageProcessor processor;
    processor.Process(sd);
    EXPECT_EQ(sd.GetStatus() == 1, k.rejected) << k.profile << " status " << sd.GetStatus();
    const uint32_t flags = sd.GetQualityFlags();
    EXPECT_EQ(flags & k.flags, k.flags) << k.profile << std::hex << " 0x" << flags;
    if (k.flags == 0) {
      EXPECT_EQ(flags, 0u) << k.profile << std::hex << " 0x" << flags;
    }
    if (k.rejected) continue;
    const int rows = static_cast<int>(sd.ImageData().Rows());
    ASSERT_GE(rows, 200) << k.profile;
    const std::vector<uint8_t> out = sim::processedImageBytes(sd);
    sim::FidelityImage o{out.data(), rows, static_cast<int>(sd.ImageData().Cols()), nullptr};
    sim::FidelityImage t{truth.image.data(), truth.rows, truth.columns, truth.mask.data()};
    const int main = -sim::kFlexTruthMainColumn;
    const sim::Fidelity f = sim::measureFidelity(o, t, sim::FidelitySearch{-rows, truth.rows, main - 40, main + 40});
    EXPECT_GE(f.ncc, 0.4) << k.profile;  // a lost alignment falls far below
  }
}

}  // namespace
}  // namespace zel
