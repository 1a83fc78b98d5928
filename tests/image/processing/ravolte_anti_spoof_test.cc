// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex anti-spoof test: its decision bounds and parameter sets, the series statistics, and
// the verdicts on simulated live fingers and replicas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/processing/flex_fixture.h"
#include "image/processing/ravolte_anti_spoof.h"
#include "image/pgm_file.h"
#include "image/sensor_data.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "support/test_support.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using ravolte::AntiSpoofParameters;

std::vector<uint32_t> rowTimes(SensorData& sd) {
  std::vector<uint32_t> times;
  EXPECT_TRUE(sd.GetRowTimes(times));
  return times;
}

class AntiSpoofTest : public ::testing::Test {
 protected:
  void SetUp() override { ravolte::resetAntiSpoofParametersForTesting(); }
  void TearDown() override {
    for (const char* name : {"Parameters1", "Parameters2", "Parameters3"}) machineKey().deleteValue(name);
    ravolte::resetAntiSpoofParametersForTesting();
  }
  static platform::RegistryKey machineKey() {
    platform::RegistryKey k;
    EXPECT_EQ(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\kx9", &k),
              platform::Status::ok);
    return k;
  }
};

TEST(AntiSpoofBounds, EachLevelJudgesTheMeasuresByItsOwnBounds) {
  struct Case {
    uint32_t level;
    int32_t a, b;
    bool test1;
  } cases[] = {
      {1, 120, 130, true},    // 130 <= -10 + 1.2 * 120 = 134
      {1, 120, 135, false},
      {1, 99, 0, false},      // under the lower gate whatever B
      {1, 100, 110, true},    // on the gate: -10 + 120 = 110
      {1, 141, 1000, true},   // above the upper gate whatever B
      {1, 140, 200, false},   // on the upper gate the bound still applies (158)
      {2, 105, 0, false},     // level 2's gate is 110
      {2, 120, 131, true},    // -25 + 1.3 * 120 = 131
      {3, 120, 130, false},   // -55 + 1.5 * 120 = 125
      {3, 145, 160, true},    // -55 + 217.5 truncated to 162
      {3, 151, 999, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ravolte::passesTest1(ravolte::builtInAntiSpoofParameters(c.level), c.a, c.b), c.test1)
        << "level " << c.level << " A " << c.a << " B " << c.b;

  // Test 2 is the same at every level: B at least 75 and above 110 - A / 4.
  const AntiSpoofParameters p = ravolte::builtInAntiSpoofParameters(2);
  EXPECT_FALSE(ravolte::passesTest2(p, 400, 74));
  EXPECT_TRUE(ravolte::passesTest2(p, 400, 75));
  EXPECT_FALSE(ravolte::passesTest2(p, 40, 100));  // 110 - 10 = 100 is not exceeded
  EXPECT_TRUE(ravolte::passesTest2(p, 40, 101));
}

TEST(AntiSpoofParameters, PairsChangeTheirFieldsAndNothingPastTheSet) {
  const AntiSpoofParameters builtIn = ravolte::builtInAntiSpoofParameters(2);
  struct Case {
    std::vector<uint8_t> pairs;
    double AntiSpoofParameters::*real;
    double value;
  } reals[] = {
      {{9, 15}, &AntiSpoofParameters::d1, 1.5},
      {{1, 0xFB}, &AntiSpoofParameters::c1, -0.5},  // signed byte / 10
      {{10, 3}, &AntiSpoofParameters::d2, 0.3},
  };
  for (const Case& c : reals) {
    AntiSpoofParameters p = builtIn;
    ravolte::applyAntiSpoofPairs(&p, c.pairs.data(), c.pairs.size());
    EXPECT_DOUBLE_EQ(p.*c.real, c.value);
  }
  AntiSpoofParameters p = builtIn;
  const uint8_t signedAndUnsigned[] = {0, 0xF6, 8, 0x80, 16, 200, 20, 30};
  ravolte::applyAntiSpoofPairs(&p, signedAndUnsigned, sizeof signedAndUnsigned);
  EXPECT_EQ(p.c0, -10);
  EXPECT_EQ(p.d0, -128);
  EXPECT_EQ(p.test1LowerGate, 200);
  EXPECT_EQ(p.markPercent, 30);

  // Index 21 and above, and a byte without its partner, change nothing.
  AntiSpoofParameters q = builtIn;
  const uint8_t outside[] = {21, 7, 25, 99, 255, 1, 16};
  ravolte::applyAntiSpoofPairs(&q, outside, sizeof outside);
  EXPECT_TRUE(q == builtIn);
}

TEST_F(AntiSpoofTest, RegistryPairsStayInForceForTheProcessAndIndex25IsIgnored) {
  const uint8_t pairs[] = {25, 99, 9, 15, 16};
  ASSERT_EQ(machineKey().writeBinary("Parameters2", pairs, sizeof pairs), platform::Status::ok);
  SensorData sd = test::flexCapture("normal");
  ravolte::runAntiSpoofTest(sd, rowTimes(sd), 2);
  ASSERT_EQ(machineKey().deleteValue("Parameters2"), platform::Status::ok);
  ravolte::runAntiSpoofTest(sd, rowTimes(sd), 2);

  AntiSpoofParameters expected = ravolte::builtInAntiSpoofParameters(2);
  expected.d1 = 1.5;
  const AntiSpoofParameters now = ravolte::currentAntiSpoofParameters(2);
  EXPECT_TRUE(now == expected) << "d1 " << now.d1;
  for (uint32_t other : {1u, 3u}) {
    const AntiSpoofParameters set = ravolte::currentAntiSpoofParameters(other);
    const AntiSpoofParameters builtIn = ravolte::builtInAntiSpoofParameters(other);
    EXPECT_TRUE(set == builtIn) << "level " << other;
  }
}

TEST(AntiSpoofStatistics, TheLastRunAtOrAboveTheLevelGivesTheStatistics) {
  struct Case {
    std::vector<int32_t> x;
    bool taken;
    std::array<int32_t, 5> s;
  } cases[] = {
      {{5, 9}, false, {255, 255, 255, 255, 255}},                 // fewer than 3 values
      {{5, 5, 5, 5, 5}, false, {255, 255, 255, 255, 255}},         // level 6, nothing reaches it
      // level 6 + (30 - 0) / 5 = 12; the run is 20, 30, 20 and starts at the 10 before it
      {{0, 0, 10, 20, 30, 20, 10, 0, 0, 0}, true, {20, 20, 30, 30, 10}},
      // two runs: the later one is taken
      {{0, 40, 40, 0, 0, 30, 30, 0, 0, 0, 0}, true, {20, 30, 30, 30, 0}},
  };
  for (const Case& c : cases) {
    const ravolte::SeriesStatistics st = ravolte::seriesStatistics(c.x);
    EXPECT_EQ(st.taken, c.taken) << ::testing::PrintToString(c.x);
    EXPECT_EQ(st.s, c.s) << ::testing::PrintToString(c.x);
  }
}

TEST_F(AntiSpoofTest, LiveFingersPassAndReplicasFailAtEveryLevel) {
  struct Case {
    const char* profile;
    uint32_t result;
  } cases[] = {{"normal", 0}, {"reverse", 0}, {"slow", 0}, {"spoof", ravolte::kSpoofRejected},
               {"flat-spoof", ravolte::kSpoofRejected}};
  for (const Case& c : cases) {
    sim::FlexGroundTruth truth;
    SensorData sd = test::flexCapture(c.profile, &truth);
    const std::vector<uint32_t> times = rowTimes(sd);
    for (uint32_t level = 1; level <= 3; ++level) {
      const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(sd, times, level);
      EXPECT_TRUE(out.measured) << c.profile;
      EXPECT_EQ(out.result, c.result) << c.profile << " level " << level << ": A " << out.a1 << " B " << out.b1;
      if (c.result == 0 || std::string(c.profile) == "spoof") {
        // The finger rows follow the contact: from the landing to near the lift.
        EXPECT_NEAR(out.firstRow, truth.firstSwipeLine - 10, 8) << c.profile;
        EXPECT_LE(out.lastRow, truth.liftLine) << c.profile;
        EXPECT_GT(out.lastRow - out.firstRow, (truth.liftLine - truth.firstSwipeLine) * 8 / 10) << c.profile;
      } else {
        EXPECT_EQ(out.firstRow, 0);
        EXPECT_EQ(out.lastRow, 0);
      }
    }
  }
}

TEST_F(AntiSpoofTest, AReplicaThatMissesTheSideSegmentIsSuspectRatherThanRejected) {
  // Far to one side the replica never reaches the first measured columns (the side segment):
  // the third measure finds no early dip and the verdict is 0x1000.
  struct Case {
    int offset;
    uint32_t direction;
  } cases[] = {{200, 0}, {-200, 1}};
  for (const Case& c : cases) {
    SensorData sd = test::flexCapture("spoof", [&](sim::FlexSwipeDescription& d) {
      d.sidewaysOffset = c.offset;
      d.direction = d.physicalDirection = c.direction;
    });
    const std::vector<uint32_t> times = rowTimes(sd);
    for (uint32_t level = 1; level <= 3; ++level) {
      const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(sd, times, level);
      EXPECT_EQ(out.result, ravolte::kSpoofSuspect) << c.offset << " level " << level;
      EXPECT_GE(out.thirdMeasure, 0);
      EXPECT_LT(out.thirdMeasure, 60);
      EXPECT_GT(out.lastRow - out.firstRow, 200) << "the finger rows are marked";
    }
  }
}

TEST_F(AntiSpoofTest, EveryRealPrintPassesLiveAndFailsAsAReplica) {
  const std::string dir = test::fingerprintDir();
  if (dir.empty()) GTEST_SKIP() << "no folder of real fingerprint images beside the repository";
  // The verdict rests on the skin's response, not on the print: dark, faint and narrow
  // prints alike pass live and fail as a replica.
  int prints = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".pgm") continue;
    GrayPicture picture;
    std::string error;
    ASSERT_TRUE(readPgm(entry.path().string(), &picture, &error)) << error;
    const sim::FlexSwipeSimulator simulator(std::move(picture));
    ++prints;
    for (const char* profile : {"normal", "spoof"}) {
      sim::FlexSwipeDescription d;
      sim::flexProfileByName(profile, &d);
      SensorData sd;
      ASSERT_TRUE(simulator.Simulate(d, &sd, nullptr, &error)) << error;
      const std::vector<uint32_t> times = rowTimes(sd);
      for (uint32_t level = 1; level <= 3; ++level)
        EXPECT_EQ(ravolte::runAntiSpoofTest(sd, times, level).result,
                  std::string(profile) == "normal" ? 0u : ravolte::kSpoofRejected)
            << entry.path().filename() << " " << profile << " level " << level;
    }
  }
  EXPECT_GT(prints, 0);
}

TEST_F(AntiSpoofTest, OneAlternativeLinePerRowBelongsToItsRowWhateverItsStamp) {
  SensorData sd = test::flexCapture("normal");
  const std::vector<uint32_t> times = rowTimes(sd);
  const ravolte::AntiSpoofOutcome byTime = ravolte::runAntiSpoofTest(sd, times, 1);
  // Each alternative line repeated over the eight rows before it, stamps spoilt: matched by
  // time every line would fall on one row.
  const VArray alt = sd.AntiSpoofAltData();
  const uint32_t rows = sd.ImageRows();
  VArray& perRow = sd.AntiSpoofAltData();
  perRow.Clear(true);
  perRow.SetSize(rows, kSensorLineBytes);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < kSensorLineBytes; ++c)
      perRow.Set(r, c, c == 2 || c == 3 ? 255.0f : alt.Get(std::min(r / 8, alt.Rows() - 1), c));
  const ravolte::AntiSpoofOutcome byRow = ravolte::runAntiSpoofTest(sd, times, 1);
  EXPECT_EQ(byRow.result, 0u);
  // Within three alternative lines: the marking's ends move by whole values of the series.
  EXPECT_NEAR(byRow.firstRow, byTime.firstRow, 24);
  EXPECT_NEAR(byRow.lastRow, byTime.lastRow, 24);
  EXPECT_GT(byRow.lastRow - byRow.firstRow, 300);
}

TEST_F(AntiSpoofTest, NoUsableGainGivesNoVerdict) {
  // A spoof would fail; without the gain of the first alternative line it cannot be judged.
  SensorData spoof = test::flexCapture("spoof");
  const std::vector<uint32_t> times = rowTimes(spoof);
  ASSERT_EQ(ravolte::runAntiSpoofTest(spoof, times, 1).result, ravolte::kSpoofRejected);

  SensorData zeroGain = spoof;
  zeroGain.AntiSpoofAltData().Set(0, 272, -1.0f);  // g = 0
  SensorData negativeGain = spoof;
  negativeGain.AntiSpoofAltData().Set(0, 272, -5.0f);
  SensorData narrow = spoof;  // the alternative lines end before column 272
  narrow.AntiSpoofAltData().Clear(true);
  narrow.AntiSpoofAltData().SetSize(spoof.AntiSpoofAltData().Rows(), 250);
  for (uint32_t r = 0; r < spoof.AntiSpoofAltData().Rows(); ++r)
    for (uint32_t c = 0; c < 250; ++c) narrow.AntiSpoofAltData().Set(r, c, spoof.AntiSpoofAltData().Get(r, c));
  platform::RecordingDebugOutput debug;
  platform::DebugOutputSink* previous = platform::setDebugOutputSink(&debug);
  VTrace::setEnabledFlag(true);
  for (SensorData* sd : {&zeroGain, &negativeGain, &narrow}) {
    const size_t before = debug.lines().size();
    const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(*sd, times, 1);
    EXPECT_EQ(out.result, 0u);
    EXPECT_FALSE(out.measured);
    EXPECT_GT(out.lastRow, out.firstRow) << "the finger rows are still found";
    ASSERT_GT(debug.lines().size(), before);
    EXPECT_NE(debug.lines().back().find("no usable gain"), std::string::npos) << debug.lines().back();
  }
  VTrace::setEnabledFlag(false);
  platform::setDebugOutputSink(previous);
}

TEST_F(AntiSpoofTest, WeakBaselinesOrNarrowChannelsGiveNoVerdictAndReadNothingOutside) {
  SensorData spoof = test::flexCapture("spoof");
  const std::vector<uint32_t> times = rowTimes(spoof);
  SensorData weakDrive = spoof;  // M2 = 0
  weakDrive.DriveOffBaseline().CopyFrom(weakDrive.PowerUpBaseline());
  SensorData weakAlt = spoof;    // M1 = 25
  for (uint32_t c = 0; c < kSensorLineBytes; ++c)
    weakAlt.AltDriveOffBaseline().Set(0, c, weakAlt.AltPowerUpBaseline().Get(0, c) - 25.0f);
  for (SensorData* sd : {&weakDrive, &weakAlt}) {
    const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(*sd, times, 3);
    EXPECT_EQ(out.result, 0u);
    EXPECT_FALSE(out.measured);
    EXPECT_GT(out.lastRow, out.firstRow);
  }
  // Alternative lines of 3 columns, or none at all: nothing to measure, nothing read past them.
  SensorData tiny = spoof;
  tiny.AntiSpoofAltData().Clear(true);
  tiny.AntiSpoofAltData().SetSize(40, 3);
  SensorData empty = spoof;
  empty.AntiSpoofAltData().Clear(true);
  for (SensorData* sd : {&tiny, &empty}) {
    const ravolte::AntiSpoofOutcome out = ravolte::runAntiSpoofTest(*sd, times, 1);
    EXPECT_EQ(out.result, 0u);
    EXPECT_EQ(out.firstRow, 0);
    EXPECT_EQ(out.lastRow, 0);
  }
}

}  // namespace
}  // namespace zel
