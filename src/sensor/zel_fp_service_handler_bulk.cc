// SPDX-License-Identifier: LGPL-2.1-or-later
// zelFPServiceHandler's bulk reads: the per-unit mailbox (76-byte header, then the data) and its
// two events, under the machine-wide serviceMutex like every other exchange.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/process.h"
#include "protocol/status_codes.h"
#include "sensor/service_presence.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using namespace protocol;

// Reads sensor data through a mailbox shared with the service: a header is written, one event
// signals the request, a second announces the answer, and the data behind the answer's header are
// copied to the caller's buffer. bulkRead starts a read; if told to return at once it may leave it
// pending, with token, buffer, length and status kept in members for bulkReadCompletion. The
// mailbox exchange runs under serviceMutex. The bulkReadOK check and the mouse emulation requests
// are commands that take that mutex themselves, so they are sent before it is locked or after it
// is released.
constexpr uint32_t kBr = VTRACE_BULKREAD;
constexpr uint32_t kBrErr = VTRACE_ERROR | VTRACE_BULKREAD;
// Bounds how long a completion holds serviceMutex while it waits for the service.
constexpr uint32_t kCompletionWaitMs = 2000;
// A completion retries the suspend/resume gate this often before it counts bulk reads as stopped.
constexpr int kGateAttempts = 10;

// An abandoned wait counts as a reply, like a signaled one. A failed wait leaves the switch for
// the kWaitFailed at the end.
uint32_t waitCode(const platform::WaitResult& r) {
  switch (r.status) {
    case platform::WaitStatus::signaled:
    case platform::WaitStatus::abandoned: return zelFPServiceHandler::kWaitReplied;
    case platform::WaitStatus::timeout: return zelFPServiceHandler::kWaitTimeout;
    case platform::WaitStatus::failed: break;
  }
  return zelFPServiceHandler::kWaitFailed;
}

// The service has shut down or died: its shutdown counter is raised (or gone with the library's
// readiness objects), or its published state reads stopped, as it does for a dead process.
bool serviceGone() {
  // The order matters: the counter's value is read after its existence is established.
  return !haveServiceShutdownCounter() || serviceShutdownValue() > 0 || serviceReadsStopped();
}

}  // namespace

// Asks the service whether bulk reads may run. st starts as failed, so a request that gets no
// reply does not by itself turn into a yes. Both read operations call this before they lock
// serviceMutex.
bool zelFPServiceHandler::bulkReadOK(uint32_t unit) noexcept {
  ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkReadOK ***");
  auto cmd = std::make_unique<CommandBlock>();
  int32_t st = status::failed;
  const uint32_t waited = typedRequest(*cmd, unit, kBulkReadOK, 0, 0, 5000, &st);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkReadOK( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
  } else {
    st = cmd->status;
    ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkReadOK *** service replied OK");
  }
  ZEL_TRACE(kBr, true, "<<<zelFPServiceHandler::bulkReadOK ***, cmd.status=%ld", static_cast<long>(st));
  return st == status::OK;
}

// Fills the command block here instead of using typedRequest, and names the read to abort by the
// token of the last answer bulkRead accepted (0 before there is one). It leaves m_bulkReadStatus
// and the kept buffer alone, so a pending read stays pending on this side until a completion
// collects it or gives it up.
int32_t zelFPServiceHandler::bulkReadAbort(uint32_t unit) noexcept {
  ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkReadAbort ***");
  auto cmd = std::make_unique<CommandBlock>();
  std::memset(cmd.get(), 0, kCommandHeadSize);
  cmd->unitNumber = unit;
  cmd->requestType = kBulkReadAbort;
  cmd->timeoutMs = kTypedServiceTimeoutMs;
  cmd->status = status::failed;
  cmd->readToken = m_readToken.load();
  int32_t st = status::failed;
  const uint32_t waited = _serviceCommandTransaction(*cmd, 5000, &st);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkReadAbort( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
  } else {
    st = cmd->status;
    ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkReadAbort *** service replied OK");
  }
  ZEL_TRACE(kBr, true, "<<<zelFPServiceHandler::bulkReadAbort ***, cmd.status=%ld", static_cast<long>(st));
  return st;
}

// Called with serviceMutex held, after the request has been signaled. The sum of time-out and
// margin is made in 64 bits, so a timeoutMs near the 32-bit maximum cannot wrap into a short
// limit.
uint32_t zelFPServiceHandler::waitBulkAnswer(uint32_t timeoutMs, bool* gone) noexcept {
  *gone = false;
  // serviceMutex is held for every process meanwhile: a service that has gone must not keep
  // them all waiting, with no limit (timeoutMs 0) least of all. Slices between which its state
  // is read; the time-out, when there is one, is timeoutMs + 100 ms as a whole.
  const uint64_t limit = timeoutMs == 0 ? 0 : uint64_t{timeoutMs} + 100;
  const uint64_t start = platform::tickCount64();
  for (;;) {
    uint32_t slice = kBulkWaitSliceMs;
    if (limit != 0) {
      const uint64_t spent = platform::tickCount64() - start;
      // Without the comparison the unsigned subtraction would wrap once the limit has passed. A
      // slice of 0 still polls the event one last time, so an answer that came meanwhile is taken.
      const uint64_t left = spent >= limit ? 0 : limit - spent;
      // The last slice is cut to what is left: timeoutMs 250 gives a limit of 350 ms, waited as
      // about 100, 100, 100 and 50.
      slice = static_cast<uint32_t>(std::min<uint64_t>(left, kBulkWaitSliceMs));
    }
    const platform::WaitResult r = m_bulkReadAvailableEvent.wait(slice);
    if (r.status != platform::WaitStatus::timeout) return waitCode(r);
    // Tested before the service's state, so a read whose time is up ends as a plain time-out with
    // *gone false, and bulkRead then reports failed instead of serviceStopped.
    if (limit != 0 && platform::tickCount64() - start >= limit) return kWaitTimeout;
    if (serviceGone()) {
      *gone = true;
      return kWaitTimeout;
    }
  }
}

// Compares the answer with the calling thread and the open unit, not with the header that was
// sent, so it has to run on the thread that wrote the request. Callers hold the mailbox lock and
// copy no data on false.
bool zelFPServiceHandler::bulkAnswerIsMine(const BulkReadHeader& header, const char* operation) noexcept {
  const uint32_t pid = platform::processId();
  const uint32_t tid = platform::threadId();
  if (header.processID == pid && header.threadID == tid && header.unitNumber == getOpenUnitNumber()) return true;
  if (VTrace::isEnabled()) {
    if (header.processID != pid)
      traceAssertFailed("bulkReadMailboxHeaderCopy.processID == GetCurrentProcessId()", __FILE__, __LINE__);
    if (header.threadID != tid)
      traceAssertFailed("bulkReadMailboxHeaderCopy.threadID == GetCurrentThreadId()", __FILE__, __LINE__);
    if (header.unitNumber != getOpenUnitNumber())
      traceAssertFailed("bulkReadMailboxHeaderCopy.unitNumber == getOpenUnitNumber()", __FILE__, __LINE__);
  }
  ZEL_TRACE(kBrErr, false,
            "zelFPServiceHandler::%s( %d ) refused answer for unit %lu, process %lu, thread %lu (expected %lu, %lu, %lu), status %ld",
            operation, static_cast<int>(getOpenUnitNumber()), static_cast<unsigned long>(header.unitNumber),
            static_cast<unsigned long>(header.processID), static_cast<unsigned long>(header.threadID),
            static_cast<unsigned long>(getOpenUnitNumber()), static_cast<unsigned long>(pid),
            static_cast<unsigned long>(tid), static_cast<long>(status::sequenceMismatch));
  return false;
}

uint32_t zelFPServiceHandler::bulkRead(uint32_t unit, void* buffer, uint32_t bufferLength, uint32_t timeoutMs,
                                       uint16_t encryptionValue, uint8_t returnImmediately, int32_t* status,
                                       uint32_t maxScanLines, uint32_t argA, uint32_t wait, uint32_t argC,
                                       uint32_t argD, uint32_t argB, uint8_t testPattern) noexcept {
  int32_t localStatus;
  if (status == nullptr) status = &localStatus;
  const int u = static_cast<int>(unit);
  ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkRead(%d) ***", u);
  if (bufferLength > kBulkDataMax) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead bufferLength of %lu is too large - the maximum is %lu",
              static_cast<unsigned long>(bufferLength), static_cast<unsigned long>(kBulkDataMax));
    return 0;
  }
  // A null buffer is accepted with length 0: the byte count is then clamped to 0 and nothing is
  // copied.
  if (buffer == nullptr && bufferLength > 0) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead( %d ) failed, null buffer", u);
    *status = status::invalidParameter;
    return 0;
  }

  // Mouse emulation is off in the service for the read, and back as it was afterwards whatever
  // the outcome; the settings are written only as they were read, never as a blank record.
  MouseEmulationSettings saved{};
  const bool haveSettings = getMouseEmulationSettings(&saved) == status::OK;
  if (haveSettings) {
    // The change is made on a copy, so that saved keeps the value to restore at the end.
    MouseEmulationSettings off = saved;
    off.emulating = 0;
    setMouseEmulationSettings(&off);
  }

  uint32_t result = 0;
  // Stands as the outcome of each path below that sets no status of its own, such as a closed
  // gate, a mutex not taken or a plain time-out. It also replaces the 104 of an earlier pending
  // read, as a handler keeps track of one read at a time.
  m_bulkReadStatus = status::failed;
  bool locked = false;
  // Each step is tried once the ones before it have passed. The mutex comes last, so that a
  // refused read has nothing to unlock.
  if (!passSuspendResumeGate()) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead( %d ) failed to acquire SuspendResumeMutex", u);
  } else if (!bulkReadOK(unit)) {
    ZEL_TRACE(kBrErr, false,
              "zelFPServiceHandler::bulkRead( %d ) detected stopped bulk reads - ASSUMING 0 bytes and ZELQUARNE_SENSOR_operationCancelled",
              u);
    m_bulkReadStatus = status::operationCancelled;
  } else if (!m_bulkReadMailbox.isValid() || !m_bulkReadEvent.isValid() || !m_bulkReadAvailableEvent.isValid()) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead( %d ) no bulk-read link to zelFPService", u);
    m_bulkReadStatus = status::serviceStopped;
  } else if (!m_serviceMutex.lock(platform::kInfinite).acquired()) {
    ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead( %d ) failed to lock service mutex", u);
  } else {
    locked = true;
  }

  if (locked) {
    // A unit other than the open one is traced but still sent; an answer that echoes it is then
    // refused by bulkAnswerIsMine.
    if (unit != getOpenUnitNumber() && VTrace::isEnabled())
      traceAssertFailed("unitNumber == getOpenUnitNumber()", __FILE__, __LINE__);
    BulkReadHeader header{};
    m_bulkReadMailbox.Lock();
    m_bulkReadMailbox.Read(&header, kBulkHeaderSize, nullptr, 0);  // unwritten fields stay as they were
    header.unitNumber = unit;
    header.kind = kBulkStartRead;
    header.bufferLength = bufferLength;
    header.timeoutMs = timeoutMs;
    header.status = m_bulkReadStatus;
    header.bytesRead = 0;
    header.returnImmediately = returnImmediately;
    header.encryptionValue = encryptionValue;
    header.scanArgA = argA;
    header.maxScanLines = maxScanLines;
    header.wait = wait;
    header.scanArgC = argC;
    header.scanArgD = argD;
    header.scanArgB = argB;
    header.testPattern = testPattern;
    // A new read has no token yet. The one in the accepted answer is stored in m_readToken for a
    // later completion or abort.
    header.readToken = 0;
    header.processID = platform::processId();
    header.threadID = platform::threadId();
    // Kept for bulkReadCompletion, which has no buffer argument of its own.
    m_bulkBuffer = buffer;
    m_bulkBufferLength = bufferLength;
    uint32_t written = 0;
    m_bulkReadMailbox.Write(&header, kBulkHeaderSize, &written, 0);
    ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead wrote %lu bytes to the mailbox",
              static_cast<unsigned long>(written));
    m_bulkReadMailbox.Unlock();

    // Must come before the request is signaled. A signal left by an earlier read that timed out
    // would otherwise end the wait at once with a stale mailbox, while a reset after the request
    // could wipe out the new answer.
    m_bulkReadAvailableEvent.reset();
    ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead - signal the service on handle %p",
              static_cast<void*>(&m_bulkReadEvent));
    m_bulkReadEvent.set();
    ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead - wait %lu ms for the service to signal back on event %p",
              static_cast<unsigned long>(timeoutMs == 0 ? platform::kInfinite : timeoutMs + 100),
              static_cast<void*>(&m_bulkReadAvailableEvent));
    bool gone = false;
    const uint32_t waited = waitBulkAnswer(timeoutMs, &gone);
    ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead - service signaled back on %p (reset it), dwWait=%lu",
              static_cast<void*>(&m_bulkReadAvailableEvent), static_cast<unsigned long>(waited));
    if (waited != kWaitReplied) {
      ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead( %d ) failed, dwWait %lu", u,
                static_cast<unsigned long>(waited));
      if (gone) {
        ZEL_TRACE(kBrErr, false,
                  "zelFPServiceHandler::bulkRead( %d ) zelFPService has stopped - returning ZELQUARNE_SENSOR_serviceStopped (%ld)",
                  u, static_cast<long>(status::serviceStopped));
        m_bulkReadStatus = status::serviceStopped;
      }
    } else {
      ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead - service replied on BulkReadAvailableEvent");
      m_bulkReadAvailableEvent.reset();
      ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkRead - reset event %p",
                static_cast<void*>(&m_bulkReadAvailableEvent));
      BulkReadHeader answer{};
      // Header and data are read under one lock, so the length and the bytes it describes are
      // taken together.
      m_bulkReadMailbox.Lock();
      m_bulkReadMailbox.Read(&answer, kBulkHeaderSize, nullptr, 0);
      if (!bulkAnswerIsMine(answer, "bulkRead")) {
        m_bulkReadStatus = status::sequenceMismatch;
      } else {
        m_bulkReadStatus = answer.status;
        m_readToken = answer.readToken;
        // bytesRead comes from the other process, so the caller's length bounds the copy: 5000
        // bytes announced for a buffer of 4096 give 4096.
        result = std::min(answer.bytesRead, bufferLength);
        if (answer.status == status::printReady) {
          if (answer.bytesRead > bufferLength)
            ZEL_TRACE(kBrErr, false, "zelFPServiceHandler::bulkRead - bytesRead of %lu is too large, truncating to %lu",
                      static_cast<unsigned long>(answer.bytesRead), static_cast<unsigned long>(bufferLength));
          if (result > 0) m_bulkReadMailbox.Read(buffer, result, nullptr, kBulkHeaderSize);
        }
      }
      m_bulkReadMailbox.Unlock();
    }
    // A read told to wait is over when it returns, whatever the answer said: its buffer is the
    // caller's again, and no later completion may write into it. "Pending" is no answer to it.
    if (returnImmediately == 0) {
      if (m_bulkReadStatus == status::printPending) {
        ZEL_TRACE(kBrErr, false,
                  "zelFPServiceHandler::bulkRead( %d ) a read told to wait was answered pending - returning ZELQUARNE_SENSOR_failed (%ld)",
                  u, static_cast<long>(status::failed));
        m_bulkReadStatus = status::failed;
        result = 0;
      }
      // A read that returns immediately keeps both, even when its data have already come. That
      // does no harm, because bulkReadCompletion copies on a stored status of 104, not on a
      // pointer being set.
      m_bulkBuffer = nullptr;
      m_bulkBufferLength = 0;
    }
    m_serviceMutex.unlock();
  }

  // Sent after the unlock, and on the refused paths too. Emulation that was off before the read
  // needs no second write.
  if (haveSettings && saved.emulating != 0) setMouseEmulationSettings(&saved);
  // Loaded once, so that the trace and *status agree even if another thread stores a new status
  // after the unlock.
  const int32_t final = m_bulkReadStatus.load();
  ZEL_TRACE(kBr, true, "<<<zelFPServiceHandler::bulkRead(%d) m_bulkReadStatus=%ld, bytesRead=%lu ***", u,
            static_cast<long>(final), static_cast<unsigned long>(result));
  *status = final;
  return result;
}

// Collects the read that bulkRead left pending, into the buffer given there. When none is pending
// it returns 0 bytes with the stored status: after a read that ended with 103, a further call
// answers 103 and 0 bytes.
uint32_t zelFPServiceHandler::bulkReadCompletion(uint32_t unit, int32_t* status) noexcept {
  int32_t localStatus;
  if (status == nullptr) status = &localStatus;
  const int u = static_cast<int>(unit);
  ZEL_TRACE(kBr, true, ">>>zelFPServiceHandler::bulkReadCompletion ***");
  uint32_t result = 0;
  bool locked = false;
  for (int attempt = 0; attempt < kGateAttempts && !locked; ++attempt) {
    *status = status::failed;
    // A closed gate or a mutex not taken leads to another attempt, up to kGateAttempts. Stopped
    // bulk reads or a missing link end the loop at once.
    if (!passSuspendResumeGate()) continue;
    if (!bulkReadOK(unit)) break;
    if (!m_bulkReadMailbox.isValid() || !m_bulkReadEvent.isValid() || !m_bulkReadAvailableEvent.isValid()) break;
    locked = m_serviceMutex.lock(platform::kInfinite).acquired();
  }
  if (!locked) {
    ZEL_TRACE(kBrErr, false,
              "zelFPServiceHandler::bulkReadCompletion( %d ) detected stopped bulk reads - ASSUMING 0 bytes and ZELQUARNE_SENSOR_operationCancelled",
              u);
    // This also gives up a pending read: with 104 replaced, later completions neither ask for it
    // nor write into its buffer.
    m_bulkReadStatus = status::operationCancelled;
  } else {
    BulkReadHeader header{};
    m_bulkReadMailbox.Lock();
    m_bulkReadMailbox.Read(&header, kBulkHeaderSize, nullptr, 0);
    header.unitNumber = unit;
    header.kind = kBulkCollectRead;
    header.readToken = m_readToken;
    // The collecting thread puts in its own ids, since bulkAnswerIsMine compares the answer with
    // the thread that is running now.
    header.processID = platform::processId();
    header.threadID = platform::threadId();
    uint32_t written = 0;
    m_bulkReadMailbox.Write(&header, kBulkHeaderSize, &written, 0);
    ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkReadCompletion wrote %lu bytes to the mailbox",
              static_cast<unsigned long>(written));
    m_bulkReadMailbox.Unlock();
    if (header.unitNumber != getOpenUnitNumber() && VTrace::isEnabled())
      traceAssertFailed("bulkReadMailboxHeaderCopy.unitNumber == getOpenUnitNumber()", __FILE__, __LINE__);

    // Only a read still running is collected. One that ended (103 among them) has handed its
    // data over already: the buffer it named may be gone, so nothing is asked or copied again.
    if (m_bulkReadStatus == status::printPending) {
      // Reset before set, for the same reason as in bulkRead.
      m_bulkReadAvailableEvent.reset();
      m_bulkReadEvent.set();
      const uint32_t waited = waitCode(m_bulkReadAvailableEvent.wait(kCompletionWaitMs));
      if (waited != kWaitReplied) {
        ZEL_TRACE(kBrErr, false,
                  "zelFPServiceHandler::bulkReadCompletion( %d ) failed, dwWait %lu - ASSUMING 0 bytes and ZELQUARNE_SENSOR_operationCancelled",
                  u, static_cast<unsigned long>(waited));
        // No answer in time ends the read here instead of leaving it pending, so the buffer is
        // released below.
        m_bulkReadStatus = status::operationCancelled;
      } else {
        m_bulkReadAvailableEvent.reset();
        BulkReadHeader answer{};
        m_bulkReadMailbox.Lock();
        m_bulkReadMailbox.Read(&answer, kBulkHeaderSize, nullptr, 0);
        if (!bulkAnswerIsMine(answer, "bulkReadCompletion")) {
          m_bulkReadStatus = status::sequenceMismatch;
        } else {
          // Clamped to the length kept from bulkRead, as that is the size of the buffer the data
          // go into.
          result = std::min(answer.bytesRead, m_bulkBufferLength);
          m_bulkReadStatus = answer.status;
          ZEL_TRACE(kBr, true, "zelFPServiceHandler::bulkReadCompletion - service replied - m_bulkReadStatus %ld, bytesRead %lu",
                    static_cast<long>(answer.status), static_cast<unsigned long>(answer.bytesRead));
          if (answer.status == status::printReady && result > 0 && m_bulkBuffer != nullptr)
            m_bulkReadMailbox.Read(m_bulkBuffer, result, nullptr, kBulkHeaderSize);
        }
        m_bulkReadMailbox.Unlock();
      }
      // The read is over unless it still runs: the caller's buffer is no longer ours.
      if (m_bulkReadStatus != status::printPending) {
        m_bulkBuffer = nullptr;
        m_bulkBufferLength = 0;
      }
    }
    m_serviceMutex.unlock();
  }
  const int32_t final = m_bulkReadStatus.load();
  *status = final;
  ZEL_TRACE(kBr, true, "<<<zelFPServiceHandler::bulkReadCompletion(%d) m_bulkReadStatus=%ld, bytesRead=%lu ***", u,
            static_cast<long>(final), static_cast<unsigned long>(result));
  return result;
}

}  // namespace zel
