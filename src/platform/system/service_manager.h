// SPDX-License-Identifier: LGPL-2.1-or-later
// Service manager: where a service is registered (its executable) and what state it is in,
// with the check that the program running as the service is the registered, signed one.
//
// Registration and the status block are platform/service_status.h's (the service publishes
// through that alone). The library side believes a block only while its process lives and is
// the same process (start time). A missing block, a block reporting stopped, or a dead (or
// zombie) process reads as stopped; a block that is not the service account's is refused with
// kTrustGenericFailure.
//
// Results are 0 on success, kServiceNotRegistered (-1) when the service is not registered or
// the registry cannot be read, kServiceNoMemory (-2), kServiceBufferTooSmall when a path does
// not fit the caller's buffer (it is never cut short), or a trust code (code_signature.h).
// Thread-safe; nothing throws. Nothing blocks except for the file reads of verifyService.
//
// Typical use. Service main: registerService (at install), publishStatus(startPending, 1, 3000)
// and further rising check points while it starts, publishStatus(running, 0, 0) once every
// shared object exists, publishStatus(stopPending, ...) and unpublishStatus when it ends.
// Library: verifyService, then poll queryStatus (sleep waitHint, 10 ms when 0) until running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.h"
#include "platform/service_status.h"

namespace zel::platform {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Installer / service side.
  // Writes the registration (an absolute executable path; `account` "" writes none).
  virtual uint32_t registerService(const std::string& name, const std::string& executable,
                                   const std::string& account = std::string()) = 0;
  // Publishes this process's state; the first call creates the block, which lives until
  // unpublishStatus or the process's end (a dead publisher reads as stopped). Refused (-1)
  // while another live process publishes the same service.
  virtual uint32_t publishStatus(const std::string& name, ServiceState state,
                                 uint32_t checkPoint, uint32_t waitHint) = 0;
  // Reports stopped and removes the block.
  virtual void unpublishStatus(const std::string& name) = 0;

  // Library side.
  // The registered executable, zero-terminated, into buffer[size].
  virtual uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) = 0;
  virtual uint32_t queryStatus(const std::string& name, ServiceStatus* status) = 0;
  // Queries give -1 for a service that is not registered. queryStatus of a registered
  // service that does not run gives 0 with state stopped and processId 0.
  // The full check: the registered executable, or while the service runs, the program that
  // actually runs (it must run as the service account and its image must be the registered
  // file's inode), verifies against the trusted key.
  // *verified (optional) receives the path that was verified, for the caller's trace.
  virtual uint32_t verifyService(const std::string& name, std::string* verified = nullptr) = 0;
};

// The OS backend over a registry (Registry::Default() when null; it must outlive the result).
std::unique_ptr<ServiceManager> createLinuxServiceManager(Registry* registry = nullptr);

// Everything in memory; no process or identity checks. verifyService checks the signature of
// the registered file only.
std::unique_ptr<ServiceManager> createHeadlessServiceManager();

// The process's service manager (the OS backend unless replaced).
std::shared_ptr<ServiceManager> serviceManager();
// Replaces it (tests); null restores the OS backend.
void setServiceManager(std::shared_ptr<ServiceManager> replacement);

}  // namespace zel::platform
