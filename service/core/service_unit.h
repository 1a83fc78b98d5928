// SPDX-License-Identifier: LGPL-2.1-or-later
// ServiceUnit: one sensor unit the service holds, in its unit-table slot. The simulated unit
// answers the unit requests; sensor kinds override the virtuals (sensor commands and control
// codes arrive whole, as the dispatcher's request, so a unit may shape its own reply).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/service_protocol.h"
#include "service/core/command_dispatcher.h"

namespace zel::sim {
struct SensorGeometry;
class IdleLineSource;
}  // namespace zel::sim

namespace zel::service {

class BulkReadEngine;

class ServiceUnit {
 public:
  explicit ServiceUnit(uint32_t unitNumber);
  virtual ~ServiceUnit();
  ServiceUnit(const ServiceUnit&) = delete;
  ServiceUnit& operator=(const ServiceUnit&) = delete;

  uint32_t unitNumber() const noexcept { return m_unitNumber; }
  bool isOpen() const noexcept { return m_open.load(); }

  // Statuses as the library expects them: 103 opened / available, 100 done.
  virtual int32_t open(uint8_t disableFlashUpdate, uint8_t openB);
  virtual int32_t close();
  virtual int32_t reset();
  // After a successful reset the service takes the unit out of its slot and puts it back this
  // many ms later (0: it stays).
  virtual uint32_t replugAfterResetMs() const { return 0; }
  // The kind's name, as `insert N --kind NAME` gives it.
  virtual const char* kindName() const { return "plain"; }
  // False when the sensor info cannot be read now (the request fails).
  virtual bool sensorInfoAvailable() { return true; }
  virtual void sensorInfo(protocol::SensorInfoRecord* out) const;
  virtual void baselines(protocol::SensorBaselines* out) const;
  // The map entry: unit number, then the service's own bytes.
  virtual void mapEntry(protocol::SensorMapEntry* out) const;
  // SendCommand and SendIOCTL for this unit; the simulated unit knows none (-3).
  virtual void command(ServiceRequest& request);
  virtual void ioctl(ServiceRequest& request);

  // The parameter block its raw lines are written by (the simulated IR-rate sensor's).
  virtual sim::SensorGeometry geometry() const;
  // The raw lines (292 bytes each) the unit shows while no swipe is read, continuing the noise
  // and time stamps of the last call: the simulator's empty-sensor lines, or with a finger
  // resting on it every rate detector covered and ridges under the image line. Short reads
  // (baselines, finger position, single lines) get these.
  virtual void idleLines(bool fingerOn, uint32_t lines, uint8_t* out);

  // The bulk-read engine of the unit's slot while the unit sits there (queue swipes on it);
  // null before insertion and after removal.
  BulkReadEngine* bulkReads() const noexcept { return m_bulkReads.load(); }
  void setBulkReads(BulkReadEngine* engine) noexcept { m_bulkReads.store(engine); }

  // True while a bulk read of this unit runs (set by the engine). Navigation reports are not
  // queued then: the read has the sensor.
  bool bulkReadActive() const noexcept { return m_bulkReadActive.load(); }
  void setBulkReadActive(bool on) noexcept { m_bulkReadActive.store(on); }

  // Registrations of TTA listeners for this unit (of any client): one client's unregister
  // leaves the others listening. An unregister without a registration changes nothing.
  void addTTAListener() noexcept { m_ttaListeners.fetch_add(1); }
  void removeTTAListener() noexcept {
    uint32_t n = m_ttaListeners.load();
    while (n > 0 && !m_ttaListeners.compare_exchange_weak(n, n - 1)) {
    }
  }
  uint32_t ttaListeners() const noexcept { return m_ttaListeners.load(); }
  bool ttaListening() const noexcept { return ttaListeners() > 0; }

 private:
  const uint32_t m_unitNumber;
  std::atomic<bool> m_open{false};
  std::atomic<uint32_t> m_ttaListeners{0};
  std::atomic<bool> m_bulkReadActive{false};
  std::atomic<BulkReadEngine*> m_bulkReads{nullptr};
  std::mutex m_idleLock;
  std::unique_ptr<sim::IdleLineSource> m_idle;
};

}  // namespace zel::service
