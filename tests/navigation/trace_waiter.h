// SPDX-License-Identifier: LGPL-2.1-or-later
// Waits for a trace line: tracing on, lines to a sink that wakes a waiter when a line with the
// awaited text arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "utility/vtrace.h"

namespace zel::nav::test {

class TraceWaiter final : public platform::DebugOutputSink {
 public:
  TraceWaiter() : m_previous(platform::setDebugOutputSink(this)) {
    m_wasEnabled = VTrace::isEnabled();
    VTrace::setEnabledFlag(true);
  }
  ~TraceWaiter() override {
    VTrace::setEnabledFlag(m_wasEnabled);
    platform::setDebugOutputSink(m_previous);
  }
  TraceWaiter(const TraceWaiter&) = delete;
  TraceWaiter& operator=(const TraceWaiter&) = delete;

  void write(std::string_view text) noexcept override {
    try {
      std::lock_guard lock(m_lock);
      m_lines.emplace_back(text);
      m_changed.notify_all();
    } catch (...) {
    }
  }
  // True once `count` lines containing `text` have arrived (at most 20 s).
  bool waitFor(const std::string& text, int count = 1) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(text) >= count; });
  }
  int count(const std::string& text) const {
    std::lock_guard lock(m_lock);
    return countLocked(text);
  }

 private:
  int countLocked(const std::string& text) const {
    int n = 0;
    for (const std::string& line : m_lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  platform::DebugOutputSink* m_previous;
  bool m_wasEnabled = false;
};

}  // namespace zel::nav::test
