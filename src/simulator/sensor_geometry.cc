// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/sensor_geometry.h"

namespace zel::sim {

// Builds the parameter block that says where each reading sits in a raw line. Each call to set
// stores a value and marks it valid, so parameters not named here stay 0 and invalid. Any ID
// except 6 takes the detector spacing of 32.
SensorGeometry kx7Geometry(uint16_t flexTapeID) {
  SensorGeometry g;
  g.flexTapeID = flexTapeID;
  g.set(param::kTimeStampTick, 500);
  g.set(param::kCalFirst, 0);
  g.set(param::kCalLast, 1);
  g.set(param::kImageFirst, 2);
  // Both ends are included: 241 - 2 + 1 gives 240 columns, so the rate channels cannot start
  // before 242.
  g.set(param::kImageLast, 241);
  g.set(param::kRateFirst, 242);
  g.set(param::kRateLast, 267);
  g.set(param::kRateGainChannel, 268);
  g.set(param::kImageGainChannel, 269);
  g.set(param::kAdcOffsetLow, 270);
  g.set(param::kAdcOffsetHigh, 271);
  // Mean spacing of the rate channels in mils (25 position units to the mil).
  g.set(param::kMilsBetweenRateDetectors, flexTapeID == 6 ? 24 : 32);
  g.set(param::kFingerMinimumCount, 2);
  g.set(param::kImageMirrored, 0);
  g.set(param::kPolarityReversed, 0);
  g.set(param::kCalibrationWait, 500);
  g.set(param::kFingerThresholdShift, 3);
  g.set(param::kFingerThreshold, 2);
  g.set(param::kDataEncryption, 0);
  g.set(param::kOffsetDivisor, 1);
  g.set(param::kEncryptionValue, 0);
  g.set(param::kAdcOffsetBias, 128);
  g.set(param::kBitsPerImageSample, 8);
  return g;
}

}  // namespace zel::sim
