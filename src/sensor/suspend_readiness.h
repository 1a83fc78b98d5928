// SPDX-License-Identifier: LGPL-2.1-or-later
// Suspend/resume readiness: the system-wide objects through which zelFPService announces a
// suspend, a resume or its own shutdown, and the two tests built on them.
//
// The service creates the gate and the counters before it reports running; the library only
// opens them (owner checked), so a missing or foreign object reads as "not initialised".
// The objects are process globals made by the library's initialisation and destroyed by its
// uninitialisation; readers see them through atomic pointers, so a test that tears them down
// while another thread reads sees either the object or nothing.
#pragma once

#include <cstdint>

namespace zel {

// Creates the readiness objects that do not exist yet, in this order: the event notifier lock,
// the gate, the suspend/resume count, the in-suspend count, the service-shutdown counter and the
// sequence counter. Objects that cannot be opened stay missing (and traced). Returns true when
// all of them exist afterwards.
bool createReadinessObjects() noexcept;

// Destroys them in reverse dependency order (sequence counter, suspend/resume count, in-suspend
// count, gate, shutdown counter, notifier lock), leaving each global empty.
void destroyReadinessObjects() noexcept;

// Which objects exist (the frame's readiness tests).
bool haveSuspendResumeGate() noexcept;
bool haveServiceShutdownCounter() noexcept;

// The service-shutdown counter's value; 0 when it is missing.
int32_t serviceShutdownValue() noexcept;
// The in-suspend counter's value; 0 when it is missing.
int32_t inSuspendValue() noexcept;

// Acquire the gate (no time-out) and release it at once: waits while the service holds it
// during a transition. False when the gate is missing or cannot be acquired.
bool passSuspendResumeGate() noexcept;

// The next machine-wide request sequence number (0 when the counter is missing).
int32_t nextSequenceNumber() noexcept;

// True while the machine is in or entering suspend or the service is shutting down; in that
// case it sleeps 20 ms first so that callers retrying in a loop do not spin.
bool IsInSuspend() noexcept;

// Waits up to 25 steps of 200 ms for the in-suspend counter to drop below 1 (then passes the
// gate); true when the machine is still suspended after the wait.
bool WaitForResume(const char* callerName) noexcept;

// Test hook: the length of one WaitForResume step (default 200 ms; the step count stays 25).
void setWaitForResumeStepMs(uint32_t ms) noexcept;

}  // namespace zel
