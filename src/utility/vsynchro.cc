// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vsynchro.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// Waits on a platform object and keeps the total of waiting time that its lockers have posted.
// acquire without an argument turns that total into a time-out and passes it to the timed acquire,
// which maps the platform's wait result to true or false. The total is one atomic word holding two
// numbers, a count of unlimited waiters above a sum of finite milliseconds, so both are read and
// changed together.
constexpr uint64_t kUnlimitedUnit = uint64_t{1} << 48;
constexpr uint64_t kSumMask = kUnlimitedUnit - 1;

}  // namespace

VSynchro::VSynchro(const char* prefix, const char* name, bool global)
    : m_thisCreateThreadID(platform::threadId()) {
  std::string base = std::string(prefix ? prefix : "") + (name ? name : "");
  // The prefix is added only to a non-empty base, so an object without a name stays unnamed even
  // when global is set.
  if (!base.empty()) m_name = (global ? std::string("Global\\") : std::string()) + base;
}

VSynchro::~VSynchro() {
  ZEL_TRACE(VTRACE_VTHREADS, true, "VSynchro(%s)::~VSynchro - m_hObject %p", traceName(),
            static_cast<void*>(m_hObject.get()));
  if (m_hObject) {
    ZEL_TRACE(VTRACE_VTHREADS, true,
              "VSynchro::~VSynchro - CloseHandle on %p handle, m_hObjectCreateThreadID %ld "
              "m_thisCreateThreadID %ld",
              static_cast<void*>(m_hObject.get()), static_cast<long>(m_hObjectCreateThreadID),
              static_cast<long>(m_thisCreateThreadID));
    m_hObject.reset();
  }
}

bool VSynchro::acquire() {
  const uint32_t pending = pendingTimeout();
  return acquire(pending == 0 ? VINFINITE : pending);
}

bool VSynchro::acquire(uint32_t timeoutMs) {
  const uint32_t start = platform::tickCount();
  void* h = m_hObject.get();
  ZEL_TRACE(VTRACE_VTHREADS, true, "VSynchro(%s)::acquire > attempt to acquire lock on m_hObject %p, timeout=%lu",
            traceName(), h, static_cast<unsigned long>(timeoutMs));
  // Preset to failed, so that a null handle takes the failure branch below without a wait.
  platform::WaitResult result{platform::WaitStatus::failed, 0};
  if (m_hObject) result = m_hObject->wait(timeoutMs);
  const unsigned long elapsed = platform::tickCount() - start;
  switch (result.status) {
    case platform::WaitStatus::signaled:
      ZEL_TRACE(VTRACE_VTHREADS, true, "VSynchro(%s)::acquire < acquired lock on m_hObject %p, elapsed time %lu ms",
                traceName(), h, elapsed);
      return true;
    case platform::WaitStatus::abandoned:
      ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
                "***** WAIT_ABANDONED on handle %p, m_thisCreateThreadID: %lu m_hObjectCreateThreadID %lu "
                "name %s this %p - The specified object is a mutex object that was not released by the "
                "thread that owned the mutex object before the owning thread terminated. Ownership of the "
                "mutex object is granted to the calling thread, and the mutex is set to nonsignaled.",
                h, static_cast<unsigned long>(m_thisCreateThreadID),
                static_cast<unsigned long>(m_hObjectCreateThreadID), traceName(), static_cast<void*>(this));
      // Ownership has already passed to this thread, so this counts as success; returning false
      // would leave the mutex held by a caller that believes it has nothing to release.
      return true;
    case platform::WaitStatus::timeout:
      ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
                "***** VSynchro(%s)::acquire - timed out at %lu ms (%lu timeoutMS), m_hObject %p", traceName(),
                elapsed, static_cast<unsigned long>(timeoutMs), h);
      return false;
    case platform::WaitStatus::failed:
    default:
      ZEL_TRACE(VTRACE_ERROR | VTRACE_VTHREADS, false,
                "***** VSynchro(%s)::acquire - invalid WaitResult of %lu for m_hObject %p, elapsed time %lu ms "
                "(%lu timeoutMS)",
                traceName(), static_cast<unsigned long>(result.status), h, elapsed,
                static_cast<unsigned long>(timeoutMs));
      return false;
  }
}

void VSynchro::setOsHandle(std::unique_ptr<platform::WaitableObject> handle) {
  if (m_hObject) {
    // The old object is given back while it is still installed, because the overrides of release
    // work on m_hObject.
    release();
    m_hObject.reset();
  }
  m_hObject = std::move(handle);
  m_hObjectCreateThreadID = platform::threadId();
}

uint32_t VSynchro::pendingTimeout() const {
  const uint64_t pending = m_pending.load(std::memory_order_relaxed);
  if (pending >= kUnlimitedUnit) return VINFINITE;
  const uint64_t sum = pending & kSumMask;
  // VINFINITE itself is kept for unlimited waiters: a finite sum of 4294967295 is returned as
  // 4294967294.
  return sum >= VINFINITE ? VINFINITE - 1 : static_cast<uint32_t>(sum);
}

void VSynchro::addPending(uint64_t share) {
  // An unlimited share adds one unit of 2^48 and leaves the finite sum readable: with 500 ms also
  // pending the total reads VINFINITE, and 500 again once the unlimited waiter leaves.
  m_pending.fetch_add(share == kUnlimitedShare ? kUnlimitedUnit : share, std::memory_order_relaxed);
}

void VSynchro::removePending(uint64_t share) {
  // Never below 0 in either part, whatever a holder takes away.
  uint64_t old = m_pending.load(std::memory_order_relaxed);
  uint64_t next = 0;
  // The two parts are split so that a subtraction can't borrow across them: taking 500 from a
  // finite sum of 300 gives 0 and keeps the unlimited count. When another thread changes the word
  // first, the exchange reloads old and the result is worked out anew.
  do {
    const uint64_t unlimited = old & ~kSumMask;
    const uint64_t sum = old & kSumMask;
    if (share == kUnlimitedShare)
      next = (unlimited >= kUnlimitedUnit ? unlimited - kUnlimitedUnit : 0) | sum;
    else
      next = unlimited | (sum >= share ? sum - share : 0);
  } while (!m_pending.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

}  // namespace zel
