// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vsemaphore.h"

#include "platform/named_event.h"
#include "utility/vtrace.h"

namespace zel {

// Provides a lock without an owner, built on an event: the inherited acquire waits for the signal
// and release sets it again. The constructor installs the event only on success; otherwise the
// handle stays null, waits fail and release returns false.
VSemaphore::VSemaphore(const char* prefix, const char* name, bool global, VOpenMode mode)
    : VSynchro(prefix, name, global) {
  auto event = std::make_unique<platform::Event>();
  bool existed = false;
  platform::Status status;
  if (!isNamed()) {
    // Starting signalled lets the first acquire through; the automatic reset then blocks the next
    // one until a release.
    status = event->createLocal(platform::EventReset::automatic, true);
  } else if (mode == VOpenMode::openExisting) {
    status = event->open(m_name);
    existed = true;
  } else {
    status = event->create(m_name, platform::EventReset::automatic, true, &existed);
  }
  void* h = event.get();
  if (!platform::isOk(status)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false, "VSemaphore(%s)::VSemaphore - CreateEvent failed m_hObject %p, error = %lu",
              traceName(), static_cast<void*>(nullptr), static_cast<unsigned long>(status));
    return;
  }
  if (existed) {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VSemaphore(%s)::VSemaphore - CreateEvent returned handle %p to existing object",
              traceName(), h);
  } else {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VSemaphore(%s)::VSemaphore - actually *created* Event, handle %p", traceName(), h);
  }
  setOsHandle(std::move(event));
}

// No count is kept: setting an event that is already signalled changes nothing, so two releases in
// a row still let only one waiter through.
bool VSemaphore::release() {
  if (!m_hObject) return false;
  const bool ok = platform::isOk(static_cast<platform::Event*>(m_hObject.get())->set());
  ZEL_TRACE(VTRACE_VTHREADS, true, "VSemaphore(%s)::release - event m_hObject %p signaled to release lock", traceName(),
            static_cast<void*>(m_hObject.get()));
  return ok;
}

}  // namespace zel
