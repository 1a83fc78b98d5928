// SPDX-License-Identifier: LGPL-2.1-or-later
// UnitTable: the service's eight unit slots. Unit n always sits in slot n, because listeners
// receive slot indices as unit numbers. Thread-safe: the control side inserts and removes while
// the command thread serves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>

#include "service/core/service_unit.h"

namespace zel::service {

class UnitTable {
 public:
  using UnitFactory = std::function<std::shared_ptr<ServiceUnit>(uint32_t unit)>;

  UnitTable();

  // Makes the units that insert() puts in (default: the simulated ServiceUnit).
  void setFactory(UnitFactory factory);

  // Adds a unit kind that insert() can name ("plain" is the default factory's).
  void registerKind(const std::string& name, UnitFactory factory);
  bool knowsKind(const std::string& name) const;
  // The kind insert() makes when it is given none (initially the default factory's).
  bool setDefaultKind(const std::string& name);

  // False for a unit number above 7, an occupied slot or a kind not registered. An empty kind
  // is the default factory's.
  bool insert(uint32_t unit, const std::string& kind = std::string());
  // Puts an existing unit back into its empty slot (a unit re-plugged after a reset).
  bool put(std::shared_ptr<ServiceUnit> unit);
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
  std::map<std::string, UnitFactory> m_kinds;
  std::string m_defaultKind;
};

}  // namespace zel::service
