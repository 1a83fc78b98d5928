// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7 print acquisition against the in-process service: a simulated swipe queued on a Kx7
// unit's bulk-read engine comes back as the capture it was encoded from, synchronously or in
// the background; calibration, empty reads, buffer sizing and the print buffer's lock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "sensor/event_notifier.h"
#include "sensor/kx7.h"
#include "service/core/bulk_read_engine.h"
#include "service/core/kx7_unit.h"
#include "service_fixture.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace zel {
namespace {

using service::Kx7Unit;

// Every value of every channel the parser fills, row by row.
void expectSameChannels(const SensorData& got, const SensorData& want) {
  auto same = [](const VArray& a, const VArray& b, const char* name) {
    ASSERT_EQ(a.Rows(), b.Rows()) << name;
    ASSERT_EQ(a.Cols(), b.Cols()) << name;
    for (uint32_t r = 0; r < a.Rows(); ++r)
      for (uint32_t c = 0; c < a.Cols(); ++c)
        ASSERT_EQ(a.Get(r, c), b.Get(r, c)) << name << " row " << r << " column " << c;
  };
  same(got.ImageData(), want.ImageData(), "image");
  same(got.RateDataChannel(), want.RateDataChannel(), "rate");
  same(got.S0S1Data(), want.S0S1Data(), "s0s1");
  same(got.ImageGainData(), want.ImageGainData(), "image gain");
  same(got.RateGainData(), want.RateGainData(), "rate gain");
  same(got.TimeStampData(), want.TimeStampData(), "time stamps");
  same(got.AdcOffsetData(), want.AdcOffsetData(), "adc offset");
  same(got.AntiSpoofData(), want.AntiSpoofData(), "anti-spoof");
}

class Kx7Acquisition : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    ASSERT_TRUE(core->insertUnit(0, "kx7"));
    unit = std::dynamic_pointer_cast<Kx7Unit>(core->units().get(0));
    ASSERT_TRUE(unit);
    sensor = std::make_unique<Kx7>(nullptr, 0, "", "", 0, 0);
    int32_t status = -1;
    ASSERT_TRUE(sensor->open(&status, 0, false, false)) << status;
  }
  void TearDown() override {
    sensor.reset();
    destroyEventNotifier();
    Kx7::setCalibrationLimitMs(Kx7::kCalibrationLimitMs);
    InProcessService::TearDown();
  }

  // A simulated swipe as the capture it is, and queued on the unit as raw lines.
  SensorData queueSwipe(const char* profile, uint32_t seed = 5) {
    std::vector<uint8_t> lines;
    SensorData sd = encodedSwipe(profile, seed, &lines);
    core->bulkReads(0).queueSwipe(std::move(lines));
    return sd;
  }
  // The same, made but not queued yet: simulating takes long under the sanitizers, so a test
  // that times a scan makes its swipe before the scan starts.
  SensorData encodedSwipe(const char* profile, uint32_t seed, std::vector<uint8_t>* lines) {
    sim::SwipeDescription description;
    EXPECT_TRUE(sim::profileByName(profile, &description));
    sim::SynthesisOptions print;
    print.seed = seed;
    const sim::SwipeSimulator simulator(sim::synthesiseFingerprint(print));
    SensorData sd;
    std::string error;
    EXPECT_TRUE(simulator.Simulate(description, &sd, nullptr, &error)) << error;
    EXPECT_TRUE(sim::encodeCapture(sd, unit->geometry(), {}, lines, nullptr, &error)) << error;
    return sd;
  }

  std::shared_ptr<Kx7Unit> unit;
  std::unique_ptr<Kx7> sensor;
};

TEST_F(Kx7Acquisition, SynchronousScanParsesTheSwipeAndTakesTheBaselines) {
  const SensorData want = queueSwipe("normal");
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{false, 0, 1, 1, 1}), 103);
  expectSameChannels(*data, want);
  EXPECT_EQ(data->GetFlexTapeID(), 4);
  EXPECT_EQ(data->GetParameter(11), 241);
  EXPECT_EQ(data->SensorName(), sensor->getName());
  protocol::SensorBaselines baselines;
  unit->baselines(&baselines);
  ASSERT_EQ(data->PowerUpBaseline().Cols(), 292u);
  for (uint32_t c = 0; c < 292; c += 37) {
    EXPECT_EQ(data->PowerUpBaseline().Get(0, c), baselines.powerUp[c]);
    EXPECT_EQ(data->DriveOffBaseline().Get(0, c), baselines.driveOff[c]);
    EXPECT_EQ(data->AltPowerUpBaseline().Get(0, c), baselines.altPowerUp[c]);
    EXPECT_EQ(data->AltDriveOffBaseline().Get(0, c), baselines.altDriveOff[c]);
  }
  EXPECT_EQ(data->PrePrintBaseline().Cols(), 292u);
  EXPECT_EQ(data->SensorVersion(), Kx7Unit::kVersionText);
  EXPECT_EQ(sensor->printScans(), 0u);
}

TEST_F(Kx7Acquisition, BackgroundScanIsCollectedByPolling) {
  std::vector<uint8_t> lines;
  const SensorData want = encodedSwipe("fast", 5, &lines);
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 0, 1, 1}), 104);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 104) << "no swipe yet";
  core->bulkReads(0).queueSwipe(std::move(lines));
  // Polled until it ends; the scan's own time-out bounds the loop.
  int32_t status = 104;
  while (status == 104) status = sensor->printAcquisitionStatus();
  ASSERT_EQ(status, 103);
  expectSameChannels(*data, want);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 125) << "the scan is over";
}

TEST_F(Kx7Acquisition, AbortEndsABackgroundScan) {
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 0, 1, 1}), 104);
  EXPECT_TRUE(sensor->abortPrintAcquisition());
  EXPECT_EQ(sensor->printAcquisitionStatus(), 125);
  // The next scan takes the next swipe.
  const SensorData want = queueSwipe("too-fast");
  auto next = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(next, 4000, ScanArgs{false, 0, 1, 1, 1}), 103);
  expectSameChannels(*next, want);
}

// The scan-all form reads 3000 lines but keeps 2000: a longer swipe is cut.
TEST_F(Kx7Acquisition, ScanAllKeepsTwoThousandLines) {
  const SensorData want = queueSwipe("too-slow");
  ASSERT_GT(want.ImageData().Rows(), 2000u) << "the profile must be longer than the limit";
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 1, 1, 1}), 103);
  EXPECT_EQ(data->ImageData().Rows(), 2000u);
  EXPECT_EQ(data->ImageData().Get(1999, 17), want.ImageData().Get(1999, 17));
}

TEST_F(Kx7Acquisition, CalibrationIsWaitedForUpToTheLimit) {
  Kx7::setCalibrationLimitMs(1000);
  struct Case {
    uint32_t calibrateMs;
    int32_t status;
  } cases[] = {{300, 103}, {3000, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calibrateMs);
    if (c.status == 103) queueSwipe("too-fast");
    unit->calibrateFor(c.calibrateMs);
    auto data = std::make_shared<SensorData>();
    EXPECT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{false, 0, 1, 1, 1}), c.status);
    EXPECT_EQ(sensor->printScans(), 0u);
  }
}

// A read that ends with the print-ready status but no bytes is a failed scan, not an empty print.
TEST_F(Kx7Acquisition, ReadyWithNoBytesIsAFailedScan) {
  core->bulkReads(0).queueSwipe({});
  auto data = std::make_shared<SensorData>();
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{false, 0, 1, 1, 1}), 105);
  core->bulkReads(0).queueSwipe({});
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 0, 1, 1}), 104);
  int32_t status = 104;
  for (int i = 0; i < 2000 && status == 104; ++i) status = sensor->printAcquisitionStatus();
  EXPECT_EQ(status, 105);
}

// The buffer holds the lines asked for, one more when their bytes are a multiple of 64.
TEST_F(Kx7Acquisition, PrintBufferIsSizedAvoidingMultiplesOf64) {
  struct Case {
    bool scanAll;
    uint32_t maxScanLines;
    uint32_t lines;
  } cases[] = {{false, 100, 100}, {false, 16, 17}, {false, 32, 33}, {true, 4000, 3000}, {true, 1000, 2001}};
  sensor->setRetainPrintBuffer(true);
  // One swipe made once: simulating it five times outlasts the test's time under the race detector.
  std::vector<uint8_t> lines;
  encodedSwipe("too-fast", 5, &lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxScanLines);
    core->bulkReads(0).queueSwipe(std::vector<uint8_t>(lines));
    auto data = std::make_shared<SensorData>();
    ASSERT_EQ(sensor->beginPrintAcquisition(data, c.maxScanLines, ScanArgs{c.scanAll, 0, 1, 1, 1}), 103);
    uint32_t length = 0, dataLength = 0, lineLength = 0;
    uint8_t* bytes = sensor->lockPrintBuffer(&length, &dataLength, &lineLength);
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(length, c.lines * 292u);
    EXPECT_EQ(lineLength, 292u);
    EXPECT_EQ(sensor->unlockPrintBuffer(bytes), 0u);
  }
}

TEST_F(Kx7Acquisition, LockedPrintBufferIsZeroedNotReleased) {
  sensor->setRetainPrintBuffer(true);
  queueSwipe("too-fast");
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 4000, ScanArgs{false, 0, 1, 1, 1}), 103);
  uint32_t length = 0, dataLength = 0, lineLength = 0;
  uint8_t* bytes = sensor->lockPrintBuffer(&length, &dataLength, &lineLength);
  ASSERT_NE(bytes, nullptr);
  EXPECT_GT(dataLength, 0u);
  EXPECT_EQ(bytes[0] == 0x01 || bytes[0] == 0xFE, true) << "the raw lines are there";
  // Turning retention off cleans the buffer; the holder's block stays valid, zero-filled.
  sensor->setRetainPrintBuffer(false);
  for (uint32_t i = 0; i < length; i += 997) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(sensor->unlockPrintBuffer(bytes), 0u);
  EXPECT_EQ(sensor->unlockPrintBuffer(nullptr), 0u);
}

TEST_F(Kx7Acquisition, FingerPositionFromIdleLinesAndFromTheSensor) {
  FingerPosition position(9, 9, 9);
  ASSERT_TRUE(sensor->getFingerPosition(&position));
  EXPECT_TRUE(position.fingerAbsent());
  unit->setFinger(true);
  ASSERT_TRUE(sensor->getFingerPositionFromSensor(&position));
  EXPECT_FALSE(position.fingerAbsent());
  EXPECT_TRUE(position.flag0()) << "every rate detector covered";
  unit->setFinger(false);
  ASSERT_TRUE(sensor->getFingerPositionFromSensor(&position));
  EXPECT_TRUE(position.fingerAbsent());
}

}  // namespace
}  // namespace zel
