// SPDX-License-Identifier: LGPL-2.1-or-later
// A played-back capture file whose channels do not fit its image is refused when the software
// sensor loads it, so no capture export hands such a capture to the processor or to a record.
// (The processor works on the channel buffers directly: a short rate or time-stamp channel
// would be read past its end.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "software_sensor_exports.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using PlayedBackShapes = test::SoftwareSensorExports;

TEST_F(PlayedBackShapes, CapturesOfFilesWithMisfittingChannelsAreRefused) {
  const uint32_t rows = played.ImageData().Rows();
  ASSERT_GT(rows, 100u);
  const struct {
    const char* what;
    std::function<void(SensorData&)> spoil;
  } cases[] = {
      {"rate rows short", [&](SensorData& sd) { sd.RateDataChannel().SetSize(rows - 40, sd.RateDataChannel().Cols()); }},
      {"time stamps short", [&](SensorData& sd) { sd.TimeStampData().SetSize(rows / 2, 1); }},
      {"calibration with one column", [&](SensorData& sd) { sd.S0S1Data().SetSize(rows, 1); }},
      {"image gain one row short", [&](SensorData& sd) { sd.ImageGainData().SetSize(rows - 1, 1); }},
      {"baseline 291 columns", [](SensorData& sd) { sd.PrePrintBaseline().SetSize(1, 291); }},
  };
  using Capture = ZELQUARNE_SENSOR_STATUS (*)(ZELQUARNE_SENSOR_HANDLE, ZELQUARNE_FINGERPRINT*);
  const struct {
    const char* name;
    Capture capture;
  } exports[] = {{"zelCapture", &zelCapture}, {"zelRawCapture", &zelRawCapture}};

  for (const auto& c : cases) {
    SensorData spoilt = played;
    c.spoil(spoilt);
    ASSERT_TRUE(play(spoilt, "spoilt.zel")) << c.what;
    for (const auto& e : exports) {
      SCOPED_TRACE(std::string(c.what) + ", " + e.name);
      ZELQUARNE_FINGERPRINT record = newRecord();
      int32_t status = e.capture(handle, &record);
      if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&record);
      EXPECT_EQ(status, 106);
      EXPECT_EQ(record.rows, 0u);
      EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
    }
  }

  // The untouched capture plays as before.
  ASSERT_TRUE(play(played, "swipe.zel"));
  ZELQUARNE_FINGERPRINT record = newRecord();
  int32_t status = zelCapture(handle, &record);
  if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&record);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_printReady);
  EXPECT_GT(record.rows, 100u);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
