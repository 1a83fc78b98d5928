// SPDX-License-Identifier: LGPL-2.1-or-later
// Two connections capturing at the same time, through the exports: each print is processed
// on its own. The processor marks what it has applied per capture, so a second capture started
// before the first is polled is neither refused nor delivered raw (one row, no resolution).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "software_sensor_exports.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

class InterleavedCaptures : public test::SoftwareSensorExports {
 protected:
  void SetUp() override {
    SoftwareSensorExports::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(zelConnectToSensor("second", "second", 0, ZELQUARNE_KIND_SOFTWARE, 1, 0, &second),
              ZELQUARNE_SENSOR_OK);
    ASSERT_NE(second, handle);
  }
  void TearDown() override {
    if (second != nullptr) zelCloseSensor(second);
    SoftwareSensorExports::TearDown();
  }

  // Both connections play the same swipe: both prints must be the whole processed image.
  static void expectSameProcessedPrint(const ZELQUARNE_FINGERPRINT& a, const ZELQUARNE_FINGERPRINT& b) {
    for (const ZELQUARNE_FINGERPRINT* r : {&a, &b}) {
      EXPECT_EQ(r->dataType, ZELQUARNE_DATATYPE_GRAY);
      EXPECT_EQ(r->columns, 240u);
      EXPECT_GT(r->rows, 100u);
      EXPECT_EQ(r->DPI, 500u);
      ASSERT_NE(r->pFingerprintData, nullptr);
    }
    ASSERT_EQ(a.rows, b.rows);
    EXPECT_EQ(std::memcmp(a.pFingerprintData, b.pFingerprintData, static_cast<size_t>(a.rows) * a.columns), 0);
  }

  ZELQUARNE_SENSOR_HANDLE second = nullptr;
};

TEST_F(InterleavedCaptures, CaptureCapturePollPollProcessesBoth) {
  ZELQUARNE_FINGERPRINT a = newRecord(), b = newRecord();
  ASSERT_EQ(zelCapture(handle, &a), ZELQUARNE_SENSOR_printPending);
  ASSERT_EQ(zelCapture(second, &b), ZELQUARNE_SENSOR_printPending);
  ASSERT_EQ(pollWhilePending(handle, &a), ZELQUARNE_SENSOR_printReady);
  ASSERT_EQ(pollWhilePending(second, &b), ZELQUARNE_SENSOR_printReady);
  expectSameProcessedPrint(a, b);
  EXPECT_EQ(zelFreeCapturedFingerprint(&a), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelFreeCapturedFingerprint(&b), ZELQUARNE_SENSOR_OK);
}

TEST_F(InterleavedCaptures, CapturesOnTwoThreadsProcessBoth) {
  ZELQUARNE_FINGERPRINT records[2] = {newRecord(), newRecord()};
  int32_t results[2] = {0, 0};
  std::vector<std::thread> threads;
  const ZELQUARNE_SENSOR_HANDLE handles[2] = {handle, second};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      int32_t status = zelCapture(handles[i], &records[i]);
      if (status == ZELQUARNE_SENSOR_printPending) status = pollWhilePending(handles[i], &records[i]);
      results[i] = status;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(results[0], ZELQUARNE_SENSOR_printReady);
  ASSERT_EQ(results[1], ZELQUARNE_SENSOR_printReady);
  expectSameProcessedPrint(records[0], records[1]);
  for (ZELQUARNE_FINGERPRINT& r : records) EXPECT_EQ(zelFreeCapturedFingerprint(&r), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
