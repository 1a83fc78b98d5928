// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/zel_fp_service_handler.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/object_name.h"
#include "platform/process.h"
#include "protocol/status_codes.h"
#include "sensor/event_listener.h"
#include "sensor/service_presence.h"
#include "sensor/suspend_readiness.h"
#include "utility/named_event.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using namespace protocol;

// Trace masks for the whole file: kSh and kEn go with a true second argument, while the Err
// variants add VTRACE_ERROR and go with false.
constexpr uint32_t kSh = VTRACE_SERVICEHANDLER;
constexpr uint32_t kShErr = VTRACE_ERROR | VTRACE_SERVICEHANDLER;
constexpr uint32_t kEn = VTRACE_EVENTNOTIFIER;
constexpr uint32_t kEnErr = VTRACE_ERROR | VTRACE_EVENTNOTIFIER;

// The format has to hold one conversion for an unsigned long, since the unit is passed as that
// type. A result longer than 279 characters is cut, not overrun.
std::string unitName(const char* format, uint32_t unit) {
  char name[280];
  std::snprintf(name, sizeof name, format, static_cast<unsigned long>(unit));
  return name;
}

// A reply is waited for in slices of this length, between which the service's state is read.
constexpr uint32_t kReplyWaitSliceMs = 250;

// An abandoned wait counts as a reply just like a signaled one; whether the block really holds an
// answer is decided later by the checks on the reply head. A failed wait and a value outside the
// enum both end as kWaitFailed.
uint32_t waitCode(const platform::WaitResult& r) {
  switch (r.status) {
    case platform::WaitStatus::signaled:
    case platform::WaitStatus::abandoned: return zelFPServiceHandler::kWaitReplied;
    case platform::WaitStatus::timeout: return zelFPServiceHandler::kWaitTimeout;
    case platform::WaitStatus::failed: break;
  }
  return zelFPServiceHandler::kWaitFailed;
}

// Clears the head only, so a payload filled in beforehand survives; openUnit and
// setMouseEmulationSettings depend on that. The status starts as failed so that a block nobody
// answered can't pass for a success. A caller that wants another time-out in the block sets
// timeoutMs after this call, as sendIOCTL does.
void clearBlock(CommandBlock& cmd, uint32_t unit, RequestType type, uint32_t lengthIn, uint32_t lengthOut) {
  std::memset(&cmd, 0, kCommandHeadSize);
  cmd.unitNumber = unit;
  cmd.requestType = type;
  cmd.timeoutMs = zelFPServiceHandler::kTypedServiceTimeoutMs;
  cmd.status = status::failed;
  cmd.lengthIn = lengthIn;
  cmd.lengthOut = lengthOut;
}

}  // namespace

// Tells its handler when the machine has resumed; every other event passes on untouched.
class zelFPServiceHandlerEventListener final : public EventListener {
 public:
  explicit zelFPServiceHandlerEventListener(zelFPServiceHandler* handler) noexcept
      : EventListener(handler), m_handler(handler) {}
  bool suspendEvent() override { return true; }
  bool resumedEvent() override {
    // The event is created in the handler's constructor before this listener is registered, so it
    // exists by the time a call can arrive.
    m_handler->resumeEvent().set();
    return true;
  }
  bool removedEvent(uint32_t) override { return true; }
  bool insertedEvent(uint32_t) override { return true; }

 private:
  // Not owned. The handler holds this listener in m_listener and takes it off the notifier in its
  // destructor, which keeps the pointer good for as long as calls can come.
  zelFPServiceHandler* m_handler;
};

// Opens the objects the service has created and never throws: a missing object or an exception
// leaves m_linked false, and each later transaction then answers serviceStopped. A handler can
// therefore be built while no service runs.
zelFPServiceHandler::zelFPServiceHandler(uint32_t unit, bool listen) noexcept : m_openUnit(unit) {
  try {
    openNamedEvent(m_sendCommandEvent, kSendCommandEventName);
    openNamedEvent(m_receiveReplyEvent, kReceiveReplyEventName);
    m_commandReply.Create(kCommandBlockSize, kCommandReplyBlockName, ObjectAccess::openOnly);
    const std::string mutexName =
        std::string(kGlobalPrefix) + kServiceMutexPrefix + kServiceMutexName;
    if (!platform::isOk(m_serviceMutex.open(mutexName)))
      ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "VMutex(%s)::VMutex - not served by zelFPService",
                mutexName.c_str());
    // Bulk-read objects exist per unit, so a number of kMaxUnits or more gets none. They don't
    // count towards m_linked: commands work without them.
    if (unit < kMaxUnits) {
      openNamedEvent(m_bulkReadEvent, unitName(kBulkReadEventFormat, unit).c_str());
      openNamedEvent(m_bulkReadAvailableEvent, unitName(kBulkReadAvailableEventFormat, unit).c_str());
      m_bulkReadMailbox.Create(kBulkMailboxSize, unitName(kBulkReadMailboxFormat, unit).c_str(),
                               ObjectAccess::openOnly);
    }
    if (listen) {
      // The event has to be ready before addEventListener, because a resume may be reported from
      // then on and resumedEvent sets it without a check.
      m_resumeEvent.createLocal(platform::EventReset::manual, false);
      m_listener = std::make_unique<zelFPServiceHandlerEventListener>(this);
      addEventListener(m_listener.get(), 0);
    }
    // These four objects are what one transaction needs: the two events, the shared block and the
    // mutex that keeps other clients out of it.
    m_linked = m_sendCommandEvent.isValid() && m_receiveReplyEvent.isValid() &&
               m_commandReply.isValid() && m_serviceMutex.isValid();
  } catch (...) {
    m_linked = false;
  }
}

zelFPServiceHandler::~zelFPServiceHandler() {
  // Off the notifier before the resume event goes: a call already running is waited for.
  if (m_listener) removeEventListener(m_listener.get());
}

// Runs one request through the single block shared with the service. The service mutex is held
// from writing the request until the reply has been copied out, so no other client can overwrite
// either. On kWaitReplied cmd holds the service's head and data, and status its verdict. Every
// other return means that cmd carries no answer and status holds the reason. Callers must test the
// return value before they read cmd.
uint32_t zelFPServiceHandler::_serviceCommandTransaction(CommandBlock& cmd, uint32_t timeoutMs,
                                                         int32_t* status) noexcept {
  int32_t localStatus;
  // Callers may pass null; pointing at a local lets the code below write the status without
  // further tests.
  if (status == nullptr) status = &localStatus;
  *status = status::failed;
  const char* request = requestTypeName(cmd.requestType);
  // Taken before the exchange, since an accepted reply replaces the head: for kEnumerateUnits,
  // unitNumber goes out as 0 and comes back as the number of units.
  const int unit = static_cast<int>(cmd.unitNumber);

  // With no shutdown counter, or one above zero, nothing is sent and the status stays failed. The
  // stopped service below is reported as serviceStopped instead.
  if (!haveServiceShutdownCounter() || serviceShutdownValue() > 0) return kWaitNothingSent;
  if (serviceReadsStopped()) {
    // A service that died says nothing: its requests would only run out their time-outs.
    ZEL_TRACE(kShErr, false,
              "zelFPServiceHandler::_serviceCommandTransaction( unit %d , %s ) zelFPService is stopped, returning ZELQUARNE_SENSOR_serviceStopped (%ld)",
              unit, request, 140l);
    *status = status::serviceStopped;
    return kWaitNothingSent;
  }
  // Passed before the mutex is taken, so a request held up or turned away here doesn't block other
  // clients.
  if (!passSuspendResumeGate()) return kWaitNothingSent;
  if (!m_linked) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::_serviceCommandTransaction( unit %d , %s ) no link to zelFPService",
              unit, request);
    *status = status::serviceStopped;
    return kWaitNothingSent;
  }

  // The time-out is spent separately on the mutex and on the reply. With 2000 ms, a call can wait
  // almost 2000 for other clients and then another 2000 for its own answer.
  const platform::WaitResult locked = m_serviceMutex.lock(timeoutMs);
  if (!locked.acquired()) {
    ZEL_TRACE(kShErr, false,
              "zelFPServiceHandler::_serviceCommandTransaction( unit %d , %s ) failed to acquire mutex, dwWait %lu, lasterror=%lu",
              unit, request, 128ul, static_cast<unsigned long>(locked.status));
    *status = status::serviceStopped;
    return kWaitNothingSent;
  }

  // Kept in a local because the reply's head later overwrites cmd.requestType, and the decision to
  // read the command back must rest on what was sent.
  const uint32_t sentType = cmd.requestType;
  // Both lengths are cut to the size of their payload areas, so the write below and the reads of
  // the reply stay inside the block. The cut values are also the limits the reply is measured
  // against.
  const uint32_t sentLengthIn = cmd.lengthIn < kPayloadSize ? cmd.lengthIn : kPayloadSize;
  const uint32_t askedLengthOut = cmd.lengthOut < kReplyPayloadSize ? cmd.lengthOut : kReplyPayloadSize;
  cmd.lengthIn = sentLengthIn;
  cmd.lengthOut = askedLengthOut;
  cmd.status = status::failed;
  cmd.ticksIn = platform::tickCount();
  // Process, thread and sequence number together identify this request. The service has to echo
  // the number in sequenceNumberOut, which starts at -1 to show that no answer is there yet.
  cmd.sequenceNumberIn = nextSequenceNumber();
  cmd.sequenceNumberOut = -1;
  cmd.ticksOut = 0;
  cmd.reserved48 = 0;
  cmd.processID = platform::processId();
  cmd.threadID = platform::threadId();
  CommandHead sent;
  // The request as it went out, kept apart from cmd so that the reply can be compared with it and
  // a refusal traced with the original number.
  std::memcpy(&sent, &cmd, kCommandHeadSize);

  m_commandReply.Lock();
  // Only the head and the used part of the payload are written: an IOCTL with its 4-byte code
  // writes kCommandHeadSize + 4 bytes. This relies on the payload starting directly behind the
  // head.
  m_commandReply.Write(&cmd, kCommandHeadSize + sentLengthIn, nullptr, 0);
  m_commandReply.Unlock();

  // Must come before the send event is set. A signal left by a late answer to an earlier request
  // would end the wait at once, and a reset after the set could wipe out the signal for this
  // request.
  m_receiveReplyEvent.reset();
  ZEL_TRACE(kSh, true, "zelFPServiceHandler::_serviceCommandTransaction( unit %d, %s ), signalling event %p",
            unit, request, static_cast<void*>(&m_sendCommandEvent));
  // Set only after the block is complete and unlocked, so the service finds the whole request when
  // it wakes.
  m_sendCommandEvent.set();
  ZEL_TRACE(kSh, true, "zelFPServiceHandler::_serviceCommandTransaction( unit %d, %s ), reset and wait for event %p",
            unit, request, static_cast<void*>(&m_receiveReplyEvent));
  // Waited for in slices: a service that dies meanwhile ends the wait at the next slice.
  uint32_t waited = kWaitReplied;
  const uint64_t waitStart = platform::tickCount64();
  // The time left is worked out from the start on each round, so slices that overrun don't add up.
  // With a time-out of 600 ms the waits are about 250, 250 and 100. The last one has no more than
  // a slice left, which ends the loop even on a time-out. A time-out of 0 still looks at the event
  // once.
  for (;;) {
    const uint64_t spent = platform::tickCount64() - waitStart;
    const uint32_t left = spent >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - spent);
    waited = waitCode(m_receiveReplyEvent.wait(std::min<uint32_t>(left, kReplyWaitSliceMs)));
    if (waited != kWaitTimeout || left <= kReplyWaitSliceMs || serviceReadsStopped()) break;
  }
  // The mutex is released although the service may still answer. That late answer then lands in a
  // block that may belong to someone else, which is why replies are matched to their request
  // below.
  if (waited != kWaitReplied) {
    m_serviceMutex.unlock();
    ZEL_TRACE(kShErr, false,
              "zelFPServiceHandler::_serviceCommandTransaction( unit %d , %s ) failed, dwWait %lu, returning ZELQUARNE_SENSOR_serviceStopped (%ld)",
              unit, request, static_cast<unsigned long>(waited), 140l);
    *status = status::serviceStopped;
    return waited;
  }

  m_receiveReplyEvent.reset();
  CommandHead reply{};
  m_commandReply.Lock();
  m_commandReply.Read(&reply, kCommandHeadSize, nullptr, 0);
  // Only a reply that echoes this very request is taken: after a time-out the block may hold
  // the late answer to an earlier request. Its lengths come from another process and are
  // checked against what was sent and asked before anything is copied.
  const char* fault = nullptr;
  // The first mismatch wins. Identity comes before the lengths, as the lengths of someone else's
  // reply mean nothing here. If 8 bytes were asked for and the reply claims 12, it is refused
  // whole, not cut. The command length matters only for kSendCommand, the one type whose payload
  // is read back.
  if (reply.processID != sent.processID || reply.threadID != sent.threadID)
    fault = "reply for another requester";
  else if (reply.sequenceNumberOut != sent.sequenceNumberIn)
    fault = "reply sequence number does not match";
  else if (reply.lengthOut > askedLengthOut)
    fault = "reply longer than asked";
  else if (sentType == kSendCommand && reply.lengthIn > sentLengthIn)
    fault = "rewritten command longer than sent";
  // Head and data are read under the same block lock, so they belong to the same reply. From here
  // on the lengths in cmd are the checked ones, which is what allows them to size the two reads.
  if (fault == nullptr) {
    std::memcpy(&cmd, &reply, kCommandHeadSize);
    if (sentType == kSendCommand && cmd.lengthIn != 0)
      m_commandReply.Read(cmd.payload, cmd.lengthIn, nullptr, kCommandHeadSize);
    // The reply data has a fixed place in the block, whatever the length of the command in front
    // of it.
    if (cmd.lengthOut != 0) m_commandReply.Read(cmd.rPayload, cmd.lengthOut, nullptr, offsetof(CommandBlock, rPayload));
  }
  m_commandReply.Unlock();
  m_serviceMutex.unlock();

  if (fault != nullptr) {
    // A reply that belongs to another request gives sequenceMismatch; one that is ours but has a
    // bad length gives failed.
    const bool sequence = reply.sequenceNumberOut != sent.sequenceNumberIn ||
                          reply.processID != sent.processID || reply.threadID != sent.threadID;
    *status = sequence ? status::sequenceMismatch : status::failed;
    ZEL_TRACE(kShErr, false,
              "zelFPServiceHandler::_serviceCommandTransaction( unit %d , %s ) refused reply: %s (pid %lu tid %lu seq %ld/%ld lengthIn %lu lengthOut %lu), status %ld",
              unit, request, fault, static_cast<unsigned long>(reply.processID),
              static_cast<unsigned long>(reply.threadID), static_cast<long>(reply.sequenceNumberOut),
              static_cast<long>(sent.sequenceNumberIn), static_cast<unsigned long>(reply.lengthIn),
              static_cast<unsigned long>(reply.lengthOut), static_cast<long>(*status));
    return kWaitBadReply;
  }
  *status = cmd.status;
  ZEL_TRACE(kSh, true, "zelFPServiceHandler::_serviceCommandTransaction( unit %d, %s ) done", unit, request);
  return kWaitReplied;
}

// Sends a raw command and returns the number of reply bytes copied. A return of 0 can also be a
// good reply without data, so callers have to look at status. The command buffer is written as
// well: the service may rewrite the command, and the result is copied back over it.
uint32_t zelFPServiceHandler::sendCommandReceiveReply(int32_t* status, uint32_t unit, uint8_t* command,
                                                      uint32_t commandLen, uint8_t* reply,
                                                      uint32_t maxReplyLen, uint32_t timeoutMs) noexcept {
  int32_t localStatus;
  if (status == nullptr) status = &localStatus;
  if (commandLen > kPayloadSize) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendCommandReceiveReply( %d ) failed, commandLen %lu too long (%lu max)",
              static_cast<int>(unit), static_cast<unsigned long>(commandLen), static_cast<unsigned long>(kPayloadSize));
    return 0;
  }
  if (maxReplyLen > kPayloadSize) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendCommandReadReply( %d ) failed, maxReplyLen %lu too long (%lu max)",
              static_cast<int>(unit), static_cast<unsigned long>(maxReplyLen), static_cast<unsigned long>(kPayloadSize));
    return 0;
  }
  // A null pointer is accepted only together with a length of 0.
  if ((command == nullptr && commandLen > 0) || (reply == nullptr && maxReplyLen > 0)) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendCommandReceiveReply( %d ) failed, null buffer",
              static_cast<int>(unit));
    *status = status::invalidParameter;
    return 0;
  }
  auto cmd = std::make_unique<CommandBlock>();
  // A caller that wants no data still asks for 8 bytes. A reply of 2 bytes then passes the length
  // check of the transaction and is trimmed to 0 further down, and its status gets through. Asking
  // for 0 would have the same reply refused as too long.
  const uint32_t asked = maxReplyLen != 0 ? maxReplyLen : 8;
  clearBlock(*cmd, unit, kSendCommand, commandLen, asked);
  cmd->timeoutMs = timeoutMs;
  if (commandLen > 0) std::memcpy(cmd->payload, command, commandLen);
  std::memset(cmd->rPayload, 0, asked);
  *status = status::failed;
  // The wait here runs 100 ms longer than the time-out written in the block: with 1000 in the
  // block it is 1100, so an answer given right at the limit can still arrive.
  const uint32_t waited = _serviceCommandTransaction(*cmd, timeoutMs + 100, status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendCommandReceiveReply( %d ) failed, dwWait %lu",
              static_cast<int>(unit), static_cast<unsigned long>(waited));
    return 0;
  }
  // The type in cmd is now the one from the reply. Another type means the data isn't an answer to
  // a command, so none of it reaches the caller's buffers.
  if (cmd->requestType != kSendCommand) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendCommandReceiveReply, WTF ? cmd.requestType (%s) != %s)",
              requestTypeName(cmd->requestType), "SendCommand");
    *status = status::sensorDisconnected;
    return 0;
  }
  uint32_t n = cmd->lengthOut;
  if (n > maxReplyLen) {
    ZEL_TRACE(kSh, true, "zelFPServiceHandler::sendCommandReceiveReply, trimming reply from %lu to %lu bytes",
              static_cast<unsigned long>(n), static_cast<unsigned long>(maxReplyLen));
    n = maxReplyLen;
  }
  if (n > 0) std::memcpy(reply, cmd->rPayload, n);
  *status = cmd->status;
  // The copy back never exceeds the caller's buffer. If 6 bytes were sent and 4 come back, the
  // first 4 are overwritten and the last 2 stay as they were. This happens whatever status the
  // service reports.
  const uint32_t back = cmd->lengthIn < commandLen ? cmd->lengthIn : commandLen;
  if (back > 0) std::memcpy(command, cmd->payload, back);
  return n;
}

// Common path of the requests with a fixed layout. The reply area is zeroed for the length asked,
// so bytes that a short reply leaves out read as zero. txTimeoutMs limits only the wait on this
// side; the block carries kTypedServiceTimeoutMs. status must not be null.
uint32_t zelFPServiceHandler::typedRequest(CommandBlock& cmd, uint32_t unit, RequestType type,
                                           uint32_t lengthIn, uint32_t lengthOut, uint32_t txTimeoutMs,
                                           int32_t* status) noexcept {
  clearBlock(cmd, unit, type, lengthIn, lengthOut);
  if (lengthOut > 0) std::memset(cmd.rPayload, 0, lengthOut);
  *status = status::failed;
  return _serviceCommandTransaction(cmd, txTimeoutMs, status);
}

// Adds the type check to typedRequest. When replied is false, the result tells why and cmd must
// not be used. When it is true, the result is the service's own status, which may still be an
// error, so replied means only that the reply area belongs to this request.
int32_t zelFPServiceHandler::checkedRequest(CommandBlock& cmd, uint32_t unit, RequestType type,
                                            uint32_t lengthIn, uint32_t lengthOut, uint32_t txTimeoutMs,
                                            const char* mismatchFormat, bool* replied) noexcept {
  int32_t status = status::failed;
  *replied = false;
  // typedRequest clears the head only; the payload the caller put in stays.
  if (typedRequest(cmd, unit, type, lengthIn, lengthOut, txTimeoutMs, &status) != kWaitReplied) return status;
  if (cmd.requestType != type) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format must take two strings: the type received, then the type expected.
    ZEL_TRACE(kShErr, false, mismatchFormat, requestTypeName(cmd.requestType), requestTypeName(type));
#pragma GCC diagnostic pop
    return status::printError;
  }
  *replied = true;
  return cmd.status;
}

// Sends a control code as a 4-byte payload in host byte order and returns the length of the reply.
// The reply bytes stay in the local block; the caller gets their number and the status.
uint32_t zelFPServiceHandler::sendIOCTL(int32_t* status, uint32_t unit, uint32_t code,
                                        uint32_t timeoutMs) noexcept {
  int32_t localStatus;
  if (status == nullptr) status = &localStatus;
  auto cmd = std::make_unique<CommandBlock>();
  clearBlock(*cmd, unit, kSendIOCTL, 4, kPayloadSize);
  cmd->timeoutMs = timeoutMs;
  std::memcpy(cmd->payload, &code, 4);
  *status = status::failed;
  const uint32_t waited = _serviceCommandTransaction(*cmd, timeoutMs + 100, status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::sendIOCTL( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
    return 0;
  }
  *status = cmd->status;
  return cmd->lengthOut;
}

// The count comes back in the unitNumber field of the head, so the request has no payload in
// either direction. A result of 0 stands both for no units and for no answer; only the trace tells
// them apart. The label is used for tracing and may be null.
uint32_t zelFPServiceHandler::unitsAvailable(const char* label) noexcept {
  const char* who = label ? label : "";
  auto cmd = std::make_unique<CommandBlock>();
  int32_t status = status::failed;
  const uint64_t start = platform::performanceCounter();
  const uint32_t waited = typedRequest(*cmd, 0, kEnumerateUnits, 0, 0, 5000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::unitsAvailable( %s ), error, dwWait=%lu", who,
              static_cast<unsigned long>(waited));
    return 0;
  }
  ZEL_TRACE(kSh, true, "zelFPServiceHandler - EnumerateUnits sees %d units @ cmd.ticksOut %lu ticksIn %lu",
            static_cast<int>(cmd->unitNumber), static_cast<unsigned long>(cmd->ticksOut),
            static_cast<unsigned long>(cmd->ticksIn));
  uint32_t units = cmd->unitNumber;
  if (units == 0)
    ZEL_TRACE(kShErr, false,
              "zelFPServiceHandler::unitsAvailable: *** NO UNITS FOUND status=%ld, seq#In %ld seq#Out %ld ticksIn %lu ticksOut %lu ***",
              static_cast<long>(cmd->status), static_cast<long>(cmd->sequenceNumberIn),
              static_cast<long>(cmd->sequenceNumberOut), static_cast<unsigned long>(cmd->ticksIn),
              static_cast<unsigned long>(cmd->ticksOut));
  // The map has 8 slots; a larger count from the peer would drive callers past them.
  if (units > kMaxUnits) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::unitsAvailable( %s ), %lu units reported, using %lu", who,
              static_cast<unsigned long>(units), static_cast<unsigned long>(kMaxUnits));
    units = kMaxUnits;
  }
  const double seconds = static_cast<double>(platform::performanceCounter() - start) /
                         static_cast<double>(platform::performanceFrequency());
  ZEL_TRACE(kSh, true, "zelFPServiceHandler::unitsAvailable( %s ), %lu units found in %f seconds", who,
            static_cast<unsigned long>(units), seconds);
  return units;
}

// Only printReady counts as available. A unit with any other status and a service that didn't
// answer both give false.
bool zelFPServiceHandler::checkUnit(uint32_t unit) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, unit, kCheckUnit, 0, 0, 5000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::checkUnit( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
    return false;
  }
  const bool available = cmd->status == status::printReady;
  ZEL_TRACE(kSh, true, "zelFPServiceHandler::checkUnit( %d ), unit %s", static_cast<int>(unit),
            available ? "Available" : "NOT available");
  return available;
}

int32_t zelFPServiceHandler::openUnit(uint32_t unit, uint8_t disableFlashUpdate, uint8_t openB,
                                      bool longTimeout) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  // Filled in before typedRequest, which leaves the payload alone; the length of 2 passed there is
  // what sends these bytes.
  cmd->payload[0] = disableFlashUpdate;
  cmd->payload[1] = openB;
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, unit, kOpenUnit, 2, 0, longTimeout ? 10000 : 5000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::openUnit( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
  } else {
    status = cmd->status;
  }
  // Only a successful open changes the unit that registerTTAListener, unregisterTTAListener and
  // getSensorBaselines address. After a failed open they go on using the earlier one, at first the
  // unit given to the constructor.
  if (status == status::printReady)
    m_openUnit.store(unit);
  else
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::openUnit( %d ) failed, cmd.status %ld", static_cast<int>(unit),
              static_cast<long>(status));
  return status;
}

// Leaves m_openUnit as it is, so requests that take their unit from there still name the closed
// one.
int32_t zelFPServiceHandler::closeUnit(uint32_t unit) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, unit, kCloseUnit, 0, 0, 5000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::closeUnit( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
    return status;
  }
  return cmd->status;
}

// Waits up to 10 seconds for the reply, twice as long as closeUnit.
int32_t zelFPServiceHandler::resetUnit(uint32_t unit) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, unit, kResetUnit, 0, 0, 10000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::resetUnit( %d ) failed, dwWait %lu", static_cast<int>(unit),
              static_cast<unsigned long>(waited));
    return status;
  }
  return cmd->status;
}

// The record is handed out whenever the service replied, even with an error status, so callers
// should check the result first. The description is also kept in m_sensorText, with or without an
// out buffer; without a reply the earlier text stays.
int32_t zelFPServiceHandler::getVersionInfo(uint32_t unit, SensorInfoRecord* out) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  const int32_t status = checkedRequest(*cmd, unit, kGetSensorInfo, 0, sizeof(SensorInfoRecord), 2000,
                                        "zelFPServiceHandler::getVersionInfo, WTF ? cmd.requestType (%s) != %s",
                                        &replied);
  if (!replied) return status;
  SensorInfoRecord info;
  std::memcpy(&info, cmd->rPayload, sizeof info);
  // The terminating zero is only the peer's promise: both texts are cut inside their fields.
  info.description[kSensorTextSize - 1] = '\0';
  info.name[kSensorTextSize - 1] = '\0';
  if (out != nullptr) std::memcpy(out, &info, sizeof info);
  std::memcpy(m_sensorText, info.description, kSensorTextSize);
  return status;
}

// Decides whether an event name received from the service may be opened. It needs a terminator
// inside the field, the global prefix, at least one character after it and only letters, digits,
// underscore, dot or hyphen there. After the prefix, Evt_1.a passes and a/b fails at the slash.
// The name is written only on success, and a null pointer just asks for the check.
bool zelFPServiceHandler::acceptEventName(const char* field, uint32_t fieldSize, std::string* name) {
  if (field == nullptr || fieldSize == 0) return false;
  // Without a terminator inside the field, building the string would read past its end.
  const void* end = std::memchr(field, '\0', fieldSize);
  if (end == nullptr) return false;
  const std::string text(field, static_cast<const char*>(end));
  const std::string prefix = kGlobalPrefix;
  // The comparison of sizes also refuses the bare prefix. The prefix is matched exactly, so the
  // character test below can start behind it.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  // Single dots pass the character test, so a..b has to be caught here.
  if (text.find("..") != std::string::npos) return false;
  std::string mapped;
  // The mapped name is dropped; what counts is that the platform can map it at all.
  if (!platform::isOk(platform::mapObjectName(text, &mapped))) return false;
  if (name) *name = text;
  return true;
}

// Asks the service for a notification event, then opens it by the name in the reply. The result is
// the service's status: whether the event could be opened shows in the event itself and in the
// trace.
int32_t zelFPServiceHandler::registerNotificationHandle(platform::Event* eventOut, uint64_t* handleOut) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, 0, kAddNotificationClient, 0, sizeof(NotificationParams), 2000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kEnErr, false, "zelFPServiceHandler::registerNotificationHandle - service didn't respond");
    return status;
  }
  if (cmd->requestType != kAddNotificationClient) {
    ZEL_TRACE(kEnErr, false, "zelFPServiceHandler::registerNotificationHandle, WTF ? cmd.requestType (%s) != %s",
              requestTypeName(cmd->requestType), requestTypeName(kAddNotificationClient));
    return status::printError;
  }
  NotificationParams params;
  std::memcpy(&params, cmd->rPayload, sizeof params);
  // Given out before the name is checked, so a caller whose event name is refused still has the
  // handle it needs for unRegisterNotificationWindow.
  if (handleOut) *handleOut = params.opaqueHandle;
  std::string name;
  if (!acceptEventName(params.eventName, kEventNameSize, &name)) {
    // The name may have been refused for lacking a terminator, and the trace below prints it as a
    // string.
    params.eventName[kEventNameSize - 1] = '\0';
    ZEL_TRACE(kEnErr, false,
              "zelFPServiceHandler::registerNotificationHandle - refused event name %s, current cmd.rPayload.arParams.opaqueHandle is %" PRIu64,
              params.eventName, params.opaqueHandle);
    // A refused name must not look like a success, so an OK from the service becomes failed, while
    // an error of its own is passed on.
    return cmd->status == status::OK ? status::failed : cmd->status;
  }
  ZEL_TRACE(kEn, true, "zelFPServiceHandler::registerNotificationHandle - create Event named %s, size %lu sizehandle %lu",
            name.c_str(), static_cast<unsigned long>(sizeof(NotificationParams)), 8ul);
  // Without eventOut the event is opened in this local and goes away on return.
  platform::Event local;
  platform::Event& event = eventOut ? *eventOut : local;
  const platform::Status st = event.open(name);
  if (platform::isOk(st))
    ZEL_TRACE(kEn, true,
              "zelFPServiceHandler::registerNotificationHandle - created Event named %s OK, handle %" PRIu64
              ", current cmd.rPayload.arParams.opaqueHandle is %" PRIu64,
              name.c_str(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)), params.opaqueHandle);
  else
    ZEL_TRACE(kEnErr, false,
              "zelFPServiceHandler::registerNotificationHandle - failed to create event named %s, current cmd.rPayload.arParams.opaqueHandle is %" PRIu64
              " GetLastError=0x%08lx",
              name.c_str(), params.opaqueHandle, static_cast<unsigned long>(st));
  return cmd->status;
}

// The handle is the one registerNotificationHandle gave out. It travels in the same structure as
// there, with the event name left zero.
int32_t zelFPServiceHandler::unRegisterNotificationWindow(uint64_t handle) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  NotificationParams params{};
  params.opaqueHandle = handle;
  std::memcpy(cmd->payload, &params, sizeof params);
  int32_t status = status::failed;
  const uint32_t waited = typedRequest(*cmd, 0, kRemoveNotificationClient, sizeof params, 0, 2000, &status);
  if (waited != kWaitReplied) {
    ZEL_TRACE(kEnErr, false, "zelFPServiceHandler::unRegisterNotificationWindow, service did not respond");
    return status;
  }
  if (cmd->requestType != kRemoveNotificationClient) {
    ZEL_TRACE(kEnErr, false, "zelFPServiceHandler::unRegisterNotificationWindow, WTF ? cmd.requestType (%s) != %s",
              requestTypeName(cmd->requestType), requestTypeName(kRemoveNotificationClient));
    return status::printError;
  }
  return cmd->status;
}

// Addresses m_openUnit, which for the short-lived handler in TTA_Listener::start is the unit given
// to its constructor. The result covers a missing reply as well, so replied isn't looked at.
int32_t zelFPServiceHandler::registerTTAListener() noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  return checkedRequest(*cmd, m_openUnit.load(), kAddTTAListener, 0, 0, 2000,
                        "zelFPServiceHandler::registerTTAListener, WTF ? cmd.requestType (%s) != %s", &replied);
}

// Has to reach the same unit as the registration; TTA_Listener gets this by building both handlers
// with its own m_unit.
int32_t zelFPServiceHandler::unregisterTTAListener() noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  return checkedRequest(*cmd, m_openUnit.load(), kRmvTTAListener, 0, 0, 2000,
                        "zelFPServiceHandler::unregisterTTAListener, WTF ? cmd.requestType (%s) != %s", &replied);
}

// The buffer needs room for a whole SensorMap and may be null. It is left untouched without a
// reply or with a short one, but is filled from a full reply even if the status is an error.
int32_t zelFPServiceHandler::getSensorMap(void* buffer) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  const int32_t status = checkedRequest(*cmd, 0, kGetSensorMap, 0, sizeof(SensorMap), 2000,
                                        "zelFPServiceHandler::getSensorMap WTF ? cmd.requestType (%s) != %s", &replied);
  if (!replied) return status;
  // The zero fill behind a short reply would read as unit 0 in every slot.
  if (cmd->lengthOut < sizeof(SensorMap)) {
    ZEL_TRACE(kShErr, false, "zelFPServiceHandler::getSensorMap, short reply of %lu bytes (%lu expected)",
              static_cast<unsigned long>(cmd->lengthOut), static_cast<unsigned long>(sizeof(SensorMap)));
    return status::failed;
  }
  if (buffer != nullptr) std::memcpy(buffer, cmd->rPayload, sizeof(SensorMap));
  return status;
}

// Reads from the unit in m_openUnit. Unlike getSensorMap it takes a short reply, whose missing
// part reads as zeros.
int32_t zelFPServiceHandler::getSensorBaselines(SensorBaselines* out) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  const int32_t status =
      checkedRequest(*cmd, m_openUnit.load(), kGetSensorBaselines, 0, sizeof(SensorBaselines), 2000,
                     "zelFPServiceHandler::getSensorBaselines WTF ? cmd.requestType (%s) != %s", &replied);
  if (replied && out != nullptr) std::memcpy(out, cmd->rPayload, sizeof *out);
  return status;
}

// The settings are asked for with unit 0, whichever unit is open. As with the baselines, out is
// filled on any reply, so the result should be checked before use.
int32_t zelFPServiceHandler::getMouseEmulationSettings(MouseEmulationSettings* out) noexcept {
  auto cmd = std::make_unique<CommandBlock>();
  bool replied = false;
  const int32_t status =
      checkedRequest(*cmd, 0, kGetMouseEmulationSettings, 0, sizeof(MouseEmulationSettings), 2000,
                     "zelFPServiceHandler::getMouseEmulationSettings WTF ? cmd.requestType (%s) != %s", &replied);
  if (replied && out != nullptr) std::memcpy(out, cmd->rPayload, sizeof *out);
  return status;
}

// A null pointer is refused before anything is sent. The settings go into the payload first, which
// checkedRequest keeps, and the wait is 5000 ms against 2000 for reading them.
int32_t zelFPServiceHandler::setMouseEmulationSettings(const MouseEmulationSettings* in) noexcept {
  if (in == nullptr) return status::invalidParameter;
  auto cmd = std::make_unique<CommandBlock>();
  std::memcpy(cmd->payload, in, sizeof *in);
  bool replied = false;
  return checkedRequest(*cmd, 0, kSetMouseEmulationSettings, sizeof *in, 0, 5000,
                        "zelFPServiceHandler::setMouseEmulationSettings WTF ? cmd.requestType (%s) != %s", &replied);
}

}  // namespace zel
