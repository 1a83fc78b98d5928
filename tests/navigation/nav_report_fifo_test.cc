// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's copy of the report queue: queues whose header another process wrote.
#include <gtest/gtest.h>

#include <memory>

#include "nav_test_support.h"
#include "navigation/nav_report_fifo.h"

namespace zel::nav::test {
namespace {

TEST(NavReportFifo, TakesReportsInOrderAndWrapsAtTheLastSlot) {
  auto fifo = std::make_unique<NavReportFifo>();
  auto& q = const_cast<protocol::NavReportQueue&>(fifo->queue());
  q.readIndex = 20;
  q.count = 2;
  q.slots[20].kind = 7;
  q.slots[0].kind = 8;
  ASSERT_TRUE(fifo->validate());
  protocol::NAVReport out{};
  ASSERT_TRUE(fifo->dequeue(&out));
  EXPECT_EQ(out.kind, 7u);
  EXPECT_EQ(q.readIndex, 0u);
  ASSERT_TRUE(fifo->dequeue(&out));
  EXPECT_EQ(out.kind, 8u);
  EXPECT_EQ(q.readIndex, 1u);
  EXPECT_EQ(fifo->count(), 0u);
  EXPECT_FALSE(fifo->dequeue(&out));
}

// The header's own sizes are never used to index the copy: a queue claiming items of 0 bytes
// (a modulo by zero) or of 10000 bytes (reads past the block) still yields its slots as 776.
TEST(NavReportFifo, CraftedHeadersNeverIndexOutsideTheQueue) {
  struct Row {
    const char* what;
    uint32_t readIndex, count, itemSize, capacity, bufferSize;
    bool valid;
  };
  const Row rows[] = {
      {"read index at the last slot", 20, 1, 776, 21, 16296, true},
      {"full queue", 0, 21, 776, 21, 16296, true},
      {"item size and capacity 0", 3, 2, 0, 0, 0, true},
      {"huge item size and capacity", 3, 2, 10000, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {"read index 21", 21, 1, 776, 21, 16296, false},
      {"read index far out", 0xFFFFFFF0u, 1, 776, 21, 16296, false},
      {"count 22", 0, 22, 776, 21, 16296, false},
      {"count far out", 5, 0x80000000u, 776, 21, 16296, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto fifo = std::make_unique<NavReportFifo>();
    auto& q = const_cast<protocol::NavReportQueue&>(fifo->queue());
    q.writeIndex = 9;
    q.readIndex = row.readIndex;
    q.count = row.count;
    q.itemSize = row.itemSize;
    q.capacity = row.capacity;
    q.bufferSize = row.bufferSize;
    if (row.readIndex < 21) q.slots[row.readIndex].kind = 42;
    EXPECT_EQ(fifo->validate(), row.valid);
    protocol::NAVReport out{};
    if (row.valid) {
      ASSERT_TRUE(fifo->dequeue(&out));
      EXPECT_EQ(out.kind, 42u);
      EXPECT_EQ(fifo->count(), row.count - 1);
      EXPECT_EQ(q.readIndex, (row.readIndex + 1) % 21);
    } else {
      // Emptied to a clean queue with the fixed sizes, which is what the service gets back.
      EXPECT_EQ(q.count, 0u);
      EXPECT_EQ(q.readIndex, 0u);
      EXPECT_EQ(q.writeIndex, 0u);
      EXPECT_EQ(q.itemSize, 776u);
      EXPECT_EQ(q.capacity, 21u);
      EXPECT_EQ(q.bufferSize, 16296u);
      EXPECT_FALSE(fifo->dequeue(&out));
    }
  }
}

}  // namespace
}  // namespace zel::nav::test
