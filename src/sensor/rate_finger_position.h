// SPDX-License-Identifier: LGPL-2.1-or-later
// RateFingerPosition: where a finger lies on a sensor, from one line of rate-detector bytes,
// with the hysteresis that keeps the count from flickering between calls.
//
//   RateFingerPosition finder;                  // one per sensor; edges start at 0
//   FingerPosition pos = finder.compute(bytes, n, parameters);
//
// Two thresholds between the smallest and largest byte (fractions (p51 + 2) / 2^p50 and
// p51 / 2^p50 of the range) each give an edge: walking from the last byte to the first, a
// score falls on a byte above the threshold and rises otherwise, and the edge is the index
// of the score's last maximum (the number of covered detectors when the finger lies over
// the first ones). The count follows the new edges only when both moved the same way, or
// when the edges disagree by more than 3; it must exceed p26 + 1 to count at all. Flags:
// bit 0 the finger covers every detector, bit 1 it covers about 500 mils (p22 mils apart).
// Not thread-safe: the caller serialises calls on one sensor.
#pragma once

#include <cstdint>

#include "sensor/sensor.h"

namespace zel {

class RateFingerPosition {
 public:
  // bytes[0 .. n-1]; parameters is the sensor's table of 122 values (p12/p13 the rate
  // columns, p50/p51 the thresholds, p26 the minimum count, p22 the detector spacing; a shift
  // of 32 or more counts as 31, rate columns the wrong way round as none, though configure
  // refuses such tables). Scale of the result = n.
  FingerPosition compute(const uint8_t* bytes, uint32_t n, const uint16_t* parameters);

 private:
  uint32_t m_edgeA = 0;
  uint32_t m_edgeB = 0;
  uint32_t m_lastCount = 0;
};

}  // namespace zel
