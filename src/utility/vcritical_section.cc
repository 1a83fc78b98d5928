// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vcritical_section.h"

#include "utility/vtrace.h"

namespace zel {

// Holds a VCriticalSection for a scope: m_bAcquired records whether this holder took it, so the
// destructor undoes only its own lock.
VSingleLock::VSingleLock(VCriticalSection* object, bool lockNow) : m_pObject(object) {
  if (lockNow) Lock(0xFFFFFFFFu);
}

VSingleLock::~VSingleLock() { Unlock(); }

bool VSingleLock::Lock(uint32_t timeoutMs) {
  ZELASSERT(m_pObject != NULL);
  ZELASSERT(! m_bAcquired);
  // A repeated Lock returns true without locking deeper.
  if (m_pObject == nullptr || m_bAcquired) return m_bAcquired;
  m_bAcquired = m_pObject->Lock(timeoutMs);
  return m_bAcquired;
}

bool VSingleLock::Unlock() {
  ZELASSERT(m_pObject != NULL);
  if (m_pObject != nullptr && m_bAcquired) {
    m_pObject->Unlock();
    // Cleared so that the destructor does not unlock twice.
    m_bAcquired = false;
  }
  return true;
}

}  // namespace zel
