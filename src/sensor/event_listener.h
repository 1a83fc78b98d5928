// SPDX-License-Identifier: LGPL-2.1-or-later
// EventListener: an object told about device and power events on the event notifier's thread
// (sensor handles, service handlers and sensors are listeners).
//
// Each operation returns whether the event goes on to the next listener: false ends that one
// event's dispatch. Listeners are registered with the notifier (addEventListener below, or
// EventNotifier::addListener) and must be removed before they are destroyed; a removal from
// another thread waits for a call already running on that listener, so after
// removeEventListener returns the listener is never called again.
#pragma once

#include <cstdint>

#include "zelQUARNE_Sensor.h"

namespace zel {

class EventListener {
 public:
  // `owner` is the object the listener reports for (null: the listener itself).
  explicit EventListener(void* owner = nullptr) noexcept : m_pOwner(owner ? owner : this) {}
  virtual ~EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  virtual bool suspendEvent() = 0;
  virtual bool resumedEvent() = 0;
  virtual bool removedEvent(uint32_t unitNumber) = 0;
  virtual bool insertedEvent(uint32_t unitNumber) = 0;

  void* owner() const noexcept { return m_pOwner; }

 private:
  void* m_pOwner;
};

// The exported listener type is this class seen from C.
inline ZELQUARNE_EVENT_LISTENER* toExported(EventListener* listener) noexcept {
  return reinterpret_cast<ZELQUARNE_EVENT_LISTENER*>(listener);
}
inline EventListener* fromExported(ZELQUARNE_EVENT_LISTENER* listener) noexcept {
  return reinterpret_cast<EventListener*>(listener);
}

// Adds to / removes from the process's notifier (made on first use). Null is ignored.
void addEventListener(EventListener* listener, uint32_t priority) noexcept;
void removeEventListener(EventListener* listener) noexcept;

// True on the notifier's thread, where listeners and application event handlers run. Code
// that would wait for that thread (tearing the library down, joining a thread that dispatches
// to it) refuses or defers when this is true.
bool isEventNotifierThread() noexcept;

}  // namespace zel
