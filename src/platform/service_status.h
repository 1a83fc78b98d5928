// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a service is registered and the status block it publishes while it runs: the part of
// the service manager that the service itself needs. The library's side (the checks of who runs
// the service and of its signature) is platform/system/service_manager.h, built on this one;
// the service does not link it, nor with it the signature code and its crypto library.
//
// Registration lives in the machine registry: key "SYSTEM\CurrentControlSet\Services\<name>",
// string value "ImagePath" (the absolute path of the executable) and, when given, "ObjectName"
// (the account it runs as), written at install time.
// State is a status block that the running service publishes (shared memory
// "Global\<name>_ServiceStatus", owned by the service account, holding its state, check point,
// wait hint, PID, process start time, user and executable identity) and keeps current. A
// reader believes a block only while its process lives and is the same process (start time).
//
// The account the service must run as: $ZEL_SERVICE_ACCOUNT (name or uid) when set, else the
// registration's "ObjectName", else the current user (tests). The same account must own the
// objects a client only opens (object_file_linux.h), so a client trusts the registered service
// without being told its account.
//
// Results are 0 on success, kServiceNotRegistered (-1) when the service is not registered or
// the registry cannot be read, kServiceNoMemory (-2). Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/registry.h"
#include "platform/shared_memory.h"

namespace zel::platform {

enum class ServiceState : uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  uint32_t checkPoint = 0;  // rises while a start or stop makes progress
  uint32_t waitHint = 0;    // ms the service expects to need until its next report
  uint32_t processId = 0;   // 0 when stopped
};

inline constexpr uint32_t kServiceNotRegistered = 0xFFFFFFFFu;  // -1
inline constexpr uint32_t kServiceNoMemory = 0xFFFFFFFEu;       // -2
inline constexpr uint32_t kServiceBufferTooSmall = 122;

// Runs a service call so that it never throws: an allocation failure becomes kServiceNoMemory,
// anything else kServiceNotRegistered.
template <typename F>
uint32_t guardedServiceCall(F f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kServiceNoMemory;
  } catch (...) {
    return kServiceNotRegistered;
  }
}

// The registry key of a service's registration.
std::string serviceRegistryPath(const std::string& serviceName);

// The account the service must run as (see above); false when the setting names no user.
bool serviceAccountUid(uint32_t* uid) noexcept;

// A published block as read, with what tells its process apart.
struct PublishedService {
  ServiceStatus status;
  uint32_t uid = 0;         // the account the publisher ran as
  uint64_t startTime = 0;   // its process's start, in clock ticks since boot
  uint64_t exeDevice = 0;   // identity of the executable it ran
  uint64_t exeInode = 0;
};

enum class PublishedRead {
  notRunning,  // no block, a block reporting stopped, or its process has ended
  running,     // a live process publishes it
  untrusted,   // a block that is not the service account's, or holds no valid state
};

// The OS backend of registration and status blocks over a registry (Registry::Default() when
// null; it must outlive this). Blocks published through one board live until unpublishStatus,
// the board's end or the process's end (a dead publisher reads as stopped).
class ServiceStatusBoard {
 public:
  explicit ServiceStatusBoard(Registry* registry = nullptr) noexcept : m_registry(registry) {}
  ServiceStatusBoard(const ServiceStatusBoard&) = delete;
  ServiceStatusBoard& operator=(const ServiceStatusBoard&) = delete;

  // Writes the registration (an absolute executable path; `account` "" writes none).
  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account = std::string()) noexcept;
  // Publishes this process's state; the first call creates the block. Refused (-1) while
  // another live process publishes the same service.
  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) noexcept;
  // Reports stopped and removes the block.
  void unpublishStatus(const std::string& name) noexcept;

  // The registered executable (with an error line when there is none).
  uint32_t registeredPath(const std::string& name, std::string* path) noexcept;
  // The block of `name`; *published is filled when it reads as running.
  PublishedRead readPublished(const std::string& name, PublishedService* published) noexcept;
  // The account `name` must run as (see above).
  bool requiredAccount(const std::string& name, uint32_t* uid) noexcept;

 private:
  Registry& registry() noexcept { return m_registry ? *m_registry : Registry::Default(); }

  Registry* m_registry;
  std::mutex m_lock;
  std::map<std::string, SharedMemory> m_blocks;
};

// A valid ServiceState value.
bool validServiceState(ServiceState state) noexcept;
// A name a service may have (not empty, no path separators).
bool validServiceName(const std::string& name) noexcept;

// The board the service process publishes through (over Registry::Default()).
ServiceStatusBoard& serviceStatusBoard() noexcept;

}  // namespace zel::platform
