// SPDX-License-Identifier: LGPL-2.1-or-later
// NavigationThread: zelQUARNE_Sensor::MouseEmulationSignaledThread, the thread that waits on the
// navigation mailbox and hands each report the service queued, one at a time, to the report
// processing.
//
// Each pass waits for mail or the stop event; on mail it copies the whole shared queue under the
// mailbox mutex, takes one report out, writes the shortened queue back, sets the mail event
// again while reports remain, and only then, with the mutex released, processes the report. The
// stop event belongs to this thread object alone (unnamed, process-local): no other process, and
// no other start of the thread, can end it. The thread tests for a stop between reports, and
// join() waits for the report in hand (listener calls included) to finish, however long that
// takes: what the processing uses may be freed once join() returns.
//
// Start, stop and join are the owner's (one thread at a time); requestStop, running and
// isCurrentThread may be called from any thread, the processing's listeners included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "protocol/service_protocol.h"

namespace zel::nav {

class NavigationThread {
 public:
  using ReportHandler = std::function<void(NavigationThread& thread, const protocol::NAVReport& report)>;

  // `mailboxName` is opened, never created: the service makes it.
  NavigationThread(std::string mailboxName, ReportHandler handler);
  // Stops and joins a thread still running (not on the thread itself).
  ~NavigationThread();
  NavigationThread(const NavigationThread&) = delete;
  NavigationThread& operator=(const NavigationThread&) = delete;

  // Starts the thread; false (error line) when it cannot be made.
  bool start();
  // Sets the stop event and clears the running flag. A stop asked for from inside the thread
  // (a listener switching emulation off) may be withdrawn with cancelStop while the thread is
  // still in that report; any other stop is final.
  void requestStop(bool fromOwnThread) noexcept;
  // Withdraws a stop asked for from inside the thread; only on the thread itself. False when
  // the stop was final (or there was none to withdraw).
  bool cancelStop() noexcept;
  // Waits for the thread to end. Not on the thread itself.
  void join();

  bool isCurrentThread() const noexcept;
  // The running flag: set while the thread serves and no stop was asked for. Listeners are
  // only called while it is set.
  bool running() const noexcept { return m_running.load(); }
  // A stop was asked for (and not withdrawn).
  bool stopRequested() const noexcept { return m_stop.load() != kNoStop; }
  // The thread has left its loop (or never started).
  bool ended() const noexcept { return m_ended.load(); }

  // The navigation thread object the calling thread runs, or null (not a navigation thread).
  static NavigationThread* current() noexcept;
  // Navigation threads of this process between their start and their end (for tests).
  static int liveThreads() noexcept;
  // The most that were live at once since the last reset (for tests).
  static int peakLiveThreads() noexcept;
  static void resetPeakLiveThreads() noexcept;

 private:
  enum StopState : int { kNoStop = 0, kSoftStop = 1, kFinalStop = 2 };
  void body();

  const std::string m_mailboxName;
  const ReportHandler m_handler;
  platform::Event m_stopEvent;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_stop{kNoStop};
  std::atomic<bool> m_ended{true};
  std::atomic<std::thread::id> m_threadId{};
};

}  // namespace zel::nav
