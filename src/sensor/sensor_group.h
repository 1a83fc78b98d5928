// SPDX-License-Identifier: LGPL-2.1-or-later
// SensorGroup: the sensors behind one caller-visible object, and the print-acquisition calls
// over them (start a scan on the first sensor or on all, poll it, abort it, ask for the finger
// position, close everything).
//
// Each sensor handle owns a dynamic group, destroyed by the release that drops its last
// reference; the library keeps one static group (gpSensorGroup) for the service queries that
// need no sensor. Sensors add themselves in their constructor and remove themselves in their
// destructor; the group never owns them.
//
// Threads: membership and walks go through the list's own lock; the reference count is atomic,
// so handles, sensors and the notifier thread may take and give references at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "utility/vlist.h"

namespace zel {

class FingerPosition;
class Sensor;
class SensorData;

class SensorGroup {
 public:
  static constexpr uint32_t kMapBytes = 9840;

  explicit SensorGroup(uint32_t dynamic);
  virtual ~SensorGroup();
  SensorGroup(const SensorGroup&) = delete;
  SensorGroup& operator=(const SensorGroup&) = delete;

  bool isDynamic() const { return m_dynamic != 0; }
  void addRef();
  // Gives back one reference (never below 0). At 0 the group closes its sensors and, when
  // dynamic, destroys itself and nulls *holder (if given).
  void release(SensorGroup** holder);
  uint32_t refCount() const { return m_refcount.load(); }

  void add(Sensor* sensor);
  void remove(Sensor* sensor);
  Sensor* first();
  Sensor* findSensor(uint32_t unit);
  int32_t count() const { return m_sensors.count(); }
  void close();

  int32_t beginPrintAcquisition(const std::shared_ptr<SensorData>& data, bool scanAll,
                                uint32_t maxScanLines, uint32_t a, uint32_t wait, uint32_t b,
                                uint32_t timeout, uint16_t bitDepth);
  int32_t printAcquisitionStatus();
  void abortPrintAcquisition();
  bool getFingerPosition(FingerPosition* out);
  int32_t isSensorAvailable();

  // The number of units the service offers (at most the map's 8 slots; 0 without a service).
  uint32_t unitsAvailable(const char* commLabel, const char* sensorLabel);
  // The service's sensor map into a 9840-byte buffer: 100, or -2 (null buffer, no service).
  int32_t getSensorMap(void* buffer);

  // Where the service queries go. The default asks zelFPService through a temporary service
  // handler; tests install fakes. Process-wide.
  struct ServiceQueries {
    uint32_t (*unitsAvailable)(const char* label);
    int32_t (*getSensorMap)(void* buffer);
  };
  static void setServiceQueries(const ServiceQueries* queries) noexcept;

 private:
  void assertReferenced(const char* where);
  // Ends the scan of every open member (of those that scan, when `scanningOnly`) and sets its
  // bits per sample back to 8.
  void endMemberScans(bool scanningOnly);

  uint32_t m_dynamic;
  VList<Sensor> m_sensors;
  std::atomic<bool> m_scanningAll{false};
  std::atomic<uint32_t> m_refcount{0};
};

// The library's static group, made by initialisation with one reference.
extern std::atomic<SensorGroup*> gpSensorGroup;

// The static group with one more reference for the caller (never given back), made as a
// static group if initialisation has not made it yet; null if it cannot be made.
SensorGroup* __zelGetSensorGroup() noexcept;

}  // namespace zel
