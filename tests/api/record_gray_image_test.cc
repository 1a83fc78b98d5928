// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/record_gray_image.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(RecordGrayImage, OnlyDeliveredGreyRecordsAreRead) {
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  ZELQUARNE_FINGERPRINT record{};
  record.m_version = 1;
  record.pFingerprintData = bytes;
  record.rows = 2;
  record.columns = 3;
  record.dataType = ZELQUARNE_DATATYPE_GRAY;
  EXPECT_EQ(grayImageOfRecord(&record, false, false, 0).GetSize(), 6);
  // During a scan, or with raw channels, the pointer is not an image of rows x columns.
  for (uint32_t type : {ZELQUARNE_DATATYPE_GRAY_WANTED, ZELQUARNE_DATATYPE_RAW,
                        ZELQUARNE_DATATYPE_GRAY | ZELQUARNE_DATATYPE_CAPTURE_ATTACHED}) {
    record.dataType = type;
    EXPECT_EQ(grayImageOfRecord(&record, false, false, 0).GetSize(), 0) << type;
  }
  EXPECT_EQ(grayImageOfRecord(nullptr, false, false, 0).GetSize(), 0);
}

}  // namespace
}  // namespace zel
