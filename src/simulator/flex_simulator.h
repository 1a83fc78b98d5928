// SPDX-License-Identifier: LGPL-2.1-or-later
// FlexSimulator: the capture a flex-construction sensor (FlexTapeID 8, flexVersion 4) delivers
// for a finger model swiped as described, with the ground truth the reconstruction should reach.
//
// Sensor model, in short (distances in canvas rows of 50.8 um; "value" = sensor byte - 128):
// - 266 image columns: the main segment is sensor columns 66 ... 265, the side segment
//   columns 0 ... 64 (32 a spacer), with 65 a spacer between them. Side pixel s lies across
//   the swipe at main column 198 - s and 8 rows along it: upstream of the main segment for
//   direction 1 (it sees E - 8), downstream for direction 0 (E + 8). In finger coordinates main
//   column c shows output column c - 66 (direction 1) or 265 - c (direction 0), side pixel s
//   output column 132 - s or 67 + s; output column j sees model column 100 + j - drift.
// - Each line sees the finger through a one-row aperture (rows smoothed across 0.2/0.6/0.2)
//   swept from E(t) to E(t + 1). True value v0 + b[c] + 160 p a[c] (255 - G) / 255, v0 = -10,
//   noise sigma 2. The readout is AC-coupled: every sample lowers the later ones of its
//   segment by 67625 / 2^20 of its excess over v0 (reading order: main 265 down to 66, side
//   64 down to 0). Stuck pixels deliver a rail value through the same chain.
// - Time stamps: a 16-bit counter advancing round(i * 31.25) per line, times 16; tick 500.
// - An alternative line after lines 7, 15, 23 ...: 292 raw bytes, byte 6 + c sensor column c
//   at 200 + offset, lowered by the skin response 130 p r^1.5 (r the pixel's response contact,
//   ranked by ridge contact inside the finger's 16 mm outline over 0.05 ... 0.95; 0.3 of that
//   for a replica, none for a flat one); byte 272 the gain 9; bytes 2, 3 the stamp.
// - Baselines: power-up (image bytes at 128 + v0, bytes 276 ... 291 at 188), drive-off (128),
//   alternative power-up (200 + offset), alternative drive-off (128), and the column means of
//   20 empty lines before and after the swipe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/finger_model.h"
#include "simulator/finger_model_cache.h"
#include "simulator/flex_swipe_description.h"

namespace zel {
class SensorData;
}

namespace zel::sim {

constexpr int kFlexColumns = 266;
constexpr int kFlexOutputColumns = 200;
constexpr int kFlexModelColumns = 400;
constexpr int kFlexLineBytes = 292;
constexpr int kFlexAltPeriod = 8;
constexpr double kFlexNoFinger = -10.0;

// Truth column that output column 0 shows when the finger neither drifts nor sits aside.
constexpr int kFlexTruthMainColumn = 100;

// What the reconstruction should reach: output row r shows the skin landing - r rows behind
// the tip; the truth is the whole finger model (400 columns), since a drifting finger carries
// model columns outside the main segment's 200 into a compensated output. Output column j
// shows truth column kFlexTruthMainColumn + j without drift (not mirrored).
struct FlexGroundTruth {
  int rows = 0;
  int columns = 0;             // the finger model's width
  std::vector<uint8_t> image;  // rows x columns, 0 = ridge, 255 = no skin
  std::vector<uint8_t> mask;   // rows x columns, 1 inside the finger
  double landing = 0;
  int firstSwipeLine = 0;
  int liftLine = 0;
};

struct FlexSimulatedSwipe {
  int lines = 0;
  uint32_t direction = 0;
  std::vector<float> image;      // lines x 266 values
  std::vector<float> s0, s1, stamps;
  std::vector<float> antiSpoof;  // lines x 5 values
  std::vector<float> rate;       // lines x 3 values (never read)
  std::vector<uint8_t> alt;      // alternative lines x 292 raw bytes
  std::array<std::vector<uint8_t>, 6> baselines;  // file order of Baseline, 292 raw bytes each
  FlexTrack track;
  FlexGroundTruth truth;
};

// A sensor's fixed spreads, drawn from a seed (FlexSwipeDescription::seed): the image columns'
// gains and offsets (value = -10 + offset at rest), the alternative lines' offsets (200 + offset
// at rest) and the phases of the pressure swings.
struct FlexSensorSpreads {
  std::array<double, kFlexColumns> gain{}, offset{}, altOffset{};
  double phase1 = 0, phase2 = 0;
};
FlexSensorSpreads flexSensorSpreads(uint32_t seed);

// The baselines of a sensor with these spreads as raw line bytes (292 each), in the order the
// service's baseline record holds them: power-up (the image at rest with the drive on, the
// inline readings' drive 188), drive-off (128), alternative power-up (the alternative line at
// rest), alternative drive-off (128).
std::array<std::vector<uint8_t>, 4> flexSensorBaselines(const FlexSensorSpreads& spreads);

// The swipe of a finger model 400 columns wide (FingerModelOptions::columns).
FlexSimulatedSwipe simulateFlexSwipe(const FingerModel& model, const FlexSwipeDescription& description);

// The 200 truth columns the main segment sees of a finger that does not drift.
std::vector<uint8_t> flexMainSegmentTruth(const FlexGroundTruth& truth);

// Fills a capture container the way the sensor's raw data parser would.
void fillFlexSensorData(const FlexSimulatedSwipe& swipe, SensorData* sd);

// Flex swipes of one print (500 dpi, ridges dark); Simulate may run on several threads.
class FlexSwipeSimulator {
 public:
  explicit FlexSwipeSimulator(GrayPicture picture, double dpi = 500.0);
  FlexSwipeSimulator(const FlexSwipeSimulator&) = delete;
  FlexSwipeSimulator& operator=(const FlexSwipeSimulator&) = delete;

  bool IsValid(std::string* error = nullptr) const;
  bool Simulate(const FlexSwipeDescription& description, SensorData* sd, FlexGroundTruth* truth = nullptr,
                std::string* error = nullptr) const;
  bool Simulate(const FlexSwipeDescription& description, FlexSimulatedSwipe* swipe,
                std::string* error = nullptr) const;

 private:
  const FingerModel* model(int sidewaysOffset, std::string* error) const;

  FingerModelCache m_models;
};

}  // namespace zel::sim
