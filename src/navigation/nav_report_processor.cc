// SPDX-License-Identifier: LGPL-2.1-or-later
#include "navigation/nav_report_processor.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utility/vtrace.h"

namespace zel::nav {
namespace {

// Turns a navigation report into events for the fire callback and, where the callback agrees, into
// injected clicks and wheel turns. process() walks the slots in order and hands finger and
// movement events to their handlers. State for one report travels in a Pass, while touch times,
// the last wheel input and the movement carried between reports stay in the processor. A finger-up
// is judged against the finger-down before it, so reports must reach the same processor in the
// order they were made.
constexpr uint32_t kMe = VTRACE_MOUSEEMULATION;
constexpr uint32_t kMeErr = VTRACE_MOUSEEMULATION | VTRACE_ERROR;
constexpr uint32_t kEventSlots = sizeof(protocol::NAVReport::events) / sizeof(protocol::NavEvent);  // 96
// Assumed interval when the sensor's clock went backwards within a report.
constexpr uint32_t kBackwardsElapsedMs = 64;
constexpr int32_t kNotch = 120;

ZELQUARNE_MOUSE_EVENT record(uint32_t type, uint32_t time, int32_t dX = 0, int32_t dY = 0, uint32_t flags = 0) {
  ZELQUARNE_MOUSE_EVENT r{};
  r.type = type;
  r.time = time;
  r.dXdY.dX = dX;
  r.dXdY.dY = dY;
  r.flags = flags;
  return r;
}

}  // namespace

// Scales delta by the elapsed time and cuts the fraction toward zero. Over 16 ms a delta of 3
// gives 0.94 and so 0, while a delta of 4 gives 1.26 and so 1. The callers treat 0 as a resting
// finger.
int32_t movementDistance(uint32_t elapsedMs, int16_t delta) noexcept {
  const double distance = (elapsedMs / 1000.0) * delta * 19.68503937007874;  // 500 / 25.4
  // A stalled or far-off sensor clock must not make the conversion undefined.
  if (distance >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (distance <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(distance);
}

// Lives for one process() call and only borrows the timing, injector and callback through
// references, so it must not be kept beyond that call.
struct NavReportProcessor::Pass {
  const MouseTiming& timing;
  platform::InputInjector& injector;
  const Fire& fire;
  int32_t movement = 0;  // m: movement counted since the last finger event of this report
  bool fingerEvent = false;  // the report holds a finger down or up
};

NavReportProcessor::NavReportProcessor(Clock clock) : m_clock(std::move(clock)) {}

uint32_t NavReportProcessor::send(Pass& pass, const platform::MouseInput& input) {
  return pass.injector.send(input);
}

void NavReportProcessor::process(const protocol::NAVReport& report, const MouseTiming& timing,
                                 platform::InputInjector& injector, const Fire& fire) noexcept {
  // process() is noexcept, so an exception from the callback or the injector that left this block
  // would end the program. When a handler throws, the remaining slots and endFrame() are skipped,
  // but state already changed stays changed.
  try {
    const protocol::NavEvent* events = report.events;
    if (events[0].type != kNavStartOfFrame) {
      ZEL_TRACE(kMe, false, "processNAVReport_ScrollEvents: first event is not start of frame: %u",
                static_cast<unsigned>(events[0].type));
      return;
    }
    Pass pass{timing, injector, fire};
    if (report.kind == kReportKindNotice) fire(record(ZELQUARNE_MOUSE_EVENT_REPORT_NOTICE, 0));

    uint32_t previousTimestamp = events[0].timestamp;
    for (uint32_t i = 1; i < kEventSlots; ++i) {
      const protocol::NavEvent& event = events[i];
      // Without the check the unsigned difference would wrap: 990 after 1000 would give 4294967286
      // ms instead of 64.
      const uint32_t elapsed =
          event.timestamp < previousTimestamp ? kBackwardsElapsedMs : event.timestamp - previousTimestamp;
      // Updated for every event type and also after a backward step, so the next interval is
      // measured from the newest timestamp.
      previousTimestamp = event.timestamp;
      switch (event.type) {
        case kNavEndOfFrame:
          endFrame(pass);
          return;
        case kNavFingerDown: fingerDown(pass, event); break;
        case kNavFingerUp: fingerUp(pass, event); break;
        case kNavVertical: vertical(pass, event, elapsed); break;
        case kNavHorizontal: horizontal(pass, event, elapsed); break;
        case kNavNoticeB: fire(record(ZELQUARNE_MOUSE_EVENT_NOTICE_B, event.timestamp)); break;
        case kNavNoticeA: fire(record(ZELQUARNE_MOUSE_EVENT_NOTICE_A, event.timestamp)); break;
        default: break;
      }
    }
    // No end-of-frame event: the frame ends with its last slot.
    endFrame(pass);
  } catch (...) {
    ZEL_TRACE(kMeErr, false, "processNAVReport_ScrollEvents caught exception (API)");
  }
}

void NavReportProcessor::endFrame(Pass& pass) {
  // The service sends one report per finger event, so the movement of one touch may come in
  // several reports (a swipe, then frames of a resting finger): it adds up until the next
  // finger event, or a swipe that ends at rest would be taken for a tap.
  if (pass.fingerEvent) {
    m_movementLastFrame = pass.movement;
  } else {
    // Added in 64 bits so that a long touch stops at INT32_MAX instead of overflowing. A report
    // with a finger-down and then 5 of movement stores 5; a following report with 3 and no finger
    // event makes it 8.
    const int64_t sum = static_cast<int64_t>(m_movementLastFrame) + pass.movement;
    m_movementLastFrame = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  }
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: movementLastFrame = %d", m_movementLastFrame);
}

void NavReportProcessor::fingerDown(Pass& pass, const protocol::NavEvent& event) {
  pass.fingerEvent = true;
  m_timeDown = m_clock();
  m_lastHInputTime = 0;
  m_lastVInputTime = 0;
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: FingerDown, fire event sensorEventFingerOn");
  pass.fire(record(ZELQUARNE_MOUSE_EVENT_FINGER_ON, event.timestamp));
  pass.movement = 0;
}

void NavReportProcessor::fingerUp(Pass& pass, const protocol::NavEvent& event) {
  pass.fingerEvent = true;
  // Saved before it is overwritten, because the double-tap test needs the gap between the previous
  // finger-up and the latest finger-down.
  const uint32_t previousUp = m_lastTimeUp;
  m_lastTimeUp = m_clock();
  m_lastHInputTime = 0;
  m_lastVInputTime = 0;
  m_timeDiff = m_lastTimeUp - m_timeDown;
  const bool lastWasTap = m_localLastWasTap;
  // Cleared up front and set again only for a single tap, so a swipe, a long press or a double tap
  // in between breaks the pair.
  m_localLastWasTap = false;

  // The finger-up's own delta counts twice: with no other movement, a delta of 1 gives 2 and may
  // still be a tap, while a delta of 2 gives 4 and may not.
  const int32_t totalMovement = pass.movement + 2 * std::abs(static_cast<int32_t>(event.delta)) + m_movementLastFrame;
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: fire event sensorEventFingerOff, timeDiff=%lu, totalMovement=%d",
            static_cast<unsigned long>(m_timeDiff), totalMovement);
  uint32_t flags = 0;
  if (totalMovement > 2) {
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: total movement > 2, not a tap");
  } else if (m_timeDiff > pass.timing.tapInterval.load()) {
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: fire event sensorEventFingerOff and set NO FLAG");
  } else {
    const uint32_t downUpGap = m_timeDown - previousUp;
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: localLastWasTap %d downUpGap %lu lastTimeUp %lu timeDown %lu",
              lastWasTap ? 1 : 0, static_cast<unsigned long>(downUpGap), static_cast<unsigned long>(m_lastTimeUp),
              static_cast<unsigned long>(m_timeDown));
    // With a double-click interval of 200, a tap that ended at 1000 and a finger-down at 1150
    // leave a gap of 150, so this tap completes a double tap.
    if (lastWasTap && downUpGap <= pass.timing.doubleClickInterval.load()) {
      flags = ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP;
      ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: fire event sensorEventFingerOff and set DOUBLE TAP FLAG");
    } else {
      // After a double tap the flag stays clear, so a third tap starts a new pair.
      flags = ZELQUARNE_MOUSE_FLAG_TAP;
      m_localLastWasTap = true;
      ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: fire event sensorEventFingerOff and set TAP FLAG");
    }
  }
  // The callback sees the flags before any click is sent, and answering false holds back only the
  // clicks: m_localLastWasTap keeps its value, so the next tap can still count as the second of a
  // pair.
  const bool response = pass.fire(record(ZELQUARNE_MOUSE_EVENT_FINGER_OFF, event.timestamp, 0, 0, flags));
  pass.movement = 0;
  if (response && flags != 0) {
    const int clicks = flags == ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP ? 2 : 1;
    for (int c = 0; c < clicks; ++c) {
      send(pass, platform::MouseInput::down(platform::MouseButton::left));
      send(pass, platform::MouseInput::up(platform::MouseButton::left));
    }
  }
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: FingerUp");
}

void NavReportProcessor::vertical(Pass& pass, const protocol::NavEvent& event, uint32_t elapsed) {
  const int32_t dY = movementDistance(elapsed, event.delta);
  // Counts the raw delta, not dY, so movement too slow to give a distance still counts against a
  // tap.
  pass.movement += std::abs(static_cast<int32_t>(event.delta));
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: Vertical event vDelta %ld, dY=%ld", static_cast<long>(event.delta),
            static_cast<long>(dY));
  // A false answer also stops the repeats below and leaves the last input and its times untouched;
  // the movement is already counted.
  if (!pass.fire(record(ZELQUARNE_MOUSE_EVENT_MOVEMENT, elapsed, 0, dY))) return;
  const uint32_t now = m_clock();
  if (dY != 0) {
    // A finger moving down the sensor (positive distance) turns the wheel toward the user.
    const platform::MouseInput input = platform::MouseInput::wheelTurn(dY < 0 ? kNotch : -kNotch);
    const uint32_t sent = send(pass, input);
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: Vertical event SendInput returns %u", sent);
    m_lastInput = input;
    m_lastVInputTime = now;
    // Clearing the other axis's time lets only one direction repeat at a time.
    m_lastHInputTime = 0;
    return;
  }
  // The finger rests or moves too little: repeat the last notch at the auto-repeat rate.
  if (m_lastVInputTime != 0 && now - m_lastVInputTime >= pass.timing.autoRepeatRate.load()) {
    m_lastVInputTime = now;
    m_lastHInputTime = 0;
    const uint32_t sent = send(pass, m_lastInput);
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: continuous vertical event SendInput returns %u", sent);
  }
  // Lets a resting vertical event keep a horizontal turn going; after a vertical repeat the
  // horizontal time is 0 and this returns at once.
  horizontalRepeat(pass);
}

void NavReportProcessor::horizontal(Pass& pass, const protocol::NavEvent& event, uint32_t elapsed) {
  const int32_t dX = movementDistance(elapsed, event.delta);
  pass.movement += std::abs(static_cast<int32_t>(event.delta));
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: Horizontal event hDelta %ld, dX=%ld",
            static_cast<long>(event.delta), static_cast<long>(dX));
  if (!pass.fire(record(ZELQUARNE_MOUSE_EVENT_MOVEMENT, elapsed, dX, 0))) return;
  ZEL_TRACE(kMe, true, "processNAVReport Scroll Events horizontal, eventResponse TRUE, event.dXdY.dX is %lu",
            static_cast<unsigned long>(static_cast<uint32_t>(dX)));
  if (dX == 0) {
    ZEL_TRACE(kMe, true,
              "processNAVReport Scroll Events horizontal, eventResponse TRUE with zero for event.dXdY.dX, lastHInputTime=%lu",
              static_cast<unsigned long>(m_lastHInputTime));
    // A resting horizontal event repeats only horizontal turns; a vertical repeat waits for a
    // vertical event.
    horizontalRepeat(pass);
    return;
  }
  ZEL_TRACE(kMe, true, "processNAVReport Scroll Events horizontal, eventResponse TRUE, nonzero event.dXdY.dX is %lu",
            static_cast<unsigned long>(static_cast<uint32_t>(dX)));
  if (!pass.injector.supportsHorizontalWheel()) {
    // There is no window system here to post a scroll message to instead.
    ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: Horizontal event, no horizontal wheel input on this system");
    // Leaves before the last input and the times change, so a vertical repeat that was under way
    // can continue.
    return;
  }
  const uint32_t now = m_clock();
  // The sign runs opposite to the vertical case: a positive dX gives +120, a positive dY gives
  // -120.
  const platform::MouseInput input = platform::MouseInput::horizontalTurn(dX > 0 ? kNotch : -kNotch);
  const uint32_t sent = send(pass, input);
  m_lastInput = input;
  m_lastHInputTime = now;
  m_lastVInputTime = 0;
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: Horizontal event SendInput returns %u lastHInputTime %lu", sent,
            static_cast<unsigned long>(m_lastHInputTime));
}

void NavReportProcessor::horizontalRepeat(Pass& pass) {
  if (m_lastHInputTime == 0) return;
  const uint32_t now = m_clock();
  const uint32_t rate = pass.timing.autoRepeatRate.load();
  ZEL_TRACE(kMe, true, "processNAVReport Scroll Events horizontal, timediff is %lu, gAutoRepeatRate %lu",
            static_cast<unsigned long>(now - m_lastHInputTime), static_cast<unsigned long>(rate));
  if (now - m_lastHInputTime < rate) return;
  m_lastHInputTime = now;
  m_lastVInputTime = 0;
  if (!pass.injector.supportsHorizontalWheel()) return;
  // m_lastInput is a horizontal turn here, because m_lastHInputTime becomes nonzero only after one
  // was stored and a vertical turn clears it.
  const uint32_t sent = send(pass, m_lastInput);
  ZEL_TRACE(kMe, true, "processNAVReport_ScrollEvents: continuous Horizontal event SendInput returns %u", sent);
}

}  // namespace zel::nav
