// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/kx7_event_listener.h"

#include "sensor/kx7.h"
#include "utility/vtrace.h"

namespace zel {

// Follows the removal and return of the sensor's unit by closing or reopening m_sensor, and
// answers false only while that sensor is resetting. A null sensor and events for other units are
// answered true with nothing done.
Kx7EventListener::Kx7EventListener(Kx7* sensor) noexcept : EventListener(sensor), m_sensor(sensor) {}

bool Kx7EventListener::removedEvent(uint32_t unitNumber) {
  if (m_sensor == nullptr) {
    ZEL_TRACE(VTRACE_EVENTS, true, "Kx7EventListener::removedEvent, NO SENSOR");
    return true;
  }
  if (!m_sensor->isUnit(unitNumber)) return true;
  m_sensor->close();
  // Read after close(), so the answer reflects the reset state at that point.
  const bool resetting = m_sensor->isResetting();
  ZEL_TRACE(VTRACE_EVENTS, false, "Kx7EventListener::removedEvent, rval %d, isOpen %d",
            resetting ? 1 : 0, m_sensor->isOpen() ? 1 : 0);
  return !resetting;
}

bool Kx7EventListener::insertedEvent(uint32_t unitNumber) {
  if (m_sensor == nullptr) {
    ZEL_TRACE(VTRACE_EVENTS, true, "Kx7EventListener::insertedEvent, NO SENSOR");
    return true;
  }
  if (!m_sensor->isUnit(unitNumber)) return true;
  ZEL_TRACE(VTRACE_EVENTS, true, "Kx7EventListener::insertedEvent, opening sensor");
  int32_t status = -1;
  m_sensor->reopen(&status);
  // The answer rests on the reset state alone; a reopen that fails shows only in the traced status
  // and isOpen value.
  const bool resetting = m_sensor->isResetting();
  ZEL_TRACE(VTRACE_EVENTS, false, "Kx7EventListener::insertedEvent, rval %d, isOpen %d error %ld",
            resetting ? 1 : 0, m_sensor->isOpen() ? 1 : 0, static_cast<long>(status));
  return !resetting;
}

}  // namespace zel
