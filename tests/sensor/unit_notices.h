// SPDX-License-Identifier: LGPL-2.1-or-later
// The insertion and removal notices the process's notifier delivers, for tests that plug
// units in and out: a test waits for the notice of its own change before it opens a sensor,
// so no notice of an earlier change reaches that sensor later and closes or reopens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "sensor/event_listener.h"
#include "sensor/event_notifier.h"

namespace zel::test {

class UnitNotices : public EventListener {
 public:
  // Registers once the notifier runs: its view of the units is then taken, and every later
  // change is noticed.
  bool start() {
    EventNotifier* notifier = __zelGetEventNotifier();
    if (notifier == nullptr || !notifier->waitUntilRunning(20000)) return false;
    notifier->addListener(this, 0);
    m_registered = true;
    return true;
  }
  void stop() {
    if (m_registered) __zelGetEventNotifier()->removeListener(this);
    m_registered = false;
  }
  ~UnitNotices() override { stop(); }

  // Takes the next notice, which must be `what` ("inserted" or "removed") for `unit`.
  bool next(const std::string& what, uint32_t unit) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !m_notices.empty(); })) return false;
    const std::string notice = m_notices.front();
    m_notices.pop_front();
    return notice == what + " " + std::to_string(unit);
  }

  bool suspendEvent() override { return true; }
  bool resumedEvent() override { return true; }
  bool removedEvent(uint32_t unit) override { return add("removed", unit); }
  bool insertedEvent(uint32_t unit) override { return add("inserted", unit); }

 private:
  bool add(const char* what, uint32_t unit) {
    std::lock_guard lock(m_lock);
    m_notices.push_back(std::string(what) + " " + std::to_string(unit));
    m_changed.notify_all();
    return true;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::string> m_notices;
  bool m_registered = false;
};

}  // namespace zel::test
