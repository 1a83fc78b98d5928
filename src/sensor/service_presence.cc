// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/service_presence.h"

#include <atomic>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/system/code_signature.h"
#include "platform/system/service_manager.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Looks up a service through the platform's service manager, checks the signature of its program
// and reports or waits for its running state. checkService first resolves the registered path with
// getServiceExecutablePath and lets the manager verify the service only when that worked; the
// state functions query the status block directly. The manager is fetched afresh where it is
// needed, and the one value kept between calls is the deadline inside serviceReadsStopped.
// Exceptions from the manager become failure results, because one that escaped a noexcept function
// would end the process.
constexpr uint32_t kErr = VTRACE_ERROR | VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kNoHintSleepMs = 10;

}  // namespace

const char* trustResultMessage(uint32_t result) noexcept { return platform::trustMessage(result); }

uint32_t getServiceExecutablePath(char* buffer, size_t size, const char* serviceName) noexcept {
  if (buffer == nullptr || size == 0 || serviceName == nullptr) return platform::kServiceNotRegistered;
  try {
    std::shared_ptr<platform::ServiceManager> manager = platform::serviceManager();
    if (!manager) return platform::kServiceNotRegistered;
    return manager->queryExecutablePath(serviceName, buffer, size);
  } catch (const std::bad_alloc&) {
    return platform::kServiceNoMemory;
  } catch (...) {
    return platform::kServiceNotRegistered;
  }
}

uint32_t VVerifyFileSignature(const char* path) noexcept {
  // Failing start value: a null path skips the check and is still reported as a file error.
  uint32_t result = platform::kTrustFileError;
  try {
    if (path != nullptr) result = platform::verifyFileSignature(path);
  } catch (...) {
    result = platform::kTrustFileError;
  }
  ZEL_TRACE(VTRACE_SIGNATURE, false, "VVerifyFileSignature( %s ) returning 0x%08lx (%s)",
            path ? path : "(null)", static_cast<unsigned long>(result), trustResultMessage(result));
  return result;
}

uint32_t checkService(const char* serviceName) noexcept {
  try {
    // Allocated without throwing, so a lack of memory shows as a null pointer and maps to
    // kServiceNoMemory.
    std::unique_ptr<char[]> path(new (std::nothrow) char[kServicePathMax]);
    if (!path) return platform::kServiceNoMemory;
    const uint32_t found = getServiceExecutablePath(path.get(), kServicePathMax, serviceName);
    // A failed lookup ends here with its own code, so nothing is verified for an unregistered
    // service or a path that does not fit.
    if (found != 0) return found;
    std::shared_ptr<platform::ServiceManager> manager = platform::serviceManager();
    if (!manager) return platform::kServiceNotRegistered;
    // The manager checks the running program when there is one, else the registered file.
    std::string verified;
    const uint32_t result = manager->verifyService(serviceName, &verified);
    // Only the trace uses this name; the fallback covers a manager that reports no file.
    if (verified.empty()) verified = path.get();
    ZEL_TRACE(VTRACE_SIGNATURE, false, "VVerifyFileSignature( %s ) returning 0x%08lx (%s)",
              verified.c_str(), static_cast<unsigned long>(result), trustResultMessage(result));
    return result;
  } catch (const std::bad_alloc&) {
    return platform::kServiceNoMemory;
  } catch (...) {
    return platform::kTrustGenericFailure;
  }
}

// On false *runningPid keeps its old value, so test the result first; the pointer itself has to be
// valid.
bool queryServiceProcess(uint32_t* runningPid) noexcept {
  try {
    std::shared_ptr<platform::ServiceManager> manager = platform::serviceManager();
    platform::ServiceStatus status;
    if (!manager || manager->queryStatus(kServiceName, &status) != 0) return false;
    *runningPid = status.state == platform::ServiceState::running ? status.processId : 0;
    return true;
  } catch (...) {
    return false;
  }
}

bool serviceReadsStopped() noexcept {
  // One deadline for all threads. Relaxed order is enough because the number guards no other data.
  static std::atomic<uint64_t> notStoppedUntil{0};
  const uint64_t now = platform::tickCount64();
  // A non-stopped answer at tick 5000 sets 5100: calls up to 5099 return false without a query, so
  // a stop can go unnoticed for up to 100 ms.
  if (now < notStoppedUntil.load(std::memory_order_relaxed)) return false;
  try {
    std::shared_ptr<platform::ServiceManager> manager = platform::serviceManager();
    platform::ServiceStatus status;
    if (!manager || manager->queryStatus(kServiceName, &status) != 0) return false;
    if (status.state == platform::ServiceState::stopped) return true;
    // Only the answer that lets requests through is kept: a service that comes back is used at
    // once.
    notStoppedUntil.store(now + 100, std::memory_order_relaxed);
    return false;
  } catch (...) {
    return false;
  }
}

bool waitForServiceStart(const char* serviceName, uint32_t timeoutMs) noexcept {
  try {
    std::shared_ptr<platform::ServiceManager> manager = platform::serviceManager();
    if (!manager) {
      ZEL_TRACE(kErr, false, "OpenSCManager() failed - error = 0x%08lx", 0xFFFFFFFFul);
      return false;
    }
    if (serviceName == nullptr) {
      ZEL_TRACE(kErr, false, "OpenService() failed - service = %s, error = 0x%08lx", "(null)", 0xFFFFFFFFul);
      return false;
    }
    const uint64_t start = platform::tickCount64();
    platform::ServiceStatus status;
    uint32_t rc = manager->queryStatus(serviceName, &status);
    if (rc == platform::kServiceNotRegistered) {
      ZEL_TRACE(kErr, false, "OpenService() failed - service = %s, error = 0x%08lx", serviceName,
                static_cast<unsigned long>(rc));
      return false;
    }
    uint32_t highestCheckPoint = 0;
    bool seenCheckPoint = false;
    for (;;) {
      if (rc != 0) {
        ZEL_TRACE(kErr, false, "QueryServiceStatus() failed - error = 0x%08lx", static_cast<unsigned long>(rc));
        return false;
      }
      if (status.state == platform::ServiceState::running) return true;
      // Check points 1, 2, 2 count as progress twice; the third poll falls through to the time-out
      // test, which measures from the start of the wait, not from the last progress.
      const bool progress = status.state == platform::ServiceState::startPending &&
                            (!seenCheckPoint || status.checkPoint > highestCheckPoint);
      if (progress) {
        // A service that keeps reporting progress is waited for, whatever the clock says.
        highestCheckPoint = status.checkPoint;
        seenCheckPoint = true;
      } else if (timeoutMs != 0 && platform::tickCount64() - start > timeoutMs) {
        ZEL_TRACE(kErr, false, "Timeout waiting for service (%s) to start", serviceName);
        return false;
      }
      // The service's hint is slept in full, not clipped to timeoutMs: with a 2000 ms hint and a
      // 500 ms limit the next look comes after about 2000 ms.
      platform::sleepMs(status.waitHint != 0 ? status.waitHint : kNoHintSleepMs);
      rc = manager->queryStatus(serviceName, &status);
    }
  } catch (...) {
    ZEL_TRACE(kErr, false, "QueryServiceStatus() failed - error = 0x%08lx", 0xFFFFFFFFul);
    return false;
  }
}

}  // namespace zel
