// SPDX-License-Identifier: LGPL-2.1-or-later
// Semaphore: a count between 0 and a maximum; a wait takes one unit, release() gives some
// back. Shared between processes when named.
//
// wait.h, named_mutex.h, named_event.h and named_semaphore.h have one Linux backend,
// sync_objects_linux.cc: the objects share one futex-based state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wait.h"

namespace zel::platform {

class Semaphore : public WaitableObject {
 public:
  // Create-or-open. REQUIRES: 0 <= initial <= maximum, maximum > 0 (else invalidArgument).
  // An existing semaphore keeps its own counts.
  Status create(const std::string& name, int32_t initial, int32_t maximum,
                bool* existed = nullptr) noexcept;

  // Open-only with the owner check (as Mutex::open).
  Status open(const std::string& name) noexcept;

  Status createLocal(int32_t initial, int32_t maximum) noexcept;

  // Adds `count` (> 0); limitExceeded, with nothing changed, if that passes the maximum.
  // *previous receives the count before the call.
  Status release(int32_t count = 1, int32_t* previous = nullptr) noexcept;

  // The count at this instant (racy by nature).
  int32_t count() const noexcept;
};

}  // namespace zel::platform
