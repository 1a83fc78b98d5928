// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vmutex.h"

#include "platform/named_mutex.h"
#include "platform/process.h"
#include "utility/vtrace.h"

namespace zel {

// Counts one thread's repeated acquisitions in front of a platform mutex. The constructor makes a
// local mutex, or opens or creates a named one, and installs it only on success, so a failure
// leaves the handle null. acquire checks the recorded owner and count first and goes to the base
// class's wait only when the caller is not the owner yet; release counts down and unlocks the
// platform mutex at the last step.
VMutex::VMutex(const char* prefix, const char* name, bool global, VOpenMode mode)
    : VSynchro(prefix, name, global) {
  auto mutex = std::make_unique<platform::Mutex>();
  bool existed = false;
  platform::Status status;
  if (!isNamed()) {
    status = mutex->createLocal();
  } else if (mode == VOpenMode::openExisting) {
    status = mutex->open(m_name);
    existed = true;
  } else {
    status = mutex->create(m_name, &existed);
  }
  void* h = mutex.get();
  if (!platform::isOk(status)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false, "VMutex(%s)::VMutex - CreateMutex failed m_hObject %p, error = %lu",
              traceName(), static_cast<void*>(nullptr), static_cast<unsigned long>(status));
    return;
  }
  if (existed) {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::VMutex - CreateMutex returned handle m_hObject %p to existing object",
              traceName(), h);
  } else {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::VMutex - actually *created* Mutex, handle %p", traceName(), h);
  }
  setOsHandle(std::move(mutex));
}

VMutex::~VMutex() {
  if (m_lockCount != 0) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
              "VMutex::~VMutex(%s) - PREMATURE DESTRUCTION DETECTED m_hObject %p m_lockCount %d", traceName(),
              static_cast<void*>(m_hObject.get()), static_cast<int>(m_lockCount));
  }
}

bool VMutex::acquire() {
  const uint32_t self = platform::threadId();
  void* h = m_hObject.get();
  // Only the thread itself stores its own ID here, and release clears it before unlocking, so
  // another thread can't pass this test whatever moment it reads the two fields.
  if (m_lockCount > 0 && m_lockingThreadID == self) {
    const int32_t count = ++m_lockCount;
    ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::acquire - m_hObject %p lock count incremented to %lu, m_lockingThreadID=%lu",
              traceName(), h, static_cast<unsigned long>(count), static_cast<unsigned long>(self));
    return true;
  }
  // The qualified call avoids re-entering this override. The base picks the time-out from the
  // pending total; an abandoned mutex also comes back as true and starts with a count of 1.
  if (!VSynchro::acquire()) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
              "VMutex(%s)::acquire - FAILED TO ACQUIRE m_hObject %p lock count is %lu, m_lockingThreadID=%lu",
              traceName(), h, static_cast<unsigned long>(m_lockCount.load()),
              static_cast<unsigned long>(m_lockingThreadID.load()));
    return false;
  }
  m_lockingThreadID = self;
  m_lockCount = 1;
  ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::acquire - m_hObject %p lock count set to %d, m_lockingThreadID=%lu",
            traceName(), h, 1, static_cast<unsigned long>(self));
  return true;
}

bool VMutex::release() {
  const uint32_t self = platform::threadId();
  if (m_lockCount < 1 || m_lockingThreadID != self) return false;
  void* h = m_hObject.get();
  const int32_t was = m_lockCount--;
  if (was > 1) {
    ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::release - m_hObject %p NOT released, lock count decremented to %d",
              traceName(), h, static_cast<int>(was - 1));
    return true;
  }
  ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::release - releasing m_hObject %p", traceName(), h);
  // The owner must be cleared before the unlock: once the mutex is free, another thread may store
  // its ID at once, and a late clear would wipe it, making that thread's own release return false.
  m_lockingThreadID = NO_THREADS_ID;
  if (m_hObject) static_cast<platform::Mutex*>(m_hObject.get())->unlock();
  ZEL_TRACE(VTRACE_VTHREADS, true, "VMutex(%s)::release - m_hObject %p released, m_lockingThreadID was %lu",
            traceName(), h, static_cast<unsigned long>(self));
  return true;
}

}  // namespace zel
