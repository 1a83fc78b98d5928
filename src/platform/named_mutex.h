// SPDX-License-Identifier: LGPL-2.1-or-later
// Mutex: owned by one thread at a time, recursive for its owner, shared between processes
// when named.
//
// Recursion is counted at the object itself, so two handles of one name in one process see
// the same owner and count. When the owning thread (or its process) dies, the next waiter
// gets WaitStatus::abandoned and owns the mutex. A release by a thread that does not own it
// changes nothing. Named mutexes are created readable and writable by the owner and the
// configured object group only (see README.md).
//
// wait.h, named_mutex.h, named_event.h and named_semaphore.h have one Linux backend,
// sync_objects_linux.cc: the objects share one futex-based state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wait.h"

namespace zel::platform {

class Mutex : public WaitableObject {
 public:
  // Create-or-open; *existed tells whether the object was already there. Not owned at first.
  Status create(const std::string& name, bool* existed = nullptr) noexcept;

  // Open-only: notFound when nobody holds the object; untrusted unless its owner is the
  // configured service account and it grants nothing to others; wrongKind for another kind.
  Status open(const std::string& name) noexcept;

  // A process-local mutex with no name.
  Status createLocal() noexcept;

  // Acquires (recursively for the owner). signaled/abandoned mean the caller owns it.
  WaitResult lock(uint32_t timeoutMs = kInfinite) noexcept { return wait(timeoutMs); }

  // Releases one level; false (and nothing changes) when the caller does not own it.
  bool unlock() noexcept;

  // Recursion depth held by the calling thread; 0 when another thread or nobody owns it.
  uint32_t lockCount() const noexcept;

  // Thread id (as threadId()) of the owner, 0 when not owned.
  uint32_t ownerThread() const noexcept;
};

}  // namespace zel::platform
