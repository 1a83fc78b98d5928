// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/notification_registry.h"

#include "platform/process.h"

namespace zel::service {

bool NotificationRegistry::add(uint32_t owner, uint64_t* token, std::string* eventName) {
  uint64_t ownerStart = 0;
  // The asking process waits for this reply, so it runs; one that does not could never be
  // told from a later process of the same id.
  if (!platform::processStartTime(owner, &ownerStart) && !platform::processRuns(owner, 0)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  dropDepartedLocked();
  const uint64_t t = m_nextToken++;
  // Only characters the library accepts in a served event name.
  const std::string name = "Global\\KelvarinNotification_" + std::to_string(platform::processId()) +
                           "_" + std::to_string(t);
  auto event = std::make_unique<platform::Event>();
  if (!platform::isOk(event->create(name, platform::EventReset::manual, false))) return false;
  m_registrations.emplace(t, Registration{owner, ownerStart, std::move(event)});
  *token = t;
  *eventName = name;
  return true;
}

bool NotificationRegistry::remove(uint64_t token) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_registrations.erase(token) > 0;
}

void NotificationRegistry::signalAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  dropDepartedLocked();
  for (auto& [token, registration] : m_registrations) registration.event->set();
}

size_t NotificationRegistry::dropDeparted() {
  std::lock_guard<std::mutex> lock(m_lock);
  return dropDepartedLocked();
}

size_t NotificationRegistry::dropDepartedLocked() {
  size_t dropped = 0;
  for (auto it = m_registrations.begin(); it != m_registrations.end();) {
    if (platform::processRuns(it->second.owner, it->second.ownerStart)) {
      ++it;
    } else {
      it = m_registrations.erase(it);  // closes the event
      ++dropped;
    }
  }
  return dropped;
}

size_t NotificationRegistry::size() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_registrations.size();
}

void NotificationRegistry::clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_registrations.clear();
}

}  // namespace zel::service
