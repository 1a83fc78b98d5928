// SPDX-License-Identifier: LGPL-2.1-or-later
// The bulk-read engine fed line by line, as a unit whose sensor streams: reads in the
// background see the lines as they come, a swipe is read once, and a time-out after the first
// line ends the read with what came.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/status_codes.h"
#include "service_fixture.h"

namespace zel::test {
namespace {

constexpr uint32_t kLine = protocol::kBulkLineSize;

std::vector<uint8_t> lines(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t{count} * kLine);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3 + i / kLine);
  return bytes;
}

class StreamingUnit : public InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    ASSERT_TRUE(core->insertUnit(0, "plain"));
    handler = std::make_unique<zelFPServiceHandler>(0, false);
    ASSERT_TRUE(handler->isLinked());
  }
  void TearDown() override {
    handler.reset();
    InProcessService::TearDown();
  }
  int32_t start(std::vector<uint8_t>& buffer, uint32_t maxLines, uint32_t timeoutMs) {
    int32_t st = -1;
    handler->bulkRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), timeoutMs, 0, 1, &st, maxLines, 0, 0,
                      0, 0, 0, 0);
    return st;
  }
  service::BulkReadEngine& engine() { return core->bulkReads(0); }

  std::unique_ptr<zelFPServiceHandler> handler;
};

TEST_F(StreamingUnit, BackgroundReadFollowsTheLinesAsTheyCome) {
  const std::vector<uint8_t> swipe = lines(60, 1);
  std::vector<uint8_t> buffer(100 * kLine, 0);
  ASSERT_EQ(start(buffer, 0, 0), status::printPending);
  EXPECT_TRUE(core->units().get(0)->bulkReadActive());
  engine().beginSwipe();
  engine().appendSwipe(swipe.data(), 25 * kLine);
  ASSERT_TRUE(engine().waitSettled(5000));
  EXPECT_EQ(engine().stateLine().rfind("streaming ", 0), 0u);
  int32_t st = -1;
  EXPECT_EQ(handler->bulkReadCompletion(0, &st), 0u);
  EXPECT_EQ(st, status::printPending) << "lines are still coming";
  engine().appendSwipe(swipe.data() + 25 * kLine, swipe.size() - 25 * kLine);
  engine().endSwipe();
  ASSERT_TRUE(engine().waitSettled(5000));
  EXPECT_FALSE(core->units().get(0)->bulkReadActive());
  EXPECT_EQ(handler->bulkReadCompletion(0, &st), swipe.size());
  EXPECT_EQ(st, status::printReady);
  EXPECT_TRUE(std::equal(swipe.begin(), swipe.end(), buffer.begin()));
}

TEST_F(StreamingUnit, WhatDoesNotFitIsDroppedWithTheSwipe) {
  // The first swipe is still open when the read is full: its later lines must not reach the
  // next read, which gets the second swipe whole.
  const std::vector<uint8_t> first = lines(50, 7), second = lines(30, 99);
  std::vector<uint8_t> buffer(100 * kLine, 0);
  ASSERT_EQ(start(buffer, 40, 0), status::printPending);
  engine().beginSwipe();
  engine().appendSwipe(first.data(), 45 * kLine);
  ASSERT_TRUE(engine().waitSettled(5000));
  int32_t st = -1;
  EXPECT_EQ(handler->bulkReadCompletion(0, &st), 40 * kLine);
  EXPECT_EQ(st, status::printReady);
  engine().appendSwipe(first.data() + 45 * kLine, 5 * kLine);
  engine().endSwipe();
  engine().queueSwipe(second);
  EXPECT_EQ(engine().queuedSwipes(), 1u);
  ASSERT_EQ(start(buffer, 0, 0), status::printPending);
  ASSERT_TRUE(engine().waitSettled(5000));
  EXPECT_EQ(handler->bulkReadCompletion(0, &st), second.size());
  EXPECT_EQ(st, status::printReady);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.begin()));
}

TEST_F(StreamingUnit, TimeOutAfterTheFirstLinesKeepsThem) {
  const std::vector<uint8_t> some = lines(12, 3);
  std::vector<uint8_t> buffer(100 * kLine, 0);
  ASSERT_EQ(start(buffer, 0, 300), status::printPending);
  engine().beginSwipe();
  engine().appendSwipe(some.data(), some.size());  // and the finger never leaves
  int32_t st = status::printPending;
  uint32_t n = 0;
  while (st == status::printPending) n = handler->bulkReadCompletion(0, &st);
  EXPECT_EQ(st, status::printReady);
  EXPECT_EQ(n, some.size());
  EXPECT_TRUE(std::equal(some.begin(), some.end(), buffer.begin()));
}

}  // namespace
}  // namespace zel::test
