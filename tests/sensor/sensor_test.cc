// SPDX-License-Identifier: LGPL-2.1-or-later
// The sensor base class: the factory's choice of sensor for an index, the print-acquisition
// bracket (scan counting, baselines, texts, the shared capture), scan-line lengths and
// baseline reads, the finger-position cache and closing while an operation runs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "image/sensor_data.h"
#include "sensor/sensor_fakes.h"
#include "protocol/service_protocol.h"
#include "trace_capture.h"

namespace zel {
namespace {

using test::HeldGroup;
using test::ScriptedSensor;

// ---- Factory against a map the test writes ----

struct FakeMap {
  static inline protocol::SensorMap map;
  static inline int32_t status = 100;
  static inline bool scribble = false;  // a failed read leaves garbage behind
  static uint32_t units(const char*) { return map.unitCount; }
  static int32_t read(void* buffer) {
    if (status != 100) {
      if (scribble) std::memset(buffer, 0, sizeof(protocol::SensorMap));  // unit 0 everywhere
      return status;
    }
    std::memcpy(buffer, &map, sizeof map);
    return 100;
  }
  static void set(std::initializer_list<uint32_t> slots, uint32_t headCount) {
    map = protocol::SensorMap{};
    map.unitCount = headCount;
    uint32_t i = 0;
    for (auto& e : map.entries) e.unitNumber = protocol::kEmptyUnit;
    for (uint32_t u : slots) map.entries[i++].unitNumber = u;
    status = 100;
    scribble = false;
  }
};

constexpr SensorGroup::ServiceQueries kFakeQueries{&FakeMap::units, &FakeMap::read};

class SensorFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    SensorGroup::setServiceQueries(&kFakeQueries);
    Sensor::setServiceSensorMaker(&makeUnit);
  }
  void TearDown() override {
    SensorGroup::setServiceQueries(nullptr);
    Sensor::setServiceSensorMaker(nullptr);
  }
  // A unit sensor that needs no service: open always succeeds.
  class MapUnit : public SoftwareSensor {
   public:
    MapUnit(SensorGroup* g, uint32_t unit) : SoftwareSensor(g, "c", "s", 0), m_unit(unit) {}
    ~MapUnit() override { waitForIdle(); }
    bool open(int32_t* status, uint32_t, bool, bool) override {
      *status = failOpen ? 110 : 103;
      return !failOpen;
    }
    bool isUnit(uint32_t u) override { return u == m_unit; }
    const char* getName() override { return "MapUnit"; }
    uint32_t m_unit;
    static inline bool failOpen = false;
  };
  static Sensor* makeUnit(SensorGroup* g, const char*, const char*, uint64_t, uint32_t unit) {
    return new MapUnit(g, unit);
  }

  // What the factory made: "unit N", "software", or "none/<status>".
  std::string make(uint32_t skip, uint8_t kinds) {
    int32_t status = 0;
    std::unique_ptr<Sensor> s(Sensor::factory(group.group, &status, "c", "s", 0, skip, kinds, false, false));
    if (!s) return "none/" + std::to_string(status);
    if (auto* u = dynamic_cast<MapUnit*>(s.get())) return "unit " + std::to_string(u->m_unit);
    return std::string(s->getName()) == SoftwareSensor::kName ? "software" : "other";
  }

  HeldGroup group;
};

TEST_F(SensorFactory, ChoosesTheUsableEntryOrTheSoftwareSensor) {
  // Empty slots and unit 8 are never chosen. The head claims 7 units although only two
  // entries are usable: indexes past them still fall on the software sensor.
  FakeMap::set({protocol::kEmptyUnit, 8, 2, protocol::kEmptyUnit, 5}, 7);
  struct Case {
    uint32_t skip;
    uint8_t kinds;
    const char* expected;
  } cases[] = {
      {0, 3, "unit 2"},       {1, 3, "unit 5"},       {2, 3, "software"},
      {3, 3, "none/114"},     {2, 2, "none/114"},     {0, 1, "software"},
      {1, 1, "none/114"},     {0, 0, "none/114"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(make(c.skip, c.kinds), c.expected) << "skip " << c.skip << " kinds " << int(c.kinds);
}

TEST_F(SensorFactory, FailedMapCountsAsEmpty) {
  test::TraceCapture trace;
  FakeMap::set({0, 1}, 2);
  FakeMap::status = -1;
  FakeMap::scribble = true;
  EXPECT_EQ(make(0, 2), "none/114");
  EXPECT_EQ(make(0, 3), "software");
  EXPECT_TRUE(trace.contains("::factory - failed to get SensorMap, status=-1"));
}

TEST_F(SensorFactory, OpenFailureAndMissingDriver) {
  FakeMap::set({4}, 1);
  MapUnit::failOpen = true;
  EXPECT_EQ(make(0, 3), "none/110");  // the unit's own status, no fallback to software
  MapUnit::failOpen = false;
  Sensor::setServiceSensorMaker(nullptr);
  EXPECT_EQ(make(0, 2), "none/113");
  EXPECT_EQ(group->count(), 0);  // nothing left behind in the group
}

// ---- The bracket ----

class SensorBracket : public ::testing::Test {
 protected:
  HeldGroup group;
  std::unique_ptr<ScriptedSensor> sensor = std::make_unique<ScriptedSensor>(group.group);
  std::shared_ptr<SensorData> data = std::make_shared<SensorData>();
  static constexpr ScanArgs kReturnAtOnce{false, 0, 0, 1, 1};
  static constexpr ScanArgs kWait{false, 0, 1, 1, 1};
};

TEST_F(SensorBracket, ScanRunsFromBeginToFinalStatus) {
  sensor->beginAnswers = {104};
  sensor->statusAnswers = {104, 103};
  sensor->lineValue = 77;
  EXPECT_EQ(sensor->printAcquisitionStatus(), 125);  // nothing started yet

  EXPECT_EQ(sensor->beginPrintAcquisition(data, 5000, kReturnAtOnce), 104);
  EXPECT_EQ(sensor->lastMaxScanLines, SoftwareSensor::kMaxScanLines);
  EXPECT_EQ(sensor->printScans(), 1u);
  EXPECT_EQ(data->SensorName(), SoftwareSensor::kName);
  ASSERT_EQ(data->PrePrintBaseline().Cols(), 292u);
  EXPECT_EQ(data->PrePrintBaseline().Get(0, 291), 77.0f);

  EXPECT_EQ(sensor->printAcquisitionStatus(), 104);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 103);
  EXPECT_EQ(sensor->printScans(), 0u);
  EXPECT_EQ(data->PostPrintBaseline().Cols(), 292u);
  EXPECT_EQ(data->SensorConfig(), SoftwareSensor::kConfigText);
  EXPECT_EQ(data->SensorVersion(), SoftwareSensor::kVersionText);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 125);
}

TEST_F(SensorBracket, ImmediateFailureAndWaitingScanLeaveNoScanBehind) {
  sensor->beginAnswers = {110};
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 100, kReturnAtOnce), 110);
  EXPECT_EQ(sensor->printScans(), 0u);
  EXPECT_EQ(sensor->printTarget(), nullptr);

  sensor->beginAnswers = {103};
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 100, kWait), 103);
  EXPECT_EQ(sensor->printScans(), 0u);  // lowered once, not twice
  EXPECT_EQ(data->SensorVersion(), SoftwareSensor::kVersionText);
  EXPECT_EQ(sensor->printTarget(), nullptr);
}

TEST_F(SensorBracket, CaptureFreedByItsRecordMidScanStaysAliveUntilTheScanEnds) {
  sensor->beginAnswers = {104};
  sensor->statusAnswers = {103};
  std::weak_ptr<SensorData> watch = data;
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 100, kReturnAtOnce), 104);
  data.reset();  // the caller frees its record while the scan runs
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(sensor->printAcquisitionStatus(), 103);  // writes baseline and texts into it
  EXPECT_TRUE(watch.expired());

  data = std::make_shared<SensorData>();
  watch = data;
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 100, kReturnAtOnce), 104);
  data.reset();
  EXPECT_TRUE(sensor->abortPrintAcquisition());
  EXPECT_TRUE(watch.expired());
}

TEST_F(SensorBracket, ScanLineLengthAndBaselineReads) {
  struct Case {
    uint16_t bits, p11;
    uint32_t length;
  } cases[] = {
      {8, 0, 292},   {0, 0, 292},   {4, 40, 272},
      {85, 40, 292},   // the software sensor's "parameter = id": no division by zero
      {16, 40, 292},   // more than 8 bits: a whole line
      {2, 1000, 76},   // parameter 11 clamped to 287
      {1, 0, 292},     // 1 + 287 + 7 would pass the 292-byte line
  };
  for (const Case& c : cases) {
    sensor->bits = c.bits;
    sensor->param11 = c.p11;
    EXPECT_EQ(sensor->getScanLineLength(), c.length) << c.bits << "/" << c.p11;
  }

  uint8_t out[292];
  sensor->bits = 8;
  sensor->lineValue = 9;
  sensor->readLengths.clear();
  EXPECT_EQ(sensor->readBaseline(20, out, 1), 100);
  EXPECT_EQ(sensor->readLengths.back(), 20u * 292u);  // 5840 is no multiple of 64
  EXPECT_EQ(out[0], 9);

  sensor->bits = 4;
  sensor->param11 = 8;  // ((8 + 2) / 2 + 279 + 7) & ~3 = 288
  ASSERT_EQ(sensor->getScanLineLength(), 288u);
  EXPECT_EQ(sensor->readBaseline(20, out, 1), 100);
  EXPECT_EQ(sensor->readLengths.back(), 21u * 288u);  // 5760 is: one line more
  EXPECT_EQ(out[287], 9);
  EXPECT_EQ(out[288], 0);  // beyond the line

  sensor->readStatus = 108;
  EXPECT_EQ(sensor->readBaseline(20, out, 1), 108);
  EXPECT_EQ(out[0], 0);  // a failed read leaves a defined baseline
}

TEST_F(SensorBracket, FingerPositionRefreshesAtMostEvery200ms) {
  test::ManualClock clock;
  auto fresh = std::make_unique<ScriptedSensor>(group.group);
  fresh->beginAnswers = {103};
  fresh->positionFromData = FingerPosition(30, 36, 2);
  FingerPosition out;
  EXPECT_TRUE(fresh->getFingerPosition(&out));
  test::ManualClock::advance(50);
  EXPECT_TRUE(fresh->getFingerPosition(&out));
  EXPECT_EQ(fresh->positionQueries, 1);
  EXPECT_EQ(out, FingerPosition(30, 36, 2));
  test::ManualClock::advance(200);
  fresh->beginAnswers = {108};
  EXPECT_FALSE(fresh->getFingerPosition(&out));
  EXPECT_TRUE(out.fingerAbsent());
}

TEST_F(SensorBracket, ClosingWaitsForARunningOperationAndRefusesNewOnes) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, letGo = false;
  std::atomic<bool> releasedBeforeIdle{false};
  sensor->beginAnswers = {103};
  sensor->duringBegin = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return letGo; });
  };
  std::thread op([&] { sensor->beginPrintAcquisition(data, 1, kWait); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> idle{false};
  std::thread closer([&] {
    sensor->waitForIdle();
    idle = true;
  });
  // The closer cannot finish while the operation is inside; let the operation go.
  EXPECT_FALSE(idle.load());
  {
    std::lock_guard lock(m);
    letGo = true;
    releasedBeforeIdle = !idle.load();
    cv.notify_all();
  }
  op.join();
  closer.join();
  EXPECT_TRUE(releasedBeforeIdle.load());
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 1, kWait), 116);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 116);
  EXPECT_FALSE(sensor->abortPrintAcquisition());
  EXPECT_EQ(sensor->GetScanLine(0), nullptr);
}

TEST_F(SensorBracket, ScanLineCarriesCalibrationImageAndRate) {
  sensor->beginAnswers = {103};
  auto line = sensor->GetScanLine(0);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->numChannels(), 2u + 235u + 36u);
}

}  // namespace
}  // namespace zel
