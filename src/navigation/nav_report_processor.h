// SPDX-License-Identifier: LGPL-2.1-or-later
// NavReportProcessor: turns one navigation report into mouse emulation events for the
// listeners and, unless a listener answers 0, into pointer input: a left click for a tap, two
// for a double tap, a wheel notch for a vertical or horizontal movement, and the last notch
// again while the finger rests after a movement (auto-repeat).
//
// Two clocks meet here. Touches (tap length, the gap before a double tap) and the repeat timer
// are judged on the host's tick count at processing ("now", the injected clock): the service
// queues one report per finger event as it happens, so processing time stands for event time.
// The distance of a movement uses the sensor's own timestamps, measured from the preceding
// event of the same report; a report never borrows the time of another one, whose events may
// lie any time in the past.
//
// Not thread-safe: the navigation thread owns it (tests drive their own with a fake clock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/input_injector.h"
#include "protocol/service_protocol.h"
#include "zelQUARNE_Sensor.h"

namespace zel::nav {

// The times taken from the settings (0 until they have been read). Written by whichever thread
// reads the settings, read here at each use.
struct MouseTiming {
  std::atomic<uint32_t> tapInterval{0};
  std::atomic<uint32_t> doubleClickInterval{0};
  std::atomic<uint32_t> autoRepeatRate{0};
};

// Report kind whose report starts with a notice to the listeners.
inline constexpr uint32_t kReportKindNotice = 2;

// Navigation event types.
enum NavEventType : uint16_t {
  kNavStartOfFrame = 0,
  kNavFingerDown = 1,
  kNavFingerUp = 2,
  kNavVertical = 3,
  kNavHorizontal = 4,
  kNavEndOfFrame = 5,
  kNavIgnored = 6,
  kNavNoticeB = 7,  // passed on as ZELQUARNE_MOUSE_EVENT_NOTICE_B
  kNavNoticeA = 8,  // passed on as ZELQUARNE_MOUSE_EVENT_NOTICE_A (settings notice)
};

// Distance of a movement of `delta` over `elapsedMs`: 500 dots per inch of finger travel per
// second, truncated toward zero (and held inside 32 bits).
int32_t movementDistance(uint32_t elapsedMs, int16_t delta) noexcept;

class NavReportProcessor {
 public:
  using Clock = std::function<uint32_t()>;
  // Calls the listeners with the record; the answer (eventResponse) says whether to act.
  using Fire = std::function<bool(const ZELQUARNE_MOUSE_EVENT&)>;

  explicit NavReportProcessor(Clock clock);

  // processNAVReport_ScrollEvents. Never throws: a failure drops the rest of the report
  // (error line) and the gesture state keeps what it had.
  void process(const protocol::NAVReport& report, const MouseTiming& timing,
               platform::InputInjector& injector, const Fire& fire) noexcept;

 private:
  struct Pass;
  void endFrame(Pass& pass);
  void fingerDown(Pass& pass, const protocol::NavEvent& event);
  void fingerUp(Pass& pass, const protocol::NavEvent& event);
  void vertical(Pass& pass, const protocol::NavEvent& event, uint32_t elapsed);
  void horizontal(Pass& pass, const protocol::NavEvent& event, uint32_t elapsed);
  void horizontalRepeat(Pass& pass);
  uint32_t send(Pass& pass, const platform::MouseInput& input);

  Clock m_clock;
  // Gesture state, kept from report to report.
  uint32_t m_timeDown = 0;
  uint32_t m_lastTimeUp = 0;
  uint32_t m_timeDiff = 0;
  bool m_localLastWasTap = false;
  int32_t m_movementLastFrame = 0;  // movement since the last finger event, over the reports before
  uint32_t m_lastVInputTime = 0;  // 0: no notch to repeat
  uint32_t m_lastHInputTime = 0;
  platform::MouseInput m_lastInput{};
};

}  // namespace zel::nav
