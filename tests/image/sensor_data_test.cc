// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/sensor_data.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "utility/library_settings.h"
#include "utility/trace_fixture.h"

namespace zel {
namespace {

// Builds a capture whose image has one row per stamp.
void setStamps(SensorData& sd, const std::vector<float>& stamps) {
  // The image gets as many rows as there are stamps because GetRowTimes refuses a capture with
  // fewer stamps than image rows.
  sd.ImageData().SetSize(static_cast<uint32_t>(stamps.size()), 4);
  sd.TimeStampData().SetSize(static_cast<uint32_t>(stamps.size()), 1);
  for (uint32_t i = 0; i < stamps.size(); ++i) sd.TimeStampData().Set(i, 0, stamps[i]);
}

TEST(SensorData, SwipeDirectionComesFromTheSettingAndCountsOnlyForFlex) {
  struct Case {
    uint32_t stored;
    uint32_t read;
  };
  // Only 1 and 2 come through as directions; values outside the range, such as 3, read as 0.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 0}, Case{0xFFFFFFFF, 0}}) {
    settings::make(settings::kSwipeDirection)->setValue(c.stored);
    SensorData sd;
    sd.SetFlexTapeID(kRavolteFlexTapeID);
    EXPECT_EQ(sd.GetSwipeDirection(), c.read) << c.stored;
    // A direction unlike the stored one (except in the case storing 1) shows that Reset drops the
    // override. The tape ID has to survive Reset, or the second read would be 0 for 1 and 2 as
    // well.
    sd.SetSwipeDirection(1);
    sd.Reset();  // read again from the setting
    EXPECT_EQ(sd.GetSwipeDirection(), c.read) << c.stored;
  }
  SensorData sd;
  sd.SetFlexTapeID(4);
  // 2 is a valid direction, so the 0 read back is due to the tape ID alone.
  sd.SetSwipeDirection(2);
  EXPECT_EQ(sd.GetSwipeDirection(), 0u);
}

TEST(SensorData, FlexVersionTextAndParameterBounds) {
  SensorData sd;
  sd.SetFlexVersion(2);
  sd.SetFlexVersionFromText("4");
  EXPECT_EQ(sd.GetFlexVersion(), 4);
  // Refused texts keep the earlier version 4 instead of falling back to 0 or to the 2 set before
  // it.
  for (const char* text : std::initializer_list<const char*>{"9", "", "0", "x7", nullptr}) {
    sd.SetFlexVersionFromText(text);
    EXPECT_EQ(sd.GetFlexVersion(), 4) << (text ? text : "(null)");
  }
  // Leading digits are enough: the 7 is taken and the letters after it are ignored.
  sd.SetFlexVersionFromText("7abc");
  EXPECT_EQ(sd.GetFlexVersion(), 7);

  // Index 121 is the last one that holds a value. A store to 122 is dropped without an error, and
  // reads beyond the end give 0.
  sd.SetParameter(121, 9);
  sd.SetParameter(122, 5);
  EXPECT_EQ(sd.GetParameter(121), 9);
  EXPECT_EQ(sd.GetParameter(122), 0);
  EXPECT_EQ(sd.GetParameter(UINT32_MAX), 0);
}

TEST(SensorData, ResetClearsChannelsAndKeepsIdentity) {
  SensorData sd;
  // A new capture's baseline already has its full width but no rows, unlike after Reset, which
  // takes the width to 0.
  EXPECT_EQ(sd.PowerUpBaseline().Cols(), kSensorLineBytes);
  EXPECT_EQ(sd.PowerUpBaseline().Rows(), 0u);
  sd.SensorName() = "name";
  sd.SetDPI(500);
  sd.SetFlexTapeID(8);
  sd.SetParameter(1, 480);
  sd.SetStatus(1);
  sd.AddQualityFlags(0x12);
  sd.SetSpoofFirstRow(4);
  sd.ImageData().SetSize(3, 3);
  sd.AltDriveOffBaseline().SetSize(2, kSensorLineBytes);
  sd.AntiSpoofAltData().SetSize(1, kSensorLineBytes);
  sd.AntiSpoofData().SetSize(3, 5);
  for (VArray* b : {&sd.PowerUpBaseline(), &sd.PrePrintBaseline(), &sd.PostPrintBaseline(),
                    &sd.DriveOffBaseline(), &sd.AltPowerUpBaseline()})
    b->SetSize(1, kSensorLineBytes);
  // Checked before Reset too, so that the false afterwards is known to come from clearing the
  // channels.
  EXPECT_TRUE(sd.HasSpoofInputs());
  sd.Reset();
  EXPECT_FALSE(sd.HasSpoofInputs());
  EXPECT_EQ(sd.GetStatus(), 0u);
  EXPECT_EQ(sd.GetQualityFlags(), 0u);
  EXPECT_EQ(sd.GetSpoofFirstRow(), 0);
  EXPECT_EQ(sd.ImageData().Rows(), 0u);
  EXPECT_EQ(sd.AltDriveOffBaseline().Cols(), 0u);  // baselines lose their columns too
  EXPECT_EQ(sd.SensorName(), "name");
  EXPECT_EQ(sd.GetDPI(), 500u);
  EXPECT_EQ(sd.GetFlexTapeID(), 8);
  EXPECT_EQ(sd.GetParameter(1), 480);
}

TEST(SensorData, RowTimes) {
  struct Case {
    const char* what;
    uint16_t tick;  // parameter 1 (0: the default of 500)
    std::vector<float> stamps;
    std::vector<uint32_t> times;
    std::vector<float> stampsAfter;  // the channel after repair
  };
  // Times are the unwrapped stamps cut down to whole ticks: 0x300 after one wrap is 768 + 1048576
  // = 1049344, which gives 2098 ticks of 500, or 1049000. In these cases the next row tells a wrap
  // from a bad stamp: 0x500 is still below 0xFFFF0, so the counter wrapped, while 2000 is above
  // 1000, so the 900 between them is repaired. The repaired time is 1500, but the channel holds
  // 1488, which is 1500 with its low four bits cleared.
  const Case cases[] = {
      {"plain", 0, {1000, 1504, 2000}, {1000, 1500, 2000}, {1000, 1504, 2000}},
      {"20-bit counter wrap", 0, {0xFFFF0, 0x300, 0x500}, {1048500, 1049000, 1049500}, {0xFFFF0, 0x300, 0x500}},
      {"wrap on the last row is a backward stamp", 0, {0xFFFF0, 0x300}, {1048500, 1049000},
       {0xFFFF0, 1049056}},
      {"two wraps", 0, {0xFFFF0, 0x100, 0xFFFE0, 0x80, 0x300},
       {1048500, 1048500, 2097000, 2097000, 2097500}, {0xFFFF0, 0x100, 0xFFFE0, 0x80, 0x300}},
      {"equal stamps", 0, {1000, 1000, 2000}, {1000, 1500, 2000}, {1000, 1488, 2000}},
      {"backward stamp in the middle", 0, {1000, 900, 2000}, {1000, 1500, 2000}, {1000, 1488, 2000}},
      {"tick from the parameters", 480, {0, 480, 960}, {0, 480, 960}, {0, 480, 960}},
  };
  for (const Case& c : cases) {
    SensorData sd;
    // Has to be set before GetRowTimes, which takes the tick from it.
    sd.SetParameter(1, c.tick);
    setStamps(sd, c.stamps);
    std::vector<uint32_t> times;
    ASSERT_TRUE(sd.GetRowTimes(times)) << c.what;
    EXPECT_EQ(times, c.times) << c.what;
    // GetRowTimes also writes repaired stamps back into the channel, so the capture itself is
    // checked after the call.
    for (uint32_t i = 0; i < c.stampsAfter.size(); ++i)
      EXPECT_EQ(sd.TimeStampAt(i), c.stampsAfter[i]) << c.what << " row " << i;
  }
}

TEST(SensorData, RowTimesNeedTwoRowsAndAStampPerRow) {
  SensorData sd;
  // The leftover 7 shows that a refused call empties the vector instead of leaving old times in
  // it.
  std::vector<uint32_t> times{7};
  setStamps(sd, {1000});
  EXPECT_FALSE(sd.GetRowTimes(times));
  EXPECT_TRUE(times.empty());
  // A played-back file with fewer stamps than image rows: nothing is read past the channel.
  setStamps(sd, {1000, 1500, 2000});
  // Enlarges only the image, leaving three stamps for four rows.
  sd.ImageData().SetSize(4, 4);
  EXPECT_FALSE(sd.GetRowTimes(times));
}

TEST(SensorData, TimeStampGapStatistics) {
  struct Case {
    std::vector<float> stamps;
    int32_t run, big, small;
  };
  // Gaps from 400 to 512 are good, and any other gap ends the run. In the first case 450 starts a
  // run of 1, 600 breaks it, the next two 450s make the longest run of 2, and 300 counts as small.
  // The wrapped gap is 1048576 - 1048320 + 194 = 450.
  const Case cases[] = {
      {{0, 450, 1050, 1500, 1950, 2250}, 2, 1, 1},  // gaps 450, 600, 450, 450, 300
      {{0xFFF00, 0x000C2}, 1, 0, 0},                  // a wrapped gap of 450 is good
      {{5}, 0, 0, 0},
      {{}, 0, 0, 0},
      {{0, 400, 912, 1500}, 2, 1, 0},                 // 400 and 512 are still good
  };
  for (const Case& c : cases) {
    SensorData sd;
    setStamps(sd, c.stamps);
    const SensorData::GapStatistics s = sd.TimeStampGapStatistics();
    EXPECT_EQ(s.maxGoodRun, c.run) << c.stamps.size();
    EXPECT_EQ(s.bigGaps, c.big) << c.stamps.size();
    EXPECT_EQ(s.smallGaps, c.small) << c.stamps.size();
  }
}

using SensorDataTrace = test::TraceFixture;

TEST_F(SensorDataTrace, TimeStampGapLines) {
  test::setMachineNumber("VTrace", "verbose", 1);
  start();
  // A host program in a decimal-comma locale must not change the stamps' "%f".
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  SensorData sd;
  // The second stamp wraps, giving a good gap of 450; the third gives 928 - 194 = 734, which is
  // over 512 and adds the warning line.
  setStamps(sd, {0xFFF00, 0xC2, 0x3A0});
  sd.TraceTimeStampGaps();
  // The locale belongs to the whole process, so it is put back before any assertion can leave the
  // test early.
  std::setlocale(LC_ALL, "C");
  const std::vector<std::string> expected = {
      "Timestamp[ 0 ] = 1048320.000000",
      "Timestamp[ 1 ] = 194.000000",
      "Timestamp[ 2 ] = 928.000000",
      "[0-1 gap]: 450",
      "[1-2 gap]: 734",
      "********* gap > 512 **********",
      "1 max good run, 1 big gaps, 0 small gaps",
  };
  std::vector<std::string> got = lines();  // after the trace's opening banner
  // Without this check, fewer lines than expected would make the erase below start from an
  // iterator before the beginning.
  ASSERT_GE(got.size(), expected.size());
  got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(got, expected) << (comma ? "with a decimal-comma locale" : "C locale only");
}

}  // namespace
}  // namespace zel
