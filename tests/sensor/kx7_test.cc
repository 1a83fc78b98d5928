// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7 against the in-process service with simulated Kx7 units: the command layer, the
// configuration from the unit's sensor info record, and the lifecycle (removal, insertion,
// reset). Replies a healthy unit never sends come from a unit whose replies a test rewrites.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/sensor_data.h"
#include "protocol/sensor_command_frames.h"
#include "sensor/event_notifier.h"
#include "sensor/kx7.h"
#include "service/core/kx7_unit.h"
#include "service_fixture.h"
#include "support/sleeping_thread.h"
#include "trace_capture.h"
#include "unit_notices.h"

namespace zel {
namespace {

using namespace protocol;
using service::Kx7Geometry;
using service::Kx7Unit;

// A Kx7 unit whose replies a test may rewrite after the unit has answered.
class TamperedUnit : public Kx7Unit {
 public:
  using Kx7Unit::Kx7Unit;
  std::function<void(service::ServiceRequest&)> tamper;
  std::function<void(SensorInfoRecord*)> tamperInfo;
  void command(service::ServiceRequest& request) override {
    Kx7Unit::command(request);
    if (tamper) tamper(request);
  }
  void sensorInfo(SensorInfoRecord* out) const override {
    Kx7Unit::sensorInfo(out);
    if (tamperInfo) tamperInfo(out);
  }
};

// Polls a condition the notifier's thread brings about (bounded; never orders threads itself).
bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Kx7WithService : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    core->units().registerKind("tampered", [this](uint32_t unit) {
      auto u = std::make_shared<TamperedUnit>(unit, geometry);
      tampered = u;
      return u;
    });
  }
  void TearDown() override {
    sensor.reset();
    destroyEventNotifier();
    InProcessService::TearDown();
    // Only now: the notifier's thread traced into it until it stopped.
    trace.reset();
  }

  test::TraceCapture& traceLines() {
    if (!trace) trace = std::make_unique<test::TraceCapture>();
    trace->clear();
    return *trace;
  }

  // A Kx7 for `unit`, opened (and configured unless openB).
  bool openSensor(uint32_t unit = 0, bool openB = false) {
    sensor = std::make_unique<Kx7>(nullptr, 0, "", "", 0, unit);
    status = -1;
    return sensor->open(&status, unit, false, openB);
  }

  Kx7Geometry geometry = service::defaultKx7Geometry();
  std::shared_ptr<TamperedUnit> tampered;
  std::unique_ptr<Kx7> sensor;
  int32_t status = -1;
  std::unique_ptr<test::TraceCapture> trace;
};

// ---- Commands ----

TEST_F(Kx7WithService, TextsComeFromTheSensorsReplies) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  std::string version, config;
  ASSERT_TRUE(sensor->getVersion(&version));
  EXPECT_EQ(version, Kx7Unit::kVersionText);
  EXPECT_TRUE(sensor->getVersion(nullptr)) << "a null text only asks";
  ASSERT_TRUE(sensor->getSensorConfig(&config));
  EXPECT_EQ(config, "No errors detected (11/22/33/44/55/66/77/88/99/aa/bb/cc/dd), serial #4711, KB chip");
  EXPECT_STREQ(sensor->getName(), "Kelvarin KX7 Fingerprint Sensor (simulated)");
  EXPECT_STREQ(sensor->getDescription(), "Simulated Kelvarin KX7 sensor, unit 0");
  EXPECT_STREQ(sensor->getTypeName(), "kx7");
  EXPECT_EQ(sensor->getNumImageColumns(), 240u);
  EXPECT_EQ(sensor->getNumRateColumns(), 26u);
  EXPECT_EQ(sensor->getNumCalColumns(), 2u);
}

TEST_F(Kx7WithService, ConfigurationTextSpellsErrorFlagsAndSerial) {
  struct Case {
    uint16_t flags;
    uint16_t serial;
    const char* text;
  } cases[] = {
      {3, 0xFFFF, "ISP checksum error, calibration error (11/22/33/44/55/66/77/88/99/aa/bb/cc/dd), KB chip"},
      {1, 7, "ISP checksum error (11/22/33/44/55/66/77/88/99/aa/bb/cc/dd), serial #7, KB chip"},
      {2, 0xFFFE, "calibration error (11/22/33/44/55/66/77/88/99/aa/bb/cc/dd), serial #65534, KB chip"},
  };
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor());
  for (const Case& c : cases) {
    tampered->tamper = [c](service::ServiceRequest& r) {
      if (frameCode(r.in.payload) != kCmdGetConfiguration) return;
      putU16(r.out.rPayload + kConfigErrorFlagsOffset, c.flags);
      putU16(r.out.rPayload + kConfigSerialOffset, c.serial);
    };
    std::string text;
    ASSERT_TRUE(sensor->getSensorConfig(&text));
    EXPECT_EQ(text, c.text);
  }
  // A configuration reply of the wrong length is no configuration.
  tampered->tamper = [](service::ServiceRequest& r) {
    if (frameCode(r.in.payload) == kCmdGetConfiguration) r.out.lengthOut = 30;
  };
  std::string text = "kept";
  EXPECT_FALSE(sensor->getSensorConfig(&text));
  EXPECT_EQ(text, "kept");
}

TEST_F(Kx7WithService, ParametersAreReadWrittenAndCached) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  uint16_t value = 0;
  ASSERT_TRUE(sensor->setParameter(49, 1234));
  ASSERT_TRUE(sensor->getParameter49(&value));
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(sensor->getChipTypeFromSensor(), 2);
  EXPECT_FALSE(sensor->isCalibrating());

  // A cached valid parameter is answered without asking the (now silent) sensor.
  auto unit = std::dynamic_pointer_cast<Kx7Unit>(core->units().get(0));
  unit->setSilent(true);
  value = 0;
  EXPECT_TRUE(sensor->getSavedParameter(49, &value));
  EXPECT_EQ(value, 1234);
  EXPECT_FALSE(sensor->readParameter(49, &value)) << "a silent sensor answers nothing";
  uint8_t values[244], valid[122];
  sensor->getParameterCache(values, valid);
  EXPECT_EQ(valid[49], 0) << "a failed read clears the valid flag";
  EXPECT_FALSE(sensor->getSavedParameter(49, &value));
  unit->setSilent(false);

  // Refused: not cached. Parameter ids past the table are refused by the sensor.
  unit->setRefuseSetParam85(true);
  EXPECT_FALSE(sensor->setParameter(85, 4));
  sensor->getParameterCache(values, valid);
  EXPECT_EQ(valid[85], 0);
  EXPECT_FALSE(sensor->readParameter(500, &value));
}

TEST_F(Kx7WithService, SetParamWarningCachesTheValueButReportsFalse) {
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor());
  tampered->tamper = [](service::ServiceRequest& r) {
    if (frameCode(r.in.payload) == kCmdSetParam) putU16(r.out.rPayload + kReplyStatusOffset, kReplySetParamWarning);
  };
  EXPECT_FALSE(sensor->setParameter(49, 77));
  uint8_t values[244], valid[122];
  sensor->getParameterCache(values, valid);
  EXPECT_EQ(valid[49], 1);
  EXPECT_EQ(getU16(values + 2 * 49), 77);
}

TEST_F(Kx7WithService, ReplyWithAnotherTagIsASequenceMismatch) {
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor());
  tampered->tamper = [](service::ServiceRequest& r) { r.out.rPayload[0] ^= 0x5A; };
  SensorFrame frame = getVersionFrame();
  uint8_t reply[kGetVersionReplyLength];
  int32_t st = -1;
  test::TraceCapture& trace = traceLines();
  EXPECT_EQ(sensor->sendReceiveMessage(&st, frame.data(), frame.length, reply, sizeof reply), 0u);
  EXPECT_EQ(st, 129);
  EXPECT_TRUE(trace.contains("kx7::sendReceiveMessage: sequence # mismatch"));
  EXPECT_FALSE(sensor->getVersion(nullptr));
  // The service's tag went back into the frame the caller handed in.
  EXPECT_NE(frameTag(frame.data()), 0u);
}

TEST_F(Kx7WithService, PeekPokeAndSpiReachTheUnit) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  struct Case {
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool ok;
    uint32_t readBack;
  } cases[] = {
      {0x10, 0xA1B2C3D4u, 4, true, 0xA1B2C3D4u}, {0x20, 0xA1B2C3D4u, 2, true, 0xC3D4u},
      {0xFF, 0x1234u, 1, true, 0x34u},          {0xFD, 0x1u, 4, false, 0},
      {0x10, 0x1u, 3, false, 0},                {0xFFFFFFFFu, 0x1u, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(sensor->poke(c.address, c.value, c.size), c.ok);
    uint32_t value = 0xEEEEEEEEu;
    EXPECT_EQ(sensor->peek(c.address, &value, c.size), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.readBack);
    }
  }
  uint8_t out[261], in[261] = {};
  for (int i = 0; i < 261; ++i) out[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(sensor->sensorSpiTrans(out, in, 261));
  EXPECT_EQ(std::memcmp(out, in, 261), 0);
  EXPECT_TRUE(sensor->sensorSpiTrans(nullptr, nullptr, 0));
  const uint64_t before = core->requestsServed();
  EXPECT_FALSE(sensor->sensorSpiTrans(out, in, 262));
  EXPECT_FALSE(sensor->sensorSpiTrans(out, in, -1));
  EXPECT_EQ(core->requestsServed(), before) << "refused lengths send nothing";
}

TEST_F(Kx7WithService, UnknownCommandsAndClosedSensorsFail) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  SensorFrame frame = commandFrame(kCmdEraseFlash, 0);
  uint8_t reply[16] = {};
  int32_t st = -1;
  ASSERT_EQ(sensor->sendReceiveMessage(frame.data(), frame.length, reply, sizeof reply, &st), 8u);
  EXPECT_EQ(st, 100);
  EXPECT_NE(replyStatus(reply), 0) << "a command the unit does not know gets a non-zero reply status";
  EXPECT_EQ(sensor->sendIOCTL222404(), 100u);
  sensor->close();
  EXPECT_EQ(sensor->sendReceiveMessage(frame.data(), frame.length, reply, sizeof reply, &st), 0u);
  EXPECT_EQ(st, 116);
}

// ---- Configuration ----

TEST_F(Kx7WithService, CalibrationWaitIsTheSensorsWhenItGivesOne) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  geometry.valid[42] = 0;
  ASSERT_TRUE(core->insertUnit(1, "tampered"));
  ASSERT_TRUE(openSensor());
  EXPECT_EQ(sensor->calibrationWaitMs(), 500);
  auto other = std::make_unique<Kx7>(nullptr, 0, "", "", 0, 1);
  ASSERT_TRUE(other->open(&status, 1, false, false));
  EXPECT_EQ(other->calibrationWaitMs(), Kx7::kDefaultCalibrationWaitMs);
}

TEST_F(Kx7WithService, MissingParametersGetDefaultsButStayInvalid) {
  geometry.valid[60] = 0;
  geometry.parameters[60] = 9;
  geometry.valid[47] = geometry.valid[48] = 0;
  geometry.parameters[47] = 4000;  // would be far outside the line, but is not supplied
  geometry.flexTapeID = 8;
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor()) << status;
  uint8_t values[244], valid[122];
  EXPECT_EQ(sensor->getParameterCache(values, valid), 1);
  EXPECT_EQ(getU16(values + 2 * 60), 1);
  EXPECT_EQ(valid[60], 0);
  EXPECT_EQ(getU16(values + 2 * 47), 0xFFFF);
  EXPECT_EQ(getU16(values + 2 * 26), 0) << "FlexTapeID 8 has no minimum count";
}

TEST_F(Kx7WithService, OpenBOpensWithoutReadingTheRecord) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor(0, true));
  EXPECT_FALSE(sensor->isConfigured());
  EXPECT_STREQ(sensor->getName(), "unknown");
  EXPECT_STREQ(sensor->getDescription(), "unknown");
}

// An open that meets another thread's configure (a reopen on the notifier's thread) reading
// the record waits for its outcome: answering "in progress" as success would leave the caller
// parsing with the empty record's table (no columns, FlexTapeID 0).
TEST_F(Kx7WithService, ConfigureMeetingAnotherWaitsForItsOutcome) {
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor(0, true));
  std::mutex lock;
  std::condition_variable changed;
  bool inService = false, release = false;
  tampered->tamperInfo = [&](SensorInfoRecord*) {
    std::unique_lock held(lock);
    inService = true;
    changed.notify_all();
    changed.wait(held, [&] { return release; });
  };
  std::thread first([&] { EXPECT_EQ(sensor->configure(false), 103); });
  {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return inService; });
  }
  std::atomic<int> secondThread{0};
  int32_t second = -1;
  std::string nameSeen;
  std::thread waiter([&] {
    secondThread.store(test::threadId());
    second = sensor->configureOrAwait(false);
    nameSeen = sensor->getName();
  });
  while (secondThread.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test::waitUntilSleepingInAnyWait(secondThread.load(), 5000)) << "the second configure did not wait";
  {
    std::lock_guard held(lock);
    release = true;
  }
  changed.notify_all();
  first.join();
  waiter.join();
  EXPECT_EQ(second, 103);
  EXPECT_EQ(nameSeen, "Kelvarin KX7 Fingerprint Sensor (simulated)");
  EXPECT_EQ(sensor->getFlexTapeID(), 4);
  tampered->tamperInfo = nullptr;
}

// A failed sensor info read must not leave every later configure answering 104 with an empty
// record: the failure is the open's status, and the next open asks again.
TEST_F(Kx7WithService, FailedSensorInfoReadIsRetriedByTheNextOpen) {
  struct Case {
    bool drop;
    bool opened;
    int32_t status;
    const char* name;
  } steps[] = {
      {true, false, 117, "unknown"},
      {false, true, 103, "Kelvarin KX7 Fingerprint Sensor (simulated)"},
      {false, true, 103, "Kelvarin KX7 Fingerprint Sensor (simulated)"},
  };
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  auto unit = std::dynamic_pointer_cast<Kx7Unit>(core->units().get(0));
  sensor = std::make_unique<Kx7>(nullptr, 0, "", "", 0, 0);
  for (const auto& step : steps) {
    if (step.drop) unit->dropSensorInfoOnce();
    int32_t st = -1;
    sensor->close();
    EXPECT_EQ(sensor->open(&st, 0, false, false), step.opened);
    EXPECT_EQ(st, step.status);
    EXPECT_EQ(sensor->isConfigured(), step.opened);
    EXPECT_NE(sensor->configureStatus(), 104);
    EXPECT_STREQ(sensor->getName(), step.name);
  }
}

// Parameters become offsets into the 292-byte line, sizes and a shift: a table that does not
// fit is refused with 112 and an error line instead of being used.
TEST_F(Kx7WithService, ParameterTableMustFitTheLine) {
  struct Case {
    uint16_t id;
    uint16_t value;
    bool fits;
  } cases[] = {
      {11, 287, true},  {11, 288, false},   {10, 242, false} /* first above last */,
      {13, 300, false}, {12, 268, false},   {33, 288, false}, {32, 2, false},
      {29, 287, true},  {29, 288, false},   {30, 1000, false},
      {47, 287, true},  {47, 0xFFFF, true}, {47, 288, false}, {48, 0xFFFE, false},
      {85, 0, true},    {85, 1, true},      {85, 2, true},    {85, 4, true},
      {85, 8, true},    {85, 3, false},     {85, 16, false},  {50, 31, true},
      {50, 32, false},
  };
  // One unit whose record changes between cases: no insertion reaches a sensor meanwhile.
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
    tampered->tamperInfo = [c](SensorInfoRecord* info) { info->parameters[c.id] = c.value; };
    test::TraceCapture& trace = traceLines();
    EXPECT_EQ(openSensor(), c.fits);
    EXPECT_EQ(status, c.fits ? 103 : 112);
    EXPECT_EQ(sensor->isConfigured(), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(trace.contains("kx7::configure: sensor parameters do not fit the 292-byte line"));
      EXPECT_STREQ(sensor->getName(), "unknown") << "a refused table is not taken";
    }
    sensor.reset();
  }
}

// A finger-position look that finds no scan reads one line; a capture starting meanwhile waits
// for that line instead of counting itself in and starting its read beside it (the unit runs
// one read at a time: the line's read would replace the capture's, and the capture fail).
TEST_F(Kx7WithService, ACaptureStartingDuringAFingerPositionLineWaitsForIt) {
  ASSERT_TRUE(core->insertUnit(0, "tampered"));
  ASSERT_TRUE(openSensor());
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, release = false;
  // The line's scan asks whether the unit calibrates first: that reply is held back.
  tampered->tamper = [&](service::ServiceRequest& r) {
    if (frameCode(r.in.payload) != kCmdGetParam || getU16(r.in.payload + 6) != Kx7::kParamCalibrating) return;
    std::unique_lock hold(lock);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  bool looked = false;
  std::thread looker([&] {
    FingerPosition position;
    looked = sensor->getFingerPosition(&position);
  });
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return held; });
  }
  EXPECT_EQ(sensor->printScans(), 1u) << "the line's scan";
  std::atomic<int> captureThread{0};
  int32_t started = -1;
  auto data = std::make_shared<SensorData>();
  std::thread capture([&] {
    captureThread.store(test::threadId());
    started = sensor->beginPrintAcquisition(data, 4000, ScanArgs{true, 0, 0, 1, 1});
  });
  while (captureThread.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test::waitUntilSleepingInAnyWait(captureThread.load(), 5000));
  EXPECT_EQ(sensor->printScans(), 1u) << "the capture counted itself in while the line was read";
  {
    std::lock_guard hold(lock);
    release = true;
  }
  changed.notify_all();
  looker.join();
  capture.join();
  EXPECT_TRUE(looked);
  EXPECT_EQ(started, 104) << "the capture's own read runs";
  EXPECT_EQ(sensor->printScans(), 1u);
  EXPECT_TRUE(sensor->abortPrintAcquisition());
  tampered->tamper = nullptr;
}

// ---- Lifecycle ----

TEST_F(Kx7WithService, RemovalClosesAndInsertionReopens) {
  ASSERT_TRUE(core->insertUnit(2, "kx7"));
  ASSERT_TRUE(openSensor(2));
  ASSERT_TRUE(__zelGetEventNotifier()->waitUntilRunning(20000));
  // Another unit's comings and goings leave this sensor alone.
  ASSERT_TRUE(core->insertUnit(3, "kx7"));
  ASSERT_TRUE(core->removeUnit(3));
  ASSERT_TRUE(core->removeUnit(2));
  EXPECT_TRUE(eventually([&] { return !sensor->isOpenForBusiness(); }));
  EXPECT_FALSE(sensor->isConfigured());
  EXPECT_FALSE(sensor->getVersion(nullptr));
  ASSERT_TRUE(core->insertUnit(2, "kx7"));
  EXPECT_TRUE(eventually([&] { return sensor->isConfigured(); }));
  EXPECT_TRUE(sensor->isOpenForBusiness());
  EXPECT_TRUE(sensor->getVersion(nullptr));
}

// A background scan the unit's removal ends is over for the sensor too: stopping it while the
// sensor is closed answers false (nothing is sent to a unit that is gone) but ends the scan, so
// that once the unit is back the sensor counts no scan that no longer exists (a status poll
// answers "not acquiring", and the finger position comes from a one-line read again).
TEST_F(Kx7WithService, ScanStoppedWhileTheUnitIsGoneIsOverWhenItIsBack) {
  test::UnitNotices notices;
  ASSERT_TRUE(notices.start());
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(notices.next("inserted", 0));
  ASSERT_TRUE(openSensor());
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 400, ScanArgs{false, 0, 0, 1, 1}), 104);
  ASSERT_EQ(sensor->printScans(), 1u);

  ASSERT_TRUE(core->removeUnit(0));
  ASSERT_TRUE(notices.next("removed", 0));
  ASSERT_FALSE(sensor->isOpenForBusiness());
  EXPECT_EQ(sensor->printAcquisitionStatus(), 116);
  EXPECT_FALSE(sensor->abortPrintAcquisition()) << "a closed sensor sends nothing";
  EXPECT_EQ(sensor->printScans(), 0u);
  EXPECT_FALSE(sensor->printTarget()) << "the sensor gave back its share of the capture";

  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(notices.next("inserted", 0));
  ASSERT_TRUE(sensor->isOpenForBusiness());
  EXPECT_EQ(sensor->printAcquisitionStatus(), 125);
  EXPECT_EQ(sensor->printScans(), 0u);
  notices.stop();
}

// Holds the notifier's thread in its first listener call for a unit's removal and insertion:
// registered after the sensor, it is called before the sensor's listener.
class NoticeGate : public EventListener {
 public:
  bool suspendEvent() override { return true; }
  bool resumedEvent() override { return true; }
  bool removedEvent(uint32_t) override { return hold(1); }
  bool insertedEvent(uint32_t) override { return hold(2); }
  // Waits until the notifier's thread is held in notice `n` (1 removal, 2 insertion).
  bool waitHeld(int n) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held == n; });
  }
  void release() {
    std::lock_guard lock(m_lock);
    m_held = 0;
    m_changed.notify_all();
  }

 private:
  bool hold(int n) {
    std::unique_lock lock(m_lock);
    m_held = n;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_held == 0; });
    return true;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_held = 0;
};

// The notices of a unit's replug can come after a scan began on the unit that is back: the
// sensor is closed and reopened under a read that runs on. A stop while it is closed must still
// reach that read, or it runs on unowned and the unit refuses the next scan as busy.
TEST_F(Kx7WithService, ScanStoppedBetweenLateNoticesIsStoppedInTheUnit) {
  test::UnitNotices notices;
  ASSERT_TRUE(notices.start());
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(notices.next("inserted", 0));
  ASSERT_TRUE(openSensor());
  NoticeGate gate;
  __zelGetEventNotifier()->addListener(&gate, 0);

  ASSERT_TRUE(core->removeUnit(0));
  ASSERT_TRUE(gate.waitHeld(1));
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  // The sensor has heard of neither change: it scans on the unit that is back.
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 400, ScanArgs{false, 0, 0, 1, 1}), 104);
  gate.release();
  ASSERT_TRUE(gate.waitHeld(2));
  ASSERT_TRUE(notices.next("removed", 0));
  ASSERT_FALSE(sensor->isOpenForBusiness());
  EXPECT_EQ(sensor->printAcquisitionStatus(), 116);
  EXPECT_FALSE(sensor->abortPrintAcquisition());
  gate.release();
  ASSERT_TRUE(notices.next("inserted", 0));
  __zelGetEventNotifier()->removeListener(&gate);
  ASSERT_TRUE(sensor->isOpenForBusiness());

  auto next = std::make_shared<SensorData>();
  EXPECT_EQ(sensor->beginPrintAcquisition(next, 400, ScanArgs{false, 0, 0, 1, 1}), 104)
      << "the unit still runs the stopped read";
  sensor->abortPrintAcquisition();
  notices.stop();
}

// A reopen on the notifier's thread rewrites the sensor info record while callers read the
// texts and parameters: every read sees one whole record, old or new, and a text a caller
// holds stays readable after the record changed under it.
TEST_F(Kx7WithService, RecordRewrittenByReopenIsReadWhole) {
  static constexpr const char* kOtherName = "Renamed unit";
  static constexpr uint16_t kOtherImageLast = 200;  // fewer image columns than the healthy unit's
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  ASSERT_TRUE(__zelGetEventNotifier()->waitUntilRunning(20000));
  const std::string firstName = sensor->getName();
  const uint32_t firstColumns = sensor->getNumImageColumns();

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> torn[3] = {0, 0, 0};  // per kind of reader
  const char* heldName = sensor->getName();
  auto reader = [&](int kind) {
    bool counted = false;
    while (!stop.load()) {
      bool whole = true;
      switch (kind) {
        case 0: {
          const std::string name = sensor->getName();
          whole = name == firstName || name == kOtherName;
          const std::string description = sensor->getDescription();
          whole = whole && !description.empty();
          break;
        }
        case 1: {
          const uint32_t columns = sensor->getNumImageColumns();
          whole = columns == firstColumns || columns == kOtherImageLast - geometry.parameters[Kx7::kParamImageFirst] + 1u;
          uint8_t values[2 * protocol::kSensorParameterCount], valid[protocol::kSensorParameterCount];
          sensor->getParameterCache(values, valid);
          break;
        }
        default: {
          const SensorInfoRecord info = sensor->sensorInfo();
          const bool renamed = std::strcmp(info.name, kOtherName) == 0;
          whole = renamed == (info.parameters[Kx7::kParamImageLast] == kOtherImageLast);
          uint16_t value = 0;
          sensor->getSavedParameter(Kx7::kParamImageFirst, &value);
          // Each call reads the record afresh: only what no unit changes may be compared.
          whole = whole && sensor->getFlexTapeID() == info.FlexTapeID;
          sensor->isNamed(kOtherName);
          break;
        }
      }
      if (!whole) torn[kind].fetch_add(1);
      if (!counted) started.fetch_add(1), counted = true;
    }
  };
  std::vector<std::thread> readers;
  for (int kind = 0; kind < 3; ++kind) readers.emplace_back(reader, kind);
  while (started.load() < 3) std::this_thread::yield();

  // Each insertion alternates between the healthy unit and one with another name and table.
  core->units().registerKind("renamed", [this](uint32_t unit) {
    auto u = std::make_shared<TamperedUnit>(unit, geometry);
    u->tamperInfo = [](SensorInfoRecord* info) {
      std::snprintf(info->name, sizeof info->name, "%s", kOtherName);
      info->parameters[Kx7::kParamImageLast] = kOtherImageLast;
    };
    return u;
  });
  for (int round = 0; round < 6; ++round) {
    const bool renamed = round % 2 == 0;
    ASSERT_TRUE(core->removeUnit(0));
    ASSERT_TRUE(eventually([&] { return !sensor->isConfigured(); }));
    ASSERT_TRUE(core->insertUnit(0, renamed ? "renamed" : "kx7"));
    ASSERT_TRUE(eventually([&] { return sensor->isConfigured(); }));
    EXPECT_EQ(std::string(sensor->getName()), renamed ? kOtherName : firstName);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(torn[kind].load(), 0) << "reader " << kind;
  EXPECT_EQ(std::string(heldName), firstName) << "a text handed out earlier is still the text it was";
}

TEST_F(Kx7WithService, ResetTakesTheUnitAwayAndWaitsForItsReturn) {
  ASSERT_TRUE(core->insertUnit(0, "kx7"));
  ASSERT_TRUE(openSensor());
  ASSERT_TRUE(__zelGetEventNotifier()->waitUntilRunning(20000));
  test::TraceCapture& trace = traceLines();
  EXPECT_TRUE(sensor->resetUnit());
  EXPECT_FALSE(sensor->isResetting());
  // The removal was the reset's own: the listener ended its dispatch.
  EXPECT_TRUE(trace.contains("Kx7EventListener::removedEvent, rval 1"));
  EXPECT_TRUE(eventually([&] { return sensor->isConfigured() && sensor->isOpenForBusiness(); }));
  EXPECT_TRUE(sensor->getVersion(nullptr));
  // A unit that refuses the reset: false at once.
  auto unit = std::dynamic_pointer_cast<Kx7Unit>(core->units().get(0));
  ASSERT_TRUE(unit);
  core->removeUnit(0);
  EXPECT_FALSE(sensor->resetUnit());
  EXPECT_FALSE(sensor->isResetting());
}

}  // namespace
}  // namespace zel
