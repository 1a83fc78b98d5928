// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/suspend_readiness.h"

#include <atomic>
#include <string>

#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "protocol/service_protocol.h"
#include "protocol/shared_counter.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Holds the process-wide pointers to the named mutexes and counters, and answers from them whether
// a suspend or shutdown is under way. createReadinessObjects has to run first: it fills the
// pointers that are still empty, and destroyReadinessObjects empties them again. In between,
// IsInSuspend gives a quick answer, while WaitForResume polls the in-suspend counter and then
// passes the gate mutex. Missing counters read as 0, so before initialisation nothing looks
// suspended.
std::atomic<platform::Mutex*> gpEventNotifierLock{nullptr};
std::atomic<platform::Mutex*> gpSuspendResumeMutex{nullptr};
std::atomic<SharedCounter*> gpSuspendResumeCount{nullptr};
std::atomic<SharedCounter*> gpInSuspendCount{nullptr};
std::atomic<SharedCounter*> gpServiceShutdown{nullptr};
std::atomic<SharedCounter*> gpSequenceNumber{nullptr};
std::atomic<uint32_t> gWaitStepMs{200};

// With the default step this gives 25 x 200 = 5000 ms, the 5 seconds named in the time-out trace.
constexpr int kWaitSteps = 25;

std::string initSegmentName(const char* name) {
  return std::string(protocol::kGlobalPrefix) + protocol::kInitSegmentPrefix + name;
}

// The notifier lock serialises library processes only, so the library may create it; the
// gate belongs to the service.
platform::Mutex* makeMutex(const char* name, ObjectAccess access) {
  // Owned by raw pointer: ensure hands it to a global atomic and destroy frees it.
  auto* m = new platform::Mutex;
  const std::string full = initSegmentName(name);
  const platform::Status st = access == ObjectAccess::openOnly ? m->open(full) : m->create(full);
  if (!platform::isOk(st)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "VMutex(%s)::VMutex - open failed, status %s",
              full.c_str(), platform::statusName(st));
    delete m;
    return nullptr;
  }
  return m;
}

SharedCounter* makeCounter(const char* name) {
  // With openOnly a counter that does not exist yet comes back invalid; it is deleted so that the
  // global stays null.
  auto* c = new SharedCounter(name, 0, ObjectAccess::openOnly);
  if (!c->isValid()) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "SystemWideLONG(%s) - not served by zelFPService",
              name);
    delete c;
    return nullptr;
  }
  return c;
}

template <class T, class Make>
void ensure(std::atomic<T*>& global, Make make) {
  if (global.load() != nullptr) return;
  T* made = make();
  T* expected = nullptr;
  // If two threads make the same object, the first exchange wins and the loser deletes its copy. A
  // failed make leaves the global null, so a later call tries again.
  if (made != nullptr && !global.compare_exchange_strong(expected, made)) delete made;
}

template <class T>
void destroy(std::atomic<T*>& global) {
  // Emptied before the delete, so a second call finds null, which delete ignores.
  delete global.exchange(nullptr);
}

}  // namespace

bool createReadinessObjects() noexcept {
  try {
    ensure(gpEventNotifierLock,
           [] { return makeMutex(protocol::kEventNotifierLockName, ObjectAccess::createOrOpen); });
    ensure(gpSuspendResumeMutex,
           [] { return makeMutex(protocol::kSuspendResumeMutexName, ObjectAccess::openOnly); });
    ensure(gpSuspendResumeCount, [] { return makeCounter(protocol::kSuspendResumeCountName); });
    ensure(gpInSuspendCount, [] { return makeCounter(protocol::kInSuspendCountName); });
    ensure(gpServiceShutdown, [] { return makeCounter(protocol::kServiceShutdownName); });
    ensure(gpSequenceNumber, [] { return makeCounter(protocol::kSequenceNumberName); });
  } catch (...) {
    // An exception skips the objects after it; the test below then reports false unless those
    // existed already.
    traceCaughtException("createReadinessObjects");
  }
  return gpEventNotifierLock.load() && gpSuspendResumeMutex.load() && gpSuspendResumeCount.load() &&
         gpInSuspendCount.load() && gpServiceShutdown.load() && gpSequenceNumber.load();
}

void destroyReadinessObjects() noexcept {
  destroy(gpSequenceNumber);
  destroy(gpSuspendResumeCount);
  destroy(gpInSuspendCount);
  destroy(gpSuspendResumeMutex);
  destroy(gpServiceShutdown);
  destroy(gpEventNotifierLock);
}

bool haveSuspendResumeGate() noexcept { return gpSuspendResumeMutex.load() != nullptr; }
bool haveServiceShutdownCounter() noexcept { return gpServiceShutdown.load() != nullptr; }

int32_t serviceShutdownValue() noexcept {
  SharedCounter* c = gpServiceShutdown.load();
  return c ? c->value() : 0;
}

int32_t inSuspendValue() noexcept {
  SharedCounter* c = gpInSuspendCount.load();
  return c ? c->value() : 0;
}

bool passSuspendResumeGate() noexcept {
  platform::Mutex* gate = gpSuspendResumeMutex.load();
  if (gate == nullptr) return false;
  if (!gate->lock(platform::kInfinite).acquired()) return false;
  gate->unlock();
  return true;
}

int32_t nextSequenceNumber() noexcept {
  SharedCounter* c = gpSequenceNumber.load();
  return c ? c->increment() : 0;
}

bool IsInSuspend() noexcept {
  // The shutdown counter matters here but not in WaitForResume, which looks at the in-suspend
  // counter alone.
  if (inSuspendValue() > 0 || serviceShutdownValue() > 0) {
    platform::sleepMs(20);
    return true;
  }
  return false;
}

// True means still suspended, false means resumed or not suspended at all. If the counter drops
// during the third step, the call returns false after about 600 ms plus any wait at the gate.
bool WaitForResume(const char* callerName) noexcept {
  const char* who = callerName ? callerName : "";
  int32_t count = inSuspendValue();
  if (count < 1) return false;
  ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "WaitForResume(%s) inital in-suspend count of %ld",
            who, static_cast<long>(count));
  for (int step = 0; step < kWaitSteps; ++step) {
    platform::sleepMs(gWaitStepMs.load());
    count = inSuspendValue();
    if (count < 1) {
      // The result is ignored, so a missing gate still counts as resumed; a held one blocks here
      // without limit.
      passSuspendResumeGate();
      return false;
    }
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false,
              "WaitForResume(%s) still have an in-suspend count of %ld", who, static_cast<long>(count));
  }
  ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "WaitForResume(%s) ***** time out after 5 seconds *****",
            who);
  return true;
}

void setWaitForResumeStepMs(uint32_t ms) noexcept { gWaitStepMs.store(ms); }

}  // namespace zel
