// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocol/vshared_memory.h"

#include <cinttypes>
#include <cstring>

#include "utility/vtrace.h"

namespace zel {
namespace {

// Creates or opens a named mapping together with its named mutex, and copies bytes in and out
// within the block's bounds. Create sets the members only after both objects exist and the mutex
// has been taken once, so an unsuccessful attempt leaves isValid false. Delete returns the object
// to its empty state, from which Create may be called again. Read and Write cut requests by the
// same rule and take no lock themselves, so callers hold Lock across copies that belong together.
constexpr uint32_t kMem = VTRACE_MEMORY;
constexpr uint32_t kMemErr = VTRACE_ERROR | VTRACE_MEMORY;

}  // namespace

// A constructor has no result to return, so a failed Create shows up only in the trace and through
// isValid.
VSharedMemory::VSharedMemory(uint32_t size, const char* baseName, ObjectAccess access) noexcept {
  if (Create(size, baseName, access))
    ZEL_TRACE(kMem, true, "VSharedMemory - created %lu bytes called %s",
              static_cast<unsigned long>(size), baseName ? baseName : "");
  else
    ZEL_TRACE(kMemErr, false, "VSharedMemory - failed to create %lu bytes called %s",
              static_cast<unsigned long>(size), baseName ? baseName : "");
}

// Delete copes with an object that never got a mapping, so no check is needed here.
VSharedMemory::~VSharedMemory() { Delete(); }

bool VSharedMemory::Create(uint32_t size, const char* baseName, ObjectAccess access) noexcept {
  ZELASSERT(!m_hMapping.isValid());
  // A second Create on a live object is refused, because it would overwrite m_pMutex and m_p while
  // they are in use; call Delete first.
  if (m_hMapping.isValid() || baseName == nullptr || size == 0) return false;
  try {
    const std::string base(baseName);
    const std::string mappingName = base + "_zelSharedMemory";
    // Only create reports whether the mapping was already there. The starting value of true makes
    // an opener come out as not having created the block.
    bool existed = true;
    const platform::Status st = access == ObjectAccess::openOnly
                                    ? m_hMapping.open(mappingName, size)
                                    : m_hMapping.create(mappingName, size, &existed);
    if (!platform::isOk(st)) {
      ZEL_TRACE(kMemErr, false,
                "VSharedMemory - failed to create file mapping of %lu bytes called %s, error %ld",
                static_cast<unsigned long>(size), mappingName.c_str(), static_cast<long>(st));
      return false;
    }
    const bool created = !existed;
    ZEL_TRACE(kMem, true,
              "VSharedMemory - created file mapping of %lu bytes called %s, actually created=%d",
              static_cast<unsigned long>(size), mappingName.c_str(), created ? 1 : 0);
    ZEL_TRACE(kMem, true, "VSharedMemory - MapViewOfFile OK, pVoid %p file mapping to %lu bytes called %s",
              m_hMapping.data(), static_cast<unsigned long>(size), mappingName.c_str());

    // The mutex stays in a local pointer until setup succeeds. The failure branches below delete
    // it and close the mapping, so neither half of the pair is kept without the other.
    auto* mutex = new platform::Mutex;
    const std::string mutexName = base + "_zelSharedMemory_Mutex";
    const platform::Status ms =
        access == ObjectAccess::openOnly ? mutex->open(mutexName) : mutex->create(mutexName);
    if (!platform::isOk(ms)) {
      ZEL_TRACE(kMemErr, false, "VSharedMemory - no OS handle to mutex %s to shared memory %s",
                mutexName.c_str(), mappingName.c_str());
      delete mutex;
      m_hMapping.close();
      return false;
    }
    ZEL_TRACE(kMem, true, "VSharedMemory - created mutex %s to shared memory %s", mutexName.c_str(),
              mappingName.c_str());
    // Taking the mutex is part of setup: if it can't be acquired, the block is given up, and
    // isValid never turns true for it.
    if (!mutex->lock().acquired()) {
      ZEL_TRACE(kMemErr, false, "VSharedMemory - failed to acquire mutex %s to shared memory %s",
                mutexName.c_str(), mappingName.c_str());
      delete mutex;
      m_hMapping.close();
      return false;
    }
    ZEL_TRACE(kMemErr, false, "VSharedMemory - acquired mutex %s to shared memory %s",
              mutexName.c_str(), mappingName.c_str());
    m_name = mappingName;
    // The block is always its full size here; an opener's larger block is used up to `size`.
    m_size = size;
    // From here the object owns the mutex, and Delete is what frees it.
    m_pMutex = mutex;
    m_p = m_hMapping.data();
    m_created = created;
    // A new block comes zero-filled from the platform, so the creator has nothing to clear,
    // and an opener must never clear a block it did not create.
    mutex->unlock();
    ZEL_TRACE(kMemErr, false, "VSharedMemory - released mutex %s to shared memory %s",
              mutexName.c_str(), mappingName.c_str());
    return true;
  } catch (...) {
    // Only allocation can throw here; the block is left empty.
    m_hMapping.close();
    return false;
  }
}

bool VSharedMemory::Delete() noexcept {
  ZEL_TRACE(kMem, true, "VSharedMemory::Delete(%s), m_hMapping=%p, m_p=%p, m_pMuxtex=%p, this=%p",
            m_name.c_str(), m_hMapping.data(), m_p, static_cast<void*>(m_pMutex),
            static_cast<void*>(this));
  // With the size at 0, Read and Write refuse every offset, so neither can reach the old view.
  m_size = 0;
  // Deleting a null pointer does nothing, which lets Delete run on an empty object or twice in a
  // row.
  delete m_pMutex;
  m_pMutex = nullptr;
  if (m_p != nullptr)
    ZEL_TRACE(kMem, true, "VSharedMemory::Delete(%s), UnmapViewOfFile( %p ), this=%p", m_name.c_str(),
              m_p, static_cast<void*>(this));
  // m_p only borrows the view that m_hMapping owns, so it is cleared before the mapping closes
  // rather than left dangling.
  m_p = nullptr;
  m_hMapping.close();
  m_name.clear();
  m_created = false;
  return true;
}

uint32_t VSharedMemory::getSize() const noexcept {
  ZELASSERT(NULL != m_p);
  return m_size;
}

bool VSharedMemory::Write(const void* source, uint32_t length, uint32_t* written,
                          uint32_t offset) noexcept {
  ZELASSERT(NULL != m_p);
  // An offset equal to the size is refused too, even for a length of 0. On an empty object m_size
  // is 0, so this test also stops any copy through a null m_p.
  if (offset >= m_size) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Write(%s), offset %lu larger than size of %lu",
              m_name.c_str(), static_cast<unsigned long>(offset), static_cast<unsigned long>(m_size));
    if (written) *written = 0;
    return false;
  }
  // The subtraction can't wrap, since offset is below m_size here, and comparing against the
  // remainder avoids overflow in offset + length. With a size of 100, an offset of 90 and a length
  // of 20, n is 10: the call writes 10 bytes and still returns true, so a caller that needs the
  // full length must look at `written`.
  const uint32_t n = length < m_size - offset ? length : m_size - offset;
  // A null source is an error only when there are bytes to copy; a length of 0 at a valid offset
  // succeeds.
  if (source == nullptr && n > 0) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Write(%s), can't read from %p for %lu bytes",
              m_name.c_str(), source, static_cast<unsigned long>(n));
    if (written) *written = 0;
    return false;
  }
  if (n > 0) std::memcpy(static_cast<uint8_t*>(m_p) + offset, source, n);
  if (written) *written = n;
  return true;
}

bool VSharedMemory::Read(void* destination, uint32_t length, uint32_t* read,
                         uint32_t offset) noexcept {
  ZELASSERT(NULL != m_p);
  if (offset >= m_size) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Read(%s), offset %lu larger than size of %lu",
              m_name.c_str(), static_cast<unsigned long>(offset), static_cast<unsigned long>(m_size));
    if (read) *read = 0;
    return false;
  }
  // Cut as in Write: with a size of 64, an offset of 60 and a length of 16, 4 bytes are copied and
  // the other 12 in the destination keep their old contents.
  const uint32_t n = length < m_size - offset ? length : m_size - offset;
  if (destination == nullptr && n > 0) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Read(%s), can't write to %p for %lu bytes",
              m_name.c_str(), destination, static_cast<unsigned long>(n));
    if (read) *read = 0;
    return false;
  }
  if (n > 0) std::memcpy(destination, static_cast<const uint8_t*>(m_p) + offset, n);
  if (read) *read = n;
  return true;
}

bool VSharedMemory::Lock() noexcept {
  ZELASSERT(NULL != m_p);
  if (m_pMutex == nullptr) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Lock(%s), no mutex", m_name.c_str());
    return false;
  }
  // True means the caller now holds the mutex and owes a matching Unlock.
  return m_pMutex->lock().acquired();
}

bool VSharedMemory::Unlock() noexcept {
  ZELASSERT(NULL != m_p);
  if (m_pMutex == nullptr) {
    ZEL_TRACE(kMemErr, false, "VSharedMemory::Unlock(%s), no mutex", m_name.c_str());
    // With no mutex there is nothing to release, so this counts as success, whereas Lock returns
    // false in the same state.
    return true;
  }
  m_pMutex->unlock();
  return true;
}

}  // namespace zel
