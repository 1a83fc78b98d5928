// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated swipe as a capture container.
#pragma once

#include "simulator/swipe_simulator.h"

namespace zel {
class SensorData;
}

namespace zel::sim {

// Fills a capture container the way the sensor's raw data parser would.
void fillSensorData(const SimulatedSwipe& swipe, SensorData* sd);

}  // namespace zel::sim
