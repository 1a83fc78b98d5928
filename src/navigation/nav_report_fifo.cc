// SPDX-License-Identifier: LGPL-2.1-or-later
#include "navigation/nav_report_fifo.h"

#include <cstring>

#include "utility/vtrace.h"

namespace zel::nav {

// Keeps the local queue copy usable: validate() checks the two header fields that dequeue() relies
// on and falls back to reset(), which zeroes every slot and rewrites the fixed sizes.
void NavReportFifo::reset() noexcept {
  std::memset(&m_queue, 0, sizeof m_queue);
  m_queue.bufferSize = kBufferSize;
  m_queue.itemSize = kItemSize;
  m_queue.capacity = kCapacity;
}

bool NavReportFifo::validate() noexcept {
  if (m_queue.readIndex < kCapacity && m_queue.count <= kCapacity) return true;
  ZEL_TRACE(VTRACE_MOUSEEMULATION | VTRACE_ERROR, false,
            "zelQUARNE_Sensor::MouseEmulationSignaledThread: corrupt NAVReport queue (read index %lu, count %lu), emptied",
            static_cast<unsigned long>(m_queue.readIndex), static_cast<unsigned long>(m_queue.count));
  reset();
  return false;
}

bool NavReportFifo::dequeue(protocol::NAVReport* out) noexcept {
  if (m_queue.count == 0 || m_queue.readIndex >= kCapacity || m_queue.count > kCapacity) return false;
  m_queue.count -= 1;
  std::memcpy(out, &m_queue.slots[m_queue.readIndex], kItemSize);
  // The index wraps inside the ring: after slot 20 comes (20 + 1) % 21 = 0, so it stays below
  // kCapacity.
  m_queue.readIndex = (m_queue.readIndex + 1) % kCapacity;
  return true;
}

}  // namespace zel::nav
