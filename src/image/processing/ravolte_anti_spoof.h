// SPDX-License-Identifier: LGPL-2.1-or-later
// RavolteAntiSpoof: the anti-spoof test of flex captures. It finds the image rows the finger
// covers from the alternative anti-spoof lines and judges, by two quadratic decision bounds
// over measures of those lines, whether the swipe looks like a live finger; when it does not,
// a third measure chooses between the two rejection codes.
//
// The thresholds come in one 21-field parameter set per security level, built in and changed
// for the rest of the process by the registry's "Parameters<level>" byte pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

class SensorData;

namespace ravolte {

constexpr uint32_t kSpoofSuspect = 0x1000;   // the third measure found little skin response
constexpr uint32_t kSpoofRejected = 0x4000;  // no live finger
constexpr int kAntiSpoofFields = 21;
constexpr int kSecurityLevels = 3;

// One security level's set, by field index (the registry pairs use these indices).
struct AntiSpoofParameters {
  int32_t c0 = 0;        // 0: test 2 constant
  double c1 = 0, c2 = 0;  // 1, 2: test 2 coefficients
  uint8_t test2SelectorA = 0, test2SelectorB = 0;  // 3, 4
  uint8_t test2ModeA = 0, test2ModeB = 0;          // 5, 6
  uint8_t field7 = 0;
  int32_t d0 = 0;        // 8: test 1 constant
  double d1 = 0, d2 = 0;  // 9, 10: test 1 coefficients
  uint8_t test1SelectorA = 0, test1SelectorB = 0;  // 11, 12
  uint8_t test1ModeA = 0, test1ModeB = 0;          // 13, 14
  uint8_t field15 = 0;
  uint8_t test1LowerGate = 0;  // 16
  uint8_t test2LowerGate = 0;  // 17
  uint8_t test1UpperGate = 0;  // 18
  uint8_t field19 = 0;
  uint8_t markPercent = 0;     // 20: threshold share of the finger-row marking

  // Field by field: the padding between the fields holds no value.
  bool operator==(const AntiSpoofParameters&) const = default;
};

// The built-in set of a security level (levels other than 1 ... 3 use level 1's).
AntiSpoofParameters builtInAntiSpoofParameters(uint32_t level);

// Applies registry byte pairs (field index, value). Pairs naming a field past the set and an
// odd last byte are ignored: registry data never writes outside the set.
void applyAntiSpoofPairs(AntiSpoofParameters* set, const uint8_t* data, size_t length);

// The two decision bounds on normalised measures: test 1 on (A1, B1), test 2 on (A2, B2).
bool passesTest1(const AntiSpoofParameters& set, int32_t a1, int32_t b1);
bool passesTest2(const AntiSpoofParameters& set, int32_t a2, int32_t b2);

// The five statistics of a series (mean, median, largest, 90th and 10th percentile of its last
// run at or above the level), all 255 when no run is taken.
struct SeriesStatistics {
  std::array<int32_t, 5> s{255, 255, 255, 255, 255};
  bool taken = false;
  int32_t level = 0;
  int32_t runFirst = 0;  // first value of the statistics (the run's ending position)
  int32_t runLast = 0;   // the run's last value
};
SeriesStatistics seriesStatistics(const std::vector<int32_t>& x);

struct AntiSpoofOutcome {
  int32_t firstRow = 0;
  int32_t lastRow = 0;
  uint32_t result = 0;    // 0 live, kSpoofSuspect or kSpoofRejected
  bool measured = false;  // the baselines allowed the tests to run
  int32_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;  // the normalised measures, when measured
  int32_t thirdMeasure = -1;               // -1 when not needed or no marked line
};

// Runs the test on a capture. rowTimes are GetRowTimes' (one per image row); the parameter
// set of securityLevel gets the registry's pairs first. Never reads outside a channel: a
// channel narrower than the columns it needs reads what it has, or the test gives 0.
AntiSpoofOutcome runAntiSpoofTest(const SensorData& sd, const std::vector<uint32_t>& rowTimes,
                                  uint32_t securityLevel);

// The process's current set of a level (with the pairs applied so far), and a reset to the
// built-in sets for tests.
AntiSpoofParameters currentAntiSpoofParameters(uint32_t level);
void resetAntiSpoofParametersForTesting();

}  // namespace ravolte
}  // namespace zel
