// SPDX-License-Identifier: LGPL-2.1-or-later
// NotificationRegistry: the clients registered for change notifications. Each registration
// gets a token the service makes up and an event the service creates and names; every unit
// arrival or departure, suspend and resume sets all of them.
//
// A registration belongs to the process that asked for it (its id and start time, so a later
// process with the same id is not taken for it). A client that dies without unregistering
// would keep its event (a descriptor and an object file here) for good, so registrations of
// processes that no longer run are dropped, and their events closed, whenever the clients are
// told of a change and whenever the service sweeps (dropDeparted). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/named_event.h"

namespace zel::service {

class NotificationRegistry {
 public:
  // Creates the event of a new registration for process `owner`; false when it cannot be
  // created or the owner does not run.
  bool add(uint32_t owner, uint64_t* token, std::string* eventName);
  bool remove(uint64_t token);
  // Sets the event of every registration whose process still runs (the others are dropped).
  void signalAll();
  // Drops the registrations of processes that have ended; returns how many went.
  size_t dropDeparted();
  size_t size() const;
  void clear();

 private:
  struct Registration {
    uint32_t owner = 0;
    uint64_t ownerStart = 0;
    std::unique_ptr<platform::Event> event;
  };
  size_t dropDepartedLocked();

  mutable std::mutex m_lock;
  uint64_t m_nextToken = 1;
  std::map<uint64_t, Registration> m_registrations;
};

}  // namespace zel::service
