// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex unit serves the baselines of the sensor its swipes come from: what its idle lines
// and the empty lines of its swipes read at rest, so that the anti-spoof test's baseline
// measures are taken from the sensor that made the capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "protocol/service_protocol.h"
#include "service/core/kx7_unit.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace zel {
namespace {

using protocol::kBulkLineSize;

// Mean of byte `b` over the lines (292 bytes each) that `use` picks.
template <typename Pick>
double meanOf(const uint8_t* lines, size_t count, uint32_t b, Pick use) {
  double sum = 0;
  size_t n = 0;
  for (size_t l = 0; l < count; ++l)
    if (use(l)) sum += lines[l * kBulkLineSize + b], ++n;
  return n > 0 ? sum / static_cast<double>(n) : -1.0;
}

TEST(FlexUnit, ServedBaselinesAreWhatTheSensorReadsAtRest) {
  service::Kx7Unit unit(0, service::flexKx7Geometry());
  protocol::SensorBaselines served;
  unit.baselines(&served);
  ASSERT_EQ(served.present, 1u);

  // The anti-spoof test runs only when both drive measures exceed 25.
  double m2 = 0, m1 = 0;
  for (uint32_t b = 280; b <= 285; ++b) m2 += served.powerUp[b] - served.driveOff[b];
  for (uint32_t b = 50; b <= 149; ++b) m1 += served.altPowerUp[b] - served.altDriveOff[b];
  EXPECT_EQ(m2 / 6, 60);
  EXPECT_NEAR(m1 / 100, 72, 1);

  // Idle lines: the image (bytes 6 ... 271) at the power-up baseline of each column.
  constexpr size_t kIdle = 200;
  std::vector<uint8_t> idle(kIdle * kBulkLineSize);
  unit.idleLines(false, kIdle, idle.data());
  for (uint32_t b = 6; b < 272; ++b)
    ASSERT_NEAR(meanOf(idle.data(), kIdle, b, [](size_t) { return true; }), served.powerUp[b], 0.5) << "byte " << b;

  // A swipe of the unit's sensor: it carries the same drive-on baselines, and its lines without
  // the finger (image and alternative lines) read them too.
  sim::SynthesisOptions print;
  print.seed = 3;
  print.iterations = 3;
  const sim::FlexSwipeSimulator simulator(sim::synthesiseFingerprint(print));
  sim::FlexSwipeDescription d;
  ASSERT_TRUE(sim::flexProfileByName("normal", &d));
  sim::FlexSimulatedSwipe swipe;
  std::string error;
  ASSERT_TRUE(simulator.Simulate(d, &swipe, &error)) << error;
  EXPECT_EQ(swipe.baselines[static_cast<int>(Baseline::PowerUp)],
            std::vector<uint8_t>(served.powerUp, served.powerUp + kBulkLineSize));
  EXPECT_EQ(swipe.baselines[static_cast<int>(Baseline::AltPowerUp)],
            std::vector<uint8_t>(served.altPowerUp, served.altPowerUp + kBulkLineSize));

  const size_t lines = static_cast<size_t>(swipe.lines);
  const size_t altLines = swipe.alt.size() / kBulkLineSize;
  std::vector<uint8_t> image(lines * kBulkLineSize, 0);
  for (size_t l = 0; l < lines; ++l)
    for (int c = 0; c < sim::kFlexColumns; ++c)
      image[l * kBulkLineSize + 6 + c] = static_cast<uint8_t>(swipe.image[l * sim::kFlexColumns + c] + 128);
  auto empty = [&](size_t l) { return swipe.track.touching[l] == 0; };
  // Alternative line k follows line 8k + 7.
  auto emptyAlt = [&](size_t k) { return swipe.track.touching[k * sim::kFlexAltPeriod + sim::kFlexAltPeriod - 1] == 0; };
  ASSERT_GE(meanOf(image.data(), lines, 0, empty), 0) << "the swipe has empty lines";
  ASSERT_GE(meanOf(swipe.alt.data(), altLines, 0, emptyAlt), 0) << "the swipe has empty alternative lines";
  // Noise (sigma 2 and 1.5) over the empty lines, and the readout's droop of the column offsets.
  for (uint32_t b = 6; b < 272; ++b) {
    ASSERT_NEAR(meanOf(image.data(), lines, b, empty), served.powerUp[b], 1.5) << "byte " << b;
    ASSERT_NEAR(meanOf(swipe.alt.data(), altLines, b, emptyAlt), served.altPowerUp[b], 1.5) << "byte " << b;
  }
}

}  // namespace
}  // namespace zel
