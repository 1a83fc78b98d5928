// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex processor: its build steps one by one, and whole captures through a recording
// reconstruction core (the settings, the anti-spoof verdict, the direction and the flags).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "image/processing/flex_fixture.h"
#include "image/processing/image_processing_engine.h"
#include "image/processing/ravolte_anti_spoof.h"
#include "image/processing/ravolte_core.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/processing/ravolte_steps.h"
#include "image/sensor_data.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using ravolte::kLineBytes;

// ---- Steps ----

TEST(RavolteUnfold, SegmentsLandWhereTheGeometryPutsThem) {
  std::vector<uint8_t> row(266);
  std::iota(row.begin(), row.end(), 0);  // byte i holds i: the unfolded bytes name their source
  struct Run {
    int from, count, first, step;  // unfolded columns from ... from + count - 1; -1 first: white
  };
  struct Case {
    uint32_t version;
    std::vector<Run> runs;
  } cases[] = {
      // 200 image bytes, 68 white, 32 side bytes, 1 white, 32 side bytes and 67 white bytes.
      {4, {{0, 200, 66, 1}, {200, 68, -1, 0}, {268, 32, 64, -1}, {300, 1, -1, 0}, {301, 32, 31, -1}, {333, 67, -1, 0}}},
      // One side segment of 64.
      {0, {{0, 200, 66, 1}, {200, 36, -1, 0}, {236, 64, 64, -1}, {300, 100, -1, 0}}},
      // The default row (any version not listed): gap 64, centre gap 35.
      {9, {{0, 200, 66, 1}, {200, 35, -1, 0}, {235, 32, 64, -1}, {267, 64, -1, 0}, {331, 32, 31, -1}, {363, 37, -1, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(400, 7);
    ravolte::unfoldRow(row.data(), ravolte::geometryFor(c.version), out.data());
    int covered = 0;
    for (const Run& r : c.runs) {
      for (int i = 0; i < r.count; ++i) {
        const uint8_t expected = static_cast<uint8_t>(r.first < 0 ? 255 : r.first + r.step * i);
        ASSERT_EQ(out[r.from + i], expected) << "version " << c.version << " column " << r.from + i;
      }
      covered += r.count;
    }
    EXPECT_EQ(covered, 400) << c.version;
  }
}

// Lines whose band columns hold a pattern of the given variance per row.
std::vector<uint8_t> bandLines(const std::vector<int>& amplitude) {
  std::vector<uint8_t> lines(amplitude.size() * kLineBytes, 120);
  for (size_t r = 0; r < amplitude.size(); ++r)
    for (int c = 0; c < 266; ++c)
      lines[r * kLineBytes + 6 + c] = static_cast<uint8_t>(120 + ((c + static_cast<int>(r)) % 2 ? amplitude[r] : -amplitude[r]));
  return lines;
}

TEST(RavolteFingerRows, TheBandEndsWhereTheRowVarianceDrops) {
  // 200 rows: ridges (variance 3600) up to row 139, then an empty sensor.
  std::vector<int> amplitude(200, 0);
  std::fill(amplitude.begin(), amplitude.begin() + 140, 60);
  std::vector<uint8_t> lines = bandLines(amplitude);
  const ravolte::FingerRows found = ravolte::findFingerRows(lines.data(), 200, kLineBytes, 68, 134);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.start, 0);
  // k = 10: the drop over k rows reaches a tenth of the range within k rows of the edge.
  EXPECT_GE(found.end, 130);
  EXPECT_LE(found.end, 150);

  // Row variances that differ by less than 501 hold no finger; nor does a band of no width.
  std::vector<int> faint(200, 0);
  std::fill(faint.begin(), faint.begin() + 140, 22);  // 484
  lines = bandLines(faint);
  EXPECT_FALSE(ravolte::findFingerRows(lines.data(), 200, kLineBytes, 68, 134).found);
  std::fill(faint.begin(), faint.begin() + 140, 23);  // 529
  lines = bandLines(faint);
  EXPECT_TRUE(ravolte::findFingerRows(lines.data(), 200, kLineBytes, 68, 134).found);
  EXPECT_FALSE(ravolte::findFingerRows(lines.data(), 200, kLineBytes, 68, 68).found);
  EXPECT_FALSE(ravolte::findFingerRows(lines.data(), 0, kLineBytes, 68, 134).found);
}

TEST(RavolteDarkness, TheLastTenLinesOfTheMainSegment) {
  std::vector<uint8_t> lines(30 * kLineBytes, 0);
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 266; ++c) {
      uint8_t v = 128;
      if (r >= 20 && c >= 50 && c < 200) v = 118;  // 10 darker: counts for direction 0
      if (r >= 20 && c < 50) v = 108;              // only direction 1 reads these
      lines[r * kLineBytes + 6 + c] = v;
    }
  EXPECT_EQ(ravolte::darkness(lines.data(), 30, 0), 10 << 20);
  // Columns 0 ... 149: 50 at 20, 100 at 10.
  EXPECT_EQ(ravolte::darkness(lines.data(), 30, 1), static_cast<int32_t>((50 * 20 + 100 * 10) * (int64_t{1} << 20) / 150));
  EXPECT_EQ(ravolte::darkness(lines.data(), 9, 0), 0);
}

std::vector<uint8_t> stampedLines(const std::vector<uint32_t>& stamps) {
  std::vector<uint8_t> lines(stamps.size() * kLineBytes, 0);
  for (size_t i = 0; i < stamps.size(); ++i) {
    const uint32_t raw = stamps[i] >> 4;
    lines[i * kLineBytes + 2] = static_cast<uint8_t>(raw & 0xFF);
    lines[i * kLineBytes + 3] = static_cast<uint8_t>(raw >> 8);
  }
  return lines;
}

TEST(RavolteRowTimes, RisingInProcessingOrderAcrossWrapsAndGaps) {
  struct Case {
    const char* what;
    std::vector<uint32_t> stamps;
    uint32_t direction;
    std::vector<uint32_t> times;
    int32_t gap;
  } cases[] = {
      {"steady", {1000, 1504, 2000, 2496, 3008}, 1, {0, 500, 1000, 1500, 2000}, 0},
      {"reversed for direction 0", {1000, 1504, 2000, 2496, 3008}, 0, {0, 500, 1000, 1500, 2000}, 0},
      {"a 20-bit wrap", {0xFFC10, 0xFFE00, 0x00100, 0x00300, 0x00500}, 1, {0, 500, 1000, 1500, 1500}, 0},
      {"a stamp out of order", {1000, 1504, 1200, 2496, 3008}, 1, {0, 500, 1000, 1500, 2000}, 0},
      {"the last stamp behind", {1000, 1504, 2000, 2496, 1008}, 1, {0, 500, 1000, 1500, 2000}, 0},
      // Three lost lines (a rise of 2000) early in the capture: the gap line.
      {"an early gap", {1000, 1504, 3504, 4000, 4496, 5008, 5504, 6000, 6496, 7008, 7504, 8000},
       1, {0, 500, 2500, 3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000}, 2},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> lines = stampedLines(c.stamps);
    // A band of 1000 lines allows rises up to 5000 after the first quarter.
    const ravolte::RowTimes t = ravolte::rowTimes(lines.data(), static_cast<uint32_t>(c.stamps.size()), c.direction, 0, 1000);
    if (std::string(c.what) == "a 20-bit wrap") {
      // 0xFFC10 + 16 and 0xFFE00 + 16 fall into neighbouring ticks; the wrap adds 2^20.
      EXPECT_TRUE(std::is_sorted(t.times.begin(), t.times.end())) << c.what;
      EXPECT_EQ(t.times.back() - t.times.front(), ((0x100500 + 16) / 500 - (0xFFC10 + 16) / 500) * 500u) << c.what;
    } else {
      EXPECT_EQ(t.times, c.times) << c.what;
    }
    EXPECT_EQ(t.gapLine, c.gap) << c.what;
  }
  // After the first quarter a rise counts as a gap only above the band's allowance.
  std::vector<uint32_t> stamps;
  for (uint32_t i = 0; i < 400; ++i) stamps.push_back(1008 + 500 * i + (i >= 300 ? 1000 : 0));
  const std::vector<uint8_t> lines = stampedLines(stamps);
  EXPECT_EQ(ravolte::rowTimes(lines.data(), 400, 1, 0, 399).gapLine, 0) << "a rise of 1500 within 1500";
  EXPECT_EQ(ravolte::rowTimes(lines.data(), 400, 1, 0, 100).gapLine, 300) << "allowance 500";
  std::vector<uint32_t> late;
  for (uint32_t i = 0; i < 400; ++i) late.push_back(1008 + 500 * i + (i >= 300 ? 1500 : 0));
  const std::vector<uint8_t> lateLines = stampedLines(late);
  EXPECT_EQ(ravolte::rowTimes(lateLines.data(), 400, 1, 0, 399).gapLine, 300);
  EXPECT_EQ(ravolte::rowTimes(lateLines.data(), 400, 1, 0, 499).gapLine, 0) << "a rise of 2000 within 2000";
}

TEST(RavolteTrim, AGapInsideTheBandCutsTheNearerEnd) {
  struct Case {
    int32_t gap, end, start, newEnd, newStart;
  } cases[] = {
      {350, 400, 0, 350, 0},    // beyond three quarters: the end moves
      {50, 400, 0, 400, 50},    // within the first quarter: the start moves
      {200, 400, 0, 400, 0},    // in the middle: kept
      {0, 400, 0, 400, 0},      // no gap line
      {450, 400, 0, 400, 0},    // outside the band
  };
  for (const Case& c : cases) {
    int32_t end = c.end, start = c.start;
    ravolte::trimAtGap(c.gap, &end, &start);
    EXPECT_EQ(end, c.newEnd) << c.gap;
    EXPECT_EQ(start, c.newStart) << c.gap;
  }
}

TEST(RavolteCopyOut, FourHundredRowsKeptAndTurnedForDirectionZero) {
  // Canvas rows hold their row number (mod 256) in the first column, the column in the rest.
  std::vector<uint8_t> canvas(4000 * 400, 255);
  auto fill = [&](uint32_t rows, uint32_t columns) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < columns; ++c) canvas[r * columns + c] = static_cast<uint8_t>(c == 0 ? r % 256 : c);
  };
  fill(450, 200);
  ravolte::Built one = ravolte::copyOut(canvas.data(), 450, 200, 1);
  ASSERT_EQ(one.rows, 400);
  ASSERT_EQ(one.columns, 200);
  EXPECT_EQ(one.image[0], 50) << "direction 1 keeps canvas rows 50 ... 449";
  EXPECT_EQ(one.image[399 * 200], 449 % 256);
  EXPECT_EQ(one.image[5], 5);
  ravolte::Built zero = ravolte::copyOut(canvas.data(), 450, 200, 0);
  ASSERT_EQ(zero.rows, 400);
  EXPECT_EQ(zero.image[399 * 200 + 199], 0) << "the first canvas row ends up last and mirrored";
  EXPECT_EQ(zero.image[199], 399 % 256);
  EXPECT_EQ(zero.image[0], 199);
  // 400 rows of 400 columns fill the result exactly; one column more does not fit.
  EXPECT_EQ(ravolte::copyOut(canvas.data(), 450, 400, 1).rows, 400);
  EXPECT_TRUE(ravolte::copyOut(canvas.data(), 450, 401, 1).image.empty());
  // A core that reports more rows than the canvas has: the copy stays inside it.
  const ravolte::Built tall = ravolte::copyOut(canvas.data(), 9000, 400, 1);
  EXPECT_EQ(tall.rows, 400);
}

TEST(RavolteFlags, CoreWordAndResultFlagsMapIntoQualityFlags) {
  struct Merge {
    uint32_t flags, word, direction, merged;
  } merges[] = {
      {0, 0x80002000u, 0, 0x80002000u},
      {0x4000, 0x10, 0, 0x4010},        // the initial flags stay
      {0, 0x1000 | 0x20000, 0, 0x21000},  // 0x20000 set, direction 0
      {0, 0x1000 | 0x20000, 1, 0x41000},
      {0, 0x1000 | 0x40000, 0, 0x41000},  // 0x20000 clear, direction 0
      {0, 0x1000 | 0x40000, 1, 0x21000},
      {0, 0x20000, 0, 0},                 // not carried without 0x1000
      {0, 0x4000, 0, 0},                  // the core does not set 0x4000
  };
  for (const Merge& m : merges)
    EXPECT_EQ(ravolte::mergeCoreResult(m.flags, m.word, m.direction), m.merged) << std::hex << m.word;

  struct Map {
    uint32_t flags, swipeDirection, quality;
    bool reject;
  } maps[] = {
      {0x80002000u, 0, 0x2000, true},
      {0x2 | 0x10 | 0x4 | 0x1 | 0x8000 | 0x80, 0, 0x2 | 0x10 | 0x4 | 0x1 | 0x8000 | 0x80, false},
      {0x4000, 0, 0x4000, false},
      {0x4000 | 0x80000 | 0x10000, 0, 0x84000, false},
      {0x4000 | 0x10000, 0, 0x14000, false},
      {0x10000, 0, 0, false},
      {0x1000 | 0x20000, 0, 0x21000, false},
      {0x1000 | 0x20000, 1, 0x41000, false},
      {0x1000 | 0x40000, 0, 0x41000, false},
      {0x1000 | 0x40000, 2, 0x21000, false},
  };
  for (const Map& m : maps) {
    bool reject = false;
    EXPECT_EQ(ravolte::qualityFlagsOf(m.flags, m.swipeDirection, &reject), m.quality) << std::hex << m.flags;
    EXPECT_EQ(reject, m.reject) << std::hex << m.flags;
  }
}

TEST(RavolteLines, EveryChannelShapeStaysInsideTheLine) {
  SensorData sd = test::flexCapture("normal");
  std::vector<uint8_t> lines;
  ASSERT_TRUE(ravolte::rebuildLines(sd, 4000, &lines));
  ASSERT_EQ(lines.size(), sd.ImageRows() * static_cast<size_t>(kLineBytes));
  const uint8_t* line = lines.data() + 100 * kLineBytes;
  EXPECT_EQ(line[0], 1);
  EXPECT_EQ(line[1], 254);
  const uint32_t stamp = static_cast<uint32_t>(sd.TimeStampAt(100)) >> 4;
  EXPECT_EQ(line[2] | (line[3] << 8), static_cast<int>(stamp & 0xFFFF));
  EXPECT_EQ(line[4], 128 - 96 + (static_cast<int>(sd.S0At(100)) + 96));
  for (uint32_t c : {0u, 65u, 133u, 265u})
    EXPECT_EQ(line[6 + 265 - c], 255 - (static_cast<int>(sd.ImageData().Get(100, c)) + 128)) << c;
  EXPECT_EQ(line[272], 128 + 32) << "rate gain as a sensor byte";
  EXPECT_EQ(line[273], 128 + 56);
  EXPECT_EQ(line[274], 8) << "the ADC offset as a 16-bit number";
  EXPECT_EQ(line[275], 0);

  // Image channels of another width never fit the line; short per-row channels read -128.
  for (uint32_t columns : {0u, 200u, 267u, 292u, 1000u}) {
    SensorData odd;
    odd.ImageData().SetSize(60, columns);
    EXPECT_FALSE(ravolte::rebuildLines(odd, 4000, &lines)) << columns;
  }
  SensorData sparse;
  sparse.ImageData().SetSize(60, 266);
  sparse.S0S1Data().SetSize(3, 1);
  ASSERT_TRUE(ravolte::rebuildLines(sparse, 4000, &lines));
  EXPECT_EQ(lines[59 * kLineBytes + 4], 0);
  EXPECT_EQ(lines[59 * kLineBytes + 272], 0);
}

// ---- Whole captures ----

// Records what the processor hands the core and answers as told.
class RecordingCore : public ravolte::ReconstructionCore {
 public:
  struct Seen {
    int calls = 0;
    ravolte::CoreCall call;
    std::vector<uint8_t> input;
    std::vector<uint32_t> times;
  };
  // The canvas rows it makes read 10, row `marked` 200.
  explicit RecordingCore(Seen* seen, uint32_t extraFlags = 0, uint32_t rows = 0, uint32_t marked = 0)
      : m_seen(seen), m_extra(extraFlags), m_rows(rows), m_marked(marked) {}
  uint32_t Reconstruct(const ravolte::CoreCall& call) override {
    ++m_seen->calls;
    m_seen->call = call;
    m_seen->input.assign(call.input, call.input + static_cast<size_t>(call.rows) * call.columns);
    m_seen->times.assign(call.rowTimes, call.rowTimes + call.rows);
    const uint32_t rows = m_rows != 0 ? m_rows : std::min(call.rows, 4000u);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < 200; ++c) call.canvas[r * 200 + c] = r == m_marked ? 200 : 10;
    *call.canvasColumns = 200;
    *call.canvasRows = rows;
    return call.initialFlags | m_extra;
  }

 private:
  Seen* m_seen;
  uint32_t m_extra;
  uint32_t m_rows;
  uint32_t m_marked;
};

std::atomic<uint32_t> gLevel{1};
uint32_t testLevel() { return gLevel.load(); }

class RavolteProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ravolte::resetAntiSpoofParametersForTesting();
    Ravolte_ImageProcessor::SetSecurityLevelSource(&testLevel);
    gLevel = 1;
  }
  void TearDown() override {
    key(platform::RegistryRoot::localMachine).deleteValue("parameter0");
    key(platform::RegistryRoot::currentUser).deleteValue("EnableSpoofCrop");
    Ravolte_ImageProcessor::SetSecurityLevelSource(nullptr);
  }
  static platform::RegistryKey key(platform::RegistryRoot root) {
    platform::RegistryKey k;
    EXPECT_EQ(platform::Registry::Default().createKey(root, "SOFTWARE\\Kelvarin\\kx9", &k), platform::Status::ok);
    return k;
  }
  static void applySpoofResult(uint32_t on) { key(platform::RegistryRoot::localMachine).writeDword("parameter0", on); }
  static void spoofCrop(uint32_t on) { key(platform::RegistryRoot::currentUser).writeDword("EnableSpoofCrop", on); }

  // Runs the processor with a recording core.
  static int32_t run(SensorData& sd, RecordingCore::Seen* seen, uint32_t extra = 0, uint32_t rows = 0,
                     uint32_t marked = 0) {
    Ravolte_ImageProcessor processor(std::make_unique<RecordingCore>(seen, extra, rows, marked));
    return processor.Process(sd);
  }
};

TEST_F(RavolteProcessorTest, ALiveSwipeReachesTheCoreAsTheGeometrySaysAndComesBackTurned) {
  sim::FlexGroundTruth truth;
  SensorData sd = test::flexCapture("normal", &truth);
  const SensorData original = sd;
  RecordingCore::Seen seen;
  ASSERT_EQ(run(sd, &seen), 0);
  EXPECT_EQ(sd.GetStatus(), 0u);
  EXPECT_EQ(sd.GetQualityFlags(), 0u);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.call.columns, 400u);
  EXPECT_EQ(seen.call.flexVersion, 4u);
  EXPECT_EQ(seen.call.direction, 0u);
  // The band starts at the anti-spoof test's first finger row (the crop is on by default).
  EXPECT_NEAR(sd.GetSpoofFirstRow(), truth.firstSwipeLine - 10, 8) << "the finger lands after line 30";
  EXPECT_GT(seen.call.rows, static_cast<uint32_t>(truth.liftLine - truth.firstSwipeLine) * 8 / 10);
  // Rising times, one tick a row; the darkness of the empty tail: v0 = -10 is 1 + v = -9.
  for (size_t i = 1; i < seen.times.size(); ++i) ASSERT_EQ(seen.times[i] - seen.times[i - 1], 500u) << i;
  EXPECT_NEAR(seen.call.darkness / 1048576.0, -9.0, 0.5);
  // Direction 0: the last band line is the first row, unfolded main segment first (sensor
  // column 66 + j at j, as 127 - value).
  const int lastLine = sd.GetSpoofFirstRow() + static_cast<int>(seen.call.rows) - 1;
  for (int j : {0, 100, 199})
    EXPECT_EQ(seen.input[j], 127 - static_cast<int>(original.ImageData().Get(lastLine, 66 + j))) << j;
  EXPECT_EQ(seen.input[268], 127 - static_cast<int>(original.ImageData().Get(lastLine, 64)));
  EXPECT_EQ(seen.input[332], 127 - static_cast<int>(original.ImageData().Get(lastLine, 0)));
  // The core's canvas comes back flipped both ways: its first row is the image's last.
  const uint32_t rows = std::min(seen.call.rows, 400u);
  ASSERT_EQ(sd.ImageData().Rows(), rows);
  ASSERT_EQ(sd.ImageData().Cols(), 200u);
  EXPECT_EQ(sd.ImageData().GetMaxFingerRow(), rows - 1);
  EXPECT_NE(sd.ImageData().Get(rows - 1, 0), sd.ImageData().Get(0, 0)) << "canvas row 0 is the image's last";
  EXPECT_EQ(sd.ImageData().Get(rows - 2, 0), sd.ImageData().Get(0, 0));
  EXPECT_EQ(sd.GetDPI(), 500u);
  EXPECT_EQ(sd.GetYAxisDPI(), 250u);
  EXPECT_TRUE(sd.IsProcessorApplied(kRavolteProcessorID));
}

TEST_F(RavolteProcessorTest, SpoofsFailAtEveryLevelOnlyWhenTheResultIsApplied) {
  struct Case {
    const char* profile;
    uint32_t applied;
    uint32_t quality;
    uint32_t status;
  } cases[] = {
      {"normal", 1, 0, 0},
      {"reverse", 1, 0, 0},
      {"spoof", 1, 0x4000, 1},
      {"flat-spoof", 1, 0x4000, 1},
      {"spoof", 0, 0, 0},  // the verdict never reaches the flags
  };
  for (const Case& c : cases) {
    applySpoofResult(c.applied);
    const SensorData capture = test::flexCapture(c.profile);
    for (uint32_t level = 1; level <= 3; ++level) {
      gLevel = level;
      SensorData sd = capture;
      ImageProcessingEngine engine;
      engine.InstallProcessor(std::make_unique<Ravolte_ImageProcessor>());
      const int32_t result = engine.GetProcessedSensorData(sd);
      EXPECT_EQ(sd.GetQualityFlags(), c.status ? (c.quality | 0x80000000u) : c.quality)
          << c.profile << " applied " << c.applied << " level " << level;
      EXPECT_EQ(sd.GetStatus(), c.status) << c.profile;
      EXPECT_EQ(result, c.status ? -1 : 0) << c.profile;
      EXPECT_GT(sd.ImageData().Rows(), 100u) << "an image is built either way";
    }
  }
}

TEST_F(RavolteProcessorTest, ASuspectReplicaCarriesTheDirectionBits) {
  // 0x1000 with SwipeDirection 1 gains 0x20000 before the build, and the flag mapping then
  // adds 0x40000 for a non-zero direction as well; with direction 0 neither is added.
  applySpoofResult(1);
  struct Case {
    int offset;
    uint32_t direction;
    uint32_t quality;
  } cases[] = {{200, 0, 0x80001000u}, {-200, 1, 0x80061000u}};
  for (const Case& c : cases) {
    SensorData sd = test::flexCapture("spoof", [&](sim::FlexSwipeDescription& d) {
      d.sidewaysOffset = c.offset;
      d.direction = d.physicalDirection = c.direction;
    });
    ImageProcessingEngine engine;
    engine.InstallProcessor(std::make_unique<Ravolte_ImageProcessor>());
    EXPECT_EQ(engine.GetProcessedSensorData(sd), -1);
    EXPECT_EQ(sd.GetQualityFlags(), c.quality) << std::hex << sd.GetQualityFlags();
  }
}

TEST_F(RavolteProcessorTest, AShortFingerRangeIsRejectedWhenTheResultIsApplied) {
  // A quick swipe from near the tip: the finger covers fewer than 100 lines.
  auto adjust = [](sim::FlexSwipeDescription& d) { d.landing = 150, d.speed = d.speed2 = 2.8; };
  const SensorData capture = test::flexCapture("normal", adjust);
  {
    SensorData sd = capture;
    std::vector<uint32_t> times;
    sd.GetRowTimes(times);
    const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(sd, times, 1);
    ASSERT_EQ(out.result, 0u);
    ASSERT_LT(out.lastRow - out.firstRow + 1, 100) << "the fixture must give a short range";
    ASSERT_GT(out.lastRow, out.firstRow);
  }
  for (uint32_t applied : {0u, 1u}) {
    applySpoofResult(applied);
    SensorData sd = capture;
    RecordingCore::Seen seen;
    run(sd, &seen);
    EXPECT_EQ(sd.GetQualityFlags(), applied ? 0x14000u : 0u) << applied;
    EXPECT_EQ(sd.GetStatus(), applied) << applied;
  }
}

TEST_F(RavolteProcessorTest, TheSpoofCropCutsBandAToTheFingerRows) {
  const SensorData capture = test::flexCapture("normal");
  RecordingCore::Seen cropped, whole;
  SensorData a = capture, b = capture;
  run(a, &cropped);
  spoofCrop(0);
  run(b, &whole);
  ASSERT_GT(a.GetSpoofFirstRow(), 0);
  EXPECT_EQ(whole.call.rows - cropped.call.rows, static_cast<uint32_t>(a.GetSpoofFirstRow()))
      << "without the crop band A starts at line 0";
}

TEST_F(RavolteProcessorTest, DirectionTwoIsDetectedBothWays) {
  struct Case {
    const char* profile;
    uint32_t detected;
  } cases[] = {{"normal", 0}, {"reverse", 1}};
  for (const Case& c : cases) {
    SensorData sd = test::flexCapture(c.profile, [](sim::FlexSwipeDescription& d) { d.direction = 2; });
    ASSERT_EQ(sd.GetSwipeDirection(), 2u);
    SensorData processed = sd;
    RecordingCore::Seen seen;
    run(processed, &seen);
    EXPECT_EQ(seen.call.direction, c.detected) << c.profile;
    // And by row matching alone, when the band ends give no answer.
    std::vector<uint8_t> lines;
    ASSERT_TRUE(ravolte::rebuildLines(sd, 4000, &lines));
    const uint32_t rows = static_cast<uint32_t>(lines.size() / kLineBytes);
    const ravolte::FingerRows band = ravolte::findFingerRows(lines.data(), rows, kLineBytes, 68, 134);
    EXPECT_EQ(ravolte::detectDirection(lines.data(), rows, 2, band, band), c.detected) << c.profile;
  }
  // Other stored values count as 0; band ends far apart decide at once.
  ravolte::FingerRows a, b;
  a.end = 300, b.end = 320;
  EXPECT_EQ(ravolte::detectDirection(nullptr, 0, 2, a, b), 0u);
  b.end = 280;
  EXPECT_EQ(ravolte::detectDirection(nullptr, 0, 2, a, b), 1u);
  EXPECT_EQ(ravolte::detectDirection(nullptr, 0, 7, a, b), 0u);
}

TEST_F(RavolteProcessorTest, TheCoresWordBecomesTheCapturesFlags) {
  struct Case {
    uint32_t word;
    uint32_t quality;
    int32_t result;
  } cases[] = {
      {0x80002000u, 0x80002000u, -1},
      {0x10, 0x10, 0},
      {0x80000004u, 0x80000004u, -1},
  };
  for (const Case& c : cases) {
    SensorData sd = test::flexCapture("normal");
    ImageProcessingEngine engine;
    RecordingCore::Seen seen;
    engine.InstallProcessor(std::make_unique<Ravolte_ImageProcessor>(std::make_unique<RecordingCore>(&seen, c.word)));
    EXPECT_EQ(engine.GetProcessedSensorData(sd), c.result) << std::hex << c.word;
    EXPECT_EQ(sd.GetQualityFlags(), c.quality) << std::hex << c.word;
  }
  // A canvas of 450 rows with direction 1 keeps canvas rows 50 ... 449.
  SensorData sd = test::flexCapture("reverse");
  RecordingCore::Seen seen;
  run(sd, &seen, 0, 450, 50);
  ASSERT_EQ(seen.call.direction, 1u);
  ASSERT_EQ(sd.ImageData().Rows(), 400u);
  EXPECT_NE(sd.ImageData().Get(0, 0), sd.ImageData().Get(1, 0)) << "canvas row 50 is the first kept";
  EXPECT_EQ(sd.ImageData().Get(1, 0), sd.ImageData().Get(399, 0));
}

TEST_F(RavolteProcessorTest, CapturesThatCannotBeBuiltAreRejectedCleanly) {
  // 50 image rows: rejected, no flags, the image as it was.
  SensorData short50 = test::flexCapture("normal");
  short50.ImageData().SetSize(50, 266);
  RecordingCore::Seen seen;
  EXPECT_EQ(run(short50, &seen), -1);
  EXPECT_EQ(short50.GetStatus(), 1u);
  EXPECT_EQ(short50.GetQualityFlags(), 0u);
  EXPECT_EQ(short50.ImageData().Rows(), 50u);
  EXPECT_EQ(seen.calls, 0);

  // A played-back capture of a foreign shape: an error line, no core call, nothing overrun.
  platform::RecordingDebugOutput debug;
  platform::DebugOutputSink* previous = platform::setDebugOutputSink(&debug);
  VTrace::setEnabledFlag(true);
  for (uint32_t columns : {240u, 267u, 292u, 2000u}) {
    SensorData odd = test::flexCapture("normal");
    const uint32_t rows = odd.ImageRows();
    odd.ImageData().Clear(true);
    odd.ImageData().SetSize(rows, columns);
    EXPECT_EQ(run(odd, &seen), -1) << columns;
    EXPECT_EQ(odd.GetStatus(), 1u) << columns;
    EXPECT_EQ(odd.ImageData().Cols(), columns) << "the image is left as it was";
  }
  VTrace::setEnabledFlag(false);
  platform::setDebugOutputSink(previous);
  EXPECT_EQ(seen.calls, 0);
  std::string text;
  for (const std::string& line : debug.lines()) text += line;
  EXPECT_NE(text.find("the flex line holds 266"), std::string::npos) << text;

  // No finger contrast: no core call, no image, and the capture is not passed as produced.
  SensorData blank = test::flexCapture("normal");
  for (uint32_t r = 0; r < blank.ImageRows(); ++r)
    for (uint32_t c = 0; c < 266; ++c) blank.ImageData().Set(r, c, -10.0f);
  EXPECT_EQ(run(blank, &seen), -1);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(blank.ImageRows(), 0u);
  EXPECT_EQ(blank.GetStatus(), 1u);
  EXPECT_EQ(blank.GetQualityFlags(), 0u) << "no flag of its own";
}

TEST_F(RavolteProcessorTest, PlayedBackCapturesOfAnyChannelShapeAreProcessedWithinTheirChannels) {
  applySpoofResult(1);
  const SensorData capture = test::flexCapture("spoof");
  const uint32_t rows = capture.ImageRows();
  auto resize = [](VArray& channel, uint32_t r, uint32_t c) {
    VArray copy = channel;
    channel.Clear(true);
    channel.SetSize(r, c);
    for (uint32_t i = 0; i < std::min(r, copy.Rows()); ++i)
      for (uint32_t j = 0; j < std::min(c, copy.Cols()); ++j) channel.Set(i, j, copy.Get(i, j));
  };
  const struct {
    const char* what;
    std::function<void(SensorData&)> spoil;
  } cases[] = {
      {"time stamps short", [&](SensorData& sd) { resize(sd.TimeStampData(), rows / 2, 1); }},
      {"no time stamps", [&](SensorData& sd) { sd.TimeStampData().Clear(true); }},
      {"calibration with one column", [&](SensorData& sd) { resize(sd.S0S1Data(), rows, 1); }},
      {"gains and offset absent", [&](SensorData& sd) {
         sd.ImageGainData().Clear(true);
         sd.RateGainData().Clear(true);
         sd.AdcOffsetData().Clear(true);
       }},
      {"alternative lines of 3 columns", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), 40, 3); }},
      {"alternative lines of 273 columns", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), sd.AntiSpoofAltData().Rows(), 273); }},
      {"alternative lines wider than a line", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), 30, 400); }},
      {"one alternative line", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), 1, 292); }},
      {"as many alternative lines as rows", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), rows, 292); }},
      {"more alternative lines than rows", [&](SensorData& sd) { resize(sd.AntiSpoofAltData(), rows + 50, 292); }},
      {"alternative stamps all 0xFFFF", [&](SensorData& sd) {
         for (uint32_t i = 0; i < sd.AntiSpoofAltData().Rows(); ++i) {
           sd.AntiSpoofAltData().Set(i, 2, 255);
           sd.AntiSpoofAltData().Set(i, 3, 255);
         }
       }},
      {"baselines of 10 columns", [&](SensorData& sd) {
         for (int b = 0; b < kBaselineCount; ++b) resize(sd.BaselineData(static_cast<Baseline>(b)), 1, 10);
       }},
      {"inline readings of one column", [&](SensorData& sd) { resize(sd.AntiSpoofData(), rows, 1); }},
      {"NaN and huge samples", [&](SensorData& sd) {
         for (uint32_t r = 0; r < rows; r += 3) {
           sd.ImageData().Set(r, r % 266, std::numeric_limits<float>::quiet_NaN());
           sd.ImageData().Set(r, (r + 7) % 266, 1e30f);
           sd.TimeStampData().Set(r, 0, -1e30f);
         }
         for (uint32_t i = 0; i < sd.AntiSpoofAltData().Rows(); i += 2)
           sd.AntiSpoofAltData().Set(i, 100, std::numeric_limits<float>::infinity());
       }},
      {"spoof rows far outside the image", [&](SensorData& sd) {
         sd.AntiSpoofAltData().Clear(true);  // the test does not run, the stored rows stay
         sd.SetSpoofFirstRow(-500);
         sd.SetSpoofLastRow(90000);
       }},
  };
  for (const auto& c : cases) {
    SensorData sd = capture;
    c.spoil(sd);
    Ravolte_ImageProcessor processor;
    const int32_t result = processor.Process(sd);
    EXPECT_EQ(result, sd.GetStatus() == 1 ? -1 : 0) << c.what;
    EXPECT_TRUE(sd.ImageData().Rows() == 0 || sd.ImageData().Cols() == 200) << c.what;
  }
}

TEST(RavolteEngine, FlexCapturesGoToTheFlexProcessor) {
  SensorData sd = test::flexCapture("normal");
  ImageProcessingEngine engine;
  ASSERT_NE(engine.GetProcessor(kRavolteProcessorID), nullptr);
  EXPECT_EQ(engine.GetProcessedSensorData(sd), 0);
  EXPECT_EQ(sd.ImageData().Cols(), 200u);
  EXPECT_GT(sd.ImageData().Rows(), 100u);
  EXPECT_TRUE(sd.IsProcessorApplied(kRavolteProcessorID));
}

}  // namespace
}  // namespace zel
