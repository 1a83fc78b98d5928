// SPDX-License-Identifier: LGPL-2.1-or-later
// Event exports: application event handlers, internal listeners, event groups and the default
// handler.
#include <cstdarg>

#include "api/call_frame.h"
#include "sensor/event_handlers.h"
#include "sensor/event_notifier.h"
#include "sensor/suspend_readiness.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace {

// Puts the C event exports on top of the zel event layer. Adding and removing an application
// handler follow the same path: runGuarded, then the readiness test, then the suspend/resume gate,
// and only then the handler list, where each function pointer sits in a heap-made
// EventHandlerWrapper. The listener exports convert the caller's pointer and return the status of
// runGuarded. The event group and default handler exports forward directly, without that guard.
constexpr uint32_t kZs = zel::VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kZsErr = zel::VTRACE_ZELQUARNESENSOR | zel::VTRACE_ERROR;

// Handler-list changes need an initialised library whose service is not shutting down.
bool handlerListReady() noexcept {
  // The counter's presence comes first because && stops there, so its value is read only when it
  // exists. A value of 1 or more counts as shutting down.
  return zel::haveServiceShutdownCounter() && zel::serviceShutdownValue() < 1 &&
         zel::eventHandlerList() != nullptr;
}

}  // namespace

extern "C" ZEL_EXPORT void zelAddEventHandler(ZELQUARNE_EVENT_HANDLER handler) {
  ZEL_TRACE(kZs, true, "zelAddEventHandler --->");
  // The export returns void and the status of runGuarded is dropped, so a refusal shows only in
  // the trace.
  zel::runGuarded("zelAddEventHandler", nullptr, 0, [&](int32_t&) {
    if (!handlerListReady()) {
      ZEL_TRACE(kZsErr, false, "zelAddEventHandler - zelInitialize not called");
      return;
    }
    // Waits while the service processes a suspend or resume.
    if (!zel::passSuspendResumeGate()) return;
    // Fetched again after the gate, which may have waited: the pointer seen by the readiness test
    // can have changed meanwhile.
    zel::EventHandlerList* list = zel::eventHandlerList();
    // A null handler adds nothing, yet the trace line after it is still written.
    if (handler != nullptr && list != nullptr)
      list->Add(new zel::EventHandlerWrapper(handler), zel::kHandlerPriority);
    ZEL_TRACE(kZs, true, "zelAddEventHandler( %p )", reinterpret_cast<void*>(handler));
  });
  ZEL_TRACE(kZs, true, "<--- zelAddEventHandler");
}

extern "C" ZEL_EXPORT void zelRemoveEventHandler(ZELQUARNE_EVENT_HANDLER handler) {
  ZEL_TRACE(kZs, true, "zelRemoveEventHandler --->");
  zel::runGuarded("zelRemoveEventHandler", nullptr, 0, [&](int32_t&) {
    if (!handlerListReady()) {
      ZEL_TRACE(kZsErr, false, "zelRemoveEventHandler: zelInitialize not called");
      return;
    }
    if (!zel::passSuspendResumeGate()) return;
    zel::EventHandlerList* list = zel::eventHandlerList();
    if (list == nullptr) return;
    zel::EventHandlerWrapper* found = nullptr;
    {
      zel::EventHandlerList::Iterator it(*list);
      for (; !it.atEnd(); it.next()) {
        zel::EventHandlerWrapper* wrapper = it.currentItem();
        // Callers know only their function pointer, so the match is on that and not on the
        // wrapper. The walk stops at the first match: a handler added twice needs two removals.
        if (wrapper != nullptr && wrapper->handler() == handler) {
          found = wrapper;
          break;
        }
      }
      // Removed while this walk still stands on it: freed when the walk leaves.
      if (found != nullptr) list->Remove(found, true);
    }
    ZEL_TRACE(kZs, true, "<--- zelRemoveEventHandler( %p )", reinterpret_cast<void*>(handler));
  });
}

extern "C" ZEL_EXPORT int32_t zelAddEventListener(ZELQUARNE_EVENT_LISTENER* listener, uint32_t priority) {
  ZEL_TRACE(kZs, true, "zelAddEventListener( %p, %lu ) --->", static_cast<void*>(listener),
            static_cast<unsigned long>(priority));
  // The body leaves its status argument alone, so the caller gets what runGuarded itself supplies.
  const int32_t status = zel::runGuarded("zelAddEventListener", nullptr, 0, [&](int32_t&) {
    zel::addEventListener(zel::fromExported(listener), priority);
  });
  ZEL_TRACE(kZs, true, "<--- zelAddEventListener( %p ) returns %ld", static_cast<void*>(listener),
            static_cast<long>(status));
  return status;
}

extern "C" ZEL_EXPORT int32_t zelRemoveEventListener(ZELQUARNE_EVENT_LISTENER* listener) {
  ZEL_TRACE(kZs, true, "zelRemoveEventListener( %p ) --->", static_cast<void*>(listener));
  const int32_t status = zel::runGuarded("zelRemoveEventListener", nullptr, 0, [&](int32_t&) {
    zel::removeEventListener(zel::fromExported(listener));
  });
  ZEL_TRACE(kZs, true, "<--- zelRemoveEventListener( %p ) returns %ld", static_cast<void*>(listener),
            static_cast<long>(status));
  return status;
}

extern "C" ZEL_EXPORT uint32_t zelEventGroup(uint32_t eventType, uint32_t* pEndsGroup) {
  return zel::eventGroup(eventType, pEndsGroup);
}

extern "C" ZEL_EXPORT uint32_t zelDefaultEventHandler(uint32_t eventType, int32_t mode, ...) {
  va_list args;
  va_start(args, mode);
  // The callee may consume args, so afterwards only va_end may touch it.
  const uint32_t result = zel::defaultEventHandler(eventType, mode, args);
  va_end(args);
  ZEL_TRACE(kZs, true, "<--- zelDefaultEventHandler( %lu, %ld ) returns %lu",
            static_cast<unsigned long>(eventType), static_cast<long>(mode),
            static_cast<unsigned long>(result));
  return result;
}
