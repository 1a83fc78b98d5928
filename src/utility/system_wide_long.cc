// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/system_wide_long.h"

#include <atomic>

namespace zel {

namespace {
// Maps a named shared block at construction and then does each operation as a single atomic access
// to the word in it; a null m_value marks a failed mapping and selects the fixed answers.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "the shared word needs lock-free atomics");
}  // namespace

SystemWideLONG::SystemWideLONG(const char* name, int32_t initial)
    : m_objectName(std::string(kNamePrefix) + (name ? name : "")) {
  bool existed = true;
  if (!platform::isOk(m_mapping.create(m_objectName, sizeof(int32_t), &existed))) return;
  // m_value stays null for a block too small to hold the word.
  if (m_mapping.size() < sizeof(int32_t)) return;
  m_value = static_cast<int32_t*>(m_mapping.data());
  m_created = !existed;
  if (m_created) std::atomic_ref<int32_t>(*m_value).store(initial);
}

int32_t SystemWideLONG::increment() { return add(1); }

int32_t SystemWideLONG::add(int32_t delta) {
  if (!m_value) return 0;
  // Wrap like the 32-bit word does, without signed overflow in C++.
  const auto old = std::atomic_ref<int32_t>(*m_value).fetch_add(delta);
  // fetch_add gives the value before the addition, so delta is added again: 2147483647 plus 1
  // yields -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(delta));
}

int32_t SystemWideLONG::exchange(int32_t v) {
  return m_value ? std::atomic_ref<int32_t>(*m_value).exchange(v) : v;
}

int32_t SystemWideLONG::value() const {
  return m_value ? std::atomic_ref<int32_t>(*m_value).load() : 0;
}

}  // namespace zel
