// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's bring-up and tear-down (zelInitialize / zelUninitialize), seen from inside.
//
// Initialisation makes, once per process and in this order: the trace object, the
// suspend/resume readiness objects, the security level, the handle list and its semaphore, the
// static sensor group, the event notifier with its thread, the global event listener and the
// application handler list; uninitialisation (zelUninitialize, or unloading the library from a
// running process) destroys them in reverse, stopping mouse emulation first and the trace last.
// During exit() nothing is torn down: other threads may still run.
//
// Implemented in lifecycle_api.cc, beside zelInitialize and zelUninitialize.
#pragma once

#include <cstdint>

namespace zel {

// True between a successful zelInitializeConnection and zelUninitialize.
bool libraryInitialized() noexcept;

// Marks, for its lifetime, the current thread as running an application callback from inside
// a call that the tear-down would wait for (the software sensor's file chooser runs within a
// capture that holds its handle): zelUninitialize refuses there, as on the event thread.
class TearDownRefusedScope {
 public:
  TearDownRefusedScope() noexcept;
  ~TearDownRefusedScope();
  TearDownRefusedScope(const TearDownRefusedScope&) = delete;
  TearDownRefusedScope& operator=(const TearDownRefusedScope&) = delete;
};

// Mouse emulation joins the bring-up (reset) and is stopped first by the tear-down. The
// navigation layer installs its functions; without them there is nothing to reset or stop.
// onOwnThread tells whether the caller is the navigation thread (a mouse emulation listener),
// which bring-up and tear-down must not wait for.
struct MouseEmulationHooks {
  void (*reset)() noexcept;
  void (*stop)() noexcept;
  bool (*onOwnThread)() noexcept;
};
void setMouseEmulationHooks(const MouseEmulationHooks* hooks) noexcept;

// Test hooks: how long zelInitializeConnection waits for the service to run (30000 ms), and
// a fault thrown by the tear-down right after it took the handle semaphore (false: none).
void setServiceStartWaitMs(uint32_t ms) noexcept;
void setUninitFaultForTests(bool fault) noexcept;

}  // namespace zel
