// UnitTable: the service's eight unit slots. Unit n always sits in slot n, because listeners
// receive slot indices as unit numbers. Thread-safe: the control side inserts and removes while
// the command thread serves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "service/core/service_unit.h"

namespace zel::service {

class UnitTable {
 public:
  using UnitFactory = std::function<std::shared_ptr<ServiceUnit>(uint32_t unit)>;

  UnitTable();

  // Makes the units that insert() puts in (default: the simulated ServiceUnit).
  void setFactory(UnitFactory factory);

  // False for a unit number above 7 or an occupied slot.
  bool insert(uint32_t unit);
  // False for an empty slot.
  bool remove(uint32_t unit);

  // The unit in slot `unit`, or null.
  std::shared_ptr<ServiceUnit> get(uint32_t unit) const;
  uint32_t count() const;

  // Fills the map's head word 0 and the eight entries (counters are the caller's).
  void fillMap(protocol::SensorMap* map) const;

 private:
  mutable std::mutex m_lock;
  std::array<std::shared_ptr<ServiceUnit>, protocol::kMaxUnits> m_slots;
  UnitFactory m_factory;
};

}  // namespace zel::service
