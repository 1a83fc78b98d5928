// SPDX-License-Identifier: LGPL-2.1-or-later
// ServiceObjects: every named object the service serves, created before it reports running so
// that clients only ever open them: the command block and its two events, serviceMutex, the
// suspend/resume gate and counters, the per-unit bulk-read objects, the navigation mailbox and
// the TTA events.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "protocol/service_protocol.h"
#include "protocol/shared_counter.h"
#include "protocol/vmail_box.h"
#include "protocol/vshared_memory.h"

namespace zel::service {

struct UnitObjects {
  platform::Event bulkRead;
  platform::Event bulkReadAvailable;
  std::unique_ptr<VSharedMemory> bulkMailbox;
  platform::Event tta;
};

class ServiceObjects {
 public:
  // Creates everything; false (and a message in *error) if any object cannot be made.
  bool create(std::string* error);
  void close();

  platform::Event sendCommand;
  platform::Event receiveReply;
  VSharedMemory commandReply;
  platform::Mutex serviceMutex;
  platform::Mutex gate;
  std::unique_ptr<SharedCounter> suspendResumeCount;
  std::unique_ptr<SharedCounter> inSuspendCount;
  std::unique_ptr<SharedCounter> serviceShutdown;
  std::unique_ptr<SharedCounter> sequenceNumber;
  std::unique_ptr<VMailBox> navMailbox;
  std::array<UnitObjects, protocol::kMaxUnits> units;
};

}  // namespace zel::service
