// SPDX-License-Identifier: LGPL-2.1-or-later
// Service registration in the machine registry and the status block a running service
// publishes (see service_status.h).
#include "platform/service_status.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

#include "platform/error_sink.h"
#include "platform/process.h"
#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

// Stores service registrations in the machine registry and publishes a running service's state
// through a shared memory block. publishStatus creates the block on its first call, looks for
// another live publisher and fills a Snapshot, which writeBlock copies in; readPublished opens the
// block by name, copies it with readBlock and then judges magic, state and process in that order.
// The sequence counter coordinates writer and readers across processes, while m_lock orders the
// threads that publish through one board.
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
  // Fills the eighth 32-bit slot, so the 64-bit fields start at byte 32 without hidden padding;
  // readBlock and writeBlock leave it alone.
  std::atomic<uint32_t> reserved;
  std::atomic<uint64_t> startTime;  // the process's start, in clock ticks since boot
  std::atomic<uint64_t> exeDevice;  // identity of the executable the process runs
  std::atomic<uint64_t> exeInode;
};
// Processes share this layout byte for byte: 8 * 4 + 3 * 8 = 56.
static_assert(sizeof(StatusBlock) == 56);
// An atomic that is not lock-free may rely on a lock private to each process, which would not
// protect shared memory.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// A default Snapshot has magic 0 and state stopped, so one left unfilled reads as not running.
struct Snapshot {
  uint32_t magic = 0;
  PublishedService published;
};

void errorLine(const char* format, const std::string& a, unsigned long b = 0) {
  char line[512];
  std::snprintf(line, sizeof line, format, a.c_str(), b);
  reportError(line);
}

std::string statusBlockName(const std::string& service) {
  return std::string("Global\\") + service + "_ServiceStatus";
}

bool uidOfAccount(const std::string& account, uint32_t* uid) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(account.c_str(), &end, 10);
  // Only a text that is a number to its end counts as a uid: "1000" needs no lookup, while "1000a"
  // is looked up as an account name.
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

// Copies the fields optimistically and accepts them only if the sequence is even and the same
// before and after. If it reads 4 and a writer moves it to 5 and 6 meanwhile, the copy may mix old
// and new fields and is taken again.
Snapshot readBlock(const StatusBlock* b) {
  Snapshot s;
  PublishedService& p = s.published;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const uint32_t before = b->sequence.load(std::memory_order_acquire);
    if (before & 1u) {
      sys::yield();
      continue;
    }
    // Acquire loads: the sequence's second reading cannot move ahead of them (the race
    // detector knows no fences, so none are used).
    s.magic = b->magic.load(std::memory_order_acquire);
    p.status.state = static_cast<ServiceState>(b->state.load(std::memory_order_acquire));
    p.status.checkPoint = b->checkPoint.load(std::memory_order_acquire);
    p.status.waitHint = b->waitHint.load(std::memory_order_acquire);
    p.status.processId = b->processId.load(std::memory_order_acquire);
    p.uid = b->uid.load(std::memory_order_acquire);
    p.startTime = b->startTime.load(std::memory_order_acquire);
    p.exeDevice = b->exeDevice.load(std::memory_order_acquire);
    p.exeInode = b->exeInode.load(std::memory_order_acquire);
    if (b->sequence.load(std::memory_order_relaxed) == before) return s;
  }
  s.magic = 0;  // a writer that never finishes: treat as not published
  return s;
}

// Expects one writer at a time, because the counter is raised by separate loads and stores; the
// callers here hold m_lock. From 4 it goes to 5 during the writes and to 6 at the end.
void writeBlock(StatusBlock* b, const Snapshot& s) {
  const PublishedService& p = s.published;
  const uint32_t seq = b->sequence.load(std::memory_order_relaxed);
  b->sequence.store(seq + 1, std::memory_order_relaxed);
  // Release stores: the odd sequence cannot move behind them.
  b->magic.store(s.magic, std::memory_order_release);
  b->state.store(static_cast<uint32_t>(p.status.state), std::memory_order_release);
  b->checkPoint.store(p.status.checkPoint, std::memory_order_release);
  b->waitHint.store(p.status.waitHint, std::memory_order_release);
  b->processId.store(p.status.processId, std::memory_order_release);
  b->uid.store(p.uid, std::memory_order_release);
  b->startTime.store(p.startTime, std::memory_order_release);
  b->exeDevice.store(p.exeDevice, std::memory_order_release);
  b->exeInode.store(p.exeInode, std::memory_order_release);
  // Stored last and with release order, so a reader that sees the new even value also sees the
  // fields written before it.
  b->sequence.store(seq + 2, std::memory_order_release);
}

bool environmentValueSet() {
  const char* env = std::getenv("ZEL_SERVICE_ACCOUNT");
  return env != nullptr && *env != '\0';
}


}  // namespace

// readBlock casts whatever number the block holds to the enum, so a value outside the listed ones
// can occur and is caught by this test.
bool validServiceState(ServiceState s) noexcept {
  return s == ServiceState::stopped || s == ServiceState::startPending ||
         s == ServiceState::stopPending || s == ServiceState::running;
}

bool validServiceName(const std::string& name) noexcept {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == '\0') return false;
  return true;
}

uint32_t ServiceStatusBoard::registerService(const std::string& name,
                                             const std::string& executable,
                                             const std::string& account) noexcept {
  return guardedServiceCall([&] {
    if (!validServiceName(name) || executable.empty() || executable[0] != '/') {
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
      // A registration that had no account gives notFound here, which is the wanted result.
      const Status s = key.deleteValue(kObjectName);
      if (s != Status::ok && s != Status::notFound) return kServiceNotRegistered;
    } else if (key.writeString(kObjectName, account) != Status::ok) {
      return kServiceNotRegistered;
    }
    return 0u;
  });
}

uint32_t ServiceStatusBoard::publishStatus(const std::string& name, ServiceState state,
                                           uint32_t checkPoint, uint32_t waitHint) noexcept {
  return guardedServiceCall([&] {
    if (!validServiceName(name) || !validServiceState(state)) return kServiceNotRegistered;
    std::lock_guard<std::mutex> guard(m_lock);
    // operator[] inserts an empty entry, so the failing paths below erase it again; they must
    // return straight away, as block then refers to a removed element.
    SharedMemory& block = m_blocks[name];
    if (!block.isValid()) {
      bool existed = false;
      if (block.create(statusBlockName(name), sizeof(StatusBlock), &existed) != Status::ok) {
        m_blocks.erase(name);
        errorLine("ServiceManager::publishStatus(%s): cannot create the status block", name);
        return kServiceNotRegistered;
      }
      if (existed) {
        const Snapshot other = readBlock(static_cast<const StatusBlock*>(block.data()));
        const ServiceStatus& o = other.published.status;
        const bool sameProcess = o.processId == processId();
        // An existing block may be left over from an earlier run. It is taken over when it lacks
        // the magic, reports stopped, belongs to this process or names a process that processRuns
        // does not confirm; the start time goes along because a process id can be reused.
        if (other.magic == kBlockMagic && o.state != ServiceState::stopped && !sameProcess &&
            processRuns(o.processId, other.published.startTime)) {
          m_blocks.erase(name);
          errorLine("ServiceManager::publishStatus(%s): process %lu already runs the service",
                    name, o.processId);
          return kServiceNotRegistered;
        }
      }
    }
    Snapshot s;
    s.magic = kBlockMagic;
    PublishedService& p = s.published;
    p.status.state = state;
    p.status.checkPoint = checkPoint;
    p.status.waitHint = waitHint;
    // A stopped report keeps process id, uid, start time and executable identity at 0.
    if (state != ServiceState::stopped) {
      p.status.processId = processId();
      p.uid = effectiveUserId();
      processStartTime(p.status.processId, &p.startTime);
      struct stat st;
      if (sys::stat("/proc/self/exe", &st) == 0) {
        p.exeDevice = st.st_dev;
        p.exeInode = st.st_ino;
      }
    }
    writeBlock(static_cast<StatusBlock*>(block.data()), s);
    return 0u;
  });
}

void ServiceStatusBoard::unpublishStatus(const std::string& name) noexcept {
  guardedServiceCall([&] {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_blocks.find(name);
    if (it == m_blocks.end()) return 0u;
    // Stopped is written before the block is dropped, so a reader that already has it mapped sees
    // the end of the service.
    Snapshot s;
    s.magic = kBlockMagic;
    writeBlock(static_cast<StatusBlock*>(it->second.data()), s);
    m_blocks.erase(it);
    return 0u;
  });
}

uint32_t ServiceStatusBoard::registeredPath(const std::string& name, std::string* path) noexcept {
  return guardedServiceCall([&] {
    if (!validServiceName(name)) return kServiceNotRegistered;
    RegistryKey key;
    if (registry().openKey(RegistryRoot::localMachine, serviceRegistryPath(name), &key) !=
            Status::ok ||
        key.readString(kImagePath, path) != Status::ok || path->empty()) {
      errorLine("ServiceManager: service %s is not registered", name);
      return kServiceNotRegistered;
    }
    return 0u;
  });
}

PublishedRead ServiceStatusBoard::readPublished(const std::string& name,
                                                PublishedService* published) noexcept {
  try {
    // Opens the block anew instead of using m_blocks, so it needs no lock and also finds blocks
    // that other processes publish.
    SharedMemory block;
    const Status s = block.open(statusBlockName(name), sizeof(StatusBlock));
    if (s == Status::notFound) return PublishedRead::notRunning;
    if (s != Status::ok) {
      errorLine("ServiceManager: status block of %s not trusted", name);
      return PublishedRead::untrusted;
    }
    const Snapshot snap = readBlock(static_cast<const StatusBlock*>(block.data()));
    const ServiceState state = snap.published.status.state;
    // The magic is tested first, as the state means nothing without it. readBlock also returns
    // magic 0 when it gives up, which ends here as notRunning.
    if (snap.magic != kBlockMagic || state == ServiceState::stopped)
      return PublishedRead::notRunning;
    if (!validServiceState(state)) {
      errorLine("ServiceManager: status block of %s holds state %lu", name,
                static_cast<unsigned long>(state));
      return PublishedRead::untrusted;
    }
    // A process id taken over by a later process is not the service.
    if (!processRuns(snap.published.status.processId, snap.published.startTime))
      return PublishedRead::notRunning;
    *published = snap.published;
    return PublishedRead::running;
  } catch (...) {
    // An exception leaves the state unknown, so it is reported as untrusted and not as absent.
    return PublishedRead::untrusted;
  }
}

bool ServiceStatusBoard::requiredAccount(const std::string& name, uint32_t* uid) noexcept {
  try {
    // The environment wins over the registration, and the registration over the current user. An
    // ObjectName that cannot be resolved gives false and does not fall back to the current user.
    if (!environmentValueSet()) {
      RegistryKey key;
      std::string account;
      if (registry().openKey(RegistryRoot::localMachine, serviceRegistryPath(name), &key) ==
              Status::ok &&
          key.readString(kObjectName, &account) == Status::ok && !account.empty())
        return uidOfAccount(account, uid);
    }
    return serviceAccountUid(uid);
  } catch (...) {
    return false;
  }
}

std::string serviceRegistryPath(const std::string& serviceName) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

bool serviceAccountUid(uint32_t* uid) noexcept {
  if (uid == nullptr) return false;
  const char* env = std::getenv("ZEL_SERVICE_ACCOUNT");
  if (env == nullptr || *env == '\0') {
    *uid = effectiveUserId();
    return true;
  }
  // uidOfAccount allocates, and an exception leaving this noexcept function would end the program.
  try {
    return uidOfAccount(env, uid);
  } catch (...) {
    return false;
  }
}

ServiceStatusBoard& serviceStatusBoard() noexcept {
  // The static is initialised once, even when several threads make the first call together.
  static ServiceStatusBoard* board = new ServiceStatusBoard;  // never destroyed: usable at exit
  return *board;
}

}  // namespace zel::platform
