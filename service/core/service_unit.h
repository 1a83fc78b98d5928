// ServiceUnit: one sensor unit the service holds, in its unit-table slot. The simulated unit
// answers the unit requests; sensor commands, bulk reads and TTA hook in here as virtuals.
#pragma once

#include <atomic>
#include <cstdint>

#include "sensor/service_protocol.h"

namespace zel::service {

class ServiceUnit {
 public:
  explicit ServiceUnit(uint32_t unitNumber);
  virtual ~ServiceUnit() = default;
  ServiceUnit(const ServiceUnit&) = delete;
  ServiceUnit& operator=(const ServiceUnit&) = delete;

  uint32_t unitNumber() const noexcept { return m_unitNumber; }
  bool isOpen() const noexcept { return m_open.load(); }

  // Statuses as the library expects them: 103 opened / available, 100 done.
  virtual int32_t open(uint8_t disableFlashUpdate, uint8_t openB);
  virtual int32_t close();
  virtual int32_t reset();
  virtual void sensorInfo(protocol::SensorInfoRecord* out) const;
  virtual void baselines(protocol::SensorBaselines* out) const;
  // The map entry: unit number, then the service's own bytes.
  virtual void mapEntry(protocol::SensorMapEntry* out) const;

 private:
  const uint32_t m_unitNumber;
  std::atomic<bool> m_open{false};
};

}  // namespace zel::service
