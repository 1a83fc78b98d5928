// SPDX-License-Identifier: LGPL-2.1-or-later
// Building navigation reports and watching what report processing injects.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "navigation/nav_report_processor.h"
#include "platform/input_injector.h"
#include "protocol/service_protocol.h"

namespace zel::nav::test {

// Builds navigation reports event by event and records the mouse inputs that processing them
// injects, so a test can compare the two. The small event makers feed report(), whose result a
// test passes to the processor together with a FakeInjector. Timestamps matter for movement, which
// is timed from the preceding event: sof(0) followed by vertical(-4, 50) is a movement over 50 ms.
inline protocol::NavEvent ev(uint16_t type, int16_t delta, uint32_t timestamp) { return {type, delta, timestamp}; }
inline protocol::NavEvent sof(uint32_t ts = 0) { return ev(kNavStartOfFrame, 0, ts); }
inline protocol::NavEvent eof(uint32_t ts = 0) { return ev(kNavEndOfFrame, 0, ts); }
inline protocol::NavEvent down(uint32_t ts = 0) { return ev(kNavFingerDown, 0, ts); }
inline protocol::NavEvent up(int16_t delta = 0, uint32_t ts = 0) { return ev(kNavFingerUp, delta, ts); }
inline protocol::NavEvent vertical(int16_t delta, uint32_t ts) { return ev(kNavVertical, delta, ts); }
inline protocol::NavEvent horizontal(int16_t delta, uint32_t ts) { return ev(kNavHorizontal, delta, ts); }

// A report holding exactly `events` (the caller puts the start of frame first).
inline std::unique_ptr<protocol::NAVReport> report(std::initializer_list<protocol::NavEvent> events,
                                                   uint32_t kind = 0) {
  auto r = std::make_unique<protocol::NAVReport>();
  // Clears the slots after the listed events and the fields not set here, so no stale bytes reach
  // the code under test.
  std::memset(r.get(), 0, sizeof *r);
  r->kind = kind;
  size_t i = 0;
  // There is no bounds check: the list must fit in the report's event array.
  for (const protocol::NavEvent& e : events) r->events[i++] = e;
  return r;
}

class FakeInjector final : public platform::InputInjector {
 public:
  explicit FakeInjector(bool horizontalWheel = true) : m_horizontal(horizontalWheel) {}
  const char* backendName() const noexcept override { return "fake"; }
  std::string description() const override { return "test"; }
  bool supportsHorizontalWheel() const noexcept override { return m_horizontal; }
  uint32_t send(const platform::MouseInput& input) noexcept override {
    std::lock_guard lock(m_lock);
    m_sent.push_back(input);
    return 1;
  }
  std::vector<platform::MouseInput> sent() const {
    std::lock_guard lock(m_lock);
    return m_sent;
  }
  // Hands over the recorded inputs and leaves the record empty, so the next check sees only later
  // ones; sent() copies and keeps them.
  std::vector<platform::MouseInput> take() {
    std::lock_guard lock(m_lock);
    return std::exchange(m_sent, {});
  }

 private:
  bool m_horizontal;
  // Mutable because sent() is const and still has to lock.
  mutable std::mutex m_lock;
  std::vector<platform::MouseInput> m_sent;
};

// The inputs expected for n left clicks, each a press then a release: clicks(2) gives four inputs,
// and clicks(0) an empty list for a touch that is no tap.
inline std::vector<platform::MouseInput> clicks(int n) {
  std::vector<platform::MouseInput> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(platform::MouseInput::down(platform::MouseButton::left));
    v.push_back(platform::MouseInput::up(platform::MouseButton::left));
  }
  return v;
}

}  // namespace zel::nav::test
