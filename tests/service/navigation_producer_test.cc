// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's navigation producer and the "nav" control command: what a finger's gestures
// queue, and when nothing is queued.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "protocol/service_protocol.h"
#include "protocol/vmail_box.h"
#include "service/core/control_commands.h"
#include "service/core/navigation_producer.h"
#include "service/core/service_core.h"

namespace zel::service {
namespace {

// Sends control lines to a started ServiceCore and compares both the answer text and the reports
// left in the navigation mailbox. emulate() switches mouse emulation through the dispatcher, run()
// makes the gesture, and queue() with types() reads back the result. The unit sits in slot 2,
// hence the 2 in the commands. The mailbox pointer is borrowed from the core and set once SetUp
// has started it.
class NavigationProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(core.start(&error)) << error;
    ASSERT_TRUE(core.insertUnit(2));
    box = core.objects().navMailbox.get();
  }
  void TearDown() override { core.stop(); }

  std::string run(const std::string& line) { return runControlCommand(core, line); }
  // As a client's setMouseEmulationSettings request would.
  void emulate(bool on) {
    auto in = std::make_unique<protocol::CommandBlock>();
    auto out = std::make_unique<protocol::CommandBlock>();
    protocol::MouseEmulationSettings settings = core.mouseSettings();
    settings.emulating = on ? 1 : 0;
    in->requestType = protocol::kSetMouseEmulationSettings;
    in->lengthIn = sizeof settings;
    std::memcpy(in->payload, &settings, sizeof settings);
    core.dispatcher().dispatch(*in, *out, 0);
    // A failure here ends emulate() only; the calling test runs on.
    ASSERT_EQ(core.mouseSettings().emulating, on ? 1 : 0);
  }
  std::unique_ptr<protocol::NavReportQueue> queue() {
    auto q = std::make_unique<protocol::NavReportQueue>();
    box->lock();
    box->block()->Read(q.get(), sizeof *q, nullptr, 0);
    box->unlock();
    return q;
  }
  // The event types of the report in `slot` up to its end of frame.
  std::vector<uint16_t> types(const protocol::NavReportQueue& q, uint32_t slot) {
    std::vector<uint16_t> t;
    // The end of frame is kept in the result; a report without one yields all its events and so
    // fails the comparison.
    for (const protocol::NavEvent& e : q.slots[slot].events) {
      t.push_back(e.type);
      if (e.type == 5) break;
    }
    return t;
  }

  ServiceCore core;
  VMailBox* box = nullptr;
};

TEST_F(NavigationProducerTest, GesturesQueueOneReportPerFingerEvent) {
  emulate(true);
  struct Row {
    const char* command;
    std::vector<std::vector<uint16_t>> reports;  // event types of each report
  };
  const std::vector<uint16_t> downR = {0, 1, 5}, upR = {0, 2, 5}, vertical = {0, 3, 5}, horizontal = {0, 4, 5};
  const Row rows[] = {
      {"nav 2 down", {downR}},
      {"nav 2 up", {upR}},
      {"nav 2 tap", {downR, upR}},
      {"nav 2 double", {downR, upR, downR, upR}},
      {"nav 2 scroll up 2", {vertical, vertical}},
      {"nav 2 rest 1", {vertical}},  // rests on the axis of the last swipe
      {"nav 2 scroll right", {horizontal}},
      {"nav 2 rest", {horizontal}},
      {"nav 2 notice", {{0, 8, 5}}},
  };
  // Runs on over all rows, because emptying the queue resets count but not writeIndex: down fills
  // slot 0, up slot 1, tap 2 and 3, so double starts at 4.
  uint32_t slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Held over both the read and the write, so that no report slips in between and is
    // overwritten. queue() locks the box again inside, so one thread must be able to take this
    // lock twice.
    box->lock();
    auto before = queue();
    before->count = 0;  // as if the library had taken everything
    box->block()->Write(before.get(), sizeof *before, nullptr, 0);
    box->unlock();
    EXPECT_EQ(run(row.command), "ok queued " + std::to_string(row.reports.size()));
    auto q = queue();
    ASSERT_EQ(q->count, row.reports.size());
    for (const auto& expected : row.reports) {
      EXPECT_EQ(types(*q, slot), expected);
      slot = (slot + 1) % protocol::kNavQueueCapacity;
    }
    EXPECT_EQ(q->writeIndex, slot);
  }
  // Swipes: the sensor's frame of 50 ms and a delta of 4, negative up and left.
  run("nav 2 scroll up");
  run("nav 2 scroll left");
  auto q = queue();
  // writeIndex is the next slot to fill, so the two swipes lie 2 and 1 before it: the rows leave
  // it at 14, the swipes at 16, and the first swipe is in slot 14. Adding the capacity first keeps
  // the unsigned subtraction from passing below zero after a wrap.
  const uint32_t upSlot = (q->writeIndex + protocol::kNavQueueCapacity - 2) % protocol::kNavQueueCapacity;
  const protocol::NAVReport& up = q->slots[upSlot];
  EXPECT_EQ(up.events[1].delta, -4);
  EXPECT_EQ(up.events[1].timestamp - up.events[0].timestamp, 50u);
  EXPECT_EQ(q->slots[(upSlot + 1) % protocol::kNavQueueCapacity].events[1].delta, -4);
}

TEST_F(NavigationProducerTest, NothingIsQueuedWhileEmulationIsOffOrAReadRunsAndAFullQueueDrops) {
  EXPECT_EQ(run("nav 2 tap"), "error mouse emulation is off (queued 0)");
  emulate(true);
  std::atomic<bool> reading{true};
  // Asked again for each gesture, so clearing the flag is enough to let the next one through.
  core.navigation().setReadProbe([&](uint32_t unit) { return unit == 2 && reading.load(); });
  EXPECT_EQ(run("nav 2 down"), "error a bulk read runs on the unit (queued 0)");
  reading = false;
  EXPECT_EQ(queue()->count, 0u);
  // The queue is empty here, so 21 of the 25 reports fit and the 22nd is refused; the answer
  // counts only those queued.
  EXPECT_EQ(run("nav 2 scroll down 25"), "error navigation queue full, report dropped (queued 21)");
  EXPECT_EQ(queue()->count, 21u);
  EXPECT_EQ(run("nav 2 up"), "error navigation queue full, report dropped (queued 0)");

  // The queue is still full, yet each answer is about the arguments: they are checked before
  // anything is queued.
  const struct {
    const char* command;
    const char* answer;
  } bad[] = {
      {"nav 3 tap", "error slot empty"},
      {"nav 9 tap", "error unit numbers are 0 to 7"},
      {"nav 2 wiggle", "error unknown gesture"},
      {"nav 2 scroll sideways", "error scroll up|down|left|right [COUNT]"},
      {"nav 2 scroll up 0", "error COUNT is 1 to 1000"},
      {"nav 2 rest 5000", "error COUNT is 1 to 1000"},
  };
  for (const auto& b : bad) EXPECT_EQ(run(b.command), b.answer) << b.command;
}

}  // namespace
}  // namespace zel::service
