// SPDX-License-Identifier: LGPL-2.1-or-later
// Captures for the processing tests: a cheap ring-pattern print swiped by the simulator, so a
// test gets a realistic capture in milliseconds without an image file.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "image/pgm_file.h"
#include "image/sensor_data.h"
#include "simulator/finger_model.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace zel::test {

// Rings around a core at a 9-pixel period inside a finger outline (tip at the top).
inline GrayPicture ringPrint(int width = 300, int height = 440) {
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.assign(static_cast<size_t>(width) * height, 255);
  const double cx = width / 2.0;
  const double half = width * 0.4;
  const double tipCentre = 20 + half;
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double dx = (x - cx) / half;
      const double dy = y < tipCentre ? (y - tipCentre) / half : 0.0;
      if (dx * dx + dy * dy > 1.0) continue;
      const double r = std::hypot(x - cx, (y - height * 0.45) * 1.2);
      noise = noise * 1103515245u + 12345u;
      const double grey = 128 + 100 * std::cos(2 * M_PI * r / 9.0) + ((noise >> 16) % 13) - 6;
      p.at(x, y) = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, grey))));
    }
  return p;
}

inline const sim::SwipeSimulator& ringSimulator() {
  static const sim::SwipeSimulator simulator(ringPrint());
  return simulator;
}

// A capture of the ring print swiped with the named profile (changed by `adjust` if given).
template <typename Adjust>
sim::SimulatedSwipe simulatedSwipe(const std::string& profile, Adjust adjust) {
  sim::SwipeDescription d;
  sim::profileByName(profile, &d);
  adjust(d);
  sim::SimulatedSwipe swipe;
  ringSimulator().Simulate(d, &swipe);
  return swipe;
}

inline sim::SimulatedSwipe simulatedSwipe(const std::string& profile) {
  return simulatedSwipe(profile, [](sim::SwipeDescription&) {});
}

inline void fillCapture(const sim::SimulatedSwipe& swipe, SensorData* sd) {
  sim::fillSensorData(swipe, sd);
}

}  // namespace zel::test
