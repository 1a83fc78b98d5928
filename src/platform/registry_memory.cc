// SPDX-License-Identifier: LGPL-2.1-or-later
// Headless registry: both roots held in memory (for tests).
#include <mutex>

#include "platform/registry.h"
#include "platform/registry_hive.h"

namespace zel::platform {

namespace {

// Serves registry calls from two in-memory hives, one for the local machine and one for the other
// root, so nothing outlives the object. Each public method holds the one lock for its whole run,
// since Hive has none of its own, and getValue copies its result out before releasing it.
class MemoryRegistry final : public Registry {
 public:
  Status keyExists(RegistryRoot root, const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return hive(root).hasKey(path) ? Status::ok : Status::notFound;
  }
  Status ensureKey(RegistryRoot root, const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    hive(root).addKey(path);
    return Status::ok;
  }
  Status getValue(RegistryRoot root, const std::string& path, const std::string& name,
                  RegistryValue* value) override {
    std::lock_guard<std::mutex> guard(m_lock);
    const RegistryValue* v = hive(root).findValue(path, name);
    if (v == nullptr) return Status::notFound;
    *value = *v;
    return Status::ok;
  }
  Status setValue(RegistryRoot root, const std::string& path, const std::string& name,
                  const RegistryValue* value) override {
    std::lock_guard<std::mutex> guard(m_lock);
    // Hive::setValue also returns false for a write that changes nothing, so a missing value is
    // detected beforehand.
    if (value == nullptr && hive(root).findValue(path, name) == nullptr) return Status::notFound;
    hive(root).setValue(path, name, value);
    return Status::ok;
  }

 private:
  // Callers must hold m_lock for as long as they use the reference.
  detail::Hive& hive(RegistryRoot root) {
    return root == RegistryRoot::localMachine ? m_machine : m_user;
  }
  std::mutex m_lock;
  detail::Hive m_machine;
  detail::Hive m_user;
};

}  // namespace

std::unique_ptr<Registry> Registry::createInMemory() { return std::make_unique<MemoryRegistry>(); }

}  // namespace zel::platform
