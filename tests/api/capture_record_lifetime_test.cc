// SPDX-License-Identifier: LGPL-2.1-or-later
// A record released while its scan still runs, through the exports a caller uses: the scan
// keeps writing its own share of the capture, and neither the released record nor a stale copy
// of it is ever written through or read again. Under the address sanitizer any use of a freed
// capture stops the test.
#include <gtest/gtest.h>

#include "api/record_memory.h"
#include "software_sensor_exports.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

constexpr uint32_t kAttached = ZELQUARNE_DATATYPE_CAPTURE_ATTACHED;

class RecordFreedMidScan : public test::SoftwareSensorExports {
 protected:
  // A scan that was left must not be in the way of the next: it delivers a whole print.
  void nextCaptureDelivers() {
    ZELQUARNE_FINGERPRINT record = newRecord();
    int32_t status = zelCapture(handle, &record);
    if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&record);
    ASSERT_EQ(status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
    EXPECT_EQ(record.columns, 240u);
    EXPECT_GT(record.rows, 0u);
    EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  }
};

TEST_F(RecordFreedMidScan, PollingTheFreedRecordOrAStaleCopyDeliversNothing) {
  // Polled with the freed record itself, and with a copy taken before the free (its pointer
  // is the released token).
  for (bool pollTheCopy : {false, true}) {
    SCOPED_TRACE(pollTheCopy ? "stale copy" : "freed record");
    ZELQUARNE_FINGERPRINT record = newRecord();
    ASSERT_EQ(zelCapture(handle, &record), ZELQUARNE_SENSOR_printPending);
    ASSERT_NE(record.dataType & kAttached, 0u);
    void* token = record.pFingerprintData;
    ZELQUARNE_FINGERPRINT copy = record;

    ASSERT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
    EXPECT_EQ(record.pFingerprintData, nullptr);
    EXPECT_FALSE(RecordMemory::instance().isAttached(token));

    ZELQUARNE_FINGERPRINT* polled = pollTheCopy ? &copy : &record;
    // The scan runs on into its own share and ends; the print has no record left to go to.
    EXPECT_EQ(pollWhilePending(polled), ZELQUARNE_SENSOR_printErrorMemory);
    EXPECT_EQ(record.pFingerprintData, nullptr);
    EXPECT_EQ(record.rows, 0u);
    EXPECT_EQ(zelCaptureStatus(handle, polled), ZELQUARNE_SENSOR_notAcquiring);
    // The poll that found no capture behind the stale pointer dropped it from the copy.
    if (pollTheCopy) {
      EXPECT_EQ(copy.pFingerprintData, nullptr);
      EXPECT_EQ(copy.dataType & kAttached, 0u);
      EXPECT_EQ(zelFreeCapturedFingerprint(&copy), ZELQUARNE_SENSOR_OK);
    }
    nextCaptureDelivers();
  }
}

TEST_F(RecordFreedMidScan, StoppingAfterTheFreeEndsTheScan) {
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(zelCapture(handle, &record), ZELQUARNE_SENSOR_printPending);
  ASSERT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelStopCapture(handle), ZELQUARNE_SENSOR_OK);
  const int32_t after = zelCaptureStatus(handle, &record);
  EXPECT_NE(after, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(after, ZELQUARNE_SENSOR_printPending);
  EXPECT_EQ(record.pFingerprintData, nullptr);
  nextCaptureDelivers();
}

TEST_F(RecordFreedMidScan, CapturingAgainIntoARecordWhoseScanRuns) {
  // The second capture releases the record's share of the running scan's capture first.
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(zelCapture(handle, &record), ZELQUARNE_SENSOR_printPending);
  void* first = record.pFingerprintData;
  int32_t status = zelCapture(handle, &record);
  // The record now holds only the new capture; the first is the old scan's alone.
  EXPECT_NE(record.pFingerprintData, first);
  EXPECT_FALSE(RecordMemory::instance().isAttached(first));
  if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(&record);
  EXPECT_NE(status, ZELQUARNE_SENSOR_printPending);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelCaptureStatus(handle, &record), ZELQUARNE_SENSOR_notAcquiring);
  nextCaptureDelivers();
}

}  // namespace
}  // namespace zel
