// SPDX-License-Identifier: LGPL-2.1-or-later
// Report processing with a fake clock: taps and double taps, movement to wheel notches,
// auto-repeat, notices and listeners that suppress the action.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>

#include "nav_test_support.h"
#include "navigation/nav_report_processor.h"

namespace zel::nav::test {
namespace {

using platform::MouseInput;

class Processing : public ::testing::Test {
 protected:
  Processing() { setTiming(300, 500, 100); }

  void setTiming(uint32_t tap, uint32_t doubleClick, uint32_t repeat) {
    timing.tapInterval = tap;
    timing.doubleClickInterval = doubleClick;
    timing.autoRepeatRate = repeat;
  }
  void fresh() {
    processor = NavReportProcessor([this] { return now; });
    injector.take();
    fired.clear();
  }
  void feed(const protocol::NAVReport& r) {
    processor.process(r, timing, injector, [this](const ZELQUARNE_MOUSE_EVENT& e) {
      fired.push_back(e);
      return answer(e);
    });
  }
  // One touch as the service reports it: one report for the finger down, one for the up.
  void touch(uint32_t downAt, uint32_t upAt) {
    now = downAt;
    feed(*report({sof(), down(downAt), eof()}));
    now = upAt;
    feed(*report({sof(), up(0, upAt), eof()}));
  }
  std::optional<ZELQUARNE_MOUSE_EVENT> last(uint32_t type) const {
    for (auto it = fired.rbegin(); it != fired.rend(); ++it)
      if (it->type == type) return *it;
    return std::nullopt;
  }

  uint32_t now = 0;
  MouseTiming timing;
  FakeInjector injector;
  std::vector<ZELQUARNE_MOUSE_EVENT> fired;
  std::function<bool(const ZELQUARNE_MOUSE_EVENT&)> answer = [](const ZELQUARNE_MOUSE_EVENT&) { return true; };
  NavReportProcessor processor{[this] { return now; }};
};

TEST_F(Processing, TouchesBecomeTapsAndDoubleTapsByTheirTimes) {
  struct Row {
    uint32_t downAt, upAt, flags;
    int clicks;
  };
  // tap 300 ms, double tap gap 500 ms; rows run in order on one processor.
  const Row rows[] = {
      {1000, 1100, ZELQUARNE_MOUSE_FLAG_TAP, 1},
      {1400, 1450, ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP, 2},  // gap 300 after a tap
      {1700, 1750, ZELQUARNE_MOUSE_FLAG_TAP, 1},         // a double tap starts no new pair
      {1800, 2200, 0, 0},                                // 400 ms: too long for a tap
      {2300, 2600, ZELQUARNE_MOUSE_FLAG_TAP, 1},         // exactly the tap interval
      {3101, 3150, ZELQUARNE_MOUSE_FLAG_TAP, 1},         // gap 501: no double tap
      {3650, 3660, ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP, 2},  // gap exactly 500
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "down " << row.downAt << " up " << row.upAt);
    fired.clear();
    touch(row.downAt, row.upAt);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].type, ZELQUARNE_MOUSE_EVENT_FINGER_ON);
    EXPECT_EQ(fired[0].time, row.downAt);
    EXPECT_EQ(fired[1].type, ZELQUARNE_MOUSE_EVENT_FINGER_OFF);
    EXPECT_EQ(fired[1].time, row.upAt);
    EXPECT_EQ(fired[1].flags, row.flags);
    EXPECT_EQ(injector.take(), clicks(row.clicks));
  }
}

TEST_F(Processing, MovementDuringATouchMakesItNoTap) {
  struct Row {
    const char* what;
    int16_t movedInTouch, upDelta, movedInReportBefore;
    int restingReports;  // reports without movement between that one and the up
    bool tap;
  };
  const Row rows[] = {
      {"movement 2 in the touch's report", 2, 0, 0, 0, true},
      {"movement 3 in the touch's report", 3, 0, 0, 0, false},
      {"finger-up delta counts twice", 0, 1, 0, 0, true},
      {"movement 1 and up delta 1", 1, 1, 0, 0, false},
      {"movement carried from the report before the up", 0, 0, 3, 0, false},
      {"movement 2 carried with the up delta 1", 0, 1, 2, 0, false},
      // A swipe that ends with the finger resting before it lifts is no tap.
      {"movement carried over resting reports", 0, 0, 4, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    now = 1000;
    if (row.movedInReportBefore != 0) {
      feed(*report({sof(), down(), eof()}));
      feed(*report({sof(0), vertical(row.movedInReportBefore, 1), eof(1)}));
      for (int i = 0; i < row.restingReports; ++i) feed(*report({sof(0), vertical(0, 50), eof(50)}));
      now = 1050;
      feed(*report({sof(), up(row.upDelta), eof()}));
    } else {
      feed(*report({sof(0), down(0), vertical(row.movedInTouch, 1), up(row.upDelta, 1), eof(1)}));
    }
    const auto off = last(ZELQUARNE_MOUSE_EVENT_FINGER_OFF);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->flags, row.tap ? ZELQUARNE_MOUSE_FLAG_TAP : 0u);
  }
}

TEST(MovementDistance, FiveHundredDotsPerInchPerSecondTruncated) {
  struct Row {
    uint32_t elapsed;
    int16_t delta;
    int32_t distance;
  };
  const Row rows[] = {
      {50, -4, -3},  {50, 4, 3},     {20, 1, 0},    {1000, 1, 19}, {1000, -1, -19},
      {0, 1000, 0},  {0xFFFFFFFFu, 32767, INT32_MAX}, {0xFFFFFFFFu, -32768, INT32_MIN},
  };
  for (const Row& row : rows)
    EXPECT_EQ(movementDistance(row.elapsed, row.delta), row.distance) << row.elapsed << " ms, delta " << row.delta;
}

TEST_F(Processing, MovementTurnsTheWheelOneNotch) {
  struct Row {
    uint16_t type;
    int16_t delta;
    uint32_t elapsed;
    int32_t dX, dY;
    std::optional<MouseInput> input;
  };
  const Row rows[] = {
      {kNavVertical, -4, 50, 0, -3, MouseInput::wheelTurn(120)},  // up the sensor: wheel away from the user
      {kNavVertical, 4, 50, 0, 3, MouseInput::wheelTurn(-120)},
      {kNavVertical, 1, 20, 0, 0, std::nullopt},
      {kNavHorizontal, 4, 50, 3, 0, MouseInput::horizontalTurn(120)},  // positive is right
      {kNavHorizontal, -4, 50, -3, 0, MouseInput::horizontalTurn(-120)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << row.type << " delta " << row.delta);
    fresh();
    now = 5000;
    feed(*report({sof(1000), ev(row.type, row.delta, 1000 + row.elapsed), eof(1000 + row.elapsed)}));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].type, ZELQUARNE_MOUSE_EVENT_MOVEMENT);
    EXPECT_EQ(fired[0].time, row.elapsed);
    EXPECT_EQ(fired[0].dXdY.dX, row.dX);
    EXPECT_EQ(fired[0].dXdY.dY, row.dY);
    std::vector<MouseInput> expected;
    if (row.input) expected.push_back(*row.input);
    EXPECT_EQ(injector.take(), expected);
  }
}

// The time of a movement runs from the event before it in the same report, never from an
// event of an earlier report.
TEST_F(Processing, MovementTimeRunsFromThePrecedingEventOfTheSameReport) {
  now = 1000;
  feed(*report({sof(0), vertical(-4, 50), eof(50)}));
  feed(*report({sof(90000), vertical(-4, 90050), eof(90050)}));  // a minute and a half later
  feed(*report({sof(1000), vertical(4, 900), eof(900)}));         // the sensor's clock went back
  feed(*report({sof(0), ev(kNavIgnored, 0, 40), vertical(-4, 50), eof(50)}));
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0].time, 50u);
  EXPECT_EQ(fired[0].dXdY.dY, -3);
  EXPECT_EQ(fired[1].time, 50u);
  EXPECT_EQ(fired[1].dXdY.dY, -3);
  EXPECT_EQ(fired[2].time, 64u);  // taken as 64 ms
  EXPECT_EQ(fired[2].dXdY.dY, 5);
  EXPECT_EQ(fired[3].time, 10u);  // from the ignored event
  EXPECT_EQ(fired[3].dXdY.dY, 0);
}

TEST_F(Processing, RestingRepeatsTheLastNotchAtTheAutoRepeatRate) {
  const MouseInput wheelUp = MouseInput::wheelTurn(120), right = MouseInput::horizontalTurn(120);
  struct Step {
    uint32_t at;
    protocol::NavEvent event;
    std::vector<MouseInput> injected;
  };
  const Step steps[] = {
      {1000, vertical(-4, 50), {wheelUp}},
      {1050, vertical(0, 50), {}},
      {1099, vertical(1, 50), {}},  // moves too little for a notch: a resting event too
      {1100, vertical(0, 50), {wheelUp}},
      {1150, vertical(0, 50), {}},
      {1200, vertical(0, 50), {wheelUp}},
      {1300, down(), {}},  // a finger event stops the repetition
      {1500, vertical(0, 50), {}},
      {2000, horizontal(4, 50), {right}},
      {2100, vertical(0, 50), {right}},  // a vertical resting event repeats a horizontal notch
      {2150, horizontal(0, 50), {}},
      {2200, horizontal(0, 50), {right}},
      {2250, up(), {}},
      {2400, horizontal(0, 50), {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << step.at);
    now = step.at;
    feed(*report({sof(0), step.event, eof(50)}));
    EXPECT_EQ(injector.take(), step.injected);
  }
}

TEST_F(Processing, SettingsNeverReadRepeatOnEveryRestAndNeedSameMillisecondTaps) {
  setTiming(0, 0, 0);
  touch(1000, 1000);
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_FINGER_OFF)->flags, ZELQUARNE_MOUSE_FLAG_TAP);
  touch(2000, 2001);
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_FINGER_OFF)->flags, 0u);
  injector.take();
  now = 3000;
  feed(*report({sof(0), vertical(-4, 50), vertical(0, 60), vertical(0, 70), eof(70)}));
  EXPECT_EQ(injector.take(), std::vector<MouseInput>(3, MouseInput::wheelTurn(120)));
}

TEST_F(Processing, NoticesGoToTheListenersOnly) {
  now = 1000;
  feed(*report({sof(5), ev(kNavNoticeB, 0, 77), ev(kNavNoticeA, 0, 88), eof(90)}, kReportKindNotice));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].type, ZELQUARNE_MOUSE_EVENT_REPORT_NOTICE);
  EXPECT_EQ(fired[0].time, 0u);
  EXPECT_EQ(fired[1].type, ZELQUARNE_MOUSE_EVENT_NOTICE_B);
  EXPECT_EQ(fired[1].time, 77u);
  EXPECT_EQ(fired[2].type, ZELQUARNE_MOUSE_EVENT_NOTICE_A);
  EXPECT_EQ(fired[2].time, 88u);
  EXPECT_TRUE(injector.sent().empty());
}

TEST_F(Processing, AListenerAnsweringZeroSuppressesClicksAndNotches) {
  answer = [](const ZELQUARNE_MOUSE_EVENT&) { return false; };
  touch(1000, 1100);
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_FINGER_OFF)->flags, ZELQUARNE_MOUSE_FLAG_TAP);  // still seen
  now = 2000;
  feed(*report({sof(0), vertical(-4, 50), eof(50)}));
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_MOVEMENT)->dXdY.dY, -3);
  EXPECT_TRUE(injector.sent().empty());

  // A suppressed notch is no notch to repeat once listeners agree again.
  answer = [](const ZELQUARNE_MOUSE_EVENT&) { return true; };
  now = 2500;
  feed(*report({sof(0), vertical(0, 50), eof(50)}));
  EXPECT_TRUE(injector.sent().empty());
}

TEST_F(Processing, AReportThatDoesNotStartWithAFrameChangesNothing) {
  touch(1000, 1100);
  fired.clear();
  now = 1200;
  feed(*report({down(), up(), eof()}));
  EXPECT_TRUE(fired.empty());
  injector.take();
  touch(1400, 1450);  // the tap before still pairs with this one
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_FINGER_OFF)->flags, ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP);
}

TEST_F(Processing, AReportWithoutEndOfFrameEndsWithItsLastSlot) {
  // Alone in its allocation, so that a read past the 96 slots is caught by the sanitizer.
  auto full = std::make_unique<protocol::NAVReport>();
  std::memset(full.get(), 0, sizeof *full);
  full->events[0] = sof(0);
  for (uint32_t i = 1; i < 96; ++i) full->events[i] = vertical(-4, 50 * i);
  setTiming(300, 500, 100000);
  now = 1000;
  feed(*full);
  EXPECT_EQ(fired.size(), 95u);
  EXPECT_EQ(injector.take(), std::vector<MouseInput>(95, MouseInput::wheelTurn(120)));
}

TEST_F(Processing, WithoutHorizontalWheelHorizontalMovementInjectsNothing) {
  FakeInjector vertialOnly(false);
  now = 1000;
  auto feedTo = [&](const protocol::NAVReport& r) {
    processor.process(r, timing, vertialOnly, [this](const ZELQUARNE_MOUSE_EVENT& e) {
      fired.push_back(e);
      return true;
    });
  };
  feedTo(*report({sof(0), horizontal(4, 50), eof(50)}));
  EXPECT_EQ(last(ZELQUARNE_MOUSE_EVENT_MOVEMENT)->dXdY.dX, 3);
  EXPECT_TRUE(vertialOnly.sent().empty());
  feedTo(*report({sof(0), vertical(-4, 50), eof(50)}));
  EXPECT_EQ(vertialOnly.sent(), std::vector<MouseInput>{MouseInput::wheelTurn(120)});
}

}  // namespace
}  // namespace zel::nav::test
