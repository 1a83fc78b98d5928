// SPDX-License-Identifier: LGPL-2.1-or-later
// Collects the trace lines a test provokes (tracing on, lines to a recording debug output).
#pragma once

#include <string>

#include "platform/debug_output.h"
#include "utility/vtrace.h"

namespace zel::test {

// Redirects debug output into its own sink for as long as the object lives and searches what was
// recorded. The destructor restores the former flag and sink, so nested captures must end in
// reverse order.
class TraceCapture {
 public:
  TraceCapture() : m_previous(platform::setDebugOutputSink(&m_sink)) {
    m_wasEnabled = VTrace::isEnabled();
    VTrace::setEnabledFlag(true);
  }
  ~TraceCapture() {
    VTrace::setEnabledFlag(m_wasEnabled);
    platform::setDebugOutputSink(m_previous);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  bool contains(const std::string& text) const {
    for (const std::string& line : m_sink.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const std::string& line : m_sink.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : m_sink.lines()) text += line;
    return text;
  }
  void clear() { m_sink.clear(); }

 private:
  // Must stay declared before m_previous, whose initialiser hands out this sink's address; members
  // are built in declaration order.
  platform::RecordingDebugOutput m_sink;
  platform::DebugOutputSink* m_previous;
  bool m_wasEnabled = false;
};

}  // namespace zel::test
