// NotificationRegistry: the clients registered for change notifications. Each registration
// gets a token the service makes up and an event the service creates and names; every unit
// arrival or departure, suspend and resume sets all of them. Thread-safe.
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
  // Creates the event of a new registration; false when it cannot be created.
  bool add(uint64_t* token, std::string* eventName);
  bool remove(uint64_t token);
  void signalAll();
  size_t size() const;
  void clear();

 private:
  mutable std::mutex m_lock;
  uint64_t m_nextToken = 1;
  std::map<uint64_t, std::unique_ptr<platform::Event>> m_events;
};

}  // namespace zel::service
