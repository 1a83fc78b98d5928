// Service registration in the machine registry and the status block a running service
// publishes (see service_manager.h).
#include "platform/sys_linux.h"
#include "platform/system/service_manager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error_sink.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/system/code_signature.h"
#include "platform/system/code_signature_fd.h"

namespace zel::platform {

namespace {

constexpr char kImagePath[] = "ImagePath";
constexpr char kObjectName[] = "ObjectName";
constexpr uint32_t kBlockMagic = 0x53565A45u;  // "EZVS"

// The published status. Fields are written between two increments of `sequence` (odd while
// the service writes), so a reader retries until it sees one even, unchanged sequence.
struct StatusBlock {
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> checkPoint;
  std::atomic<uint32_t> waitHint;
  std::atomic<uint32_t> processId;
  std::atomic<uint32_t> uid;
  std::atomic<uint32_t> reserved;
  std::atomic<uint64_t> startTime;  // the process's start, in clock ticks since boot
  std::atomic<uint64_t> exeDevice;  // identity of the executable the process runs
  std::atomic<uint64_t> exeInode;
};
static_assert(sizeof(StatusBlock) == 56);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct Snapshot {
  uint32_t magic = 0;
  ServiceState state = ServiceState::stopped;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
  uint32_t uid = 0;
  uint64_t startTime = 0;
  uint64_t exeDevice = 0;
  uint64_t exeInode = 0;
};

void errorLine(const char* format, const std::string& a, unsigned long b = 0) {
  char line[512];
  std::snprintf(line, sizeof line, format, a.c_str(), b);
  reportError(line);
}

std::string statusBlockName(const std::string& service) {
  return std::string("Global\\") + service + "_ServiceStatus";
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == '\0') return false;
  return true;
}

// The effective user of a running process, from /proc/<pid>/status ("Uid: real effective ...").
bool processUid(uint32_t pid, uint32_t* uid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      *uid = effective;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

bool uidOfAccount(const std::string& account, uint32_t* uid) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(account.c_str(), &end, 10);
  if (end != account.c_str() && *end == '\0') {
    *uid = static_cast<uint32_t>(n);
    return true;
  }
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  *uid = found->pw_uid;
  return true;
}

Snapshot readBlock(const StatusBlock* b) {
  Snapshot s;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const uint32_t before = b->sequence.load(std::memory_order_acquire);
    if (before & 1u) {
      sched_yield();
      continue;
    }
    // Acquire loads: the sequence's second reading cannot move ahead of them (the race
    // detector knows no fences, so none are used).
    s.magic = b->magic.load(std::memory_order_acquire);
    s.state = static_cast<ServiceState>(b->state.load(std::memory_order_acquire));
    s.checkPoint = b->checkPoint.load(std::memory_order_acquire);
    s.waitHint = b->waitHint.load(std::memory_order_acquire);
    s.processId = b->processId.load(std::memory_order_acquire);
    s.uid = b->uid.load(std::memory_order_acquire);
    s.startTime = b->startTime.load(std::memory_order_acquire);
    s.exeDevice = b->exeDevice.load(std::memory_order_acquire);
    s.exeInode = b->exeInode.load(std::memory_order_acquire);
    if (b->sequence.load(std::memory_order_relaxed) == before) return s;
  }
  s.magic = 0;  // a writer that never finishes: treat as not published
  return s;
}

void writeBlock(StatusBlock* b, const Snapshot& s) {
  const uint32_t seq = b->sequence.load(std::memory_order_relaxed);
  b->sequence.store(seq + 1, std::memory_order_relaxed);
  // Release stores: the odd sequence cannot move behind them.
  b->magic.store(s.magic, std::memory_order_release);
  b->state.store(static_cast<uint32_t>(s.state), std::memory_order_release);
  b->checkPoint.store(s.checkPoint, std::memory_order_release);
  b->waitHint.store(s.waitHint, std::memory_order_release);
  b->processId.store(s.processId, std::memory_order_release);
  b->uid.store(s.uid, std::memory_order_release);
  b->startTime.store(s.startTime, std::memory_order_release);
  b->exeDevice.store(s.exeDevice, std::memory_order_release);
  b->exeInode.store(s.exeInode, std::memory_order_release);
  b->sequence.store(seq + 2, std::memory_order_release);
}

bool validState(ServiceState s) {
  return s == ServiceState::stopped || s == ServiceState::startPending ||
         s == ServiceState::stopPending || s == ServiceState::running;
}

// Reads the block of `service`. *live: a live process publishes it (then *snap holds it).
// Returns 0, or kTrustGenericFailure for a block that is not the service's.
uint32_t readPublished(const std::string& service, Snapshot* snap, bool* live) {
  *live = false;
  SharedMemory block;
  const Status s = block.open(statusBlockName(service), sizeof(StatusBlock));
  if (s == Status::notFound) return 0;
  if (s != Status::ok) {
    errorLine("ServiceManager: status block of %s not trusted", service);
    return kTrustGenericFailure;
  }
  *snap = readBlock(static_cast<const StatusBlock*>(block.data()));
  if (snap->magic != kBlockMagic || snap->state == ServiceState::stopped) return 0;
  if (!validState(snap->state)) {
    errorLine("ServiceManager: status block of %s holds state %lu", service,
              static_cast<unsigned long>(snap->state));
    return kTrustGenericFailure;
  }
  // A process id taken over by a later process is not the service.
  if (!processRuns(snap->processId, snap->startTime)) return 0;
  *live = true;
  return 0;
}

class LinuxServiceManager final : public ServiceManager {
 public:
  explicit LinuxServiceManager(Registry* registry) : m_registry(registry) {}

  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account) override {
    if (!validName(name) || executable.empty() || executable[0] != '/') {
      errorLine("ServiceManager::registerService(%s): bad name or executable path", name);
      return kServiceNotRegistered;
    }
    RegistryKey key;
    if (registry().createKey(RegistryRoot::localMachine, serviceRegistryPath(name), &key) !=
            Status::ok ||
        key.writeString(kImagePath, executable) != Status::ok)
      return kServiceNotRegistered;
    // A new registration replaces the whole old one, its account included.
    if (account.empty()) {
      const Status s = key.deleteValue(kObjectName);
      if (s != Status::ok && s != Status::notFound) return kServiceNotRegistered;
    } else if (key.writeString(kObjectName, account) != Status::ok) {
      return kServiceNotRegistered;
    }
    return 0;
  }

  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    if (!validName(name) || !validState(state)) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    SharedMemory& block = m_blocks[name];
    if (!block.isValid()) {
      bool existed = false;
      if (block.create(statusBlockName(name), sizeof(StatusBlock), &existed) != Status::ok) {
        m_blocks.erase(name);
        errorLine("ServiceManager::publishStatus(%s): cannot create the status block", name);
        return kServiceNotRegistered;
      }
      if (existed) {
        Snapshot other = readBlock(static_cast<const StatusBlock*>(block.data()));
        const bool sameProcess = other.processId == static_cast<uint32_t>(::getpid());
        if (other.magic == kBlockMagic && other.state != ServiceState::stopped && !sameProcess &&
            processRuns(other.processId, other.startTime)) {
          m_blocks.erase(name);
          errorLine("ServiceManager::publishStatus(%s): process %lu already runs the service",
                    name, other.processId);
          return kServiceNotRegistered;
        }
      }
    }
    Snapshot s;
    s.magic = kBlockMagic;
    s.state = state;
    s.checkPoint = checkPoint;
    s.waitHint = waitHint;
    if (state != ServiceState::stopped) {
      s.processId = static_cast<uint32_t>(::getpid());
      s.uid = static_cast<uint32_t>(::geteuid());
      processStartTime(s.processId, &s.startTime);
      struct stat st;
      if (sys::stat("/proc/self/exe", &st) == 0) {
        s.exeDevice = st.st_dev;
        s.exeInode = st.st_ino;
      }
    }
    writeBlock(static_cast<StatusBlock*>(block.data()), s);
    return 0;
  }

  void unpublishStatus(const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_blocks.find(name);
    if (it == m_blocks.end()) return;
    Snapshot s;
    s.magic = kBlockMagic;
    writeBlock(static_cast<StatusBlock*>(it->second.data()), s);
    m_blocks.erase(it);
  }

  uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) override {
    std::string path;
    if (uint32_t r = registeredPath(name, &path); r != 0) return r;
    if (buffer == nullptr || path.size() + 1 > size) return kServiceBufferTooSmall;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }

  uint32_t queryStatus(const std::string& name, ServiceStatus* status) override {
    if (status == nullptr) return kServiceNotRegistered;
    std::string path;
    if (uint32_t r = registeredPath(name, &path); r != 0) return r;
    Snapshot snap;
    bool live = false;
    if (uint32_t r = readPublished(name, &snap, &live); r != 0) return r;
    *status = ServiceStatus{};
    if (!live) return 0;
    status->state = snap.state;
    status->checkPoint = snap.checkPoint;
    status->waitHint = snap.waitHint;
    status->processId = snap.processId;
    return 0;
  }

  uint32_t verifyService(const std::string& name, std::string* verified) override {
    std::string path;
    if (uint32_t r = registeredPath(name, &path); r != 0) return r;
    if (verified) *verified = path;
    const std::string signature = signaturePathFor(path);
    Snapshot snap;
    bool live = false;
    if (uint32_t r = readPublished(name, &snap, &live); r != 0) return r;
    if (!live) return verifyFileSignature(path);

    uint32_t required = 0;
    if (!requiredAccount(name, &required)) {
      errorLine("ServiceManager::verifyService(%s): the service account names no user", name);
      return kTrustGenericFailure;
    }
    uint32_t uid = snap.uid;
    processUid(snap.processId, &uid);  // when /proc hides it, the block's record stands
    if (uid != required || snap.uid != required) {
      errorLine("ServiceManager::verifyService(%s): process %lu does not run as the service "
                "account", name, snap.processId);
      return kTrustGenericFailure;
    }
    struct stat registered;
    if (sys::stat(path.c_str(), &registered) != 0 || !S_ISREG(registered.st_mode))
      return kTrustFileError;
    // Check the program that actually runs. Its image can be opened only by its own account
    // (or root); otherwise the block's record of it, owned by the service account, stands in.
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%u/exe", snap.processId);
    int fd = sys::open(exe, O_RDONLY | O_CLOEXEC);
    struct stat running;
    if (fd >= 0) {
      if (sys::fstat(fd, &running) != 0) {
        sys::close(fd);
        return kTrustFileError;
      }
    } else {
      running = {};
      running.st_dev = static_cast<dev_t>(snap.exeDevice);
      running.st_ino = static_cast<ino_t>(snap.exeInode);
      fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return kTrustFileError;
      struct stat opened;
      if (sys::fstat(fd, &opened) != 0 || opened.st_dev != registered.st_dev ||
          opened.st_ino != registered.st_ino) {
        sys::close(fd);
        return kTrustFileError;
      }
    }
    if (running.st_dev != registered.st_dev || running.st_ino != registered.st_ino ||
        snap.exeDevice != static_cast<uint64_t>(registered.st_dev) ||
        snap.exeInode != static_cast<uint64_t>(registered.st_ino)) {
      sys::close(fd);
      errorLine("ServiceManager::verifyService(%s): process %lu does not run the registered "
                "executable", name, snap.processId);
      return kTrustGenericFailure;
    }
    if (verified) *verified = exe;
    const uint32_t result = detail::verifyOpenFile(fd, signature);
    sys::close(fd);
    return result;
  }

 private:
  Registry& registry() { return m_registry ? *m_registry : Registry::Default(); }

  uint32_t registeredPath(const std::string& name, std::string* path) {
    if (!validName(name)) return kServiceNotRegistered;
    try {
      RegistryKey key;
      if (registry().openKey(RegistryRoot::localMachine, serviceRegistryPath(name), &key) !=
              Status::ok ||
          key.readString(kImagePath, path) != Status::ok || path->empty()) {
        errorLine("ServiceManager: service %s is not registered", name);
        return kServiceNotRegistered;
      }
    } catch (const std::bad_alloc&) {
      return kServiceNoMemory;
    }
    return 0;
  }

  // $ZEL_SERVICE_ACCOUNT, else the account of the registration, else the current user.
  bool requiredAccount(const std::string& name, uint32_t* uid) {
    if (!environmentValueSet()) {
      RegistryKey key;
      std::string account;
      if (registry().openKey(RegistryRoot::localMachine, serviceRegistryPath(name), &key) ==
              Status::ok &&
          key.readString(kObjectName, &account) == Status::ok && !account.empty())
        return uidOfAccount(account, uid);
    }
    return serviceAccountUid(uid);
  }

  static bool environmentValueSet() {
    const char* env = std::getenv("ZEL_SERVICE_ACCOUNT");
    return env != nullptr && *env != '\0';
  }

  Registry* m_registry;
  std::mutex m_lock;
  std::map<std::string, SharedMemory> m_blocks;
};

class HeadlessServiceManager final : public ServiceManager {
 public:
  uint32_t registerService(const std::string& name, const std::string& executable,
                           const std::string& account) override {
    if (!validName(name) || executable.empty()) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    m_services[name].executable = executable;
    m_services[name].account = account;
    return 0;
  }
  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    if (!validName(name) || !validState(state)) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    ServiceStatus& s = m_services[name].status;
    s.state = state;
    s.checkPoint = checkPoint;
    s.waitHint = waitHint;
    s.processId = state == ServiceState::stopped ? 0 : static_cast<uint32_t>(::getpid());
    return 0;
  }
  void unpublishStatus(const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_services.find(name);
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
    return guarded([&] { return m_inner->registerService(name, executable, account); });
  }
  uint32_t publishStatus(const std::string& name, ServiceState state, uint32_t checkPoint,
                         uint32_t waitHint) override {
    return guarded([&] { return m_inner->publishStatus(name, state, checkPoint, waitHint); });
  }
  void unpublishStatus(const std::string& name) override {
    guarded([&] {
      m_inner->unpublishStatus(name);
      return 0u;
    });
  }
  uint32_t queryExecutablePath(const std::string& name, char* buffer, size_t size) override {
    return guarded([&] { return m_inner->queryExecutablePath(name, buffer, size); });
  }
  uint32_t queryStatus(const std::string& name, ServiceStatus* status) override {
    return guarded([&] { return m_inner->queryStatus(name, status); });
  }
  uint32_t verifyService(const std::string& name, std::string* verified) override {
    return guarded([&] { return m_inner->verifyService(name, verified); });
  }

 private:
  template <typename F>
  static uint32_t guarded(F f) noexcept {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return kServiceNoMemory;
    } catch (...) {
      return kServiceNotRegistered;
    }
  }
  std::unique_ptr<ServiceManager> m_inner;
};

struct Current {
  std::mutex lock;
  std::shared_ptr<ServiceManager> manager;
};

Current& current() {
  static Current* c = new Current;  // never destroyed: usable during process exit
  return *c;
}

}  // namespace

std::string serviceRegistryPath(const std::string& serviceName) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

bool serviceAccountUid(uint32_t* uid) noexcept {
  if (uid == nullptr) return false;
  const char* env = std::getenv("ZEL_SERVICE_ACCOUNT");
  if (env == nullptr || *env == '\0') {
    *uid = static_cast<uint32_t>(::geteuid());
    return true;
  }
  try {
    return uidOfAccount(env, uid);
  } catch (...) {
    return false;
  }
}

std::unique_ptr<ServiceManager> createLinuxServiceManager(Registry* registry) {
  return std::make_unique<NoThrowServiceManager>(std::make_unique<LinuxServiceManager>(registry));
}

std::unique_ptr<ServiceManager> createHeadlessServiceManager() {
  return std::make_unique<NoThrowServiceManager>(std::make_unique<HeadlessServiceManager>());
}

std::shared_ptr<ServiceManager> serviceManager() {
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.manager) c.manager = createLinuxServiceManager(nullptr);
  return c.manager;
}

void setServiceManager(std::shared_ptr<ServiceManager> replacement) {
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.lock);
  c.manager = std::move(replacement);
}

}  // namespace zel::platform
