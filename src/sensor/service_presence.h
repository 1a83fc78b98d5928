// SPDX-License-Identifier: LGPL-2.1-or-later
// Service presence: before the library talks to zelFPService it makes sure that the program
// registered (and, while it runs, the program actually running) as the service carries a valid
// signature from the trusted key, and that the service runs, waiting a bounded time for it.
//
// Everything goes through the platform's service manager (platform/system/service_manager.h),
// which keeps the registration and the status block the service publishes; the identity checks
// of the running process (its image is the registered file, it runs as the service account)
// are made there. Results keep the trust vocabulary: 0 is trusted, anything else is not.
// Nothing here throws; all functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

inline constexpr const char* kServiceName = "zelFPService";
// Longest executable path taken; a longer one fails rather than being cut short.
inline constexpr size_t kServicePathMax = 4096;

// The registered executable into buffer[size]: 0; -1 when the service is not registered;
// -2 out of memory; the platform's code otherwise (a path longer than the buffer fails).
uint32_t getServiceExecutablePath(char* buffer, size_t size, const char* serviceName) noexcept;

// 0 when the service's program is validly signed by the trusted key; otherwise the code of the
// step that failed (-1 unknown service, a trust code). Traces the verification result.
uint32_t checkService(const char* serviceName) noexcept;

// Signature check of one file against the trusted key (the trust result, traced).
uint32_t VVerifyFileSignature(const char* path) noexcept;

// True once the service reports running. A starting service that keeps raising its check point
// is waited for beyond the time-out; otherwise false after timeoutMs (0: no limit) or when its
// state cannot be queried.
bool waitForServiceStart(const char* serviceName, uint32_t timeoutMs) noexcept;

// What the service publishes, as the link needs it: true when its state could be read, with
// *runningPid the process that runs it (0 while it is stopped, starting or stopping). False
// (nothing known) when it is not registered or its state cannot be read.
bool queryServiceProcess(uint32_t* runningPid) noexcept;

// True while the service's published state reads stopped (it stopped, or its process died).
// A service that is not registered, starting, running or stopping does not read stopped.
// A "running" answer is kept for a tenth of a second, so that a request costs no extra reads.
bool serviceReadsStopped() noexcept;

// The text for a trust result.
const char* trustResultMessage(uint32_t result) noexcept;

}  // namespace zel
