// SPDX-License-Identifier: LGPL-2.1-or-later
// SharedMemory: a named block of memory shared between processes, mapped read-write.
//
// A block lives while any process holds it open. A newly created block is zero-filled and
// is visible to others only once it is complete, so an opener never sees a half-made block.
// An opener never resizes a block: one smaller than asked is reported (sizeMismatch) and
// not mapped. The view stays valid until close() or destruction. Movable, not copyable.
// Thread-safe as a handle; the content has no locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace zel::platform {

namespace detail {
class ObjectFile;
}

class SharedMemory {
 public:
  SharedMemory() noexcept;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // Create-or-open a block of `size` bytes (> 0); *existed tells whether it was there.
  // An existing block at least `size` bytes long is opened as it is (size() = its size).
  Status create(const std::string& name, size_t size, bool* existed = nullptr) noexcept;

  // Open-only with the owner check (as Mutex::open); `size` 0 accepts any size.
  Status open(const std::string& name, size_t size) noexcept;

  void close() noexcept;

  bool isValid() const noexcept { return m_data != nullptr; }
  void* data() const noexcept { return m_data; }
  size_t size() const noexcept { return m_size; }
  const std::string& name() const noexcept { return m_name; }

 private:
  std::shared_ptr<detail::ObjectFile> m_file;
  void* m_data = nullptr;
  size_t m_size = 0;
  std::string m_name;
};

}  // namespace zel::platform
