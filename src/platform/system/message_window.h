// SPDX-License-Identifier: LGPL-2.1-or-later
// Message windows: a never-shown window with a procedure, fed by a queue that the owning
// thread pumps, for code written around window messages (posted and sent messages, a
// registered message number, a wait on kernel objects together with the queue, session end).
//
// A window belongs to the thread that created it: only that thread peeks, dispatches, waits
// and destroys, and the procedure only ever runs there, one message at a time. Any thread may
// post or send. A sent message is delivered before any posted one, the next time the owner
// peeks or waits; a send from the owner thread calls the procedure at once. After destroy()
// the procedure is never called again, posts fail and waiting senders return false.
// Nothing here throws; an exception from a procedure is swallowed (result 0).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wait.h"

namespace zel::platform {

inline constexpr uint32_t kMessagePaint = 0x000F;
inline constexpr uint32_t kMessageClose = 0x0010;
// wParam: 1 when the session really ends; lParam: 0 for a system shutdown, or kEndSessionLogoff.
inline constexpr uint32_t kMessageEndSession = 0x0016;
inline constexpr uint32_t kMessageUser = 0x0400;
inline constexpr int64_t kEndSessionLogoff = 0x80000000LL;

inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;
inline constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// A process-wide number for a message name: the same name (compared without regard to case)
// always gets the same number, in kFirstRegisteredMessage..kLastRegisteredMessage.
// 0 for an empty name or when all numbers are taken.
uint32_t registerWindowMessage(const std::string& name) noexcept;

class MessageWindow;
using WindowProcedure = int64_t (*)(MessageWindow& window, uint32_t message, uint64_t wParam,
                                    int64_t lParam);

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

class MessageWindow {
 public:
  // A window owned by the calling thread. With receivesSessionEnd it is sent
  // kMessageEndSession when the session ends (see session_end.h). Null when out of memory.
  static std::shared_ptr<MessageWindow> create(WindowProcedure procedure, void* userData = nullptr,
                                               bool receivesSessionEnd = false) noexcept;
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Any thread.
  bool post(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0) noexcept;
  // Runs the procedure on the owner thread and waits for its result (up to timeoutMs when
  // sent from another thread). False when the window is gone or the time-out passed first.
  bool send(uint32_t message, uint64_t wParam, int64_t lParam, int64_t* result = nullptr,
            uint32_t timeoutMs = kInfinite) noexcept;
  bool isAlive() const noexcept;
  bool isOwnerThread() const noexcept;
  void* userData() const noexcept;
  void setUserData(void* data) noexcept;

  // Owner thread only (false / failed elsewhere).
  // Delivers every waiting sent message, then takes the oldest posted one; false when none.
  bool peek(WindowMessage& out) noexcept;
  int64_t dispatch(const WindowMessage& message) noexcept;
  // Waits until one of the objects is signalled (index 0..count-1, acquired as waitAny does)
  // or a message is waiting (status signaled, index == count). Sent messages that arrive
  // while waiting are delivered at once and do not end the wait. count may be 0.
  WaitResult waitWithMessages(const WaitableObject* const* objects, size_t count,
                              uint32_t timeoutMs) noexcept;
  // Ends the window; waiting senders are released with false.
  void destroy() noexcept;

  struct State;

 private:
  explicit MessageWindow(std::unique_ptr<State> state) noexcept;
  WaitResult waitWithObjects(const WaitableObject* const* objects, size_t count,
                             std::chrono::steady_clock::time_point deadline) noexcept;
  std::unique_ptr<State> m_state;
};

}  // namespace zel::platform
