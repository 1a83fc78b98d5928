// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/raw_buffer.h"

#include <cstring>

#include "utility/vtrace.h"

namespace zel {

// Keeps one zeroed byte block and passes it between a buffer and a spare, so repeated captures of
// equal length reuse memory. Pointer, length and removed mark change together: set and setFrom
// leave a usable block, while remove leaves null, length 0 and the mark set. A block parked by
// retire comes back through setFrom when the lengths match exactly.
rawBuffer::~rawBuffer() { remove(); }

void rawBuffer::set(uint32_t length) {
  // A length of 0 still allocates one byte, so the pointer is non-null and isOK() holds while
  // length() is 0.
  std::unique_ptr<uint8_t[]> block(new uint8_t[length == 0 ? 1 : length]());
  ZEL_TRACE(VTRACE_MEMORY, true, "this %p rawBuffer::set - m_ptr=%p (not deleted), length %lu, new ptr=%p",
            static_cast<void*>(this), static_cast<void*>(m_ptr.get()), static_cast<unsigned long>(length),
            static_cast<void*>(block.get()));
  // The earlier block cannot be reached any more: releasing it avoids a leak per capture.
  m_ptr = std::move(block);
  m_length = length;
  m_removed = false;
}

void rawBuffer::replace(uint32_t length) {
  ZEL_TRACE(VTRACE_MEMORY, true, "this %p rawBuffer::replace - length %lu", static_cast<void*>(this),
            static_cast<unsigned long>(length));
  // Released first, so the old and new blocks never exist together; set alone holds both for a
  // moment.
  remove();
  set(length);
}

int rawBuffer::remove() {
  if (m_ptr) {
    ZEL_TRACE(VTRACE_MEMORY, true, "this %p rawBuffer::remove - delete %p", static_cast<void*>(this),
              static_cast<void*>(m_ptr.get()));
    m_ptr.reset();
  }
  m_length = 0;
  m_removed = true;
  return 0;
}

void rawBuffer::clean() {
  if (!m_ptr) return;
  std::memset(m_ptr.get(), 0, m_length);
  ZEL_TRACE(VTRACE_MEMORY, true, "this %p rawBuffer::clean buffer @ %p", static_cast<void*>(this),
            static_cast<void*>(m_ptr.get()));
}

void rawBuffer::retire(rawBuffer& spare) {
  if (&spare == this) return;
  spare.m_ptr = std::move(m_ptr);
  // Read before remove() zeroes m_length.
  spare.m_length = spare.m_ptr ? m_length : 0;
  spare.m_removed = false;
  remove();
}

void rawBuffer::setFrom(rawBuffer& spare, uint32_t length) {
  if (&spare == this || spare.isNull() || spare.m_length != length || length == 0) {
    set(length);
    return;
  }
  m_ptr = std::move(spare.m_ptr);
  spare.remove();
  m_length = length;
  m_removed = false;
  // Must follow the m_length assignment, which tells clean how many bytes to zero.
  clean();
}

uint8_t* rawBuffer::get(bool check) {
  if (check) ZELASSERT(isOK());
  ZEL_TRACE(VTRACE_MEMORY, true, "this %p rawBuffer::get() returning %p", static_cast<void*>(this),
            static_cast<void*>(m_ptr.get()));
  return m_ptr.get();
}

}  // namespace zel
