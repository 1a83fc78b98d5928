// SPDX-License-Identifier: LGPL-2.1-or-later
// VAtomicCounter: an unsigned 32-bit use counter guarded by its own mutex, used to keep objects
// that threads share alive until they are idle. It never wraps: ++ at the top and -- at 0 are
// refused with an error line and return 0. VAtomicCounterGuard counts one use for a scope.
#pragma once

#include <cstdint>

#include "utility/vmutex.h"

namespace zel {

class VAtomicCounter {
 public:
  VAtomicCounter() = default;
  explicit VAtomicCounter(uint32_t initial) : m_value(initial) {}
  VAtomicCounter(const VAtomicCounter&) = delete;
  VAtomicCounter& operator=(const VAtomicCounter&) = delete;

  uint32_t operator++();  // the new value, or 0 on overflow or lock failure
  uint32_t operator--();  // the new value, or 0 on underflow or lock failure
  bool operator==(uint32_t n);
  bool operator!=(uint32_t n);
  uint32_t value();

 private:
  uint32_t m_value = 0;
  VMutex m_mutex;
};

class VAtomicCounterGuard {
 public:
  explicit VAtomicCounterGuard(VAtomicCounter& counter) : m_counter(counter) { ++m_counter; }
  ~VAtomicCounterGuard() { --m_counter; }
  VAtomicCounterGuard(const VAtomicCounterGuard&) = delete;
  VAtomicCounterGuard& operator=(const VAtomicCounterGuard&) = delete;

 private:
  VAtomicCounter& m_counter;
};

}  // namespace zel
