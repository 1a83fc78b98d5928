// SPDX-License-Identifier: LGPL-2.1-or-later
// Waitable kernel objects (mutex, event, semaphore) and waits on one or several of them.
//
// A waitable object is a RAII handle to a named object shared between processes, or to an
// unnamed process-local one. Handles are movable, not copyable; the object lives while any
// handle of any process holds it, so the last close of a named object destroys it, and an
// object whose holders all died is re-created by the next opener (never trusted as it was).
// All handles of one name in one process share one mapping and one state.
// Thread-safe: any thread may wait on, signal or close a handle (close while another thread
// waits on the same handle is a caller error).
//
// wait.h, named_mutex.h, named_event.h and named_semaphore.h have one Linux backend,
// sync_objects_linux.cc: the objects share one futex-based state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/status.h"

namespace zel::platform {

namespace detail {
class SyncNode;
}

// Time-out value meaning "wait without limit".
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Most objects one waitAny call accepts.
inline constexpr size_t kMaxWaitObjects = 64;

enum class WaitStatus {
  signaled,   // the object at `index` was signalled (and acquired: mutex owned, count taken)
  abandoned,  // the mutex at `index` was held by a thread that died; the caller now owns it
  timeout,    // nothing was signalled within the time-out
  failed,     // invalid handle or argument, or an OS failure (an error line says which)
};

struct WaitResult {
  WaitStatus status;
  uint32_t index;  // object that ended the wait (for signaled and abandoned), else 0

  bool acquired() const noexcept {
    return status == WaitStatus::signaled || status == WaitStatus::abandoned;
  }
};

class WaitableObject {
 public:
  WaitableObject() noexcept;
  WaitableObject(WaitableObject&& other) noexcept;
  WaitableObject& operator=(WaitableObject&& other) noexcept;
  WaitableObject(const WaitableObject&) = delete;
  WaitableObject& operator=(const WaitableObject&) = delete;
  virtual ~WaitableObject();

  bool isValid() const noexcept { return m_node != nullptr; }

  // The name the object was created or opened with; "" for an unnamed object.
  const std::string& name() const noexcept;

  // Drops this handle (a held mutex stays held by its thread, as with any other handle).
  void close() noexcept;

  // Waits for this object alone; the same rules as waitAny with one object.
  WaitResult wait(uint32_t timeoutMs) noexcept;

 protected:
  std::shared_ptr<detail::SyncNode> m_node;

  friend WaitResult waitAnyNewer(const WaitableObject* const* objects, const uint32_t* since,
                                 size_t count, uint32_t timeoutMs) noexcept;
  friend WaitResult waitAny(const WaitableObject* const* objects, size_t count,
                            uint32_t timeoutMs) noexcept;
};

// Waits until one of the objects is signalled, acquires exactly that one and returns its
// index (the lowest index when several are signalled at once). Blocks up to timeoutMs
// (kInfinite: no limit, 0: poll). Time-outs run on the monotonic clock. A manual-reset event
// that was set at any moment during the wait ends it, even if it was reset at once.
// Fails with `failed` for 0 or more than kMaxWaitObjects objects, or an invalid handle.
WaitResult waitAny(const WaitableObject* const* objects, size_t count, uint32_t timeoutMs) noexcept;
WaitResult waitAny(std::initializer_list<const WaitableObject*> objects, uint32_t timeoutMs) noexcept;

// As waitAny, except that the manual-reset event at index i ends the wait only when it was set
// since its generation (Event::generation) was since[i]; its state does not count. Listeners
// that share an event this way never reset it, so none of them takes a set from another.
// since[i] is ignored for the other objects.
WaitResult waitAnyNewer(const WaitableObject* const* objects, const uint32_t* since, size_t count,
                        uint32_t timeoutMs) noexcept;

}  // namespace zel::platform
