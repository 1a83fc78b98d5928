// SPDX-License-Identifier: LGPL-2.1-or-later
// SPIFlash: the serial NOR flash part on a sensor's board, identified by the one-byte
// signature the sensor reports and looked up in a fixed geometry table. It only identifies the
// part; nothing here reads, writes or erases it.
#pragma once

#include <cstdint>
#include <memory>

namespace zel {

class Sensor;

class SPIFlash {
 public:
  // Null for a null sensor; otherwise the part identified at once. The sensor is not owned
  // and must outlive the object.
  static std::unique_ptr<SPIFlash> make(Sensor* sensor);

  explicit SPIFlash(Sensor* sensor);
  Sensor* sensor() const { return m_sensor; }
  int32_t sectorSize() const { return m_sectorSize; }
  int32_t sectorCount() const { return m_sectorCount; }
  // Bytes; 0 for an unknown part or a sensor that cannot answer.
  uint32_t totalSize() const {
    return static_cast<uint32_t>(m_sectorSize) * static_cast<uint32_t>(m_sectorCount);
  }

  struct Geometry {
    uint32_t identification;  // low byte: signature; above it the part's JEDEC id
    int32_t sectorSize;
    int32_t sectorCount;
  };
  static constexpr Geometry kParts[] = {
      {0x10202005u, 32768, 2},   {0x11202010u, 32768, 4},   {0x12202011u, 65536, 4},
      {0x13202012u, 65536, 8},   {0x14202013u, 65536, 16},  {0x15202014u, 65536, 32},
      {0x16202015u, 65536, 64},  {0x17202016u, 65536, 128},
  };

 private:
  Sensor* m_sensor;
  int32_t m_sectorSize = 0;
  int32_t m_sectorCount = 0;
};

}  // namespace zel
