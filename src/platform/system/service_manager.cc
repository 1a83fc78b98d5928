// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's service manager: the registration and status block of platform/service_status.h,
// and the checks of the program that runs as the service (see service_manager.h).
#include "platform/system/service_manager.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <sys/stat.h>

#include "platform/error_sink.h"
#include "platform/process.h"
#include "platform/sys_linux.h"
#include "platform/system/code_signature.h"
#include "platform/system/code_signature_fd.h"

namespace zel::platform {

namespace {

// Answers where a service is registered, what state it is in and whether its program verifies. One
// backend works on the registry and status block through ServiceStatusBoard, the other on a map in
// memory; the factory functions wrap either in a layer that turns exceptions into result codes.
// The longest path is the Linux verifyService, which ties the registration, the published block
// and the live process to one file before checking that file's signature. serviceManager hands out
// the process-wide instance, made on first use and exchangeable through setServiceManager.
void errorLine(const char* format, const std::string& a, unsigned long b = 0) {
  // A longer message is cut to 511 characters and the terminating zero.
  char line[512];
  // b is passed even when the format has no place for it; printf functions ignore surplus
  // arguments.
  std::snprintf(line, sizeof line, format, a.c_str(), b);
  reportError(line);
}

class LinuxServiceManager final : public ServiceManager {
 public:
  explicit LinuxServiceManager(Registry* registry) : m_board(registry) {}

  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account) override {
    return m_board.registerService(name, executable, account);
  }

  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    return m_board.publishStatus(name, state, checkPoint, waitHint);
  }

  void unpublishStatus(const std::string& name) override { m_board.unpublishStatus(name); }

  uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) override {
    std::string path;
    if (uint32_t r = m_board.registeredPath(name, &path); r != 0) return r;
    // size must also hold the terminating zero: a path of 10 characters needs 11 bytes. On failure
    // the buffer is left untouched.
    if (buffer == nullptr || path.size() + 1 > size) return kServiceBufferTooSmall;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }

  uint32_t queryStatus(const std::string& name, ServiceStatus* status) override {
    if (status == nullptr) return kServiceNotRegistered;
    // Fetched only to learn whether the service is registered; the path itself is not used here.
    std::string path;
    if (uint32_t r = m_board.registeredPath(name, &path); r != 0) return r;
    PublishedService published;
    const PublishedRead read = m_board.readPublished(name, &published);
    // Returns before *status is written, so the caller's old value stays.
    if (read == PublishedRead::untrusted) return kTrustGenericFailure;
    *status = read == PublishedRead::running ? published.status : ServiceStatus{};
    return 0;
  }

  uint32_t verifyService(const std::string& name, std::string* verified) override {
    std::string path;
    if (uint32_t r = m_board.registeredPath(name, &path); r != 0) return r;
    // Set before the checks, so that the caller has a path for its trace when one of them fails.
    // It is replaced below once the running image is the file to be verified.
    if (verified) *verified = path;
    // Derived from the registered path, also when the file is later opened through /proc, where no
    // signature path could be formed from the name.
    const std::string signature = signaturePathFor(path);
    PublishedService snap;
    // Read once: process id, account and file identity below all come from this one snapshot.
    const PublishedRead read = m_board.readPublished(name, &snap);
    if (read == PublishedRead::untrusted) return kTrustGenericFailure;
    // With no process to compare, only the registered file is checked.
    if (read == PublishedRead::notRunning) return verifyFileSignature(path);

    const uint32_t pid = snap.status.processId;
    uint32_t required = 0;
    if (!m_board.requiredAccount(name, &required)) {
      errorLine("ServiceManager::verifyService(%s): the service account names no user", name);
      return kTrustGenericFailure;
    }
    // Starts as the block's record and is overwritten when the live process can be asked.
    uint32_t uid = snap.uid;
    processEffectiveUid(pid, &uid);  // when /proc hides it, the block's record stands
    // Both the process and the block must match. With a required uid of 990, a block that says 990
    // does not help a process running as 0, nor the other way round.
    if (uid != required || snap.uid != required) {
      errorLine("ServiceManager::verifyService(%s): process %lu does not run as the service "
                "account", name, pid);
      return kTrustGenericFailure;
    }
    // Identity of the registered file, against which the running image and the block's record are
    // compared.
    struct stat registered;
    if (sys::stat(path.c_str(), &registered) != 0 || !S_ISREG(registered.st_mode))
      return kTrustFileError;
    // Check the program that actually runs. Its image can be opened only by its own account
    // (or root); otherwise the block's record of it, owned by the service account, stands in.
    char exe[64];
    // This link leads to the image the process was started from, even if another file now has the
    // registered path.
    std::snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
    int fd = sys::open(exe, O_RDONLY | O_CLOEXEC);
    struct stat running;
    if (fd >= 0) {
      if (sys::fstat(fd, &running) != 0) {
        sys::close(fd);
        return kTrustFileError;
      }
    } else {
      // The image could not be opened, so the device and inode from the block take its place in
      // the comparison below.
      running = {};
      running.st_dev = static_cast<dev_t>(snap.exeDevice);
      running.st_ino = static_cast<ino_t>(snap.exeInode);
      // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, although
      // the stat above follows one.
      fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return kTrustFileError;
      struct stat opened;
      // The path may have come to name another file between the stat and the open; comparing the
      // opened file catches that.
      if (sys::fstat(fd, &opened) != 0 || opened.st_dev != registered.st_dev ||
          opened.st_ino != registered.st_ino) {
        sys::close(fd);
        return kTrustFileError;
      }
    }
    // Inode numbers are unique only within one file system, so device and inode are compared
    // together. The block's record must match even when the image itself could be opened.
    if (running.st_dev != registered.st_dev || running.st_ino != registered.st_ino ||
        snap.exeDevice != static_cast<uint64_t>(registered.st_dev) ||
        snap.exeInode != static_cast<uint64_t>(registered.st_ino)) {
      sys::close(fd);
      errorLine("ServiceManager::verifyService(%s): process %lu does not run the registered "
                "executable", name, pid);
      return kTrustGenericFailure;
    }
    if (verified) *verified = exe;
    // Works on the descriptor whose identity was just compared. Opening the path again could reach
    // a different file.
    const uint32_t result = detail::verifyOpenFile(fd, signature);
    // The descriptor still belongs to this method, so each return after a successful open closes
    // it first.
    sys::close(fd);
    return result;
  }

 private:
  ServiceStatusBoard m_board;
};

// Keeps registration and status in one map entry per name, with m_lock held for each access. An
// entry may exist through publishStatus alone; while its executable is empty, the queries and
// verifyService report the service as not registered.
class HeadlessServiceManager final : public ServiceManager {
 public:
  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account) override {
    if (!validServiceName(name) || executable.empty()) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    // Creates the entry or overwrites its registration; a status published earlier is kept.
    m_services[name].executable = executable;
    m_services[name].account = account;
    return 0;
  }
  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    if (!validServiceName(name) || !validServiceState(state)) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    ServiceStatus& s = m_services[name].status;
    s.state = state;
    s.checkPoint = checkPoint;
    s.waitHint = waitHint;
    // A stopped service has process id 0, the same as in a default ServiceStatus.
    s.processId = state == ServiceState::stopped ? 0 : processId();
    return 0;
  }
  void unpublishStatus(const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_services.find(name);
    // Only the status is reset; the registration stays, so later queries report stopped.
    if (it != m_services.end()) it->second.status = ServiceStatus{};
  }
  uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_services.find(name);
    if (it == m_services.end() || it->second.executable.empty()) return kServiceNotRegistered;
    const std::string& path = it->second.executable;
    if (buffer == nullptr || path.size() + 1 > size) return kServiceBufferTooSmall;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }
  uint32_t queryStatus(const std::string& name, ServiceStatus* status) override {
    if (status == nullptr) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_services.find(name);
    if (it == m_services.end() || it->second.executable.empty()) return kServiceNotRegistered;
    *status = it->second.status;
    return 0;
  }
  uint32_t verifyService(const std::string& name, std::string* verified) override {
    std::string path;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_services.find(name);
      if (it == m_services.end() || it->second.executable.empty()) return kServiceNotRegistered;
      // Copied so that the signature check can run after the lock is released; its file reads then
      // hold up no other call.
      path = it->second.executable;
    }
    if (verified) *verified = path;
    return verifyFileSignature(path);
  }

 private:
  struct Entry {
    std::string executable;
    std::string account;
    ServiceStatus status;
  };
  std::mutex m_lock;
  std::map<std::string, Entry> m_services;
};

// Keeps every call of a backend from throwing: an allocation failure becomes
// kServiceNoMemory, anything else kServiceNotRegistered.
class NoThrowServiceManager final : public ServiceManager {
 public:
  explicit NoThrowServiceManager(std::unique_ptr<ServiceManager> inner) : m_inner(std::move(inner)) {}

  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account) override {
    return guardedServiceCall([&] { return m_inner->registerService(name, executable, account); });
  }
  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    return guardedServiceCall([&] { return m_inner->publishStatus(name, state, checkPoint, waitHint); });
  }
  void unpublishStatus(const std::string& name) override {
    // The lambda returns 0 only to fit the guard, whose result is dropped: a failure here is not
    // reported to the caller.
    guardedServiceCall([&] {
      m_inner->unpublishStatus(name);
      return 0u;
    });
  }
  uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) override {
    return guardedServiceCall([&] { return m_inner->queryExecutablePath(name, buffer, size); });
  }
  uint32_t queryStatus(const std::string& name, ServiceStatus* status) override {
    return guardedServiceCall([&] { return m_inner->queryStatus(name, status); });
  }
  uint32_t verifyService(const std::string& name, std::string* verified) override {
    return guardedServiceCall([&] { return m_inner->verifyService(name, verified); });
  }

 private:
  std::unique_ptr<ServiceManager> m_inner;
};

// The lock guards the pointer only, not the calls made on the manager.
struct Current {
  std::mutex lock;
  std::shared_ptr<ServiceManager> manager;
};

Current& current() {
  static Current* c = new Current;  // never destroyed: usable during process exit
  return *c;
}

}  // namespace

std::unique_ptr<ServiceManager> createLinuxServiceManager(Registry* registry) {
  return std::make_unique<NoThrowServiceManager>(std::make_unique<LinuxServiceManager>(registry));
}

std::unique_ptr<ServiceManager> createHeadlessServiceManager() {
  return std::make_unique<NoThrowServiceManager>(std::make_unique<HeadlessServiceManager>());
}

// Returns a shared owner, so a manager still in use survives its replacement by another thread.
std::shared_ptr<ServiceManager> serviceManager() {
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.lock);
  // Created under the lock, so that two threads calling first get the same manager.
  if (!c.manager) c.manager = createLinuxServiceManager(nullptr);
  return c.manager;
}

void setServiceManager(std::shared_ptr<ServiceManager> replacement) {
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.lock);
  // Stored as given, without the exception guard the factories add. After null, the next
  // serviceManager call makes a fresh Linux backend. If this was the old manager's last owner, it
  // is destroyed with the lock held, so its destructor must not call serviceManager.
  c.manager = std::move(replacement);
}

}  // namespace zel::platform
