// SPDX-License-Identifier: LGPL-2.1-or-later
// IdleLineSource: the raw lines of an empty simulated sensor (no finger on it), for as long
// as a unit is asked for them. Every call continues the noise and the time stamps of the
// last, so a unit that hands out idle lines between swipes streams one unbroken sensor.
//
//   IdleLineSource idle(kx7Geometry(4), seed);
//   std::vector<uint8_t> bytes;
//   idle.append(20, &bytes);           // 20 raw lines (292 bytes each, or packed per p85)
//
// The lines are the swipe model's empty lines: image columns at the no-skin level with the
// sensor's column offsets, rate channels at their no-skin profile (channel 1 raised, so that
// the finger position reads 0 and the rate processor's edge reads 1), S0/S1, gains, ADC
// offset and inline anti-spoof at their fixed readings, noise as in a swipe. The sensor's
// fixed spreads come from `seed`, as in SwipeDescription::seed.
// Not thread-safe: one source belongs to one unit.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "simulator/raw_line_encoder.h"
#include "simulator/sensor_geometry.h"
#include "simulator/swipe_simulator.h"

namespace zel::sim {

class IdleLineSource {
 public:
  IdleLineSource(const SensorGeometry& geometry, uint32_t seed, const RawEncodeOptions& options = {});

  // Appends `lines` idle lines to *out. False only when the geometry cannot be written or
  // does not have the simulated sensor's 240 image and 26 rate columns.
  bool append(uint32_t lines, std::vector<uint8_t>* out);
  // The idle lines as a capture (what parsing them gives), advancing like append.
  void fill(uint32_t lines, SensorData* sd);

  // The raw 16-bit time stamp the next line carries; a unit may set it to continue a swipe.
  uint16_t nextStamp() const;
  void setNextStamp(uint16_t raw);

 private:
  SensorGeometry m_geometry;
  RawEncodeOptions m_options;
  SensorSpreads m_spreads;
  double m_noSkin[kRateChannels + 1] = {};
  std::mt19937 m_rng;
  uint32_t m_stampBase = 0;  // raw stamp of line 0 of the current run
  uint32_t m_line = 0;       // lines since then
};

}  // namespace zel::sim
