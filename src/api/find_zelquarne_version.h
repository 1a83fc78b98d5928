// SPDX-License-Identifier: LGPL-2.1-or-later
// Versioned parameter blocks: caller records begin with m_version and a pointer to the next
// block, so one call can carry blocks of several versions; the library picks the one it knows.
#pragma once

#include <cstdint>

namespace zel {

constexpr uint32_t MAX_ZELQUARNE_VERSION = 1;

// The head every versioned caller record starts with (natural layout: next at offset 8).
struct ZelVersionedBlock {
  uint32_t m_version;
  const ZelVersionedBlock* next;
};
static_assert(sizeof(void*) != 8 || sizeof(ZelVersionedBlock) == 16, "versioned block head");

// The first block of the chain whose m_version equals `version`, or null. A first block whose
// version lies outside 1..MAX_ZELQUARNE_VERSION is refused (assertion line, null). The walk
// stops after kMaxChain blocks so that a caller's cyclic chain cannot hang the call.
const void* FindZELQUARNEVersion(const void* block, uint32_t version) noexcept;

constexpr uint32_t kMaxChain = 1024;

}  // namespace zel
