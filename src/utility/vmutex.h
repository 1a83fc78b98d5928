// SPDX-License-Identifier: LGPL-2.1-or-later
// VMutex: a mutex that its owning thread may take again and again (counted in the wrapper:
// only the first acquire waits on the kernel object and only the last release gives it
// back). A release by a thread that does not own it changes nothing. Named mutexes are shared
// with other processes and the service; a mutex left held by a dead owner is acquired with
// the abandoned line.
#pragma once

#include <atomic>
#include <cstdint>

#include "utility/vsynchro.h"

namespace zel {

class VMutex : public VSynchro {
 public:
  explicit VMutex(const char* prefix = nullptr, const char* name = nullptr, bool global = false,
                  VOpenMode mode = VOpenMode::createOrOpen);
  ~VMutex() override;

  using VSynchro::acquire;
  bool acquire() override;
  bool release() override;
  virtual bool isLocked() const { return m_lockCount > 0; }

  int32_t lockCount() const { return m_lockCount; }
  uint32_t lockingThreadID() const { return m_lockingThreadID; }

 private:
  // Written by the owner only; read by other threads to see that they are not the owner.
  std::atomic<int32_t> m_lockCount{0};
  std::atomic<uint32_t> m_lockingThreadID{NO_THREADS_ID};
};

}  // namespace zel
