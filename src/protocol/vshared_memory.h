// SPDX-License-Identifier: LGPL-2.1-or-later
// VSharedMemory: a named shared block of fixed size with its own named mutex.
//
// For a base name N the mapping is N + "_zelSharedMemory" and the mutex N +
// "_zelSharedMemory_Mutex" (callers put "Global\" into N). Reads and writes never go past the
// block: a request that runs past the end is cut, one that starts past it is refused. Neither
// takes the mutex; callers bracket groups of them with Lock/Unlock. Not thread-safe as an
// object (one owner), but any number of objects in any process may share one block.
#pragma once

#include <cstdint>
#include <string>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "protocol/object_access.h"

namespace zel {

class VSharedMemory {
 public:
  VSharedMemory() = default;
  VSharedMemory(uint32_t size, const char* baseName,
                ObjectAccess access = ObjectAccess::createOrOpen) noexcept;
  virtual ~VSharedMemory();
  VSharedMemory(const VSharedMemory&) = delete;
  VSharedMemory& operator=(const VSharedMemory&) = delete;

  bool Create(uint32_t size, const char* baseName,
              ObjectAccess access = ObjectAccess::createOrOpen) noexcept;
  bool Delete() noexcept;

  uint32_t getSize() const noexcept;
  bool Write(const void* source, uint32_t length, uint32_t* written, uint32_t offset) noexcept;
  bool Read(void* destination, uint32_t length, uint32_t* read, uint32_t offset) noexcept;
  bool Lock() noexcept;
  bool Unlock() noexcept;

  bool isValid() const noexcept { return m_p != nullptr; }
  bool created() const noexcept { return m_created; }
  const std::string& name() const noexcept { return m_name; }
  // Direct view for the one-copy paths (bulk data); null when not mapped.
  void* view() const noexcept { return m_p; }

 private:
  void* m_p = nullptr;
  uint32_t m_size = 0;
  platform::SharedMemory m_hMapping;
  std::string m_name;
  platform::Mutex* m_pMutex = nullptr;
  bool m_created = false;
};

}  // namespace zel
