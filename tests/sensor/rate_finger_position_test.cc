// SPDX-License-Identifier: LGPL-2.1-or-later
// Finger position from one line of rate-detector bytes, and the hysteresis between calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/rate_finger_position.h"
#include "simulator/idle_line_source.h"
#include "simulator/sensor_geometry.h"

namespace zel {
namespace {

// With 20 as the lowest and 180 as the highest byte of a line, the range is 160, so the thresholds
// fall at 60 and 100 and a byte of 80 lies between them.
constexpr uint8_t kLow = 20;
constexpr uint8_t kMid = 80;  // above the lower threshold (2/8 of the range), below the upper (4/8)
constexpr uint8_t kHigh = 180;

// The first `covered` detectors under skin, then `between` detectors half covered.
std::vector<uint8_t> rateLine(uint32_t covered, uint32_t between = 0) {
  // The loop stops at 26 whatever the arguments, so covered plus between may exceed the line
  // without writing past it.
  std::vector<uint8_t> r(26, kLow);
  for (uint32_t i = 0; i < 26; ++i) r[i] = i < covered ? kHigh : (i < covered + between ? kMid : kLow);
  return r;
}

// One line fed to the finder, with the count and flags expected right after it; later steps depend
// on the earlier ones.
struct Step {
  std::vector<uint8_t> bytes;
  uint8_t count;
  uint8_t flags;
};

TEST(RateFingerPosition, CountsFollowBothEdgesTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // from a fresh finder
  };
  // In the case of edges more than 3 apart, rateLine(6, 5) puts the upper edge at 6 and the lower
  // at 11, so 11 is taken. In the case of edges one apart, 10 and 11 leave the count at 10.
  const Case cases[] = {
      {"all bytes equal", {{std::vector<uint8_t>(26, 90), 0, 0}}},
      {"at most p26 + 1 covered counts as none", {{rateLine(3), 0, 0}}},
      {"four covered", {{rateLine(4), 4, 0}}},
      {"about 500 mils covered (14 detectors 32 mils apart)", {{rateLine(13), 13, 0}, {rateLine(14), 14, 2}}},
      {"every detector but one", {{rateLine(25), 25, 3}}},
      {"edges one apart keep the last count", {{rateLine(10), 10, 0}, {rateLine(10, 1), 10, 0}, {rateLine(12), 12, 0}}},
      {"both edges falling move the count down", {{rateLine(12), 12, 0}, {rateLine(8), 8, 0}}},
      {"edges more than 3 apart take the lower threshold's", {{rateLine(6, 5), 11, 0}, {rateLine(6, 1), 7, 0}}},
      {"a lifted finger", {{rateLine(20), 20, 2}, {rateLine(0), 0, 0}}},
  };
  const sim::SensorGeometry g = sim::kx7Geometry(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the finder remembers its last count, which must not leak
    // from one case into the next.
    RateFingerPosition finder;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const FingerPosition p = finder.compute(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), g.parameters.data());
      EXPECT_EQ(p.count(), s.count) << "step " << i;
      EXPECT_EQ(p.flags(), s.flags) << "step " << i;
      EXPECT_EQ(p.scale(), 26) << "step " << i;
    }
  }
}

// The empty simulated sensor (channel 1 raised) reads no finger, line after line.
TEST(RateFingerPosition, EmptySensorReadsNoFinger) {
  const sim::SensorGeometry g = sim::kx7Geometry(4);
  sim::IdleLineSource idle(g, 9);
  std::vector<uint8_t> lines;
  ASSERT_TRUE(idle.append(50, &lines));
  RateFingerPosition finder;
  for (uint32_t t = 0; t < 50; ++t) {
    const FingerPosition p = finder.compute(&lines[t * 292 + 4 + 242], 26, g.parameters.data());
    EXPECT_TRUE(p.fingerAbsent()) << t;
  }
}

TEST(RateFingerPosition, ZeroDetectorSpacingSetsNoCoverageFlag) {
  sim::SensorGeometry g = sim::kx7Geometry(4);
  g.set(param::kMilsBetweenRateDetectors, 0);
  RateFingerPosition finder;
  const std::vector<uint8_t> r = rateLine(25);
  const FingerPosition p = finder.compute(r.data(), 26, g.parameters.data());
  EXPECT_EQ(p.count(), 25);
  // The same line gives flags 3 with the normal spacing; only bit 2 depends on it.
  EXPECT_EQ(p.flags(), 1);
  // A null line reads as no finger even though this finder last counted 25.
  EXPECT_TRUE(finder.compute(nullptr, 26, g.parameters.data()).fingerAbsent());
}

}  // namespace
}  // namespace zel
