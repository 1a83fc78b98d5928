// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocol/vshared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "trace_capture.h"

namespace zel {
namespace {

// Checks the bounds of reads and writes on a named shared block, and what creators and openers of
// the same name may expect. Each test uses its own block name, so content left by one cannot reach
// another.
constexpr uint32_t kSize = 64;

TEST(VSharedMemory, CopiesAreCutAtTheEndAndRefusedPastIt) {
  VSharedMemory block(kSize, "Global\\TestBlockEdges");
  ASSERT_TRUE(block.isValid());
  EXPECT_EQ(block.name(), "Global\\TestBlockEdges_zelSharedMemory");
  std::vector<uint8_t> source(100, 0xAB), sink(100, 0);
  test::TraceCapture trace;
  uint32_t n = 0;
  // Offset 54 leaves 10 of the 64 bytes, so 10 of the 100 are copied and the call still succeeds.
  EXPECT_TRUE(block.Write(source.data(), 100, &n, kSize - 10));
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(block.Read(sink.data(), 100, &n, kSize - 10));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(sink[9], 0xAB);
  EXPECT_EQ(sink[10], 0) << "nothing beyond the block's end is read";

  // Preset to a wrong value to show that a refused call sets the count to 0.
  n = 99;
  EXPECT_FALSE(block.Write(source.data(), 1, &n, kSize));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(trace.contains("VSharedMemory::Write(Global\\TestBlockEdges_zelSharedMemory), offset 64 larger than size of 64"));
  n = 99;
  // The largest offset would wrap to 0 if the length were added in 32 bits, so this catches a
  // bounds check built on that sum.
  EXPECT_FALSE(block.Read(sink.data(), 1, &n, 0xFFFFFFFFu));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(trace.contains("VSharedMemory::Read(Global\\TestBlockEdges_zelSharedMemory), offset 4294967295 larger than size of 64"));
  EXPECT_FALSE(block.Write(nullptr, 4, &n, 0)) << "a null source is refused, not copied";
}

TEST(VSharedMemory, OpenerSeesTheContentAndNeverClearsIt) {
  VSharedMemory creator(kSize, "Global\\TestBlockShared");
  ASSERT_TRUE(creator.isValid());
  EXPECT_TRUE(creator.created());
  const char text[] = "kept";
  ASSERT_TRUE(creator.Write(text, sizeof text, nullptr, 8));

  // Opened while the creator still holds the block; the text at offset 8 must survive the second
  // mapping.
  VSharedMemory opener(kSize, "Global\\TestBlockShared", ObjectAccess::openOnly);
  ASSERT_TRUE(opener.isValid());
  EXPECT_FALSE(opener.created());
  char back[sizeof text] = {};
  ASSERT_TRUE(opener.Read(back, sizeof back, nullptr, 8));
  EXPECT_STREQ(back, "kept");
  EXPECT_TRUE(opener.Lock());
  EXPECT_TRUE(opener.Unlock());
}

TEST(VSharedMemory, OpenOnlyRefusesMissingOrShortBlocks) {
  VSharedMemory missing(kSize, "Global\\TestBlockMissing", ObjectAccess::openOnly);
  EXPECT_FALSE(missing.isValid());
  uint32_t n = 7;
  // An invalid block refuses calls instead of touching memory, and still resets the count.
  EXPECT_FALSE(missing.Write("x", 1, &n, 0));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(missing.Lock());

  VSharedMemory small(16, "Global\\TestBlockShort");
  ASSERT_TRUE(small.isValid());
  // Asks for 64 bytes where the existing block has 16.
  VSharedMemory tooBig(kSize, "Global\\TestBlockShort", ObjectAccess::openOnly);
  EXPECT_FALSE(tooBig.isValid()) << "an existing block smaller than asked is never mapped";
}

}  // namespace
}  // namespace zel
