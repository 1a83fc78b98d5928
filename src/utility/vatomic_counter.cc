// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vatomic_counter.h"

#include "utility/vlocker.h"
#include "utility/vtrace.h"

namespace zel {

namespace {
// Guards each access to a use count with the counter's mutex, taken through a scoped VLocker, and
// tests the limits before changing m_value. A lock that is not obtained is traced and answered
// with 0, or with "not equal" from both comparisons. The wait is bounded at 999999999 ms, about
// 11.5 days.
constexpr uint32_t kLockTimeoutMs = 999999999u;
constexpr uint32_t kFailFlags = VTRACE_ERROR | VTRACE_NAMEDOBJECTS;
}  // namespace

uint32_t VAtomicCounter::operator++() {
  VLocker locker(m_mutex);
  if (!locker.lock(kLockTimeoutMs)) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter ++ failed to acquire lock");
    return 0;
  }
  // Tested before the increment, so 4294967295 is the highest count and a refused ++ leaves it
  // there.
  if (m_value == 0xFFFFFFFFu) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter ++ overflow");
    return 0;
  }
  return ++m_value;
}

uint32_t VAtomicCounter::operator--() {
  VLocker locker(m_mutex);
  if (!locker.lock(kLockTimeoutMs)) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter -- failed to acquire lock");
    return 0;
  }
  // A -- from 1 also returns 0, so the result alone does not tell the last release from a refusal.
  if (m_value == 0) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter -- underflow");
    return 0;
  }
  return --m_value;
}

bool VAtomicCounter::operator==(uint32_t n) {
  VLocker locker(m_mutex);
  if (!locker.lock(kLockTimeoutMs)) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter == failed to acquire lock");
    return false;
  }
  return m_value == n;
}

bool VAtomicCounter::operator!=(uint32_t n) {
  VLocker locker(m_mutex);
  if (!locker.lock(kLockTimeoutMs)) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter == failed to acquire lock");
    return true;  // the same answer as == gives: not known to be n
  }
  return m_value != n;
}

uint32_t VAtomicCounter::value() {
  VLocker locker(m_mutex);
  if (!locker.lock(kLockTimeoutMs)) {
    ZEL_TRACE(kFailFlags, false, "VAtomicCounter value failed to acquire lock");
    return 0;
  }
  return m_value;
}

}  // namespace zel
