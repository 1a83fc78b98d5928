// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/unit_table.h"

#include <cstring>

namespace zel::service {

// Holds at most one unit per slot, with the slots, kinds and factories guarded by one lock.
// insert() builds a unit from the wanted or default kind, while put() places an existing one, and
// neither replaces a unit already there. get() shares ownership, so a removed unit lives on until
// its last user lets go. Until setFactory() is called, the factory makes plain units.
UnitTable::UnitTable()
    : m_factory([](uint32_t unit) { return std::make_shared<ServiceUnit>(unit); }) {}

void UnitTable::setFactory(UnitFactory factory) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_factory = std::move(factory);
}

void UnitTable::registerKind(const std::string& name, UnitFactory factory) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_kinds[name] = std::move(factory);
}

bool UnitTable::knowsKind(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return name.empty() || name == "plain" || m_kinds.count(name) != 0;
}

bool UnitTable::setDefaultKind(const std::string& name) {
  // knowsKind() takes the lock itself, so it must run before the lock below: std::mutex is not
  // recursive.
  if (!knowsKind(name)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_defaultKind = name;
  return true;
}

bool UnitTable::insert(uint32_t unit, const std::string& wanted) {
  if (unit >= protocol::kMaxUnits) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  const std::string& kind = wanted.empty() ? m_defaultKind : wanted;
  if (m_slots[unit]) return false;
  if (kind.empty()) {
    m_slots[unit] = m_factory(unit);
  } else if (kind == "plain") {
    m_slots[unit] = std::make_shared<ServiceUnit>(unit);
  } else {
    const auto found = m_kinds.find(kind);
    if (found == m_kinds.end()) return false;
    // The factory runs under the table's lock, so it must not call back into the table.
    m_slots[unit] = found->second(unit);
  }
  // A factory that returns null leaves the slot empty, and the insert fails.
  return m_slots[unit] != nullptr;
}

bool UnitTable::put(std::shared_ptr<ServiceUnit> unit) {
  if (!unit || unit->unitNumber() >= protocol::kMaxUnits) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_slots[unit->unitNumber()]) return false;
  m_slots[unit->unitNumber()] = std::move(unit);
  return true;
}

bool UnitTable::remove(uint32_t unit) {
  if (unit >= protocol::kMaxUnits) return false;
  // Declared outside the locked block so that a unit whose last owner this is gets destroyed after
  // the lock is released.
  std::shared_ptr<ServiceUnit> gone;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    gone = std::move(m_slots[unit]);
  }
  return gone != nullptr;
}

std::shared_ptr<ServiceUnit> UnitTable::get(uint32_t unit) const {
  if (unit >= protocol::kMaxUnits) return nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  return m_slots[unit];
}

uint32_t UnitTable::count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  uint32_t n = 0;
  for (const auto& slot : m_slots) n += slot ? 1 : 0;
  return n;
}

void UnitTable::fillMap(protocol::SensorMap* map) const {
  std::lock_guard<std::mutex> lock(m_lock);
  uint32_t n = 0;
  for (uint32_t i = 0; i < protocol::kMaxUnits; ++i) {
    protocol::SensorMapEntry& entry = map->entries[i];
    if (m_slots[i]) {
      m_slots[i]->mapEntry(&entry);
      // The slot index overrides whatever number the unit's own mapEntry() wrote.
      entry.unitNumber = i;
      ++n;
    } else {
      std::memset(&entry, 0, sizeof entry);
      // Zero is a valid unit number, so a cleared entry needs this mark to read as empty.
      entry.unitNumber = protocol::kEmptyUnit;
    }
  }
  map->unitCount = n;
}

}  // namespace zel::service
