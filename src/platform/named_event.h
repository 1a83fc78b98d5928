// SPDX-License-Identifier: LGPL-2.1-or-later
// Event: manual-reset (stays set until reset, releases every waiter) or automatic-reset
// (releases exactly one waiter, then resets itself), shared between processes when named.
//
// A set() on a manual-reset event releases every thread already waiting even when another
// thread resets the event at once: waiters watch a generation counter, not the state.
// Setting a set event, or resetting a reset one, changes nothing.
//
// wait.h, named_mutex.h, named_event.h and named_semaphore.h have one Linux backend,
// sync_objects_linux.cc: the objects share one futex-based state.
#pragma once

#include <string>

#include "platform/wait.h"

namespace zel::platform {

enum class EventReset { manual, automatic };

class Event : public WaitableObject {
 public:
  // Create-or-open; an existing event keeps its own reset kind and state.
  Status create(const std::string& name, EventReset reset, bool initialState,
                bool* existed = nullptr) noexcept;

  // Open-only with the owner check (as Mutex::open).
  Status open(const std::string& name) noexcept;

  Status createLocal(EventReset reset, bool initialState) noexcept;

  Status set() noexcept;
  Status reset() noexcept;

  // The state at this instant (for tests and traces; racy by nature).
  bool isSet() const noexcept;

  // How many times a manual-reset event has been set (wrapping; every set counts, even of a
  // set event); 0 for an automatic one or an invalid handle. See waitAnyNewer.
  uint32_t generation() const noexcept;
};

}  // namespace zel::platform
