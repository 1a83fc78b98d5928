// SPDX-License-Identifier: LGPL-2.1-or-later
// The sensor model the simulator implements: where the rate channels put the edge, what the
// image line sees, time stamps and framing, and the speed profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "image/processing/ir_rate.h"
#include "image/processing/ir_rate_image_processor.h"
#include "image/processing/ir_rate_steps.h"
#include "image/sensor_data.h"
#include "simulator/fidelity.h"
#include "simulator/finger_model.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace zel {
namespace {

// A plain finger: vertical ridges at a 9-pixel period inside a rounded outline.
GrayPicture stripedFinger(int width, int height) {
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.assign(static_cast<size_t>(width) * height, 255);
  const double cx = width / 2.0;
  const double half = width * 0.4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double dx = (x - cx) / half;
      const double dy = y < 20 + half ? (y - 20 - half) / half : 0.0;
      if (dx * dx + dy * dy <= 1.0)
        p.at(x, y) = static_cast<uint8_t>(128 + 100 * std::cos(2 * M_PI * (x + 0.3 * y) / 9.0));
    }
  return p;
}

const sim::FingerModel& model() {
  static const sim::FingerModel m = [] {
    sim::FingerModel out;
    std::string error;
    EXPECT_TRUE(sim::buildFingerModel(stripedFinger(300, 440), {}, &out, &error)) << error;
    return out;
  }();
  return m;
}

sim::SimulatedSwipe swipe(const std::string& profile, uint32_t seed = 1) {
  sim::SwipeDescription d;
  EXPECT_TRUE(sim::profileByName(profile, &d)) << profile;
  d.seed = seed;
  return sim::simulateSwipe(model(), d);
}

// The channel whose switching band holds the tip: S[c] <= E < S[c + 1].
int expectedEdge(double E, const ir_rate::PositionTable& T) {
  int edge = 1;
  for (int c = 2; c <= 26; ++c)
    if (E >= (T[c - 1] + T[c]) / 2.0) edge = c;
  return edge;
}

TEST(SwipeSimulator, RateChannelsPutTheEdgeAtTheTip) {
  for (uint16_t flexTapeID : {4, 6}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      sim::SwipeDescription d;
      sim::profileByName("normal", &d);
      d.flexTapeID = flexTapeID;
      d.seed = seed;
      const sim::SimulatedSwipe s = sim::simulateSwipe(model(), d);
      SensorData sd;
      sim::fillSensorData(s, &sd);
      std::vector<uint8_t> lines;
      ASSERT_TRUE(IR_Rate_ImageProcessor::RebuildLines(sd, 4000, &lines));
      const auto& T = ir_rate::positionTable(flexTapeID);
      int wrong = 0, checked = 0;
      int emptyNotOne = 0, empty = 0;
      for (int t = 0; t < s.lines; ++t) {
        const int edge = ir_rate::edgeOfLine(lines.data() + static_cast<size_t>(t) * 292 + 246);
        const double E = s.tip[t];
        if (t < d.emptyLines || E < d.liftBelow) {
          // An empty sensor reads channel 1, or the swipe's crossings would be taken from it.
          ++empty;
          emptyNotOne += edge != 1;
          continue;
        }
        // With every channel covered only noise decides (the median filter deals with it).
        if (E > (T[25] + T[26]) / 2.0 - 60) continue;
        // Within a line's travel of a switching point either neighbour is fine.
        ++checked;
        wrong += edge < expectedEdge(E - 60, T) || edge > expectedEdge(E + 60, T);
      }
      const std::string what = "FlexTapeID " + std::to_string(flexTapeID) + " seed " + std::to_string(seed);
      EXPECT_LE(emptyNotOne, empty / 50) << what;
      EXPECT_LE(wrong, checked / 200) << what;
      EXPECT_GT(checked, 400) << what;
    }
  }
}

TEST(SwipeSimulator, ImageLineSeesTheSkinBehindTheTip) {
  const sim::SimulatedSwipe s = swipe("slow");
  // Readings: about -110 with no skin, up to about +90 on a full ridge.
  double emptyMean = 0;
  for (int j = 0; j < 240; ++j) emptyMean += s.image[j];
  emptyMean /= 240;
  EXPECT_NEAR(emptyMean, -110, 3);
  // While the finger is over the image line the readings span ridges and valleys.
  const int t = s.truth.imageLineCross - 200;
  ASSERT_GT(t, 0);
  float lo = 1000, hi = -1000;
  for (int j = 60; j < 180; ++j) {
    lo = std::min(lo, s.image[static_cast<size_t>(t) * 240 + j]);
    hi = std::max(hi, s.image[static_cast<size_t>(t) * 240 + j]);
  }
  EXPECT_GT(hi - lo, 120);
  // Ground truth of a full swipe: T[26] / 50 rows behind the tip.
  EXPECT_EQ(s.truth.lastChannel, 26);
  EXPECT_EQ(s.truth.expectedRows, 436);
  EXPECT_EQ(s.truth.image.size(), 436u * 240);
}

// Ridges across the swipe (9-row period, slightly slanted) from row 40, the tip, with a patch
// of skin in front of the tip such as a print cut off at the frame leaves above it.
sim::FingerModel crossRidgeModel() {
  sim::FingerModel m;
  m.height = 480;
  m.yTip = 40;
  m.G.assign(static_cast<size_t>(m.width) * m.height, 255.0f);
  m.mask.assign(m.G.size(), 0);
  auto skin = [&](int x, int y) {
    const size_t i = static_cast<size_t>(y) * m.width + x;
    m.G[i] = static_cast<float>(128 + 100 * std::cos(2 * M_PI * (y + 0.1 * x) / 9.0));
    m.mask[i] = 1;
  };
  for (int y = m.yTip; y < m.height; ++y)
    for (int x = 20; x < 220; ++x) skin(x, y);
  for (int y = 25; y < 38; ++y)
    for (int x = 30; x < 70; ++x) skin(x, y);
  return m;
}

double lineNcc(const float* line, const uint8_t* truthRow) {
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  int n = 0;
  for (int j = 40; j < 200; ++j, ++n) {
    // Image readings rise with contact; the truth is 0 on a ridge.
    const double x = line[j], y = 255.0 - truthRow[j];
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
  }
  return (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
}

TEST(SwipeSimulator, ImageLineIsCentredOnTheTipTrackAndSeesNothingInFrontOfTheTip) {
  const sim::FingerModel m = crossRidgeModel();
  sim::SwipeDescription d;
  ASSERT_TRUE(sim::profileByName("fast", &d));
  d.noise = 0;
  d.pressureSwing = 0;
  const sim::SimulatedSwipe s = sim::simulateSwipe(m, d);
  const auto& T = ir_rate::positionTable(4);

  // At 110 units per line a line's exposure spans 2.2 rows; its content must sit at E(t), the
  // position the rate channels give it, not half a line's travel off.
  double at[3] = {0, 0, 0};  // truth rows r - 1, r, r + 1
  int lines = 0;
  for (int t = 0; t < s.lines; ++t) {
    const double E = s.tip[t];
    if (E < 2000 || E > 20000) continue;
    const int r = static_cast<int>(std::lround((T[26] - E) / 50.0));
    if (std::fabs(T[26] - 50.0 * r - E) > 10) continue;
    for (int k = 0; k < 3; ++k)
      at[k] += lineNcc(&s.image[static_cast<size_t>(t) * 240],
                       &s.truth.image[static_cast<size_t>(r - 1 + k) * 240]);
    ++lines;
  }
  ASSERT_GT(lines, 10);
  EXPECT_GT(at[1], at[0]);
  EXPECT_GT(at[1], at[2]);
  EXPECT_GT(at[1] / lines, 0.8);

  // The motion blurs the line as the aperture swept over 2.2 rows, a trapezoid that keeps
  // about 0.9 of the 9-row ridges a still finger shows; one flat average over all 3.2 rows
  // the line touches would keep only about 0.82.
  auto ridgeSwing = [](const sim::SimulatedSwipe& swipe) {
    double sum = 0;
    int count = 0;
    for (int t = 0; t < swipe.lines; ++t) {
      if (swipe.tip[t] < 2000 || swipe.tip[t] > 20000) continue;
      double mean = 0, squares = 0;
      for (int j = 40; j < 200; ++j) mean += swipe.image[static_cast<size_t>(t) * 240 + j] / 160.0;
      for (int j = 40; j < 200; ++j) {
        const double v = swipe.image[static_cast<size_t>(t) * 240 + j] - mean;
        squares += v * v / 160.0;
      }
      sum += std::sqrt(squares);
      ++count;
    }
    return sum / count;
  };
  sim::SwipeDescription slow = d;
  ASSERT_TRUE(sim::profileByName("slow", &slow));
  slow.noise = 0;
  slow.pressureSwing = 0;
  const double kept = ridgeSwing(s) / ridgeSwing(sim::simulateSwipe(m, slow));
  EXPECT_GT(kept, 0.86);
  EXPECT_LT(kept, 0.95);

  // Once the tip has passed the image line nothing is over it, though the print has skin in
  // front of the tip.
  int inFront = 0;
  for (int t = 1; t + 1 < s.lines; ++t) {
    if (!(s.tip[t - 1] < -60) || s.tip[t + 1] < d.liftBelow) continue;
    ++inFront;
    for (int j = 0; j < 240; ++j)
      ASSERT_LE(s.image[static_cast<size_t>(t) * 240 + j], -100.0f) << "line " << t << " column " << j;
  }
  EXPECT_GT(inFront, 5);
}

TEST(SwipeSimulator, NoiseSeedMakesAnotherCaptureOnTheSameSensor) {
  auto capture = [](uint32_t seed, uint32_t noiseSeed) {
    sim::SwipeDescription d;
    sim::profileByName("normal", &d);
    d.seed = seed;
    d.noiseSeed = noiseSeed;
    return sim::simulateSwipe(model(), d);
  };
  // A column's mean over the empty lines before landing is its fixed offset plus little noise.
  auto emptyMeans = [](const sim::SimulatedSwipe& s) {
    std::vector<double> mean(240, 0.0);
    for (int t = 0; t < 30; ++t)
      for (int j = 0; j < 240; ++j) mean[j] += s.image[static_cast<size_t>(t) * 240 + j] / 30.0;
    return mean;
  };
  const sim::SimulatedSwipe a = capture(1, 5), b = capture(1, 6), other = capture(2, 5);
  EXPECT_NE(a.rate, b.rate);
  const std::vector<double> ma = emptyMeans(a), mb = emptyMeans(b), mo = emptyMeans(other);
  double sameSensor = 0, otherSensor = 0;
  for (int j = 0; j < 240; ++j) {
    sameSensor = std::max(sameSensor, std::fabs(ma[j] - mb[j]));
    otherSensor = std::max(otherSensor, std::fabs(ma[j] - mo[j]));
  }
  EXPECT_LT(sameSensor, 2.0);
  EXPECT_GT(otherSensor, 3.0);
  // No noise seed: the noise comes from the seed, as before there was one.
  EXPECT_EQ(capture(3, 0).image, capture(3, 3).image);
}

TEST(SwipeSimulator, TimeStampsStepInTheGoodBandAndWrapsAreRecognised) {
  // Slow enough that the 16-bit counter wraps at least once.
  const sim::SimulatedSwipe s = swipe("too-slow", 5);
  ASSERT_GT(s.lines, 2100);
  SensorData sd;
  sim::fillSensorData(s, &sd);
  EXPECT_EQ(sd.TimeStampTick(), 500u);
  int wraps = 0;
  for (int t = 1; t < s.lines; ++t) {
    const double step = s.stamps[t] - s.stamps[t - 1];
    if (step < 0) {
      ++wraps;
      EXPECT_GE(s.stamps[t - 1], 0xFFE00) << t;
      EXPECT_NEAR(step + 1048576.0, 504, 8) << t;
    } else {
      EXPECT_TRUE(step == 496 || step == 512) << t << ": " << step;
    }
  }
  EXPECT_GE(wraps, 1);
  const SensorData::GapStatistics gaps = sd.TimeStampGapStatistics();
  EXPECT_EQ(gaps.bigGaps, 0);
  EXPECT_EQ(gaps.smallGaps, 0);
  std::vector<uint32_t> times;
  ASSERT_TRUE(sd.GetRowTimes(times));
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << i;
}

TEST(SwipeSimulator, ProfilesShapeTheTipTrack) {
  const auto& T = ir_rate::positionTable(4);
  struct Case {
    const char* profile;
    double early, late;  // speed (units per line) early in the swipe and near the image line
  };
  const Case cases[] = {{"normal", 40, 40},      {"accelerating", 15, 90}, {"decelerating", 90, 15},
                        {"drop", 80, 15},        {"surge", 15, 80},        {"slow", 12, 12},
                        {"too-fast", 190, 190}};
  for (const Case& c : cases) {
    sim::SwipeDescription d;
    ASSERT_TRUE(sim::profileByName(c.profile, &d));
    const sim::TipTrack track = sim::buildTipTrack(d);
    ASSERT_GT(track.imageLineCross, track.firstSwipeLine) << c.profile;
    EXPECT_DOUBLE_EQ(track.E[0], T[26] + 470) << c.profile;
    const int t0 = track.firstSwipeLine + 1;
    EXPECT_NEAR(track.E[t0] - track.E[t0 + 1], c.early, 1.5) << c.profile;
    const int t1 = track.imageLineCross - 2;
    EXPECT_NEAR(track.E[t1] - track.E[t1 + 1], c.late, 1.5) << c.profile;
    // Framing: 30 empty lines, 10 still, 100 after the tip passes the image line.
    EXPECT_EQ(static_cast<int>(track.E.size()), track.imageLineCross + 101) << c.profile;
    for (int t = 0; t < 30; ++t) EXPECT_EQ(track.touching[t], 0) << c.profile;
  }
  // The pause holds the tip still 300 units beyond channel 14.
  sim::SwipeDescription pause;
  sim::profileByName("pause", &pause);
  const sim::TipTrack track = sim::buildTipTrack(pause);
  int still = 0;
  double heldAt = 0;
  for (size_t t = track.firstSwipeLine + 1; t < track.E.size(); ++t)
    if (track.E[t] == track.E[t - 1] && track.E[t] > 0) ++still, heldAt = track.E[t];
  EXPECT_GE(still, 30);
  EXPECT_LE(still, 31);
  EXPECT_NEAR(heldAt, T[14] + 300, 40);
  // Landing lower on the track: fewer rows to expect.
  sim::SwipeDescription shortSwipe;
  sim::profileByName("too-short", &shortSwipe);
  EXPECT_DOUBLE_EQ(sim::buildTipTrack(shortSwipe).E[0], T[10] + 350);
  EXPECT_FALSE(sim::profileByName("sideways", nullptr));
}

TEST(SwipeSimulator, ServesSeveralThreadsWithTheSequentialResults) {
  // Simulated sensor units share one simulator; models per offset are built on first use.
  const sim::SwipeSimulator simulator(stripedFinger(300, 440));
  ASSERT_TRUE(simulator.IsValid());
  const int offsets[] = {0, 25, -25, 0};
  std::vector<sim::SimulatedSwipe> parallel(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      sim::SwipeDescription d;
      sim::profileByName("fast", &d);
      d.sidewaysOffset = offsets[i];
      simulator.Simulate(d, &parallel[i]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    sim::SwipeDescription d;
    sim::profileByName("fast", &d);
    d.sidewaysOffset = offsets[i];
    SensorData sd;
    sim::GroundTruth truth;
    ASSERT_TRUE(simulator.Simulate(d, &sd, &truth));
    EXPECT_EQ(truth.image, parallel[i].truth.image) << i;
    ASSERT_EQ(sd.ImageData().Rows(), static_cast<uint32_t>(parallel[i].lines)) << i;
    EXPECT_EQ(sd.ImageData().Get(100, 100), parallel[i].image[100 * 240 + 100]) << i;
  }
  EXPECT_NE(parallel[1].truth.image, parallel[0].truth.image) << "the offset moves the finger";

  GrayPicture blank;
  blank.width = 40;
  blank.height = 40;
  blank.pixels.assign(1600, 255);
  const sim::SwipeSimulator empty(blank);
  std::string error;
  EXPECT_FALSE(empty.IsValid(&error));
  EXPECT_FALSE(error.empty());
  SensorData sd;
  EXPECT_FALSE(empty.Simulate(sim::SwipeDescription{}, &sd, nullptr, &error));
}

TEST(Fidelity, FindsTheShiftAndLeavesFlatBlocksOut) {
  const sim::SimulatedSwipe s = swipe("slow");
  const sim::GroundTruth& truth = s.truth;
  const int rows = truth.expectedRows;
  // The truth itself, the truth two rows later, and the truth with a whitened band.
  std::vector<uint8_t> later(static_cast<size_t>(rows) * 240, 255);
  std::copy(truth.image.begin(), truth.image.end() - 2 * 240, later.begin() + 2 * 240);
  std::vector<uint8_t> band = truth.image;
  std::fill(band.begin() + 192 * 240, band.begin() + 240 * 240, uint8_t{255});  // two block rows

  const sim::Fidelity same = sim::measureFidelity(truth.image.data(), rows, truth);
  EXPECT_NEAR(same.ncc, 1.0, 1e-9);
  EXPECT_NEAR(same.blockNcc, 1.0, 1e-9);
  EXPECT_EQ(same.shift, 0);
  EXPECT_GT(same.blocks, 50);
  EXPECT_EQ(same.flatBlocks, 0);

  const sim::Fidelity shifted = sim::measureFidelity(later.data(), rows, truth);
  EXPECT_EQ(shifted.shift, 2);
  EXPECT_GT(shifted.ncc, 0.99);

  const sim::Fidelity whitened = sim::measureFidelity(band.data(), rows, truth);
  EXPECT_GT(whitened.flatBlocks, 0);
  EXPECT_EQ(whitened.blocks + whitened.flatBlocks, same.blocks);
  EXPECT_NEAR(whitened.blockNcc, 1.0, 1e-9);
  EXPECT_LT(whitened.ncc, 0.95);

  // No output at all: nothing matches.
  const sim::Fidelity none = sim::measureFidelity(nullptr, 0, truth);
  EXPECT_EQ(none.ncc, 0);
  EXPECT_EQ(none.blocks, 0);
}

TEST(FingerModel, ResolutionOffsetAndTip) {
  const GrayPicture picture = stripedFinger(300, 440);
  std::string error;
  sim::FingerModel at500, at512, shifted;
  ASSERT_TRUE(sim::buildFingerModel(picture, {}, &at500, &error)) << error;
  sim::FingerModelOptions o512;
  o512.dpi = 512;
  ASSERT_TRUE(sim::buildFingerModel(picture, o512, &at512, &error)) << error;
  EXPECT_EQ(at500.height, 440);
  EXPECT_EQ(at512.height, static_cast<int>(std::lround(440 * 500.0 / 512)));
  EXPECT_EQ(at500.width, 240);
  // The outline's top is row 20; the finger area reaches a few pixels beyond the ridges.
  EXPECT_GT(at500.yTip, 5);
  EXPECT_LT(at500.yTip, 30);
  // Outside the finger the model reads no skin.
  EXPECT_EQ(at500.at(0, 0), 255.0f);
  EXPECT_FALSE(at500.inside(120, 2));
  EXPECT_TRUE(at500.inside(120, 200));

  // An offset moves the finger under the line. The gain follows what the line then sees, so
  // the grey values are compared without it.
  sim::FingerModelOptions centred;
  centred.normaliseGain = false;
  sim::FingerModelOptions side = centred;
  side.sidewaysOffset = 30;
  sim::FingerModel plain;
  ASSERT_TRUE(sim::buildFingerModel(picture, centred, &plain, &error)) << error;
  ASSERT_TRUE(sim::buildFingerModel(picture, side, &shifted, &error)) << error;
  for (int j = 0; j + 30 < 240; ++j) {
    ASSERT_EQ(shifted.at(j + 30, 200), plain.at(j, 200)) << j;
    ASSERT_EQ(shifted.inside(j + 30, 200), plain.inside(j, 200)) << j;
  }

  GrayPicture blank;
  blank.width = 50;
  blank.height = 50;
  blank.pixels.assign(2500, 255);
  EXPECT_FALSE(sim::buildFingerModel(blank, {}, &shifted, &error));
  EXPECT_FALSE(sim::buildFingerModel(GrayPicture{}, {}, &shifted, &error));
}

}  // namespace
}  // namespace zel
