// SPDX-License-Identifier: LGPL-2.1-or-later
// The debugger-output channel (see debug_output.h).
#include "platform/debug_output.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/private_append_file.h"
#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

// The default sink, chosen once from ZEL_DEBUG_OUTPUT.
class DefaultDebugOutput final : public DebugOutputSink {
 public:
  DefaultDebugOutput() {
    const char* target = std::getenv("ZEL_DEBUG_OUTPUT");
    // An empty variable counts as unset and selects stderr.
    if (target == nullptr || *target == '\0' || std::strcmp(target, "stderr") == 0) {
      m_fd = 2;
    } else if (std::strcmp(target, "off") == 0) {
      m_fd = -1;
    } else {
      int error = 0;
      m_file = openPrivateAppendFile(target, &error);
      // A file that cannot be opened is reported once, and the text goes to stderr instead of
      // being lost.
      if (m_file == nullptr) {
        sys::fail("debug output", target, error);
        m_fd = 2;
      } else {
        m_fd = fileno(m_file);
      }
    }
  }
  void write(std::string_view text) noexcept override {
    // One write per piece with O_APPEND keeps pieces of different threads apart.
    if (m_fd >= 0) sys::writeAll(m_fd, text.data(), text.size());
  }

 private:
  // Negative means drop the text; write() tests for it.
  int m_fd = 2;
  std::FILE* m_file = nullptr;  // written through its descriptor, never through the stream
};

DebugOutputSink& defaultSink() {
  // Left allocated on purpose, so code running during static destruction can still write. The
  // static's initialisation is thread-safe, so the environment is read once.
  static DebugOutputSink* sink = new DefaultDebugOutput;  // never destroyed
  return *sink;
}

// Null stands for the default sink, which is not built until text first needs it.
std::atomic<DebugOutputSink*> gSink{nullptr};

}  // namespace

void debugOutput(std::string_view text) noexcept {
  // Acquire pairs with the exchange in setDebugOutputSink(), so a sink's contents are visible
  // before its first use here.
  DebugOutputSink* sink = gSink.load(std::memory_order_acquire);
  (sink ? *sink : defaultSink()).write(text);
}

DebugOutputSink* setDebugOutputSink(DebugOutputSink* sink) noexcept { return gSink.exchange(sink); }

void RecordingDebugOutput::write(std::string_view text) noexcept {
  // Storing the text can throw, and an exception leaving a noexcept function would end the
  // process; the piece is dropped instead.
  try {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.emplace_back(text);
  } catch (...) {
  }
}

std::vector<std::string> RecordingDebugOutput::lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

void RecordingDebugOutput::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

}  // namespace zel::platform
