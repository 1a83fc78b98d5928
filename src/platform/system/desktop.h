// SPDX-License-Identifier: LGPL-2.1-or-later
// Desktop dialogs: message boxes and pop-up progress texts, with no window system needed.
//
// Backends: HeadlessDesktop answers as a user who cannot be asked would (a yes/no question
// gets "no", so nothing irreversible is done unasked; an OK box is acknowledged; progress
// texts are accepted but shown nowhere) and records every request for tests.
// TerminalDesktop asks on the controlling terminal (or given descriptors); end of input counts
// as "no". desktop() picks one from $ZEL_DESKTOP: "terminal", otherwise headless, so a host
// program's terminal is never taken over unasked.
// All calls are thread-safe and never throw. A message box blocks until it is answered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::platform {

enum class MessageBoxButtons { ok, yesNo };
enum class MessageBoxAnswer { ok, yes, no };

// A progress window: 0 is no window.
using ProgressWindowId = uint32_t;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual MessageBoxAnswer messageBox(const std::string& text, const std::string& caption,
                                      MessageBoxButtons buttons) noexcept = 0;
  // A new, not yet visible progress window with its caption; 0 when it cannot be made.
  virtual ProgressWindowId createProgressWindow(const std::string& caption) noexcept = 0;
  // Replaces the window's text and shows it; false for an unknown window.
  virtual bool setProgressText(ProgressWindowId window, const std::string& text) noexcept = 0;
  virtual void destroyProgressWindow(ProgressWindowId window) noexcept = 0;
};

// What a headless desktop was asked, in order.
struct DesktopRequest {
  enum Kind { messageBox, createProgress, progressText, destroyProgress } kind;
  std::string caption;
  std::string text;
  MessageBoxButtons buttons = MessageBoxButtons::ok;
  MessageBoxAnswer answer = MessageBoxAnswer::ok;
  ProgressWindowId window = 0;
};

class HeadlessDesktop final : public Desktop {
 public:
  MessageBoxAnswer messageBox(const std::string& text, const std::string& caption,
                              MessageBoxButtons buttons) noexcept override;
  ProgressWindowId createProgressWindow(const std::string& caption) noexcept override;
  bool setProgressText(ProgressWindowId window, const std::string& text) noexcept override;
  void destroyProgressWindow(ProgressWindowId window) noexcept override;

  std::vector<DesktopRequest> requests() const;
  void clear();
  // Windows made and not yet destroyed.
  size_t openProgressWindows() const;

 private:
  void record(DesktopRequest r) noexcept;
  mutable std::mutex m_lock;
  std::vector<DesktopRequest> m_requests;
  std::vector<ProgressWindowId> m_open;
  ProgressWindowId m_next = 1;
};

class TerminalDesktop final : public Desktop {
 public:
  // Uses /dev/tty; without a terminal every question is answered "no".
  TerminalDesktop();
  // Uses the given descriptors (not owned; they must outlive this object).
  TerminalDesktop(int inputFd, int outputFd);
  ~TerminalDesktop() override;

  MessageBoxAnswer messageBox(const std::string& text, const std::string& caption,
                              MessageBoxButtons buttons) noexcept override;
  ProgressWindowId createProgressWindow(const std::string& caption) noexcept override;
  bool setProgressText(ProgressWindowId window, const std::string& text) noexcept override;
  void destroyProgressWindow(ProgressWindowId window) noexcept override;

 private:
  bool write(const std::string& s) noexcept;
  bool readLine(std::string& line) noexcept;
  struct Progress { ProgressWindowId id; std::string caption; };
  std::mutex m_lock;
  int m_in = -1;
  int m_out = -1;
  bool m_owned = false;
  std::vector<Progress> m_windows;
  ProgressWindowId m_next = 1;
};

// The process's desktop (made on first use from $ZEL_DESKTOP); never null.
std::shared_ptr<Desktop> desktop();
// Replaces the process's desktop (tests); null restores the choice from the setting.
void setDesktop(std::shared_ptr<Desktop> replacement);

}  // namespace zel::platform
