// SPDX-License-Identifier: LGPL-2.1-or-later
// Zeroed blocks, Linux backend (see zeroed_block.h).
#include "platform/zeroed_block.h"

#include <cstdint>
#include <cstdlib>

#include "platform/sys_linux.h"

namespace zel::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this the heap serves: a mapping of its own would round a small array up to a huge
// page and cost a system call per allocation.
constexpr size_t kMappedFrom = 2 * kHugePage;

size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocateZeroedBlock(size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  if (bytes < kMappedFrom) return std::calloc(bytes, 1);
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t size = mappedSize(bytes);
  // A huge page more than needed, so that an aligned start can be cut out of it.
  void* raw = sys::mapAnonymous(size + kHugePage);
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned != start) sys::munmap(raw, aligned - start);
  const size_t after = kHugePage - (aligned - start);
  if (after != 0) sys::munmap(reinterpret_cast<void*>(aligned + size), after);
  void* block = reinterpret_cast<void*>(aligned);
  sys::adviseHugePages(block, size);  // only a hint: without it the block is the same, in small pages
  return block;
}

void releaseZeroedBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMappedFrom) {
    std::free(block);
    return;
  }
  sys::munmap(block, mappedSize(bytes));
}

}  // namespace zel::platform
