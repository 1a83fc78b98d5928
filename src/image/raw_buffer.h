// SPDX-License-Identifier: LGPL-2.1-or-later
// rawBuffer: the owned byte block in which a sensor keeps raw print data.
// Not thread-safe; traces go to VTRACE_MEMORY, verbose-only.
#pragma once

#include <cstdint>
#include <memory>

namespace zel {

class rawBuffer {
 public:
  rawBuffer() = default;
  ~rawBuffer();
  rawBuffer(const rawBuffer&) = delete;
  rawBuffer& operator=(const rawBuffer&) = delete;

  // Allocates a new block of length bytes (zeroed). A block held before is released: it
  // cannot be reached any more once replaced.
  void set(uint32_t length);
  // remove() then set(length).
  void replace(uint32_t length);
  // Releases the block; afterwards null, length 0 and removed. Returns 0.
  int remove();
  // Fills the block with zero bytes.
  void clean();
  // remove(), but the block moves into `spare` (whose own block is released) for a later
  // setFrom: a sensor that captures again and again keeps one block instead of returning it
  // to the system and faulting fresh pages in during the next capture.
  void retire(rawBuffer& spare);
  // set(length), taking the block of `spare` (zeroed) when it has exactly that length.
  void setFrom(rawBuffer& spare, uint32_t length);
  // The block (possibly null); with check, a buffer that is not OK traces "isOK()".
  uint8_t* get(bool check = true);

  bool isOK() const { return !m_removed && m_ptr != nullptr; }
  bool isNull() const { return m_ptr == nullptr; }
  uint32_t length() const { return m_length; }

 private:
  std::unique_ptr<uint8_t[]> m_ptr;
  uint32_t m_length = 0;
  bool m_removed = false;
};

}  // namespace zel
