// SPDX-License-Identifier: LGPL-2.1-or-later
// Flex captures for the processing tests: the ring-pattern print swiped by the flex simulator.
#pragma once

#include <string>

#include "image/processing/swipe_fixture.h"
#include "image/sensor_data.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace zel::test {

inline const sim::FlexSwipeSimulator& flexRingSimulator() {
  static const sim::FlexSwipeSimulator simulator(ringPrint(420, 460));
  return simulator;
}

// A capture of the named flex profile, changed by `adjust`.
template <typename Adjust>
SensorData flexCapture(const std::string& profile, Adjust adjust, sim::FlexGroundTruth* truth = nullptr) {
  sim::FlexSwipeDescription d;
  EXPECT_TRUE(sim::flexProfileByName(profile, &d)) << profile;
  adjust(d);
  SensorData sd;
  std::string error;
  EXPECT_TRUE(flexRingSimulator().Simulate(d, &sd, truth, &error)) << error;
  return sd;
}

inline SensorData flexCapture(const std::string& profile, sim::FlexGroundTruth* truth = nullptr) {
  return flexCapture(profile, [](sim::FlexSwipeDescription&) {}, truth);
}

}  // namespace zel::test
