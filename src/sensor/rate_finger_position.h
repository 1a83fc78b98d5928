// RateFingerPosition: where the finger's edge lies along the rate detectors, from one reading
// of the rate bytes, with the hysteresis that keeps the count from jumping between two edges.
// One object per sensor (it remembers the previous edges); not locked, callers serialise.
#pragma once

#include <cstdint>

#include "sensor/sensor.h"

namespace zel {

class RateFingerPosition {
 public:
  // `bytes[0..n-1]` are the rate-detector bytes; `parameters` the sensor's table (122 values):
  // p12/p13 give the rate columns, p50/p51 the thresholds, p26 the minimum count, p22 the
  // detector spacing. A shift p50 of 32 or more is taken as 31 (configure refuses such tables).
  FingerPosition compute(const uint8_t* bytes, uint32_t n, const uint16_t* parameters);

 private:
  int32_t m_edgeA = 0;
  int32_t m_edgeB = 0;
  uint8_t m_lastCount = 0;
};

}  // namespace zel
