// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/sensor_group.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "image/sensor_data.h"
#include "protocol/status_codes.h"
#include "sensor/sensor.h"
#include "protocol/service_protocol.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/vtrace.h"

namespace zel {

// Runs one caller's scan, poll, abort and finger-position requests over the sensors in a group's
// list, and keeps the group alive by a reference count. Starting a scan records in m_scanningAll
// whether it went to the first sensor or to the whole list, and later polls follow that flag, so a
// poll makes sense only after a start. Members that scan together end together: the first result
// other than pending ends the scans of the open members. Unit count and sensor map come from the
// service through a replaceable table of two functions. The shared static group is made on first
// demand if it does not exist yet.
std::atomic<SensorGroup*> gpSensorGroup{nullptr};

namespace {

// The handler is bound to kEmptyUnit and lives for this one call, so no handler is kept between
// queries.
uint32_t serviceUnitsAvailable(const char* label) {
  auto handler = std::make_unique<zelFPServiceHandler>(protocol::kEmptyUnit, false);
  return handler->unitsAvailable(label);
}

int32_t serviceSensorMap(void* buffer) {
  auto handler = std::make_unique<zelFPServiceHandler>(protocol::kEmptyUnit, false);
  return handler->getSensorMap(buffer);
}

constexpr SensorGroup::ServiceQueries kServiceQueries{serviceUnitsAvailable, serviceSensorMap};
std::atomic<const SensorGroup::ServiceQueries*> gQueries{&kServiceQueries};

constexpr uint32_t kMemberPriority = 0x7FFFFFFFu;

}  // namespace

// Only the pointer is stored, so an installed table must outlive its installation and any query
// still using it. Null puts the default table back.
void SensorGroup::setServiceQueries(const ServiceQueries* queries) noexcept {
  gQueries.store(queries != nullptr ? queries : &kServiceQueries);
}

// The count starts at 0: the creator has to call addRef before using the group, because most
// operations check for a reference.
SensorGroup::SensorGroup(uint32_t dynamic) : m_dynamic(dynamic) {}

SensorGroup::~SensorGroup() {
  const uint32_t refs = m_refcount.load();
  ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup(%p) deleted with a reference count of %lu (%lx)",
            static_cast<void*>(this), static_cast<unsigned long>(refs), static_cast<unsigned long>(refs));
  if (refs != 0) traceAssertFailed("0 == m_refcount", __FILE__, __LINE__);
  close();
  m_sensors.RemoveAll(false);
}

// Reads the count but takes no reference, so the caller must hold its own for the whole call.
// Otherwise a release on another thread could destroy a dynamic group in the middle of it.
void SensorGroup::assertReferenced(const char* where) {
  (void)where;
  if (m_refcount.load() == 0) traceAssertFailed("m_refcount > 0", __FILE__, __LINE__);
}

void SensorGroup::addRef() { m_refcount.fetch_add(1); }

void SensorGroup::release(SensorGroup** holder) {
  uint32_t refs = m_refcount.load();
  // Never below 0; only the caller that takes the count to 0 closes (and destroys).
  do {
    // A failed exchange reloads refs, so this test runs again on the fresh value. With a count of
    // 2 and two threads releasing, one moves 2 to 1; the other fails, sees 1, moves it to 0 and
    // alone goes on to close.
    if (refs == 0) return;
  } while (!m_refcount.compare_exchange_weak(refs, refs - 1));
  if (refs - 1 != 0) return;
  close();
  if (m_dynamic != 0) {
    ZEL_TRACE(VTRACE_SENSOR, true,
              "SensorGroup(%p)::release() - destroy SensorGroup because it was dynamically created",
              static_cast<void*>(this));
    // The address is copied first because the trace after the delete may no longer touch the
    // object. For the same reason holder must not point into the group itself.
    void* self = this;
    delete this;
    ZEL_TRACE(VTRACE_SENSOR, true,
              "SensorGroup(%p)::release() - destroyed SensorGroup because it was dynamically created",
              self);
    if (holder != nullptr) *holder = nullptr;
  }
}

void SensorGroup::add(Sensor* sensor) {
  assertReferenced("add");
  m_sensors.Add(sensor, kMemberPriority);
}

void SensorGroup::remove(Sensor* sensor) {
  assertReferenced("remove");
  if (m_sensors.count() > 0) m_sensors.Remove(sensor, false);
}

// The pointer comes with no reference or use count, so the caller must make sure the sensor
// outlives its use.
Sensor* SensorGroup::first() {
  assertReferenced("first");
  VList<Sensor>::Iterator it(m_sensors);
  return it.currentItem();
}

Sensor* SensorGroup::findSensor(uint32_t unit) {
  assertReferenced("findSensor");
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s != nullptr && s->isUnit(unit)) return s;
  }
  return nullptr;
}

// Closed sensors stay in the list. There is no reference check here because release and the
// destructor call this when the count is already 0.
void SensorGroup::close() {
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "SensorGroup::close, NULL sensor in list");
      continue;
    }
    s->close();
  }
}

// The whole list scans only when scanAll is set and wait is not 1. With scanAll true and wait 1
// just the first sensor starts, though args.a still tells it true.
int32_t SensorGroup::beginPrintAcquisition(const std::shared_ptr<SensorData>& data, bool scanAll,
                                           uint32_t maxScanLines, uint32_t a, uint32_t wait,
                                           uint32_t b, uint32_t timeout, uint16_t bitDepth) {
  assertReferenced("beginPrintAcquisition");
  ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::beginPrintAcquisition, maxScanLines = %u",
            static_cast<unsigned>(maxScanLines));
  int32_t status = status::noSensorsInGroup;
  if (m_sensors.count() == 0) return status;
  const ScanArgs args{scanAll, a, wait, b, 1};

  if (!scanAll || wait == 1) {
    // Set before the sensor starts, so that a poll arriving at once already takes the matching
    // branch.
    m_scanningAll.store(false);
    VList<Sensor>::Iterator it(m_sensors);
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::beginPrintAcquisition, NULL sensor in list 1");
      return status::noSensorsInGroup;
    }
    s->setAcquisitionTimeout(timeout);
    s->setParameter(85, bitDepth);
    return s->beginPrintAcquisition(data, maxScanLines, args);
  }

  m_scanningAll.store(true);
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::beginPrintAcquisition, NULL sensor in list 2");
      continue;
    }
    // A closed member leaves status untouched. If no member is open, the initial noSensorsInGroup
    // is what the caller gets.
    if (!s->isOpen()) continue;
    s->setAcquisitionTimeout(timeout);
    s->setParameter(85, bitDepth);
    // Each start overwrites the previous result, so the last open member decides. If the first
    // gives printPending and the second an error, the error is returned and the first one's scan
    // is ended below.
    status = s->beginPrintAcquisition(data, maxScanLines, args);
  }
  // The caller hears a final status and polls no more: members that did start are ended as a
  // final poll ends them, rather than left counted with their reads running.
  if (status != status::printPending && status != status::printReady) endMemberScans(true);
  return status;
}

// A start that failed passes true, which leaves members with no counted scan alone. A final poll
// passes false, so idle open members are aborted and reset as well.
void SensorGroup::endMemberScans(bool scanningOnly) {
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "SensorGroup::printAcquisitionStatus, NULL sensor in list 1");
      continue;
    }
    if (!s->isOpen() || (scanningOnly && s->printScans() == 0)) continue;
    s->abortPrintAcquisition();
    s->setParameter(85, 8);
  }
}

// For a whole-list scan the walk goes on only while members report pending. With pending,
// printReady, pending it stops at the second, never polls the third, ends the scans of all open
// members and returns printReady. A first-sensor scan just passes that sensor's status on and ends
// nothing here.
int32_t SensorGroup::printAcquisitionStatus() {
  assertReferenced("printAcquisitionStatus");
  if (m_sensors.count() == 0) return status::noSensorsInGroup;

  if (!m_scanningAll.load()) {
    VList<Sensor>::Iterator it(m_sensors);
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::printAcquisitionStatus, NULL sensor in list 3");
      return status::noSensorsInGroup;
    }
    const int32_t status = s->printAcquisitionStatus();
    if (status == status::sensorDisconnected)
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::printAcquisitionStatus, not scanning all, "
                "ZELQUARNE_SENSOR_sensorDisconnected returned by it->printAcquisitionStatus()");
    return status;
  }

  // Remains the result when the walk polls nobody, for example when the list empties after the
  // count check or holds only null entries.
  int32_t status = status::sensorDisconnected;
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::printAcquisitionStatus, NULL sensor in list 2");
      continue;
    }
    if (!s->isOpen()) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::printAcquisitionStatus, ZELQUARNE_SENSOR_operationCancelled because "
                "sensor not open in loop");
      // Holds only until a later open member is polled, whose status replaces it.
      status = status::operationCancelled;
      continue;
    }
    status = s->printAcquisitionStatus();
    if (status == status::sensorDisconnected)
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::printAcquisitionStatus, ZELQUARNE_SENSOR_sensorDisconnected returned "
                "by it->printAcquisitionStatus()");
    if (status != status::printPending) break;
  }
  // Must return before endMemberScans, which would abort the scans still running.
  if (status == status::printPending) return status;
  if (status == status::sensorDisconnected)
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "SensorGroup::printAcquisitionStatus, ZELQUARNE_SENSOR_sensorDisconnected at end of loop");
  endMemberScans(false);
  return status;
}

// Reaches every member whatever m_scanningAll says, so it also covers a scan started on the first
// sensor only.
void SensorGroup::abortPrintAcquisition() {
  assertReferenced("abortPrintAcquisition");
  ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::abortPrintAcquisition-->, m_sensors.count=%d",
            static_cast<int>(m_sensors.count()));
  if (m_sensors.count() == 0) {
    ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::abortPrintAcquisition - m_sensor is empty");
    ZEL_TRACE(VTRACE_SENSOR, true, "<-- SensorGroup::abortPrintAcquisition");
    return;
  }
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "SensorGroup::abortPrintAcquisition, NULL sensor in list");
      continue;
    }
    ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::abortPrintAcquisition it=%p", static_cast<void*>(s));
    ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::abortPrintAcquisition call it->abortPrintAcquisition");
    s->abortPrintAcquisition();
    ZEL_TRACE(VTRACE_SENSOR, true, "SensorGroup::abortPrintAcquisition call it->setParameter");
    s->setParameter(85, 8);
  }
  ZEL_TRACE(VTRACE_SENSOR, true, "<-- SensorGroup::abortPrintAcquisition");
}

// Failures start at the member count and drop by one for each closed sensor and each that answers;
// null entries stay counted. With three members, one closed, one answering without a finger and
// one failing, the count goes 3, 2, 1 and the result is false. If all are closed it reaches 0:
// true, with the cleared position.
bool SensorGroup::getFingerPosition(FingerPosition* out) {
  assertReferenced("getFingerPosition");
  FingerPosition local;
  if (out == nullptr) out = &local;
  out->clear();
  const int32_t members = m_sensors.count();
  int32_t failures = members;
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s == nullptr) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "SensorGroup::getFingerPosition, NULL sensor in list");
      continue;
    }
    if (!s->isOpen()) {
      --failures;
      continue;
    }
    if (s->getFingerPosition(out)) {
      --failures;
      // The first finger found settles the call, even if an earlier sensor failed. A position
      // without a finger is passed over, and the next sensor writes into the same out.
      if (!out->fingerAbsent()) return true;
    } else {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "SensorGroup::getFingerPosition FAILED");
    }
  }
  // The list can grow between the count and the walk, which may take failures below 0.
  if (failures <= 0) return true;
  ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
            "SensorGroup::getFingerPosition FAILED because %d sensors of %d failed to get a finger "
            "position",
            static_cast<int>(failures), static_cast<int>(members));
  return false;
}

// One live member is enough; the walk stops there.
int32_t SensorGroup::isSensorAvailable() {
  assertReferenced("isSensorAvailable");
  if (m_sensors.count() == 0) return status::no;
  for (VList<Sensor>::Iterator it(m_sensors); !it.atEnd(); it.next()) {
    Sensor* s = it.currentItem();
    if (s != nullptr && s->isAlive()) return status::yes;
  }
  return status::no;
}

uint32_t SensorGroup::unitsAvailable(const char* commLabel, const char* sensorLabel) {
  (void)commLabel;
  const uint32_t units = gQueries.load()->unitsAvailable(sensorLabel);
  // The map has eight slots; a larger count would make callers walk past it.
  return std::min(units, protocol::kMaxUnits);
}

// The query receives no length, so the buffer must have the full kMapBytes.
int32_t SensorGroup::getSensorMap(void* buffer) {
  if (buffer == nullptr) return status::invalidParameter;
  return gQueries.load()->getSensorMap(buffer);
}

SensorGroup* __zelGetSensorGroup() noexcept {
  static std::mutex createLock;
  try {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.__zelGetSensorGroup --->");
    SensorGroup* group = gpSensorGroup.load();
    if (group == nullptr) {
      std::lock_guard lock(createLock);
      // Looked at again under the lock, since another thread may have made the group while this
      // one waited; without it two groups could be created.
      group = gpSensorGroup.load();
      if (group == nullptr) {
        // Built with 0, not dynamic, so release closes its sensors at count 0 but never deletes
        // the group.
        group = new (std::nothrow) SensorGroup(0);
        if (group == nullptr) return nullptr;
        gpSensorGroup.store(group);
      }
    }
    group->addRef();
    return group;
  } catch (...) {
    // The function is noexcept, so an exception leaving it would terminate the process.
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false,
              "zelQUARNE_Sensor.__zelGetSensorGroup caught exception");
    return gpSensorGroup.load();
  }
}

}  // namespace zel
