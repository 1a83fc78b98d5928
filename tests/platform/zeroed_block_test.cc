// SPDX-License-Identifier: LGPL-2.1-or-later
// Zeroed blocks on both sides of the size where they become mappings of their own: zero, every
// byte writable up to the end, aligned, and released by the size they were asked with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/zeroed_block.h"

namespace zel::platform {
namespace {

TEST(ZeroedBlock, ZeroWritableAndAlignedOnEitherSideOfTheMappedSize) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t bytes : {size_t{1}, size_t{4096}, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 14 * kMiB + 12}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 2; ++round) {  // a block given back and asked again is zero again
      auto* p = static_cast<unsigned char*>(allocateZeroedBlock(bytes));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      size_t nonZero = 0;
      for (size_t i = 0; i < bytes; i += 509) nonZero += p[i] != 0;
      EXPECT_EQ(nonZero + p[bytes - 1], 0u);
      std::memset(p, 0xA5, bytes);
      releaseZeroedBlock(p, bytes);
    }
  }
  EXPECT_EQ(allocateZeroedBlock(0), nullptr);
  releaseZeroedBlock(nullptr, 100 * kMiB);  // nothing to release
}

}  // namespace
}  // namespace zel::platform
