// SPDX-License-Identifier: LGPL-2.1-or-later
// Sensor handles against the in-process service: lazy sensors for one index or for all, kill
// and revival, sensors for units that arrive, the finger-position cache, copied labels, the
// GPIO blink threads and the flash object.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/status_codes.h"
#include "sensor/sensor_fakes.h"
#include "sensor/sensor_handle.h"
#include "sensor/spi_flash.h"
#include "service_fixture.h"
#include "trace_capture.h"
#include "utility/vlocker.h"

namespace zel {
namespace {

using test::FakeUnitSensor;

// Runs the handles against the in-process service, with a FakeUnitSensor made for each service
// unit a handle asks for. The base is set up first and taken down last, and the maker, which is
// static, is reset after each test so that it does not reach others.
class SensorHandle : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    Sensor::setServiceSensorMaker(&FakeUnitSensor::make);
  }
  void TearDown() override {
    Sensor::setServiceSensorMaker(nullptr);
    InProcessService::TearDown();
  }
  static constexpr uint32_t kService = Sensor::kServiceSensors;

  std::unique_ptr<_SENSOR_HANDLE> handle(int32_t index, uint32_t kinds = kService) {
    return std::make_unique<_SENSOR_HANDLE>("comm", "label", 0, kinds, index, 0);
  }
  // The cast holds only for sensors made by FakeUnitSensor::make, not for the software sensor. 99
  // stands for a null sensor, so a missing one shows as a wrong unit instead of a crash.
  static uint32_t unitOf(Sensor* s) { return s ? static_cast<FakeUnitSensor*>(s)->unit() : 99; }
};

TEST_F(SensorHandle, AllSensorsHandleMakesOneSensorPerUnit) {
  for (uint32_t u : {0u, 1u, 2u}) ASSERT_TRUE(core->insertUnit(u));
  auto h = handle(-1);
  Sensor* s = h->getSensor();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(unitOf(s), 0u);
  EXPECT_EQ(h->group()->count(), 3);
  EXPECT_EQ(h->getSensor(), s);  // lazily made once
  EXPECT_EQ(h->isSensorAvailable(), 101);
}

TEST_F(SensorHandle, IndexedHandleUsesTheUnitAtThatPosition) {
  for (uint32_t u : {1u, 4u}) ASSERT_TRUE(core->insertUnit(u));
  // The index counts the units present, not their numbers: with 1 and 4 inserted, index 1 is unit
  // 4 and index 2 is past the end.
  EXPECT_EQ(unitOf(handle(1)->getSensor()), 4u);
  auto missing = handle(2);
  EXPECT_EQ(missing->getSensor(), nullptr);
  EXPECT_EQ(missing->getSensorError(), 114);
}

TEST_F(SensorHandle, KillRevivableMakesANewSensorKillForGoodMakesNone) {
  ASSERT_TRUE(core->insertUnit(0));
  auto h = handle(0);
  ASSERT_NE(h->getSensor(), nullptr);
  h->kill(_SENSOR_HANDLE::revivable);
  EXPECT_EQ(h->group()->count(), 0);
  // A revivable kill empties the group, yet the next getSensor() makes a sensor again; after the
  // kill below it must give null.
  EXPECT_NE(h->getSensor(), nullptr);

  test::TraceCapture trace;
  h->kill(_SENSOR_HANDLE::nonRevivable);
  EXPECT_EQ(h->getSensor(), nullptr);
  EXPECT_TRUE(trace.contains("NONE CREATED, m_killState=0"));
  EXPECT_TRUE(trace.contains("nonRevivable"));
}

TEST_F(SensorHandle, RemovedUnitComesBackToTheSameHandle) {
  ASSERT_TRUE(core->insertUnit(0));
  auto h = handle(0);
  ASSERT_NE(h->getSensor(), nullptr);
  ASSERT_TRUE(core->removeUnit(0));
  // FakeUnitSensor asks the service on each isOpen(), so the removal shows without any event, and
  // the unit is found again once it is back.
  EXPECT_EQ(h->isSensorAvailable(), 102);
  ASSERT_TRUE(core->insertUnit(0));
  EXPECT_EQ(h->isSensorAvailable(), 101);
}

TEST_F(SensorHandle, InsertionMakesASensorForTheArrivedSlot) {
  ASSERT_TRUE(core->insertUnit(0));
  auto all = handle(-1);
  ASSERT_NE(all->getSensor(), nullptr);
  ASSERT_EQ(all->group()->count(), 1);

  // Slot 3 follows one usable entry (slot 0): the factory must be asked for index 1, which is
  // unit 3, not for index 3, which does not exist.
  ASSERT_TRUE(core->insertUnit(3));
  EXPECT_TRUE(all->insertedEvent(3));
  ASSERT_EQ(all->group()->count(), 2);
  EXPECT_NE(all->group()->findSensor(3), nullptr);
  EXPECT_TRUE(all->insertedEvent(3));  // already there: nothing more
  EXPECT_EQ(all->group()->count(), 2);

  auto indexed = handle(1);
  EXPECT_TRUE(indexed->insertedEvent(3));
  EXPECT_EQ(indexed->group()->count(), 0);

  // A handle that is being killed for good grows nothing.
  ASSERT_TRUE(core->insertUnit(5));
  all->setKillState(_SENSOR_HANDLE::nonRevivable);
  EXPECT_TRUE(all->insertedEvent(5));
  EXPECT_EQ(all->group()->findSensor(5), nullptr);
}

TEST_F(SensorHandle, FingerPositionIsCachedFor21ms) {
  test::ManualClock clock;
  auto h = handle(0, Sensor::kSoftwareSensors);
  FingerPosition out;
  EXPECT_FALSE(h->getFingerPosition(&out));  // no sensor yet
  ASSERT_NE(h->getSensor(), nullptr);
  test::ManualClock::advance(100);
  // 100 ms after the failed call this one reads afresh; the next, 10 ms later, falls within the 21
  // ms and gets the cached answer, which tickSkipped() counts as 1.
  EXPECT_TRUE(h->getFingerPosition(&out));
  test::ManualClock::advance(10);
  EXPECT_TRUE(h->getFingerPosition(&out));
  EXPECT_EQ(h->tickSkipped(), 1u);
}

TEST_F(SensorHandle, LabelsAreCopiedAndNullIsEmpty) {
  char comm[16], label[16];
  std::strcpy(comm, "zelComm");
  std::strcpy(label, "Kelvarin Sensor");
  _SENSOR_HANDLE h(comm, label, 7, 3, -1, 0);
  // Had the handle kept the pointers, the overwritten buffers would break the match below. The
  // match ignores case in both labels but needs the reserved value and the index to be equal.
  std::memset(comm, 'x', sizeof comm - 1);
  std::memset(label, 'y', sizeof label - 1);
  EXPECT_TRUE(h.matches("ZELCOMM", "kelvarin sensor", 7, 3, -1));
  EXPECT_FALSE(h.matches("zelComm", "Kelvarin Sensor", 7, 3, 0));
  EXPECT_FALSE(h.matches("zelComm", "Kelvarin Sensor", 8, 3, -1));

  _SENSOR_HANDLE nulls(nullptr, nullptr, 0, 1, 0, 0);
  EXPECT_TRUE(nulls.matches(nullptr, "", 0, 1, 0));
}

// The blink thread's writes, counted where the test can wait for them.
struct Writes {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;

  // True once `n` writes have been made (bounded, so a thread that stopped fails the test).
  bool reach(int n) {
    std::unique_lock held(lock);
    // The predicate is checked under the lock before any waiting, so writes made before this call
    // count and no wake-up is lost.
    return changed.wait_for(held, std::chrono::seconds(20), [&] { return count >= n; });
  }
  int now() {
    std::lock_guard held(lock);
    return count;
  }
};
// Global because the writer is a plain function pointer, which cannot capture anything. The count
// is never reset, so a later wait must start from now().
Writes gWrites;

int32_t countWrites(_SENSOR_HANDLE*, uint32_t, uint8_t) {
  {
    std::lock_guard held(gWrites.lock);
    ++gWrites.count;
  }
  gWrites.changed.notify_all();
  return 100;
}

TEST_F(SensorHandle, BlinkThreadTogglesUntilKilled) {
  _SENSOR_HANDLE::setGPOutWriter(&countWrites);
  auto h = handle(0, Sensor::kSoftwareSensors);
  h->startGPIOThread(2);  // no such line
  EXPECT_FALSE(h->gpioThreadRunning(2));
  // Set before the thread starts, so no lock is needed yet; once it runs, changes go through
  // gpioMutex().
  h->gpioLine(1)->period = 1;
  h->startGPIOThread(1);
  EXPECT_TRUE(h->gpioThreadRunning(1));
  ASSERT_TRUE(gWrites.reach(2)) << "the line does not blink";
  {
    // A new period, set under the GPIO mutex as the line's owners do, while it blinks.
    VLocker locker(h->gpioMutex());
    ASSERT_TRUE(locker.lock());
    h->gpioLine(1)->period = 2;
  }
  ASSERT_TRUE(gWrites.reach(gWrites.now() + 2)) << "the line stopped blinking at its new period";
  h->killGPIOThread(1);
  EXPECT_FALSE(h->gpioThreadRunning(1));
  h->gpioLine(0)->isInput = 1;
  h->startGPIOThread(0);  // inputs do not blink
  EXPECT_FALSE(h->gpioThreadRunning(0));
  _SENSOR_HANDLE::setGPOutWriter(nullptr);
}

int32_t refuseWrites(_SENSOR_HANDLE*, uint32_t, uint8_t) { return status::sensorInvalidCommand; }

TEST_F(SensorHandle, ARefusedSetKeepsTheLineAndFreesTheMutex) {
  _SENSOR_HANDLE::setGPOutWriter(&refuseWrites);
  auto h = handle(0, Sensor::kSoftwareSensors);
  // The line starts high and is asked to go low. The refused write must leave the stored level at
  // 1, so the level follows accepted writes only.
  h->gpioLine(0)->output = 1;
  EXPECT_EQ(h->setGPOut(0, 0), status::sensorInvalidCommand);
  EXPECT_EQ(h->gpioLine(0)->output, 1);
  EXPECT_EQ(h->gpioMutex().lockCount(), 0);
  bool taken = false;
  // A second thread tries the mutex because a try from this one would prove nothing if the mutex
  // lets its owner in again. taken is read after join(), so it needs no lock.
  std::thread other([&] {
    VLocker locker(h->gpioMutex());
    taken = locker.lock(0);
  });
  other.join();
  EXPECT_TRUE(taken);
  _SENSOR_HANDLE::setGPOutWriter(nullptr);
}

TEST_F(SensorHandle, OnlyABlinkingOutputHasAThread) {
  // The software sensor takes every GPIO command.
  auto h = handle(0, Sensor::kSoftwareSensors);
  // A second argument of 0 gives a steady output with no thread, while 2 below makes the line
  // blink and starts one.
  ASSERT_EQ(h->configureGPOut(0, 0, 1), status::OK);
  EXPECT_FALSE(h->gpioThreadRunning(0));
  EXPECT_EQ(h->gpioLine(0)->output, 1);
  ASSERT_EQ(h->configureGPOut(0, 2, 1), status::OK);
  EXPECT_TRUE(h->gpioThreadRunning(0));
  // An output turned input stops blinking.
  ASSERT_EQ(h->configureGPIn(0, 1), status::OK);
  EXPECT_FALSE(h->gpioThreadRunning(0));
  EXPECT_EQ(h->gpioLine(0)->isInput, 1);
  bool high = true;
  EXPECT_EQ(h->getGPIn(0, &high), status::OK);
  EXPECT_FALSE(high);
  EXPECT_EQ(h->configureGPOut(2, 0, 1), status::invalidParameter);
  EXPECT_EQ(h->getGPIn(2, &high), status::invalidParameter);
}

TEST(SPIFlash, SignatureGivesTheSize) {
  test::HeldGroup group;
  test::ScriptedSensor sensor(group.group);
  // Known signatures give fixed sizes: 0x12 gives 524288 and 0x13 twice that. 0x00 and 0x99 give
  // 0, and so does 0x13 when the read reports failure, whatever it left in the signature.
  struct Case {
    uint8_t signature;
    bool answers;
    uint32_t total;
  } cases[] = {
      {0x05, true, 65536},    {0x12, true, 524288},  {0x13, true, 1048576},
      {0x16, true, 8388608},  {0x00, true, 0},       {0x99, true, 0},
      {0x13, false, 0},
  };
  for (const Case& c : cases) {
    sensor.flashSignature = c.signature;
    sensor.flashAnswers = c.answers;
    EXPECT_EQ(SPIFlash::make(&sensor)->totalSize(), c.total) << int(c.signature);
  }
  EXPECT_EQ(SPIFlash::make(nullptr), nullptr);
}

TEST(SPIFlash, FlashInfoOfAHandle) {
  _SENSOR_HANDLE h("c", "s", 0, Sensor::kSoftwareSensors, 0, 0);
  uint32_t size = 77;
  EXPECT_EQ(xzelGetFlashInfo(&h, nullptr), -2);
  EXPECT_EQ(xzelGetFlashInfo(nullptr, &size), -2);
  // The call does not make the sensor itself, and it clears size even on failure; the start value
  // 77 makes that visible.
  EXPECT_EQ(xzelGetFlashInfo(&h, &size), -1);  // no sensor yet
  EXPECT_EQ(size, 0u);
  ASSERT_NE(h.getSensor(), nullptr);
  size = 77;
  EXPECT_EQ(xzelGetFlashInfo(&h, &size), 100);
  EXPECT_EQ(size, 0u);  // the software sensor has no flash fitted
}

}  // namespace
}  // namespace zel
