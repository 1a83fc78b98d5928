// SPDX-License-Identifier: LGPL-2.1-or-later
// Application event handlers: the plain callbacks registered with zelAddEventHandler, the
// GlobalEventListener that forwards device and power events to them from the notifier thread,
// and the default handler that shows an event's text when no handler claims it.
//
// Handlers are always called through ZELQUARNE_EVENT_HANDLER (the variadic type they are
// declared with), as handler(eventType, mode). The handler list is walked without a list lock
// held across a call, so a handler may add or remove handlers, itself included.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "sensor/event_listener.h"
#include "utility/vlist.h"
#include "zelQUARNE_Sensor.h"

namespace zel {

inline constexpr uint32_t kHandlerAcknowledged = ZELQUARNE_EVENT_ACKNOWLEDGED;
inline constexpr uint32_t kHandlerYes = ZELQUARNE_EVENT_YES;
inline constexpr uint32_t kHandlerNo = ZELQUARNE_EVENT_NO;
inline constexpr uint32_t kHandlerNotHandled = ZELQUARNE_EVENT_NOT_HANDLED;
inline constexpr uint32_t kHandlerHandledBit = ZELQUARNE_EVENT_HANDLED_BIT;
inline constexpr uint32_t kHandlerPriority = 0x7FFFFFFF;  // equal priorities: newest first
inline constexpr uint32_t kGlobalListenerPriority = 0xFFFFFFFF;
inline constexpr uint32_t kNoEventGroup = 0xFFFFFFFF;

class EventHandlerWrapper {
 public:
  explicit EventHandlerWrapper(ZELQUARNE_EVENT_HANDLER handler) noexcept : m_handler(handler) {}
  // The handler's result; 4 without a handler or when the handler throws.
  uint32_t fire(uint32_t eventType, int32_t mode) const noexcept;
  ZELQUARNE_EVENT_HANDLER handler() const noexcept { return m_handler; }

 private:
  ZELQUARNE_EVENT_HANDLER m_handler;
};

using EventHandlerList = VList<EventHandlerWrapper>;

// The process's handler list (null before initialisation and after uninitialisation).
EventHandlerList* eventHandlerList() noexcept;
void createEventHandlerList();
// Removes and deletes every wrapper, then the list.
void destroyEventHandlerList() noexcept;

// Walks the handlers newest first; stops at the first result carrying the handled bit and
// returns it (bit still set). 4 when none claims the event.
uint32_t fireEventHandlers(uint32_t eventType, int32_t mode) noexcept;

// Forwards device and power events to the application's handlers (types 21 to 24, mode 2).
// A handler that claims an event also ends the notifier's dispatch of it.
class GlobalEventListener final : public EventListener {
 public:
  GlobalEventListener() noexcept : EventListener(nullptr) {}
  bool suspendEvent() override { return forward(ZELQUARNE_EVENT_SUSPEND); }
  bool resumedEvent() override { return forward(ZELQUARNE_EVENT_RESUME); }
  bool removedEvent(uint32_t) override { return forward(ZELQUARNE_EVENT_SENSOR_REMOVED); }
  bool insertedEvent(uint32_t) override { return forward(ZELQUARNE_EVENT_SENSOR_INSERTED); }

 private:
  static bool forward(uint32_t eventType) noexcept;
};

extern std::atomic<GlobalEventListener*> gpGlobalEventListener;

// The group of an event type (0 firmware update, 1 calibration) and whether it ends it.
uint32_t eventGroup(uint32_t eventType, uint32_t* pEndsGroup) noexcept;

// Loads the type's text into buffer[size] (always terminated when size >= 1) and returns its
// length; 0 for types without a text.
uint32_t zelGetEventFormatString(uint32_t eventType, char* buffer, uint32_t size) noexcept;

// The library's caption for message boxes and progress windows.
const char* eventCaption() noexcept;

// The default handler's work: offer to the handlers, else show the text through the desktop.
uint32_t defaultEventHandler(uint32_t eventType, int32_t mode, va_list args) noexcept;

// Closes the progress windows the default handler keeps open (uninitialisation).
void closeProgressWindows() noexcept;

}  // namespace zel
