// SPDX-License-Identifier: LGPL-2.1-or-later
#include "navigation/navigation_thread.h"

#include <memory>

#include "navigation/nav_report_fifo.h"
#include "protocol/vmail_box.h"
#include "utility/vtrace.h"

namespace zel::nav {
namespace {

// Runs a thread that takes reports out of a shared mailbox one at a time and hands each to a
// handler. start() sets the flags and launches body(), which loops until m_stop leaves kNoStop.
// requestStop() writes m_stop first and sets m_stopEvent after it, so a wait that wakes finds the
// stop at the next loop test. A stop flagged as coming from the thread itself is soft and
// cancelStop() can take it back; any other is final. Once a thread has ended, join() must run
// before start() launches another.
constexpr uint32_t kMe = VTRACE_MOUSEEMULATION;
constexpr uint32_t kMeErr = VTRACE_MOUSEEMULATION | VTRACE_ERROR;

std::atomic<int> gLiveThreads{0};
std::atomic<int> gPeakLiveThreads{0};
thread_local NavigationThread* tCurrent = nullptr;

}  // namespace

NavigationThread::NavigationThread(std::string mailboxName, ReportHandler handler)
    : m_mailboxName(std::move(mailboxName)), m_handler(std::move(handler)) {}

NavigationThread::~NavigationThread() {
  if (m_thread.joinable() && !isCurrentThread()) {
    requestStop(false);
    m_thread.join();
  }
}

bool NavigationThread::start() {
  if (m_thread.joinable()) return true;
  // Manual reset keeps the event set once signalled, so whichever wait in body() comes next also
  // returns.
  if (!platform::isOk(m_stopEvent.createLocal(platform::EventReset::manual, false))) {
    ZEL_TRACE(kMeErr, false, "zelQUARNE_Sensor::MouseEmulationSignaledThread: no stop event, thread not started");
    return false;
  }
  // The flags are set before the thread exists; set later, they could overwrite what a quickly
  // ending body() stored.
  m_stop.store(kNoStop);
  m_running.store(true);
  m_ended.store(false);
  const int live = gLiveThreads.fetch_add(1) + 1;
  // Raises the peak without a lock: a failed exchange reloads peak and tests again. With live 2
  // and peak 1 it stores 2, but if another thread has stored 3 meanwhile, the loop ends and 3
  // stays.
  for (int peak = gPeakLiveThreads.load(); live > peak && !gPeakLiveThreads.compare_exchange_weak(peak, live);) {
  }
  try {
    m_thread = std::thread(&NavigationThread::body, this);
  } catch (...) {
    gLiveThreads.fetch_sub(1);
    m_running.store(false);
    m_ended.store(true);
    ZEL_TRACE(kMeErr, false, "zelQUARNE_Sensor::MouseEmulationSignaledThread: thread not started");
    return false;
  }
  return true;
}

void NavigationThread::requestStop(bool fromOwnThread) noexcept {
  if (fromOwnThread) {
    // Exchanges only from kNoStop, so a soft stop cannot weaken a final one already requested.
    int expected = kNoStop;
    m_stop.compare_exchange_strong(expected, kSoftStop);
  } else {
    m_stop.store(kFinalStop);
  }
  m_running.store(false);
  if (m_stopEvent.isValid()) m_stopEvent.set();
}

bool NavigationThread::cancelStop() noexcept {
  if (!isCurrentThread()) return false;
  int expected = kSoftStop;
  if (!m_stop.compare_exchange_strong(expected, kNoStop)) return false;
  // The thread is in the middle of a report, so it has not looked at the event yet.
  m_stopEvent.reset();
  m_running.store(true);
  return true;
}

void NavigationThread::join() {
  if (!m_thread.joinable() || isCurrentThread()) return;
  m_thread.join();
}

bool NavigationThread::isCurrentThread() const noexcept { return m_threadId.load() == std::this_thread::get_id(); }

int NavigationThread::liveThreads() noexcept { return gLiveThreads.load(); }

int NavigationThread::peakLiveThreads() noexcept { return gPeakLiveThreads.load(); }

// Restarts from the current live count, not zero, because those threads still count towards the
// next peak.
void NavigationThread::resetPeakLiveThreads() noexcept { gPeakLiveThreads.store(gLiveThreads.load()); }

NavigationThread* NavigationThread::current() noexcept { return tCurrent; }

void NavigationThread::body() {
  m_threadId.store(std::this_thread::get_id());
  tCurrent = this;
  // Declared outside the try block so that it can be released after the loop on every path, before
  // m_ended is set.
  std::unique_ptr<VMailBox> mailbox;
  try {
    auto fifo = std::make_unique<NavReportFifo>();
    auto report = std::make_unique<protocol::NAVReport>();
    mailbox = std::make_unique<VMailBox>(m_mailboxName.c_str(), protocol::kNavMailboxSize, ObjectAccess::openOnly);
    ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: start running");

    while (m_stop.load() == kNoStop) {
      if (!mailbox->isValid()) {
        // Without the service's mailbox there is nothing to wait for but the stop.
        m_stopEvent.wait(platform::kInfinite);
        continue;
      }
      ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: wait for mail received");
      uint32_t waitResult = VMailBox::kWaitOther;
      const bool received = mailbox->receiveMail(fifo->data(), &m_stopEvent, &waitResult);
      ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: mail received (%d) ? dwWait = %lu",
                received ? 1 : 0, static_cast<unsigned long>(waitResult));
      if (waitResult == VMailBox::kWaitAbort) {
        m_running.store(false);
        ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: event to signal thread death received");
        break;
      }
      if (!received) {
        ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: mail not received");
        mailbox->unlock();  // changes nothing when the mutex was not taken
        // When the wait ended for a reason other than mail, trying again at once could spin, so
        // the thread sleeps until it is stopped.
        if (waitResult != VMailBox::kWaitMail) m_stopEvent.wait(platform::kInfinite);
        continue;
      }
      // The queue came from another process: never index it with what it says about itself.
      if (!fifo->validate()) mailbox->lockAndUpdate(fifo->data());
      if (fifo->count() == 0) {
        ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: unlock empty mailbox");
        mailbox->unlock();
        continue;
      }
      ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: gLocalNAVReportFIFO has %lu objects before dequeue",
                static_cast<unsigned long>(fifo->count()));
      // Shortens the local copy only; lockAndUpdate() below writes it back, so the mailbox must
      // stay locked until then.
      const bool taken = fifo->dequeue(report.get());
      ZEL_TRACE(kMe, true,
                "zelQUARNE_Sensor::MouseEmulationSignaledThread: gLocalNAVReportFIFO has %lu objects after dequeue (status=%lu)",
                static_cast<unsigned long>(fifo->count()), static_cast<unsigned long>(taken ? 1 : 0));
      if (!taken) {
        ZEL_TRACE(kMeErr, false, "zelQUARNE_Sensor::MouseEmulationSignaledThread: failed to dequeue a NAVReport");
      } else {
        const bool updated = mailbox->lockAndUpdate(fifo->data());
        ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: updated mailbox (%d) ?", updated ? 1 : 0);
        ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: unlock mailbox for lockAndUpdate()");
        // One pass takes one report, so the mail event is set again for the rest. With three
        // queued, the first two passes signal and the third, leaving none, does not.
        if (fifo->count() > 0) {
          ZEL_TRACE(kMe, true,
                    "zelQUARNE_Sensor::MouseEmulationSignaledThread: resignal mailbox has mail available so we'll empty it");
          mailbox->signal();
        }
      }
      ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: unlock mailbox for receiveMail()");
      // Unlocked before the handler runs, so a slow handler does not keep the mailbox from its
      // other users.
      mailbox->unlock();
      // The same report object is filled again on the next pass, so a handler must copy what it
      // wants to keep.
      if (taken) m_handler(*this, *report);
    }
  } catch (...) {
    ZEL_TRACE(kMeErr, false, "zelQUARNE_Sensor::MouseEmulationSignaledThread: caught exception");
  }
  m_running.store(false);
  mailbox.reset();
  ZEL_TRACE(kMe, true, "zelQUARNE_Sensor::MouseEmulationSignaledThread: exiting thread");
  m_ended.store(true);
  gLiveThreads.fetch_sub(1);
}

}  // namespace zel::nav
