// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vlocker.h"

#include "utility/vtrace.h"

namespace zel {

// Holds one VSynchro for a scope: lock posts a share of waiting time, waits through the object's
// acquire, and withdraws the same share even after a failed wait, so that it can't lengthen later
// waits.
VLocker::~VLocker() {
  while (m_locked > 0) {
    if (m_object) m_object->release();
    --m_locked;
  }
}

bool VLocker::lock(uint32_t timeoutMs) {
  if (m_locked > 0 || m_object == nullptr) return true;
  uint64_t share = timeoutMs;
  if (timeoutMs == VINFINITE) {
    share = VSynchro::kUnlimitedShare;
  } else if (m_object->pendingTimeout() != 0) {
    // With 1000 ms pending, a 500 ms request adds 550 and waits up to 1550 ms.
    share += timeoutMs / 10;
  }
  m_object->addPending(share);
  const bool acquired = m_object->acquire();
  if (acquired) {
    ++m_locked;
  } else {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "VLocker - failed to aquire lock");
  }
  m_object->removePending(share);
  return acquired;
}

void VLocker::unlock() {
  if (m_object) m_object->release();
  --m_locked;
  ZELASSERT(m_locked >= 0);
  if (m_locked < 0) m_locked = 0;
}

}  // namespace zel
