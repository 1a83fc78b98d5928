// SPDX-License-Identifier: LGPL-2.1-or-later
// Zeroed memory for arrays. A large block is a mapping of its own, aligned to and advised for
// huge pages: filling a capture's arrays (over a hundred megabytes) then costs a few dozen
// page faults instead of tens of thousands, and releasing it hands the pages straight back.
#pragma once

#include <cstddef>

namespace zel::platform {

// bytes of zeroed memory, at least 16-byte aligned; null when there is none (or bytes is 0).
void* allocateZeroedBlock(size_t bytes) noexcept;
// Releases a block from allocateZeroedBlock; bytes must be the size it was asked with.
void releaseZeroedBlock(void* block, size_t bytes) noexcept;

}  // namespace zel::platform
