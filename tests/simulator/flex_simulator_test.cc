// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex sensor model the simulator implements: where the side segment sees the finger, the
// AC-coupled readout, timing and framing, the anti-spoof lines and the baselines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "image/processing/swipe_fixture.h"
#include "image/sensor_data.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace zel {
namespace {

const sim::FingerModel& flexModel() {
  static const sim::FingerModel m = [] {
    sim::FingerModel out;
    sim::FingerModelOptions options;
    options.columns = sim::kFlexModelColumns;
    std::string error;
    EXPECT_TRUE(sim::buildFingerModel(test::ringPrint(420, 460), options, &out, &error)) << error;
    return out;
  }();
  return m;
}

sim::FlexSimulatedSwipe flexSwipe(const std::string& profile, double noise = 1.0) {
  sim::FlexSwipeDescription d;
  EXPECT_TRUE(sim::flexProfileByName(profile, &d)) << profile;
  d.noise = noise;
  return sim::simulateFlexSwipe(flexModel(), d);
}

// The readout's droop undone: true value up to the no-finger level, for one line.
std::vector<double> undoDroop(const float* line) {
  constexpr double kAlpha = 67625.0 / 1048576.0;
  std::vector<double> t(sim::kFlexColumns, sim::kFlexNoFinger);
  auto chain = [&](int from, int to) {
    double excess = 0;
    for (int c = from; c >= to; --c) {
      if (c == 32) continue;
      t[c] = line[c] + kAlpha * excess;
      excess += line[c] - sim::kFlexNoFinger;
    }
  };
  chain(265, 66);
  chain(64, 0);
  return t;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = a.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb + 1e-12);
}

TEST(FlexSimulator, SidePixelSeesWhatMainColumn198MinusItSeesEightRowsAway) {
  // At one row per line the side segment is 8 lines ahead of the main (direction 1) or behind
  // it (direction 0); side pixel s faces main column 198 - s in both directions.
  for (const char* profile : {"normal", "reverse"}) {
    const sim::FlexSimulatedSwipe s = flexSwipe(profile, 0.0);
    const int lag = std::string(profile) == "reverse" ? 8 : -8;
    std::vector<double> side, main, shifted;
    for (int t = 120; t < 200; ++t) {
      const std::vector<double> now = undoDroop(&s.image[static_cast<size_t>(t) * sim::kFlexColumns]);
      const std::vector<double> then = undoDroop(&s.image[static_cast<size_t>(t + lag) * sim::kFlexColumns]);
      const std::vector<double> wrong = undoDroop(&s.image[static_cast<size_t>(t - lag) * sim::kFlexColumns]);
      for (int px = 2; px <= 62; ++px) {
        if (px == 32) continue;
        side.push_back(now[px]);
        main.push_back(then[198 - px]);
        shifted.push_back(wrong[198 - px]);
      }
    }
    const double right = correlation(side, main);
    EXPECT_GT(right, 0.9) << profile;
    EXPECT_GT(right - correlation(side, shifted), 0.1) << profile << ": the other way round must match worse";
  }
}

TEST(FlexSimulator, TheTruthHoldsTheModelColumnsADriftingFingerBringsOverTheMainSegment) {
  // At 0.25 px per row the finger has moved some 60 columns by the last third of the swipe:
  // the main segment then sees model columns left of the undrifted window (100 ... 299), and a
  // compensated output carries them; the truth must hold them to be compared with.
  const sim::FlexSimulatedSwipe s = flexSwipe("drift-grid", 0.0);
  ASSERT_EQ(s.truth.columns, sim::kFlexModelColumns);
  std::vector<double> seen, truth;
  for (int t = s.truth.firstSwipeLine + 250; t < s.truth.firstSwipeLine + 330; ++t) {
    const std::vector<double> undone = undoDroop(&s.image[static_cast<size_t>(t) * sim::kFlexColumns]);
    const int r = static_cast<int>(std::lround(s.truth.landing - s.track.E[t]));
    ASSERT_GE(r, 0);
    ASSERT_LT(r, s.truth.rows);
    for (int c = 66; c <= 265; ++c) {
      const int x = static_cast<int>(std::lround(sim::kFlexTruthMainColumn + (265 - c) - s.track.drift[t]));
      if (x >= sim::kFlexTruthMainColumn || x < 0) continue;
      seen.push_back(undone[c]);
      truth.push_back(s.truth.image[static_cast<size_t>(r) * s.truth.columns + x]);
    }
  }
  ASSERT_GT(seen.size(), 2000u);
  EXPECT_LT(correlation(seen, truth), -0.8) << "contact raises the reading where the truth is dark";
  // The main segment's undrifted view is the window's 200 columns.
  const std::vector<uint8_t> main = sim::flexMainSegmentTruth(s.truth);
  ASSERT_EQ(main.size(), static_cast<size_t>(s.truth.rows) * sim::kFlexOutputColumns);
  for (int r : {0, s.truth.rows / 2, s.truth.rows - 1})
    EXPECT_TRUE(std::equal(main.begin() + r * sim::kFlexOutputColumns, main.begin() + (r + 1) * sim::kFlexOutputColumns,
                           s.truth.image.begin() + r * s.truth.columns + sim::kFlexTruthMainColumn));
}

TEST(FlexSimulator, AFingerPlacedAsideLandsAsFarBehindTheTipAsACentredOne) {
  // The landing is cut where the print gets too short for the main segment; placing the
  // finger aside does not shorten the print. A print that narrows away from the tip, 240
  // columns wide down to row 200, 110 at the bottom: centred it covers 60 % of the main
  // segment down to row 440, 90 columns aside only down to row 240, which made a 400-row
  // print land some 220 rows behind the tip.
  GrayPicture print = test::ringPrint(300, 460);
  for (int y = 0; y < print.height; ++y) {
    const double half = y < 200 ? 120.0 : 120.0 - 0.25 * (y - 200);
    for (int x = 0; x < print.width; ++x)
      if (std::fabs(x - print.width / 2.0) > half) print.at(x, y) = 255;
  }
  const sim::FlexSwipeSimulator simulator(std::move(print));
  struct Case {
    const char* profile;
    int sidewaysOffset;
  } cases[] = {{"normal", 0}, {"off-centre", 90}, {"normal", -90}};
  double centred = 0;
  for (const Case& c : cases) {
    sim::FlexSwipeDescription d;
    ASSERT_TRUE(sim::flexProfileByName(c.profile, &d));
    d.sidewaysOffset = c.sidewaysOffset;
    sim::FlexSimulatedSwipe s;
    std::string error;
    ASSERT_TRUE(simulator.Simulate(d, &s, &error)) << error;
    if (c.sidewaysOffset == 0) centred = s.truth.landing;
    EXPECT_NEAR(s.truth.landing, centred, 8.0) << c.profile << " " << c.sidewaysOffset;
  }
  EXPECT_GT(centred, 300.0);
}

TEST(FlexSimulator, TheSkinResponseLiesUnderTheColumnsWhoseImageSeesTheFinger) {
  // Both readings come from the same pixels: a finger placed aside or drifting must answer in
  // the alternative lines where the image line sees it. The finger-row marking reads only the
  // side segment and the main's low two thirds, toward which such a finger moves; a response
  // placed the other way round ends the marked rows, and the band the image is cut to, some
  // 20 rows early at 0.2 px per row. A print 200 columns wide with a rounded tip; lines 30 ...
  // 120 rows behind the tip, where the 16 mm outline is narrow enough to show its place.
  const sim::FlexSwipeSimulator simulator(test::ringPrint(250, 460));
  for (const char* profile : {"off-centre", "drift"}) {
    SCOPED_TRACE(profile);
    sim::FlexSwipeDescription d;
    ASSERT_TRUE(sim::flexProfileByName(profile, &d));
    d.noise = 0;
    sim::FlexSimulatedSwipe s;
    std::string error;
    ASSERT_TRUE(simulator.Simulate(d, &s, &error)) << error;
    const sim::FlexSensorSpreads spreads = sim::flexSensorSpreads(d.seed);
    double imageSum = 0, imageCount = 0, altSum = 0, altCount = 0;
    for (int k = 0; 8 * k + 7 < s.truth.liftLine; ++k) {
      const int t = 8 * k + 7;
      if (t < s.truth.firstSwipeLine || s.track.E[t] < 30 || s.track.E[t] > 120) continue;
      const uint8_t* alt = &s.alt[static_cast<size_t>(k) * sim::kFlexLineBytes];
      const std::vector<double> seen = undoDroop(&s.image[static_cast<size_t>(t) * sim::kFlexColumns]);
      for (int c = 66; c <= 265; ++c) {
        // Without noise any response lowers the byte by one at least.
        if (alt[6 + c] < std::lround(200 + spreads.altOffset[c])) altSum += c, ++altCount;
        if (seen[c] - sim::kFlexNoFinger > 40) imageSum += c, ++imageCount;
      }
    }
    ASSERT_GT(altCount, 500);
    ASSERT_GT(imageCount, 500);
    const double image = imageSum / imageCount, response = altSum / altCount;
    EXPECT_LT(image, 150) << "the finger sits toward the low sensor columns";
    // The outline is wider than the print, so the two need not coincide; the response must
    // lie on the image's side, well nearer it than its mirror image within the main segment.
    const double mirrored = 66 + 265 - image;
    EXPECT_LT(std::fabs(response - image) + 20, std::fabs(response - mirrored)) << image << " " << response;
  }
}

TEST(FlexSimulator, EmptyLinesReadTheNoFingerLevelAndContactRaisesTheReadingWithDroop) {
  const sim::FlexSimulatedSwipe s = flexSwipe("normal");
  const int n = s.lines;
  auto lineMean = [&](int t, int from, int to) {
    double sum = 0;
    for (int c = from; c <= to; ++c) sum += s.image[static_cast<size_t>(t) * sim::kFlexColumns + c];
    return sum / (to - from + 1);
  };
  // Lead and tail lines: the no-finger level everywhere.
  for (int t : {0, 29, n - 10, n - 1}) EXPECT_NEAR(lineMean(t, 0, 265), sim::kFlexNoFinger, 1.5) << t;
  // Under the finger the droop takes the mean excess out along the chain: the first columns
  // read (265 down) rise well above v0, the undone line rises all along.
  const int t = s.truth.firstSwipeLine + 60;
  const std::vector<double> undone = undoDroop(&s.image[static_cast<size_t>(t) * sim::kFlexColumns]);
  double undoneMean = 0;
  for (int c = 66; c <= 265; ++c) undoneMean += undone[c] / 200.0;
  EXPECT_GT(undoneMean, sim::kFlexNoFinger + 40);
  EXPECT_LT(std::fabs(lineMean(t, 66, 165) - sim::kFlexNoFinger), 15.0) << "the far half is back near v0";
  const size_t clipped = static_cast<size_t>(
      std::count_if(s.image.begin(), s.image.end(), [](float v) { return v <= -128.0f || v >= 127.0f; }));
  EXPECT_LT(clipped, s.image.size() / 1000) << "a live finger's readings fit, nearly all unclipped";
}

TEST(FlexSimulator, FramingTimingAndChannelsAreWhatTheProcessorNeeds) {
  struct Case {
    const char* profile;
    double landing;
  } cases[] = {{"normal", 400}, {"too-short", 150}, {"slow", 400}, {"fast", 400}};
  for (const Case& c : cases) {
    const sim::FlexSimulatedSwipe s = flexSwipe(c.profile);
    SCOPED_TRACE(c.profile);
    EXPECT_LE(s.truth.landing, c.landing);
    EXPECT_GT(s.truth.landing, c.landing * 0.6);
    EXPECT_EQ(s.truth.firstSwipeLine, 40) << "30 empty lead lines and 10 still ones";
    const int tail = s.lines - s.truth.liftLine;
    EXPECT_GE(tail, std::max(60, static_cast<int>(0.15 * s.truth.liftLine)));
    EXPECT_LE(s.lines, 4000);
    EXPECT_EQ(s.truth.rows, static_cast<int>(s.truth.landing) + 1);

    SensorData sd;
    sim::fillFlexSensorData(s, &sd);
    EXPECT_EQ(sd.GetFlexTapeID(), kRavolteFlexTapeID);
    EXPECT_EQ(sd.GetFlexVersion(), 4);
    EXPECT_EQ(sd.ImageCols(), 266u);
    EXPECT_TRUE(sd.HasSpoofInputs());
    std::string why;
    EXPECT_TRUE(sd.CheckShapes(&why)) << why;
    // 500 time units a line, whatever the counter's phase.
    std::vector<uint32_t> times;
    ASSERT_TRUE(sd.GetRowTimes(times));
    for (size_t r = 1; r < times.size(); ++r) ASSERT_EQ(times[r] - times[r - 1], 500u) << r;
    // One alternative line after every eighth line, stamped with that line's counter + 32.
    const VArray& alt = sd.AntiSpoofAltData();
    ASSERT_EQ(alt.Rows(), static_cast<uint32_t>(s.lines / 8));
    EXPECT_EQ(alt.Cols(), 292u);
    for (uint32_t k = 0; k < alt.Rows(); ++k) {
      const uint32_t raw = static_cast<uint32_t>(sd.TimeStampAt(8 * k + 7)) / 16;
      ASSERT_EQ(static_cast<uint32_t>(alt.Get(k, 3)) * 256 + static_cast<uint32_t>(alt.Get(k, 2)), (raw + 32) & 0xFFFF);
      ASSERT_EQ(alt.Get(k, 272), 9.0f);
    }
    // The baseline measures: drive on against drive off.
    double m2 = 0, m1 = 0;
    for (uint32_t b = 280; b <= 285; ++b) m2 += (sd.PowerUpBaseline().Get(0, b) - sd.DriveOffBaseline().Get(0, b)) / 6;
    for (uint32_t b = 50; b <= 149; ++b)
      m1 += (sd.AltPowerUpBaseline().Get(0, b) - sd.AltDriveOffBaseline().Get(0, b)) / 100;
    EXPECT_NEAR(m2, 60, 1.5);
    EXPECT_NEAR(m1, 72, 1.5);
  }
}

TEST(FlexSimulator, StuckPixelsSitAtTheirRailAndReplicasRespondLess) {
  const sim::FlexSimulatedSwipe dead = flexSwipe("dead-columns");
  for (int t = 0; t < dead.lines; t += 37) {
    const float* line = &dead.image[static_cast<size_t>(t) * sim::kFlexColumns];
    EXPECT_EQ(line[120], -128.0f);
    EXPECT_EQ(line[180], -128.0f);
    EXPECT_EQ(line[150], 127.0f);
  }
  // The deepest dip of the alternative lines under the finger: live, replica, flat.
  auto deepest = [](const sim::FlexSimulatedSwipe& s) {
    int lo = 255;
    for (size_t i = 0; i < s.alt.size(); i += sim::kFlexLineBytes)
      for (int c = 6; c < 272; ++c) lo = std::min<int>(lo, s.alt[i + c]);
    return 200 - lo;
  };
  const int live = deepest(flexSwipe("normal"));
  const int replica = deepest(flexSwipe("spoof"));
  const int flat = deepest(flexSwipe("flat-spoof"));
  EXPECT_GT(live, 110);
  EXPECT_NEAR(replica, live * 0.3, 12);
  EXPECT_LT(flat, 12);
}

}  // namespace
}  // namespace zel
