// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7Unit: a simulated sensor unit of the Kx7 kind. It answers every sensor command the
// library sends (version text, parameters, configuration, rate data, peek and poke on a small
// memory, SPI echo, GPIO lines, finger state; unknown commands get reply status 1), the control
// codes, open, check and reset (the service removes the unit and puts it back; it then
// calibrates for a while), and serves its sensor info record and baselines. Its parameter
// block is one consistent geometry of the IR-rate construction.
//
// Every SendCommand reply carries a tag of the unit's own, which it also writes into the
// command it hands back, as a sensor would.
//
// Fault switches for tests and demonstrations (any thread):
//   refuseSetParam85   SetParam of parameter 85 (bits per image sample) is refused
//   calibrateFor(ms)   parameter 20 reads non-zero for that long from now
//   dropSensorInfoOnce the next sensor info request fails
//   setInfoParameter   the sensor info record reports a parameter with another value than
//                      the unit works with (a record that does not fit the lines it streams)
//   silent             sensor commands and control codes get no answer bytes
//   failGPIO           GPIO commands are refused (reply status 2) and change no line
//
// GPIO: two lines (masks 0x20 and 0x80), each an input or an output. Outputs keep their
// level; inputs read the level a test gives them (setInputLevel). Every change of an output
// level is recorded with its time, for tests that look at blinking.
//
// Thread-safe: the command thread serves it while the control side flips switches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/service_unit.h"

namespace zel::service {

// What a Kx7 unit reports about itself; the parameter table is its geometry.
struct Kx7Geometry {
  uint16_t flexTapeID = 4;
  uint16_t flexVersion = 4;
  std::array<uint16_t, protocol::kSensorParameterCount> parameters{};
  std::array<uint8_t, protocol::kSensorParameterCount> valid{};
  std::string name = "Kelvarin KX7 Fingerprint Sensor (simulated)";
  std::string description = "Simulated Kelvarin KX7 sensor";
  // The rows GetSensorBaselines gives (power-up, drive-off, alternative power-up and drive-off);
  // empty: the fixed pattern of the IR-rate unit.
  std::array<std::vector<uint8_t>, 4> baselines;
};

// The IR-rate geometry (FlexTapeID 4) every simulated Kx7 unit serves.
Kx7Geometry defaultKx7Geometry();
// The flex construction (FlexTapeID 8, flexVersion 4): 266 image channels 2 ... 267, the three
// unused rate channels 285 ... 287, and the baselines of its anti-spoof test.
Kx7Geometry flexKx7Geometry();

class Kx7Unit : public ServiceUnit {
 public:
  static constexpr const char* kKindName = "kx7";
  static constexpr const char* kVersionText = "KX7 simulated firmware 3.70";
  static constexpr uint32_t kMemorySize = 256;
  static constexpr uint32_t kReplugDelayMs = 300;
  static constexpr uint32_t kResetCalibrationMs = 400;
  static constexpr uint16_t kSerialNumber = 4711;

  Kx7Unit(uint32_t unitNumber, Kx7Geometry geometry = defaultKx7Geometry());

  int32_t open(uint8_t disableFlashUpdate, uint8_t openB) override;
  int32_t reset() override;
  uint32_t replugAfterResetMs() const override { return kReplugDelayMs; }
  const char* kindName() const override { return kKindName; }
  // Idle lines come from a ring made once per finger state (the simulation of each fresh line
  // costs far more than the read that carries it), with time stamps that go on.
  void idleLines(bool fingerOn, uint32_t lines, uint8_t* out) override;
  void sensorInfo(protocol::SensorInfoRecord* out) const override;
  bool sensorInfoAvailable() override;
  void baselines(protocol::SensorBaselines* out) const override;
  void command(ServiceRequest& request) override;
  // Its parameter block as it stands (SetParam changes it), for the raw lines it streams.
  sim::SensorGeometry geometry() const override;
  void ioctl(ServiceRequest& request) override;

  // A finger rests on the sensor: rate data and finger state report it.
  void setFinger(bool on) noexcept { m_finger.store(on); }

  // ---- Fault switches ----
  void setRefuseSetParam85(bool on) noexcept { m_refuseSetParam85.store(on); }
  void calibrateFor(uint32_t ms) noexcept;
  void dropSensorInfoOnce() noexcept { m_dropSensorInfo.store(true); }
  // A value below 0 takes the override back. Ids past the table are ignored.
  void setInfoParameter(uint32_t id, int32_t value);
  void setSilent(bool on) noexcept { m_silent.store(on); }
  void setFailGPIO(bool on) noexcept { m_failGPIO.store(on); }

  // ---- GPIO lines ----
  struct OutputChange {
    uint64_t timeMs;  // tickCount64 when the command came
    uint32_t line;
    uint8_t level;
  };
  void setInputLevel(uint32_t line, bool high);
  std::vector<OutputChange> outputChanges() const;
  // One line: "lines 0:DIR:LEVEL 1:DIR:LEVEL changes" (DIR in or out), then " TIME:LINE:LEVEL"
  // for each recorded change of an output, oldest first (TIME in ms of tickCount64).
  std::string gpioReport() const;
  bool calibrating() const noexcept;

  // The idle rate-detector bytes (no finger) and with a finger covering every detector.
  uint8_t rateByte(uint32_t column, bool finger) const;

 private:
  // Writes the reply frame for `request` into the request's reply; returns false when the
  // command is not one of the sensor's.
  void answer(ServiceRequest& request);
  uint16_t parameter(uint32_t id) const;

  static constexpr uint32_t kIdleRingLines = 256;
  std::mutex m_ringLock;
  std::vector<uint8_t> m_idleRing[2];  // without, with a finger
  uint32_t m_idleServed = 0;
  mutable std::mutex m_lock;  // parameters, memory, GPIO
  Kx7Geometry m_geometry;
  std::array<int32_t, protocol::kSensorParameterCount> m_infoOverride;  // -1: none
  std::array<uint8_t, kMemorySize> m_memory{};
  uint8_t m_gpioOutputs = 0;   // levels of lines configured as outputs
  uint8_t m_gpioDirection = 0; // mask bits of lines that are outputs
  uint8_t m_gpioInputs = 0;    // levels a test gave the lines, read while they are inputs
  std::vector<OutputChange> m_outputChanges;
  std::atomic<bool> m_failGPIO{false};
  std::atomic<uint32_t> m_nextTag{0x4B370000u};
  std::atomic<uint64_t> m_calibratedAt{0};
  std::atomic<bool> m_finger{false};
  std::atomic<bool> m_refuseSetParam85{false};
  std::atomic<bool> m_dropSensorInfo{false};
  std::atomic<bool> m_silent{false};
};

}  // namespace zel::service
