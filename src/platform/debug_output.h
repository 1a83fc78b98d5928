// SPDX-License-Identifier: LGPL-2.1-or-later
// The debugger-output channel: one line of diagnostic text at a time.
//
// The default sink is chosen by ZEL_DEBUG_OUTPUT: unset or "stderr" writes to stderr,
// "off" drops the text, anything else is a file path appended to (private_append_file.h:
// 0600, no symbolic link followed, regular files only; otherwise stderr). Tests install their own sink. Thread-safe; lines never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zel::platform {

class DebugOutputSink {
 public:
  virtual ~DebugOutputSink() = default;
  // Called with one piece of text as the caller passed it (usually ending in '\n').
  virtual void write(std::string_view text) noexcept = 0;
};

// Sends text to the current sink.
void debugOutput(std::string_view text) noexcept;

// Installs `sink` (not owned; nullptr restores the default) and returns the previous one.
DebugOutputSink* setDebugOutputSink(DebugOutputSink* sink) noexcept;

// Headless sink that keeps every piece of text, for tests.
class RecordingDebugOutput final : public DebugOutputSink {
 public:
  void write(std::string_view text) noexcept override;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

}  // namespace zel::platform
