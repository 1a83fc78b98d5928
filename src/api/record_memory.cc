// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/record_memory.h"

#include <cstdlib>
#include <new>

#include "image/sensor_data.h"

namespace zel {

// Initialising the local static runs once even if several threads make the first call together.
RecordMemory& RecordMemory::instance() {
  // Never destroyed: exports may still run while the process exits.
  static RecordMemory* memory = new RecordMemory();
  return *memory;
}

void* RecordMemory::attach(std::shared_ptr<SensorData> data) {
  if (!data) return nullptr;
  // Taken before the move below, which leaves data empty.
  void* token = data.get();
  std::lock_guard<std::mutex> guard(m_lock);
  // Attaching the same container again replaces its entry, so one detach undoes any number of
  // attaches.
  m_attached[token] = std::move(data);
  return token;
}

// Moves the share out before erasing the entry, so a capture that goes with its last share isn't
// destroyed under the lock. A second detach of the same token returns null.
std::shared_ptr<SensorData> RecordMemory::detach(void* token) {
  std::shared_ptr<SensorData> data;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_attached.find(token);
  if (it == m_attached.end()) return data;
  data = std::move(it->second);
  m_attached.erase(it);
  return data;
}

bool RecordMemory::isAttached(const void* token) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_attached.count(token) != 0;
}

uint8_t* RecordMemory::allocate(size_t bytes) {
  // A request for 0 bytes allocates 1, yet 0 is the size recorded.
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (buffer == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> guard(m_lock);
    m_allocated.emplace(buffer, bytes);
  } catch (const std::bad_alloc&) {
    // An unrecorded buffer would be refused by release, so it is freed here.
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

bool RecordMemory::release(void* buffer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Erasing decides who frees: of two threads releasing one buffer, only one gets past this
    // line. The entry must go before the free, since malloc may hand the same address out again at
    // once.
    if (m_allocated.erase(buffer) == 0) return false;
  }
  std::free(buffer);
  return true;
}

bool RecordMemory::isAllocated(const void* buffer) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_allocated.count(buffer) != 0;
}

bool RecordMemory::allocatedSize(const void* buffer, size_t* bytes) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_allocated.find(buffer);
  // Leaves *bytes untouched; the return value tells an unknown pointer from a recorded size of 0.
  if (it == m_allocated.end()) return false;
  *bytes = it->second;
  return true;
}

size_t RecordMemory::attachedCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_attached.size();
}

size_t RecordMemory::allocatedCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_allocated.size();
}

}  // namespace zel
