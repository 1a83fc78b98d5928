// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library has put into callers' fingerprint records: the captures attached while a
// scan runs, and the result buffers handed out. Records carry only raw pointers, which a
// caller may copy, free twice or fill by hand; every pointer is looked up here before it is
// followed or freed, so such a record gets a status code instead of a crash.
//
// An attached capture is shared: the record's share lives here, the running scan holds its
// own, and the container goes when the last share is dropped.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zel {

class SensorData;

class RecordMemory {
 public:
  static RecordMemory& instance();

  // The token to store in a record for `data` (the container's address).
  void* attach(std::shared_ptr<SensorData> data);
  // Removes the record's share and returns it; null for a token that is not attached.
  std::shared_ptr<SensorData> detach(void* token);
  bool isAttached(const void* token) const;

  // A result buffer of `bytes` (at least one byte is allocated); null when memory is short.
  uint8_t* allocate(size_t bytes);
  // Frees a buffer from allocate; false (nothing freed) for any other pointer.
  bool release(void* buffer);
  bool isAllocated(const void* buffer) const;
  // The size asked of allocate for buffer; 0 (false) for a pointer it did not give out.
  bool allocatedSize(const void* buffer, size_t* bytes) const;

  size_t attachedCount() const;
  size_t allocatedCount() const;

 private:
  RecordMemory() = default;
  mutable std::mutex m_lock;
  std::unordered_map<const void*, std::shared_ptr<SensorData>> m_attached;
  std::unordered_map<const void*, size_t> m_allocated;
};

}  // namespace zel
