// SPDX-License-Identifier: LGPL-2.1-or-later
// Captures whose image and rate columns do not fit the sensor's 292-byte line (the software
// sensor may play files of any geometry): the line processor refuses them instead of writing
// past its line store. The grey capture ends flagged as rejected; the raw one still carries
// every row. Under the address sanitizer a write past a line stops the test.
#include <gtest/gtest.h>

#include <string>

#include "software_sensor_exports.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

constexpr uint32_t kRejected = 0x80000000u;  // the processor's "rejected" quality flag

using CaptureGeometry = test::SoftwareSensorExports;

// The played swipe in another geometry: every value kept where the columns overlap.
SensorData reshaped(const SensorData& from, uint32_t imageCols, uint32_t rateCols) {
  SensorData sd = from;
  const uint32_t rows = from.ImageData().Rows();
  sd.ImageData().Clear(true);
  sd.ImageData().SetSize(rows, imageCols);
  sd.RateDataChannel().Clear(true);
  sd.RateDataChannel().SetSize(rows, rateCols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < imageCols && c < from.ImageData().Cols(); ++c)
      sd.ImageData().Set(r, c, from.ImageData().Get(r, c));
    for (uint32_t c = 0; c < rateCols && c < from.RateDataChannel().Cols(); ++c)
      sd.RateDataChannel().Set(r, c, from.RateDataChannel().Get(r, c));
  }
  return sd;
}

TEST_F(CaptureGeometry, ColumnsBeyondTheLineAreRejectedNotWrittenPastIt) {
  const uint32_t rows = played.ImageData().Rows();
  const struct {
    uint32_t imageCols, rateCols;
  } cases[] = {{235, 36}, {292, 26}, {240, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.imageCols) + " + " + std::to_string(c.rateCols));
    ASSERT_TRUE(play(reshaped(played, c.imageCols, c.rateCols), "reshaped.zel"));

    ZELQUARNE_FINGERPRINT grey = newRecord();
    int32_t status = zelCapture(handle, &grey);
    if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&grey);
    EXPECT_EQ(status, ZELQUARNE_SENSOR_printReady);
    EXPECT_NE(grey.qualityFlags & kRejected, 0u);
    EXPECT_EQ(zelFreeCapturedFingerprint(&grey), ZELQUARNE_SENSOR_OK);

    ZELQUARNE_FINGERPRINT raw = newRecord();
    status = zelRawCapture(handle, &raw);
    if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&raw);
    EXPECT_EQ(status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(raw.dataType, ZELQUARNE_DATATYPE_RAW);
    EXPECT_EQ(raw.rows, rows);
    EXPECT_EQ(raw.columns, c.imageCols);
    EXPECT_EQ(zelFreeCapturedFingerprint(&raw), ZELQUARNE_SENSOR_OK);
  }

  // The sensor's own geometry is processed: not rejected, resolution set.
  ASSERT_TRUE(play(played, "swipe.zel"));
  ZELQUARNE_FINGERPRINT grey = newRecord();
  int32_t status = zelCapture(handle, &grey);
  if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&grey);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(grey.qualityFlags & kRejected, 0u);
  EXPECT_EQ(grey.DPI, 500u);
  EXPECT_GT(grey.rows, 100u);
  EXPECT_EQ(zelFreeCapturedFingerprint(&grey), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
