// SPDX-License-Identifier: LGPL-2.1-or-later
// SensorGeometry: the parameter block of a simulated IR-rate sensor (FlexTapeID 4 or 6), the
// one set of values that the simulated unit serves, the raw line encoder writes by and the
// host's parser reads by.
//
//   const SensorGeometry g = kx7Geometry(4);
//   g.parameters[param::kImageFirst]   // 2: image channels 2 .. 241 (240 columns)
//   g.valid[i]                         // 1 for every parameter the sensor supplies
//
// The channels sit where the IR rate processor's rebuilt swipe line has them, so a raw line
// and the line the processor rebuilds from the parsed capture share every offset:
//
//   channel  line bytes  content                       parameter
//   0, 1     4, 5        S0, S1                        p32 = 0, p33 = 1
//   2..241   6..245      240 image channels            p10 = 2, p11 = 241
//   242..267 246..271    26 rate channels              p12 = 242, p13 = 267
//   268      272         rate gain                     p30 = 268
//   269      273         image gain                    p29 = 269
//   270, 271 274, 275    ADC offset, low and high byte p47 = 270, p48 = 271
//   280..284 284..288    inline anti-spoof readings    (fixed)
//
// The other values: p1 = 500 (time-stamp tick), p22 = mils between rate detectors (32 for
// FlexTapeID 4, 24 for 6: the mean spacing of the position table), p26 = 2 (finger-position
// minimum count), p34 = p35 = 0 (not mirrored, normal polarity), p42 = 500 (calibration
// wait, ms), p50 = 3 and p51 = 2 (finger-position thresholds at 4/8 and 2/8 of the range),
// p59 = 0 (no scrambling), p60 = 1 (ADC offset divisor), p65 = 0 (encryption value),
// p74 = 128 (ADC offset bias), p85 = 8 (one byte per image sample).
#pragma once

#include <array>
#include <cstdint>

#include "image/sensor_data.h"
#include "image/sensor_parameters.h"

namespace zel::sim {

struct SensorGeometry {
  uint16_t flexTapeID = 4;
  std::array<uint16_t, kSensorParameterCount> parameters{};
  std::array<uint8_t, kSensorParameterCount> valid{};
  // Name and description texts of the simulated sensor (what its info record carries).
  const char* name = "zelswipe simulated sensor";
  const char* description = "simulated IR rate swipe sensor";

  uint16_t at(uint32_t id) const { return id < kSensorParameterCount ? parameters[id] : 0; }
  // Sets the value and marks it valid.
  void set(uint32_t id, uint16_t value) {
    if (id < kSensorParameterCount) {
      parameters[id] = value;
      valid[id] = 1;
    }
  }
  uint32_t imageColumns() const { return at(param::kImageLast) - at(param::kImageFirst) + 1u; }
  uint32_t rateColumns() const { return at(param::kRateLast) - at(param::kRateFirst) + 1u; }
  uint32_t calColumns() const { return at(param::kCalLast) - at(param::kCalFirst) + 1u; }
};

// The block above for FlexTapeID 4 or 6 (any other ID gets the FlexTapeID 4 values and keeps
// its own ID).
SensorGeometry kx7Geometry(uint16_t flexTapeID = 4);

}  // namespace zel::sim
