// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vcounting_semaphore.h"

#include "platform/named_semaphore.h"
#include "utility/vtrace.h"

namespace zel {

// Builds a counting semaphore on the platform's semaphore and hands it to the VSynchro base, where
// release finds it again. Construction takes one of three ways: a local object when there is no
// name, an open of an existing one, or a create that may find one already there. A failure is
// traced and leaves the object without a handle, so release returns false.
VCountingSemaphore::VCountingSemaphore(int32_t initialCount, int32_t maximumCount, const char* prefix,
                                       const char* name, bool global, VOpenMode mode)
    : VSynchro(prefix, name, global) {
  auto semaphore = std::make_unique<platform::Semaphore>();
  bool existed = false;
  platform::Status status;
  if (!isNamed()) {
    status = semaphore->createLocal(initialCount, maximumCount);
  } else if (mode == VOpenMode::openExisting) {
    // initialCount and maximumCount play no part here.
    status = semaphore->open(m_name);
    existed = true;
  } else {
    status = semaphore->create(m_name, initialCount, maximumCount, &existed);
  }
  void* h = semaphore.get();
  if (!platform::isOk(status)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
              "VCountingSemaphore(%s)::VCountingSemaphore - CreateSemaphore failed m_hObject %p, error = %lu",
              traceName(), static_cast<void*>(nullptr), static_cast<unsigned long>(status));
    return;
  }
  if (existed) {
    ZEL_TRACE(VTRACE_VTHREADS, true,
              "VCountingSemaphore(%s)::VCountingSemaphore - CreateSemaphore returned handle %p to existing object",
              traceName(), h);
  } else {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VCountingSemaphore(%s)::VCountingSemaphore - actually *created* Semaphore, handle %p",
              traceName(), h);
  }
  // Ownership moves only after success; on the early return the unique_ptr destroys the semaphore.
  setOsHandle(std::move(semaphore));
}

bool VCountingSemaphore::release(int32_t count) {
  if (!m_hObject) return false;
  const bool ok = platform::isOk(static_cast<platform::Semaphore*>(m_hObject.get())->release(count));
  ZEL_TRACE(VTRACE_VTHREADS, true, "VCountingSemaphore(%s)::release - Semaphore m_hObject %p released", traceName(),
            static_cast<void*>(m_hObject.get()));
  return ok;
}

}  // namespace zel
