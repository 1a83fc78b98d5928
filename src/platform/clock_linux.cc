// SPDX-License-Identifier: LGPL-2.1-or-later
// Clocks of the Linux backend: CLOCK_MONOTONIC, whose base is the same in every process.
#include "platform/clock.h"

#include <ctime>

#include "platform/sys_linux.h"

namespace zel::platform {

namespace {
uint64_t monotonicNs() noexcept {
  timespec ts;
  sys::clockTime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint32_t tickCount() noexcept { return static_cast<uint32_t>(tickCount64()); }

uint64_t tickCount64() noexcept { return monotonicNs() / 1000000ull; }

uint64_t performanceCounter() noexcept { return monotonicNs(); }

uint64_t performanceFrequency() noexcept { return 1000000000ull; }

void sleepMs(uint32_t milliseconds) noexcept {
  if (milliseconds == 0) {
    sys::yield();
    return;
  }
  sys::sleepFor(timespec{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L});
}

}  // namespace zel::platform
