// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/find_zelquarne_version.h"

#include "utility/vtrace.h"

namespace zel {

// Walks a caller's chain for the block of the wanted version, or returns null.
const void* FindZELQUARNEVersion(const void* block, uint32_t version) noexcept {
  const auto* p = static_cast<const ZelVersionedBlock*>(block);
  if (p == nullptr) return nullptr;
  if (!(p->m_version > 0 && p->m_version <= MAX_ZELQUARNE_VERSION)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ASSERT, false,
              "ZELASSERT( p->m_version > 0 && p->m_version <= MAX_ZELQUARNE_VERSION ); FAILED, p=%p",
              static_cast<const void*>(p));
    return nullptr;
  }
  // The range check covered only the first block: in a chain 1, 7 a request for 7 returns the
  // second block.
  for (uint32_t hops = 0; p != nullptr && hops < kMaxChain; ++hops, p = p->next)
    if (p->m_version == version) return p;
  return nullptr;
}

}  // namespace zel
