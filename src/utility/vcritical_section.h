// SPDX-License-Identifier: LGPL-2.1-or-later
// VCriticalSection: a process-local recursive lock; VSingleLock: its scoped holder.
// Lock's time-out is accepted for the shape of the call and ignored: the wait has no limit.
#pragma once

#include <cstdint>
#include <mutex>

namespace zel {

class VCriticalSection {
 public:
  VCriticalSection() = default;
  virtual ~VCriticalSection() = default;
  VCriticalSection(const VCriticalSection&) = delete;
  VCriticalSection& operator=(const VCriticalSection&) = delete;

  bool Lock(uint32_t timeoutMs = 0xFFFFFFFFu) {
    (void)timeoutMs;
    m_mutex.lock();
    return true;
  }
  bool Unlock() {
    m_mutex.unlock();
    return true;
  }

 private:
  std::recursive_mutex m_mutex;
};

class VSingleLock {
 public:
  explicit VSingleLock(VCriticalSection* object, bool lockNow = false);
  virtual ~VSingleLock();
  VSingleLock(const VSingleLock&) = delete;
  VSingleLock& operator=(const VSingleLock&) = delete;

  bool Lock(uint32_t timeoutMs = 0xFFFFFFFFu);
  bool Unlock();
  bool isLocked() const { return m_bAcquired; }

 private:
  VCriticalSection* m_pObject;
  bool m_bAcquired = false;
};

}  // namespace zel
