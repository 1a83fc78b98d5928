#include "service/core/notification_registry.h"

#include "platform/process.h"

namespace zel::service {

bool NotificationRegistry::add(uint64_t* token, std::string* eventName) {
  std::lock_guard<std::mutex> lock(m_lock);
  const uint64_t t = m_nextToken++;
  // Only characters the library accepts in a served event name.
  const std::string name = "Global\\KelvarinNotification_" + std::to_string(platform::processId()) +
                           "_" + std::to_string(t);
  auto event = std::make_unique<platform::Event>();
  if (!platform::isOk(event->create(name, platform::EventReset::manual, false))) return false;
  m_events.emplace(t, std::move(event));
  *token = t;
  *eventName = name;
  return true;
}

bool NotificationRegistry::remove(uint64_t token) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events.erase(token) > 0;
}

void NotificationRegistry::signalAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [token, event] : m_events) event->set();
}

size_t NotificationRegistry::size() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events.size();
}

void NotificationRegistry::clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_events.clear();
}

}  // namespace zel::service
