// SPDX-License-Identifier: LGPL-2.1-or-later
// VLocker: scoped holder of a VSynchro. Waiters queued on one object share their time:
// a holder that finds others waiting adds its time-out plus a tenth to the object's pending
// total and waits for the whole total, so a waiter behind others gets their time as well as
// its own. The destructor releases every acquisition the holder made.
#pragma once

#include <cstdint>

#include "utility/vsynchro.h"

namespace zel {

class VLocker {
 public:
  explicit VLocker(VSynchro* object) : m_object(object) {}
  VLocker(VSynchro& object) : m_object(&object) {}
  ~VLocker();
  VLocker(const VLocker&) = delete;
  VLocker& operator=(const VLocker&) = delete;

  // True at once when this holder already holds the object or has none.
  bool lock(uint32_t timeoutMs = VINFINITE);
  void unlock();
  int32_t lockCount() const { return m_locked; }

 private:
  VSynchro* m_object;
  int32_t m_locked = 0;
};

}  // namespace zel
