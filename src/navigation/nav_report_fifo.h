// SPDX-License-Identifier: LGPL-2.1-or-later
// NavReportFifo: the library's copy of the navigation report queue that the service fills
// (gLocalNAVReportFIFO). The whole mailbox is copied in, one report is taken out, and the whole
// queue is written back.
//
// The header comes from another process, so it is never trusted for indexing: slots are always
// 776 bytes, 21 of them, 16296 bytes in all, whatever the header's size fields say. A read
// index of 21 or more, or a count above 21, is a corrupt queue; validate() empties it (with an
// error line) so that the next write-back hands the service a clean queue.
// Not thread-safe: one navigation thread owns it.
#pragma once

#include <cstdint>

#include "protocol/service_protocol.h"

namespace zel::nav {

class NavReportFifo {
 public:
  static constexpr uint32_t kItemSize = sizeof(protocol::NAVReport);                // 776
  static constexpr uint32_t kCapacity = protocol::kNavQueueCapacity;                // 21
  static constexpr uint32_t kBufferSize = kItemSize * kCapacity;                    // 16296
  static_assert(kBufferSize == 16296);

  // Empty, with the fixed sizes in the header.
  NavReportFifo() noexcept { reset(); }

  // The whole queue as it is shared (kNavMailboxSize bytes), to copy in and write back.
  void* data() noexcept { return &m_queue; }
  const protocol::NavReportQueue& queue() const noexcept { return m_queue; }

  void reset() noexcept;
  // False (and the queue emptied, with an error line) when the header is corrupt.
  bool validate() noexcept;
  uint32_t count() const noexcept { return m_queue.count; }
  // Takes the report at the read index: count - 1, read index + 1 modulo 21. False when empty.
  // Call validate() first.
  bool dequeue(protocol::NAVReport* out) noexcept;

 private:
  protocol::NavReportQueue m_queue;
};

}  // namespace zel::nav
