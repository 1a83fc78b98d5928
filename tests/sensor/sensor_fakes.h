// SPDX-License-Identifier: LGPL-2.1-or-later
// Sensors and clocks for the sensor-model tests: a hand-moved tick, a sensor for one service
// unit that asks the (in-process) service whether its unit is there, and a scripted sensor
// whose acquisition answers and raw reads the test chooses.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sensor/sensor.h"
#include "sensor/sensor_group.h"
#include "sensor/software_sensor.h"
#include "sensor/zel_fp_service_handler.h"

namespace zel::test {

// A tick that moves only when the test says so.
struct ManualClock {
  static inline std::atomic<uint32_t> now{1000000};
  static uint32_t tick() { return now.load(); }
  static void advance(uint32_t ms) { now.fetch_add(ms); }
  ManualClock() { Sensor::setTickSource(&ManualClock::tick); }
  ~ManualClock() { Sensor::setTickSource(nullptr); }
};

// The sensor of one service unit: open and alive while the service lists the unit.
class FakeUnitSensor : public SoftwareSensor {
 public:
  FakeUnitSensor(SensorGroup* group, const char* comm, const char* label, uint64_t reserved,
                 uint32_t unit)
      : SoftwareSensor(group, comm, label, reserved), m_unit(unit) {
    setUnitNumber(unit);
  }
  ~FakeUnitSensor() override { waitForIdle(); }

  static Sensor* make(SensorGroup* group, const char* comm, const char* label, uint64_t reserved,
                      uint32_t unit) {
    return new FakeUnitSensor(group, comm, label, reserved, unit);
  }

  bool isUnit(uint32_t unit) override { return unit == m_unit; }
  bool open(int32_t* status, uint32_t unit, bool, bool) override {
    m_unit = unit;
    setUnitNumber(unit);
    const bool ok = present();
    if (status != nullptr) *status = ok ? 103 : 126;
    return ok;
  }
  bool isOpen() override { return present(); }
  bool getVersion(std::string* out) override {
    if (!present()) return false;
    if (out != nullptr) *out = "FakeUnit firmware ver 1." + std::to_string(m_unit);
    return true;
  }
  const char* getName() override { return "FakeUnit"; }
  uint32_t unit() const { return m_unit; }

 private:
  bool present() {
    zelFPServiceHandler handler(m_unit, false);
    return handler.checkUnit(m_unit);
  }
  uint32_t m_unit;
};

// A sensor whose answers the test scripts.
class ScriptedSensor : public SoftwareSensor {
 public:
  explicit ScriptedSensor(SensorGroup* group) : SoftwareSensor(group, "comm", "label", 0) {}
  ~ScriptedSensor() override { waitForIdle(); }

  // Acquisition.
  std::vector<int32_t> beginAnswers{104};  // the last one repeats
  std::vector<int32_t> statusAnswers{103};
  uint32_t lastMaxScanLines = 0;
  int beginCalls = 0;
  int statusCalls = 0;
  int abortCalls = 0;
  std::function<void()> duringBegin;

  int32_t beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>&, uint32_t maxScanLines,
                                    const ScanArgs&) override {
    lastMaxScanLines = maxScanLines;
    const int32_t answer = pick(beginAnswers, beginCalls++);
    if (duringBegin) duringBegin();
    return answer;
  }
  int32_t printAcquisitionStatusImpl() override { return pick(statusAnswers, statusCalls++); }
  bool abortPrintAcquisitionImpl() override {
    ++abortCalls;
    return true;
  }

  // Raw reads: each line is `lineValue` in every byte; status 103 unless readStatus says else.
  uint8_t lineValue = 40;
  int32_t readStatus = 103;
  std::vector<uint32_t> readLengths;
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t, uint16_t, bool, int32_t* status,
                    uint32_t, const ScanArgs&) override {
    readLengths.push_back(length);
    *status = readStatus;
    if (readStatus != 103) return 0;
    std::memset(buffer, lineValue, length);
    return length;
  }

  // Saved parameters 85 (bits per sample) and 11.
  uint16_t bits = 8;
  uint16_t param11 = 0;
  bool getSavedParameter(uint16_t id, uint16_t* value) override {
    *value = id == 85 ? bits : id == 11 ? param11 : 0;
    return true;
  }

  // Group behaviour.
  bool openFlag = true;
  bool isOpen() override { return openFlag; }
  std::vector<std::pair<uint16_t, uint16_t>> parametersSet;
  bool setParameter(uint16_t id, uint16_t value) override {
    parametersSet.emplace_back(id, value);
    return true;
  }
  FingerPosition positionFromData{0, 1, 0};
  int positionQueries = 0;
  void getFingerPositionFromData(SensorData*, FingerPosition* out) override {
    ++positionQueries;
    *out = positionFromData;
  }
  uint8_t flashSignature = 0;
  bool flashAnswers = true;
  bool getFlashInfo(uint8_t* signature) override {
    *signature = flashSignature;
    return flashAnswers;
  }

 private:
  static int32_t pick(const std::vector<int32_t>& answers, int call) {
    if (answers.empty()) return 105;
    return answers[std::min<size_t>(static_cast<size_t>(call), answers.size() - 1)];
  }
};

// A group with one reference held by the test, released at the end of the scope.
struct HeldGroup {
  SensorGroup* group = new SensorGroup(1);
  HeldGroup() { group->addRef(); }
  ~HeldGroup() {
    if (group != nullptr) group->release(&group);
  }
  SensorGroup* operator->() const { return group; }
};

}  // namespace zel::test
