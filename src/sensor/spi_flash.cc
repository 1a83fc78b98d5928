// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/spi_flash.h"

#include <new>

#include "sensor/sensor.h"

namespace zel {

// Reads the sensor's flash signature once, at construction, and keeps the sector sizes of the
// matching part.
std::unique_ptr<SPIFlash> SPIFlash::make(Sensor* sensor) {
  if (sensor == nullptr) return nullptr;
  return std::unique_ptr<SPIFlash>(new (std::nothrow) SPIFlash(sensor));
}

SPIFlash::SPIFlash(Sensor* sensor) : m_sensor(sensor) {
  uint8_t signature = 0;
  if (m_sensor == nullptr || !m_sensor->getFlashInfo(&signature)) return;
  for (const Geometry& part : kParts) {
    // Signature 0x13 matches 0x14202013, giving 65536 x 16 bytes; without a match both fields stay
    // 0.
    if ((part.identification & 0xFFu) == signature) {
      m_sectorSize = part.sectorSize;
      m_sectorCount = part.sectorCount;
      return;
    }
  }
}

}  // namespace zel
