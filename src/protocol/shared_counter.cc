// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocol/shared_counter.h"

#include <atomic>

namespace zel {

// Keeps a 32-bit integer in named shared memory and changes it with atomic operations, so objects
// built with the same name work on one count. The constructor maps the word and stores its
// address; the other methods go through that pointer and return a fallback when it is null.
std::string SharedCounter::objectName(const char* name) {
  return std::string("Global\\Kelvarin Sensors,Inc. SystemWideLONG:") + (name ? name : "");
}

SharedCounter::SharedCounter(const char* name, int32_t initial, ObjectAccess access) noexcept {
  try {
    const std::string full = objectName(name);
    // Starts as true because the open path never writes it, so an opener ends with m_created
    // false.
    bool existed = true;
    const platform::Status st = access == ObjectAccess::openOnly
                                    ? m_memory.open(full, sizeof(int32_t))
                                    : m_memory.create(full, sizeof(int32_t), &existed);
    if (!platform::isOk(st) || m_memory.data() == nullptr) return;
    m_value = static_cast<int32_t*>(m_memory.data());
    m_created = !existed;
    // Only the creator stores the initial value; an object joining an existing word must leave the
    // running count alone.
    if (m_created) std::atomic_ref<int32_t>(*m_value).store(initial);
  } catch (...) {
    m_value = nullptr;
  }
}

int32_t SharedCounter::value() const noexcept {
  return m_value ? std::atomic_ref<int32_t>(*m_value).load() : 0;
}

int32_t SharedCounter::increment() noexcept {
  // fetch_add returns the value before the addition, hence the extra 1: a word holding 4 becomes
  // 5, and 5 is returned.
  return m_value ? std::atomic_ref<int32_t>(*m_value).fetch_add(1) + 1 : 0;
}

int32_t SharedCounter::decrement() noexcept {
  return m_value ? std::atomic_ref<int32_t>(*m_value).fetch_sub(1) - 1 : 0;
}

int32_t SharedCounter::exchange(int32_t v) noexcept {
  return m_value ? std::atomic_ref<int32_t>(*m_value).exchange(v) : v;
}

}  // namespace zel
