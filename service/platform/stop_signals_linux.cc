// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/platform/stop_signals.h"

#include <csignal>
#include <ctime>

#include "platform/sys_linux.h"

namespace zel::service {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  platform::sys::threadSigmask(SIG_BLOCK, &set, nullptr);
  // Control clients that hang up must not kill the service.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  platform::sys::sigaction(SIGPIPE, &ignore, nullptr);
}

int StopSignals::wait(uint32_t timeoutMs) {
  const sigset_t set = stopSet();
  timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  // An interrupted wait starts again (inside the call).
  const int sig = platform::sys::sigtimedwait(&set, &timeout);
  return sig > 0 ? sig : 0;
}

const char* StopSignals::name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace zel::service
