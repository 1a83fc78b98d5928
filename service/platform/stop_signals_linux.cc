#include "service/platform/stop_signals.h"

#include <cerrno>
#include <pthread.h>
#include <signal.h>
#include <time.h>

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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Control clients that hang up must not kill the service.
  signal(SIGPIPE, SIG_IGN);
}

int StopSignals::wait(uint32_t timeoutMs) {
  const sigset_t set = stopSet();
  timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) return sig;
    if (errno == EINTR) continue;
    return 0;
  }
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
