// SPDX-License-Identifier: LGPL-2.1-or-later
// SwipeSimulator: the raw capture a FlexTapeID 4 (or 6) sensor delivers for a finger model
// swiped as described, with the ground truth the reconstruction should reach.
//
// Sensor model, in short (position units: 50 = one 500-dpi row):
// - The image line (240 columns) sits at position 0; the 26 rate channels lie along the swipe
//   at the construction's position table T. E(t) is the tip's distance beyond the image line;
//   the finger covers every position up to E and is drawn tip last, so E falls.
// - Every channel of line t is exposed over the same line period; E(t) is the tip at its
//   middle, so during the line the tip moves from (E(t-1) + E(t)) / 2 to (E(t) + E(t+1)) / 2.
// - Rate channel c reads N[c] + (K[c] - N[c]) g, g = clamp((E - S[c] + 50) / 200, 0, 1)
//   averaged over the exposure, with the switching point S[c] = (T[c-1] + T[c]) / 2. Skin
//   K = -108 + 160 p(t) k[c] (k within 1 %), no skin N = -108 + o[c] + 30 exp(-(T[c] - T[1]) /
//   200): channel 1 stays raised so an empty sensor reads edge 1. Noise sigma 1.5.
// - The image line sees source row yTip + E/50 through a one-row aperture (rows smoothed
//   across 0.2/0.6/0.2), swept with the tip during the exposure: a trapezoid 1 + v/50 rows
//   long at v units per line, centred on E(t). Nothing lies in front of the tip: rows before
//   yTip read no skin. Column j reads -110 + 200 p a[j] (255 - G)/255 + b[j] + noise (sigma 2).
// - Time stamps: a 16-bit counter advancing round(i * 31.25), times 16 (a 20-bit value that
//   wraps); tick parameter 500.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/finger_model.h"
#include "simulator/finger_model_cache.h"
#include "simulator/swipe_description.h"

namespace zel {
class SensorData;
}

namespace zel::sim {

constexpr int kImageColumns = 240;
constexpr int kRateChannels = 26;

// What the reconstruction should reach: output row r is the finger model through the optics,
// T[lastChannel] - 50 r behind the tip.
struct GroundTruth {
  int lastChannel = 0;     // highest channel the tip covered at landing
  int expectedRows = 0;    // rows a perfect reconstruction of a full swipe yields
  std::vector<uint8_t> image;  // expectedRows x 240, 0 = ridge, 255 = no skin
  std::vector<uint8_t> mask;   // expectedRows x 240, 1 inside the finger
  int imageLineCross = -1;     // first line at which the tip is past the image line
};

// Channel readings as the sensor delivers them (sensor byte - 128), one row per line.
struct SimulatedSwipe {
  int lines = 0;
  uint16_t flexTapeID = 4;
  std::vector<float> image;   // lines x 240
  std::vector<float> rate;    // lines x 26
  std::vector<float> s0;
  std::vector<float> s1;
  std::vector<float> stamps;  // 20-bit time stamps
  std::vector<double> tip;    // E(t) of every line
  GroundTruth truth;
};

// The fixed spreads of one simulated sensor, drawn from its seed: rate channel skin gains k
// and no-skin offsets o (index 1 .. 26), image column gains a and offsets b, and the phases
// of the slow pressure swings.
struct SensorSpreads {
  double k[kRateChannels + 1] = {};
  double o[kRateChannels + 1] = {};
  double a[kImageColumns] = {};
  double b[kImageColumns] = {};
  double phase1 = 0;
  double phase2 = 0;
};
SensorSpreads sensorSpreads(uint32_t seed);
// What rate channel c (1 .. 26) reads without skin, before noise: channel 1 raised, so that
// an empty sensor reads edge 1.
double noSkinRateReading(const SensorSpreads& spreads, uint16_t flexTapeID, int c);
// Readings of the channels the processor does not use (SensorData values).
constexpr float kImageNoSkinReading = -110.0f;
constexpr float kS0Reading = -96.0f;
constexpr float kS1Reading = 88.0f;
constexpr float kImageGainByte = 56.0f;
constexpr float kRateGainByte = 32.0f;
constexpr float kAdcOffsetReading = 8.0f;
constexpr float kAntiSpoofReading = -108.0f;

// The swipe of a finger model. The model already sits where the description's sideways offset
// puts it (FingerModelOptions::sidewaysOffset); SwipeSimulator takes care of that.
SimulatedSwipe simulateSwipe(const FingerModel& model, const SwipeDescription& description);

// Swipes of one print: the library entry point for tools and simulated sensor units.
//
//   SwipeSimulator simulator(picture);          // 8-bit print, ridges dark, 500 dpi
//   SwipeDescription d;  profileByName("normal", &d);
//   SensorData sd;  GroundTruth truth;
//   if (simulator.Simulate(d, &sd, &truth)) ...  // sd is what the sensor's parser would fill
//
// Simulate may be called from several threads at once; finger models are built once per
// sideways offset and kept.
class SwipeSimulator {
 public:
  explicit SwipeSimulator(GrayPicture picture, double dpi = 500.0);
  SwipeSimulator(const SwipeSimulator&) = delete;
  SwipeSimulator& operator=(const SwipeSimulator&) = delete;

  // False (with a reason) when the picture holds no finger.
  bool IsValid(std::string* error = nullptr) const;

  // Fills sd with the capture of the described swipe (and truth, if given). False with a
  // reason when the picture holds no finger.
  bool Simulate(const SwipeDescription& description, SensorData* sd, GroundTruth* truth = nullptr,
                std::string* error = nullptr) const;
  // The same with every channel and the tip track kept.
  bool Simulate(const SwipeDescription& description, SimulatedSwipe* swipe,
                std::string* error = nullptr) const;

 private:
  const FingerModel* model(int sidewaysOffset, std::string* error) const;

  FingerModelCache m_models;
};

}  // namespace zel::sim
