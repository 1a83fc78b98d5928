// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/service_objects.h"

#include <cstdio>

namespace zel::service {
namespace {

using namespace protocol;

// Creates the named objects through which the service and its clients meet, and releases them
// again. create() works in a fixed order and stops at the first failure with a message in *error;
// what was made before that stays in its member until close(). The helpers turn the different
// creation calls into one pattern, a bool plus a message. close() empties the same members, and
// the per-unit entries themselves stay in their array.
std::string unitName(const char* format, uint32_t unit) {
  char name[280];
  std::snprintf(name, sizeof name, format, static_cast<unsigned long>(unit));
  return name;
}

bool makeEvent(platform::Event& event, const std::string& name, std::string* error) {
  // Manual reset means that a set event stays set until somebody resets it, which is why the
  // command thread has to reset its event after each wait.
  if (platform::isOk(event.create(name, platform::EventReset::manual, false))) return true;
  *error = "cannot create event " + name;
  return false;
}

bool makeMutex(platform::Mutex& mutex, const std::string& name, std::string* error) {
  if (platform::isOk(mutex.create(name))) return true;
  *error = "cannot create mutex " + name;
  return false;
}

bool makeCounter(std::unique_ptr<SharedCounter>& counter, const char* name, std::string* error) {
  // The counter is built first and asked afterwards, so after a failure the pointer holds an
  // invalid object, not null.
  counter = std::make_unique<SharedCounter>(name, 0, ObjectAccess::createOrOpen);
  if (counter->isValid()) return true;
  *error = std::string("cannot create counter ") + name;
  return false;
}

}  // namespace

bool ServiceObjects::create(std::string* error) {
  std::string ignored;
  // The helpers write through the pointer unchecked, so a null from the caller is replaced by a
  // local string whose text is dropped.
  if (error == nullptr) error = &ignored;
  const std::string global = kGlobalPrefix;
  if (!makeEvent(sendCommand, kSendCommandEventName, error)) return false;
  if (!makeEvent(receiveReply, kReceiveReplyEventName, error)) return false;
  if (!commandReply.Create(kCommandBlockSize, kCommandReplyBlockName, ObjectAccess::createOrOpen)) {
    *error = "cannot create the command block";
    return false;
  }
  // Clients open these mutexes by name, so the joined pieces are part of the protocol: changing
  // one makes a client look for another object.
  if (!makeMutex(serviceMutex, global + kServiceMutexPrefix + kServiceMutexName, error)) return false;
  if (!makeMutex(gate, global + kInitSegmentPrefix + kSuspendResumeMutexName, error)) return false;
  if (!makeCounter(suspendResumeCount, kSuspendResumeCountName, error)) return false;
  if (!makeCounter(inSuspendCount, kInSuspendCountName, error)) return false;
  if (!makeCounter(serviceShutdown, kServiceShutdownName, error)) return false;
  if (!makeCounter(sequenceNumber, kSequenceNumberName, error)) return false;
  // Every slot gets its objects whether or not a unit sits in it, so inserting a unit later needs
  // no new named object.
  for (uint32_t u = 0; u < kMaxUnits; ++u) {
    UnitObjects& o = units[u];
    if (!makeEvent(o.bulkRead, unitName(kBulkReadEventFormat, u), error)) return false;
    if (!makeEvent(o.bulkReadAvailable, unitName(kBulkReadAvailableEventFormat, u), error)) return false;
    o.bulkMailbox = std::make_unique<VSharedMemory>(kBulkMailboxSize, unitName(kBulkReadMailboxFormat, u).c_str(),
                                                    ObjectAccess::createOrOpen);
    if (!o.bulkMailbox->isValid()) {
      *error = "cannot create bulk-read mailbox " + std::to_string(u);
      return false;
    }
    // This name is joined by hand, not formatted: slot 3 gives the prefix followed by "_3".
    if (!makeEvent(o.tta, std::string(kTTAListenerEventPrefix) + "_" + std::to_string(u), error)) return false;
  }
  navMailbox = std::make_unique<VMailBox>(kNavMailboxName, kNavMailboxSize, ObjectAccess::createOrOpen);
  if (!navMailbox->isValid()) {
    *error = "cannot create the navigation mailbox";
    return false;
  }
  return true;
}

void ServiceObjects::close() {
  navMailbox.reset();
  for (UnitObjects& o : units) {
    o.tta.close();
    o.bulkMailbox.reset();
    o.bulkReadAvailable.close();
    o.bulkRead.close();
  }
  sequenceNumber.reset();
  suspendResumeCount.reset();
  inSuspendCount.reset();
  gate.close();
  serviceMutex.close();
  commandReply.Delete();
  receiveReply.close();
  sendCommand.close();
  // The shutdown counter goes last: clients still holding it keep seeing the service stopped.
  serviceShutdown.reset();
}

}  // namespace zel::service
