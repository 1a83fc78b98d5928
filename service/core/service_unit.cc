#include "service/core/service_unit.h"

#include <cstdio>
#include <cstring>

#include "protocol/status_codes.h"

namespace zel::service {

ServiceUnit::ServiceUnit(uint32_t unitNumber) : m_unitNumber(unitNumber) {}

int32_t ServiceUnit::open(uint8_t, uint8_t) {
  m_open.store(true);
  return status::printReady;
}

int32_t ServiceUnit::close() {
  m_open.store(false);
  return status::OK;
}

int32_t ServiceUnit::reset() { return status::OK; }

void ServiceUnit::sensorInfo(protocol::SensorInfoRecord* out) const {
  std::memset(out, 0, sizeof *out);
  out->versionWords[0] = 1;
  out->sensorInfoWord = 1;
  std::snprintf(out->description, sizeof out->description, "Simulated Kelvarin sensor, unit %u",
                static_cast<unsigned>(m_unitNumber));
  std::snprintf(out->name, sizeof out->name, "Kelvarin KX7 Fingerprint Sensor (simulated)");
}

void ServiceUnit::baselines(protocol::SensorBaselines* out) const {
  std::memset(out, 0, sizeof *out);  // a simulated unit holds no baselines
}

void ServiceUnit::mapEntry(protocol::SensorMapEntry* out) const {
  std::memset(out, 0, sizeof *out);
  out->unitNumber = m_unitNumber;
}

void ServiceUnit::command(ServiceRequest& request) { request.out.status = status::notImplemented; }

void ServiceUnit::ioctl(ServiceRequest& request) { request.out.status = status::notImplemented; }

}  // namespace zel::service
