// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/navigation_producer.h"

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "utility/vtrace.h"

namespace zel::service {
namespace {

using protocol::NAVReport;
using protocol::NavReportQueue;

constexpr uint32_t kCapacity = protocol::kNavQueueCapacity;
constexpr uint16_t kStartOfFrame = 0, kFingerDown = 1, kFingerUp = 2, kVertical = 3, kHorizontal = 4,
                   kEndOfFrame = 5, kSettingsNotice = 8;

}  // namespace

NavigationProducer::NavigationProducer(SettingsSource settings) : m_settings(std::move(settings)) {}

void NavigationProducer::setReadProbe(ReadProbe probe) {
  std::lock_guard lock(m_lock);
  m_readProbe = std::move(probe);
}

// Sizes the queue only while its capacity still reads 0. A queue that already has its sizes is
// left alone, so reports waiting in it and its indexes survive a restart of the service.
void NavigationProducer::prepareQueue(VMailBox& box) {
  if (!box.isValid() || !box.lock()) return;
  auto queue = std::make_unique<NavReportQueue>();
  if (box.block()->Read(queue.get(), sizeof *queue, nullptr, 0) && queue->capacity == 0) {
    std::memset(queue.get(), 0, sizeof *queue);
    queue->bufferSize = sizeof(NAVReport) * kCapacity;
    queue->itemSize = sizeof(NAVReport);
    queue->capacity = kCapacity;
    box.block()->Write(queue.get(), sizeof *queue, nullptr, 0);
  }
  box.unlock();
}

// Checks emulation, then the bulk-read probe, then the mailbox; the first that fails decides the
// result, and nothing is written. The append works on a private copy of the whole queue that is
// written back whole, so the mailbox lock must be held from the read to the write, or a change
// made in between would be lost.
NavigationProducer::Result NavigationProducer::queue(VMailBox& box, uint32_t unit, const NAVReport& report) {
  const protocol::MouseEmulationSettings settings = m_settings();
  if (settings.supported == 0 || settings.emulating == 0) return Result::notEmulating;
  {
    // The probe runs with m_lock held, and std::mutex is not recursive: a probe must not call back
    // into swipe, rest, queue or setReadProbe.
    std::lock_guard lock(m_lock);
    if (m_readProbe && m_readProbe(unit)) return Result::readRunning;
  }
  if (!box.isValid() || !box.lock()) return Result::noMailbox;
  auto queue = std::make_unique<NavReportQueue>();
  Result result = Result::queued;
  if (!box.block()->Read(queue.get(), sizeof *queue, nullptr, 0)) {
    result = Result::noMailbox;
  } else if (queue->count >= kCapacity) {
    result = Result::queueFull;
  } else {
    // Whatever a client wrote into the header, the slot index stays inside the queue.
    const uint32_t slot = queue->writeIndex % kCapacity;
    std::memcpy(&queue->slots[slot], &report, sizeof report);
    // Advances from the reduced slot, not from the stored index, so a stray value is also put
    // right. With a capacity of 21, an index of 20 fills slot 20 and wraps to 0.
    queue->writeIndex = (slot + 1) % kCapacity;
    queue->count += 1;
    queue->bufferSize = sizeof(NAVReport) * kCapacity;
    queue->itemSize = sizeof(NAVReport);
    queue->capacity = kCapacity;
    if (!box.block()->Write(queue.get(), sizeof *queue, nullptr, 0)) result = Result::noMailbox;
  }
  box.unlock();
  // Signals after the unlock, so a reader that wakes at once does not block on the lock still held
  // here.
  if (result == Result::queued) {
    box.signal();
  } else if (result == Result::queueFull) {
    ZEL_TRACE(VTRACE_MOUSEEMULATION | VTRACE_ERROR, false,
              "NavigationProducer: navigation queue full, report of unit %lu dropped", static_cast<unsigned long>(unit));
  }
  return result;
}

// Wraps one event between a start and an end of frame. For a movement the event and the end lie
// kFrameMs after the start: at tick 1000 the stamps are 1000, 1050 and 1050. Other events carry
// 1000 three times.
NavigationProducer::Result NavigationProducer::frame(VMailBox& box, uint32_t unit, uint16_t type, int16_t delta) {
  auto report = std::make_unique<NAVReport>();
  std::memset(report.get(), 0, sizeof *report);
  const uint32_t now = platform::tickCount();
  const bool movement = type == kVertical || type == kHorizontal;
  report->events[0] = {kStartOfFrame, 0, now};
  report->events[1] = {type, delta, movement ? now + kFrameMs : now};
  report->events[2] = {kEndOfFrame, 0, movement ? now + kFrameMs : now};
  return queue(box, unit, *report);
}

NavigationProducer::Result NavigationProducer::fingerDown(VMailBox& box, uint32_t unit) {
  return frame(box, unit, kFingerDown, 0);
}

NavigationProducer::Result NavigationProducer::fingerUp(VMailBox& box, uint32_t unit) {
  return frame(box, unit, kFingerUp, 0);
}

NavigationProducer::Result NavigationProducer::swipe(VMailBox& box, uint32_t unit, Direction direction) {
  const bool horizontal = direction == Direction::left || direction == Direction::right;
  const bool negative = direction == Direction::up || direction == Direction::left;
  {
    // The lock covers only the axis note and must be released before frame(), since queue() takes
    // m_lock again. The axis is noted even if the report is then refused.
    std::lock_guard lock(m_lock);
    if (unit < protocol::kMaxUnits) m_lastWasHorizontal[unit] = horizontal;
  }
  return frame(box, unit, horizontal ? kHorizontal : kVertical, negative ? -kSwipeDelta : kSwipeDelta);
}

NavigationProducer::Result NavigationProducer::rest(VMailBox& box, uint32_t unit) {
  bool horizontal = false;
  {
    std::lock_guard lock(m_lock);
    // A unit that has not swiped yet rests on the vertical axis, as the array starts out false; so
    // does a unit number beyond the array.
    if (unit < protocol::kMaxUnits) horizontal = m_lastWasHorizontal[unit];
  }
  return frame(box, unit, horizontal ? kHorizontal : kVertical, 0);
}

NavigationProducer::Result NavigationProducer::settingsNotice(VMailBox& box, uint32_t unit) {
  return frame(box, unit, kSettingsNotice, 0);
}

const char* NavigationProducer::resultText(Result result) {
  switch (result) {
    case Result::queued: return "queued";
    case Result::notEmulating: return "mouse emulation is off";
    case Result::readRunning: return "a bulk read runs on the unit";
    case Result::queueFull: return "navigation queue full, report dropped";
    case Result::noMailbox: return "no navigation mailbox";
  }
  return "unknown";
}

}  // namespace zel::service
