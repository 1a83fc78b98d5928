// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/service_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/sensor_data.h"
#include "protocol/status_codes.h"
#include "simulator/idle_line_source.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/sensor_geometry.h"

namespace zel::service {
namespace {

// Channel readings (sensor byte - 128) of a resting finger.
constexpr float kSkinRate = 52.0f;
// Peak of the wave that idleLines() draws: readings swing from -60 to 60, which are sensor bytes
// 68 to 188.
constexpr float kSkinImage = 60.0f;

}  // namespace

ServiceUnit::ServiceUnit(uint32_t unitNumber) : m_unitNumber(unitNumber) {}

ServiceUnit::~ServiceUnit() = default;

// Both arguments are ignored and opening cannot fail; a repeated open gives the same status.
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
  // Clearing first gives the fields not set below a defined value. snprintf cuts a text that is
  // too long and still terminates it.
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

sim::SensorGeometry ServiceUnit::geometry() const { return sim::kx7Geometry(4); }

// Fills a capture, encodes it and copies the result to `out`, which must hold `lines` times the
// line size: 10 lines of 292 bytes need 2920.
void ServiceUnit::idleLines(bool fingerOn, uint32_t lines, uint8_t* out) {
  const size_t bytes = size_t{lines} * protocol::kBulkLineSize;
  std::lock_guard<std::mutex> lock(m_idleLock);
  const sim::SensorGeometry g = geometry();
  // Made on first use and then kept, because a new source would restart the noise and time stamps.
  // The lock covers it as calls advance it.
  if (!m_idle) m_idle = std::make_unique<sim::IdleLineSource>(g, m_unitNumber + 1);
  SensorData sd;
  m_idle->fill(lines, &sd);
  if (fingerOn) {
    // Skin over every rate detector, ridges about 9 columns apart under the image line.
    VArrayBufferLock rate(sd.RateDataChannel());
    for (uint32_t r = 0; r < rate.rows(); ++r)
      for (uint32_t c = 0; c < rate.cols(); ++c) rate.at(r, c) = kSkinRate;
    VArrayBufferLock image(sd.ImageData());
    // In row 0, column 2 gives round(60 * sin(1.396)) = 59. Each row shifts the phase by a tenth
    // of a column, so the ridges lean by one column in ten rows.
    for (uint32_t r = 0; r < image.rows(); ++r)
      for (uint32_t c = 0; c < image.cols(); ++c)
        image.at(r, c) = std::round(kSkinImage * std::sin(6.2831853 * (c + r * 0.1) / 9.0));
  }
  std::vector<uint8_t> stream;
  // A failed encoding is not reported: the empty stream makes the whole output zero.
  if (!sim::encodeCapture(sd, g, {}, &stream)) stream.clear();
  // Packed lines are shorter: the rest stays 0.
  const size_t n = std::min(stream.size(), bytes);
  std::memcpy(out, stream.data(), n);
  std::memset(out + n, 0, bytes - n);
}

// Only the status is set; the rest of the reply stays as the dispatcher passed it in.
void ServiceUnit::command(ServiceRequest& request) { request.out.status = status::notImplemented; }

void ServiceUnit::ioctl(ServiceRequest& request) { request.out.status = status::notImplemented; }

}  // namespace zel::service
