// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/session_end.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/sys_linux.h"
#include "platform/system/message_window.h"
#include "platform/system/session_end_registry.h"

namespace zel::platform {

namespace {

// Never freed: the watcher and signal paths may run while statics are being destroyed.
struct Hub {
  std::mutex lock;
  std::vector<std::weak_ptr<MessageWindow>> windows;
  bool installed = false;
  bool atforkRegistered = false;
  bool taken[2] = {false, false};  // SIGTERM, SIGHUP
  std::thread watcher;  // joined only by removeSessionEndSignals
};

Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

constexpr int kSignals[2] = {SIGTERM, SIGHUP};
int gSignalPipe[2] = {-1, -1};

void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe means an end is already on its way.
  [[maybe_unused]] const ssize_t n = sys::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// Ends the process the way the signal would have without us.
[[noreturn]] void endAsSignal(int signo) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sys::sigaction(signo, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sys::threadSigmask(SIG_UNBLOCK, &set, nullptr);
  sys::raise(signo);
  sys::exitNow(128 + signo);
}

void watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = sys::read(gSignalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    deliverSessionEnd(b == SIGHUP);
    endAsSignal(b);
  }
}

// The child of a fork has no watcher: give the signals back their default meaning there.
void inChildAfterFork() {
  Hub& h = hub();
  for (int i = 0; i < 2; ++i) {
    if (!h.taken[i]) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sys::sigaction(kSignals[i], &dfl, nullptr);
    h.taken[i] = false;
  }
  h.installed = false;
  // The watcher does not exist here; forget its handle without touching it.
  new (&h.watcher) std::thread();
  // The lock may have been held by another thread at fork time.
  new (&h.lock) std::mutex();
}

}  // namespace

void detail::addSessionEndWindow(const std::shared_ptr<MessageWindow>& window) {
  {
    Hub& h = hub();
    std::lock_guard<std::mutex> g(h.lock);
    h.windows.erase(std::remove_if(h.windows.begin(), h.windows.end(),
                                   [](const std::weak_ptr<MessageWindow>& w) { return w.expired(); }),
                    h.windows.end());
    h.windows.push_back(window);
  }
  installSessionEndSignals();
}

void detail::removeSessionEndWindow(const MessageWindow* window) noexcept {
  Hub& h = hub();
  std::lock_guard<std::mutex> g(h.lock);
  h.windows.erase(std::remove_if(h.windows.begin(), h.windows.end(),
                                 [&](const std::weak_ptr<MessageWindow>& w) {
                                   auto p = w.lock();
                                   return !p || p.get() == window;
                                 }),
                  h.windows.end());
}

bool installSessionEndSignals() noexcept {
  Hub& h = hub();
  std::lock_guard<std::mutex> g(h.lock);
  if (h.installed) return true;
  try {
    if (gSignalPipe[0] < 0) {
      int fds[2];
      if (sys::pipe(fds) != 0) return false;
      // The reader blocks; only the writer (the signal handler) must never block.
      sys::setStatusFlags(fds[1], O_NONBLOCK);
      gSignalPipe[0] = fds[0];
      gSignalPipe[1] = fds[1];
    }
    if (!h.atforkRegistered) {
      // Not taken now: the next install tries again.
      h.atforkRegistered = sys::atfork(nullptr, nullptr, inChildAfterFork) == 0;
    }
    // The watcher's own signal mask keeps the handler on other threads.
    sigset_t all, old;
    sigemptyset(&all);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGHUP);
    sys::threadSigmask(SIG_BLOCK, &all, &old);
    h.watcher = std::thread(watch);
    sys::threadSigmask(SIG_SETMASK, &old, nullptr);

    bool any = false;
    for (int i = 0; i < 2; ++i) {
      struct sigaction current{};
      if (sys::sigaction(kSignals[i], nullptr, &current) != 0) continue;
      const bool isDefault = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
      if (!isDefault) continue;
      struct sigaction sa{};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (sys::sigaction(kSignals[i], &sa, nullptr) == 0) h.taken[i] = any = true;
    }
    h.installed = true;
    return any;
  } catch (...) {
    return false;
  }
}

void removeSessionEndSignals() noexcept {
  Hub& h = hub();
  std::thread watcher;
  {
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.installed) return;
    for (int i = 0; i < 2; ++i) {
      if (!h.taken[i]) continue;
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sys::sigaction(kSignals[i], &dfl, nullptr);
      h.taken[i] = false;
    }
    h.installed = false;
    watcher = std::move(h.watcher);
  }
  // End of input ends the watcher's loop.
  if (gSignalPipe[1] >= 0) sys::close(gSignalPipe[1]);
  gSignalPipe[1] = -1;
  if (watcher.joinable()) watcher.join();
  if (gSignalPipe[0] >= 0) sys::close(gSignalPipe[0]);
  gSignalPipe[0] = -1;
}

int deliverSessionEnd(bool logoff) noexcept {
  std::vector<std::shared_ptr<MessageWindow>> targets;
  try {
    Hub& h = hub();
    std::lock_guard<std::mutex> g(h.lock);
    for (auto& w : h.windows)
      if (auto p = w.lock()) targets.push_back(std::move(p));
  } catch (...) {
    return 0;
  }
  int answered = 0;
  for (auto& w : targets)
    if (w->send(kMessageEndSession, 1, logoff ? kEndSessionLogoff : 0, nullptr,
                kSessionEndSendTimeoutMs))
      ++answered;
  return answered;
}

}  // namespace zel::platform
