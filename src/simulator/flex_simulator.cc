// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/flex_simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>

#include "image/sensor_data.h"

namespace zel::sim {

namespace {

// Renders a swipe over a flex sensor from a finger model, and packs the result into a SensorData
// capture. The track gives the skin distance, drift and touch state of every line; the optics turn
// these into contact per column, and sensor spreads, readout droop and noise are applied on top.
// Every eighth line also yields an alternative line, and the loop is followed by baselines and a
// ground truth rendered without noise from the same landing. Spreads and noise come from separate
// generators seeded from the description, and the noise is drawn in sequence, so adding a draw
// changes all later noise in the swipe.
constexpr double kDroop = 67625.0 / 1048576.0;
constexpr double kContactSpan = 160.0;
constexpr double kSegmentDistance = 8.0;
// Columns 0 to 64 form the side segment, with a spacer at 32; column 65 separates it from the main
// segment, which starts at 66.
constexpr int kMainFirst = 66;
constexpr int kSideLast = 64;
constexpr int kSideSpacer = 32;
constexpr int kSegmentSpacer = 65;
constexpr double kAltNoFinger = 200.0;
constexpr double kLiveResponse = 130.0;
constexpr double kOutlineHalfWidth = 157.5;  // 16 mm
constexpr double kOutlineRounding = 150.0;   // rows over which the tip is rounded (7.6 mm)

inline float toValue(double v) { return static_cast<float>(std::clamp(std::round(v), -128.0, 127.0)); }
// Clamped before the cast, because converting an out-of-range double to uint8_t is undefined.
inline uint8_t toByte(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// The finger model through the optics: rows smoothed across (0.2, 0.6, 0.2), seen through a
// one-row aperture along the swipe. Skin beyond the tip (e < 0) and outside the source reads 255.
class FlexOptics {
 public:
  explicit FlexOptics(const FingerModel& model) : m_model(model), m_width(model.width) {
    // Smoothed once here, since the sweeps of every line read these rows. The model reads 255
    // beyond its sides, so the outermost columns are blended with bare background.
    m_smooth.resize(static_cast<size_t>(model.height) * m_width);
    for (int y = 0; y < model.height; ++y)
      for (int x = 0; x < m_width; ++x)
        m_smooth[static_cast<size_t>(y) * m_width + x] = static_cast<float>(
            0.2 * model.at(x - 1, y) + 0.6 * model.at(x, y) + 0.2 * model.at(x + 1, y));
  }

  int width() const { return m_width; }

  // Skin distances ea ... eb (aperture centres) swept evenly during one line.
  void sweep(double ea, double eb, std::vector<float>* out) const {
    out->assign(static_cast<size_t>(m_width), 0.0f);
    // The weights do not depend on the direction of travel, so the ends can be put in order.
    if (eb < ea) std::swap(ea, eb);
    const double span = eb - ea;
    // Running integral of a triangle that is 1 at the row's centre and 0 one row away. The
    // difference between two values is the weight a row collects over a sweep.
    auto F = [](double x) {
      if (x <= -1) return 0.0;
      if (x <= 0) return 0.5 * (x + 1) * (x + 1);
      if (x < 1) return 1.0 - 0.5 * (1 - x) * (1 - x);
      return 1.0;
    };
    const int k0 = static_cast<int>(std::floor(ea)) - 1;
    const int k1 = static_cast<int>(std::ceil(eb)) + 1;
    double total = 0;
    for (int k = k0; k <= k1; ++k) {
      // Sweeping from 10 to 11 gives rows 10 and 11 a weight of 0.5 each. Without movement the
      // triangle is read directly: at 10.25, row 10 gets 0.75 and row 11 gets 0.25. The separate
      // case also avoids dividing by a zero span.
      const double w = span < 1e-9 ? std::max(0.0, 1.0 - std::fabs(ea - k)) : (F(eb - k) - F(ea - k)) / span;
      if (w <= 0) continue;
      total += w;
      const int y = m_model.yTip + k;
      if (k < 0 || y < 0 || y >= m_model.height) {
        for (float& v : *out) v += static_cast<float>(255.0 * w);
      } else {
        const float* row = &m_smooth[static_cast<size_t>(y) * m_width];
        for (int x = 0; x < m_width; ++x) (*out)[x] += static_cast<float>(row[x] * w);
      }
    }
    // The row range covers every non-zero weight, so the total is about 1 and this only removes
    // rounding error.
    for (float& v : *out) v = static_cast<float>(v / total);
  }

  // A swept row read at a fractional model column.
  static float at(const std::vector<float>& row, double x) {
    const int n = static_cast<int>(row.size());
    if (x < 0 || x > n - 1) return 255.0f;
    // At exactly the last column x0 + 1 would lie outside the row, so x1 is held at n - 1.
    const int x0 = static_cast<int>(x);
    const int x1 = std::min(x0 + 1, n - 1);
    const double f = x - x0;
    return static_cast<float>(row[x0] * (1 - f) + row[x1] * f);
  }

  // Rounds to the nearest model pixel, unlike the interpolated brightness read, since the mask is
  // a yes or no.
  bool inside(double x, double e) const {
    return m_model.inside(static_cast<int>(std::lround(x)), m_model.yTip + static_cast<int>(std::lround(e)));
  }

 private:
  // Held by reference, so the model must outlive the optics.
  const FingerModel& m_model;
  const int m_width;
  std::vector<float> m_smooth;
};

// Output column of sensor column c (main or side) for the finger's direction; -1 for spacers.
double outputColumn(int c, uint32_t direction) {
  // For direction 1, main columns 66 to 265 map to 0 to 199 and side columns 0 to 64 to 132 down
  // to 68. Otherwise main runs from 199 down to 0 and side from 67 up to 131. The side segment
  // thus lies over the middle of the main one and runs the opposite way.
  if (c == kSegmentSpacer || c == kSideSpacer) return -1;
  if (c >= kMainFirst) return direction == 1 ? c - 66 : 265 - c;
  return direction == 1 ? 132 - c : 67 + c;
}

// The finger's outline: 16 mm wide, rounded over the last 7.6 mm before the tip.
bool insideOutline(double x, double e, double centre) {
  if (e < 0) return false;
  double half = kOutlineHalfWidth;
  if (e < kOutlineRounding) {
    // At the tip q is 1 and the width 0; at 75 rows q is 0.5 and the half width 157.5 *
    // sqrt(0.75), about 136; from 150 rows on it is the full 157.5.
    const double q = (kOutlineRounding - e) / kOutlineRounding;
    half *= std::sqrt(std::max(0.0, 1.0 - q * q));
  }
  return std::fabs(x - centre) <= half;
}

// E at landing: at most the description's, and no farther behind the tip than the last row
// where the print still covers 60 % of the main segment's width. The rule is about the print's
// length, so it is taken with the finger centred: a finger placed aside lands as far behind
// the tip as a centred one (the model is shifted by the placement, the centred window with it).
double landingFor(const FingerModel& model, const FlexSwipeDescription& d) {
  int last = -1;
  for (int y = model.yTip; y < model.height; ++y) {
    int covered = 0;
    for (int j = 0; j < kFlexOutputColumns; ++j)
      covered += model.inside(kFlexTruthMainColumn + d.sidewaysOffset + j, y) ? 1 : 0;
    // The search goes on past narrow rows, so a gap in the print does not shorten the landing; the
    // last wide row counts.
    if (covered >= kFlexOutputColumns * 6 / 10) last = y - model.yTip;
  }
  // A print never as wide as 60 % of the main segment keeps the described landing.
  if (last < 0) return d.landing;
  // A described landing of 300 with the last wide row at 250 gives 250.
  return std::max(0.0, std::min(d.landing, static_cast<double>(last)));
}

}  // namespace

// Depends on the seed alone, so baselines made separately with the same seed fit the swipe. The
// order of the draws is part of the result: swapping two lines gives another sensor.
FlexSensorSpreads flexSensorSpreads(uint32_t seed) {
  FlexSensorSpreads s;
  std::mt19937 fixed(seed * 2654435761u + 3u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int c = 0; c < kFlexColumns; ++c) {
    s.gain[c] = 1.0 + 0.05 * unit(fixed);
    s.offset[c] = 3.0 * unit(fixed);
    s.altOffset[c] = 3.0 * unit(fixed);
  }
  s.phase1 = M_PI * (unit(fixed) + 1.0);
  s.phase2 = M_PI * (unit(fixed) + 1.0);
  return s;
}

std::array<std::vector<uint8_t>, 4> flexSensorBaselines(const FlexSensorSpreads& spreads) {
  std::vector<uint8_t> powerUp(kFlexLineBytes, 128), driveOff(kFlexLineBytes, 128);
  std::vector<uint8_t> altPowerUp(kFlexLineBytes, 128), altDriveOff(kFlexLineBytes, 128);
  powerUp[0] = driveOff[0] = 1;
  powerUp[1] = driveOff[1] = 254;
  for (int c = 0; c < kFlexColumns; ++c) {
    // The spacers are no pixels: they read the no-finger level.
    const bool spacer = c == kSideSpacer || c == kSegmentSpacer;
    // Adding 128 turns a signed reading into its raw byte.
    powerUp[6 + c] = toByte(128 + kFlexNoFinger + (spacer ? 0.0 : spreads.offset[c]));
    altPowerUp[6 + c] = toByte(kAltNoFinger + spreads.altOffset[c]);
  }
  // The inline readings' drive, 60 above the drive-off level.
  for (int i = 276; i < kFlexLineBytes; ++i) powerUp[i] = 188;
  // simulateFlexSwipe picks these by position, so the order must stay the same.
  return {powerUp, driveOff, altPowerUp, altDriveOff};
}

FlexSimulatedSwipe simulateFlexSwipe(const FingerModel& model, const FlexSwipeDescription& d) {
  FlexSimulatedSwipe swipe;
  swipe.direction = d.direction;
  // The geometry follows physicalDirection, while d.direction is only passed on as the reported
  // one, so the two may differ. Values other than 1 count as 0.
  const uint32_t physical = d.physicalDirection == 1 ? 1 : 0;
  // Needed before the track, and used again for the ground truth, so both refer to the same skin
  // row.
  const double landing = landingFor(model, d);
  swipe.track = buildFlexTrack(d, landing);
  const FlexTrack& track = swipe.track;
  const int n = static_cast<int>(track.E.size());
  swipe.lines = n;

  const FlexSensorSpreads spreads = flexSensorSpreads(d.seed);
  const std::array<double, kFlexColumns>& a = spreads.gain;
  const std::array<double, kFlexColumns>& b = spreads.offset;
  const std::array<double, kFlexColumns>& altOffset = spreads.altOffset;
  const double phase1 = spreads.phase1;
  const double phase2 = spreads.phase2;
  std::array<int, kFlexColumns> stuck{};  // 0 none, -1 open, +1 shorted
  // Columns out of range are ignored and a later entry for a column replaces an earlier one.
  // Entries for the spacers have no effect, as the readout does not treat them as pixels.
  for (const StuckPixel& s : d.stuck)
    if (s.column >= 0 && s.column < kFlexColumns) stuck[s.column] = s.shorted ? 1 : -1;

  std::mt19937 rng(d.seed * 40503u + 11u);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double noise = std::max(0.0, d.noise);
  auto draw = [&](double sigma) { return sigma * noise * gauss(rng); };

  const FlexOptics optics(model);
  // The model window was already moved by the sideways offset, so the finger's centroid sits this
  // far from the window's middle.
  const double centre = model.width / 2.0 + d.sidewaysOffset;
  // Within this function it scales only the dip in the alternative lines; the image is rendered
  // alike for every kind of finger.
  const double response = d.finger == FingerKind::Live ? 1.0 : (d.finger == FingerKind::Replica ? 0.3 : 0.0);
  swipe.image.resize(static_cast<size_t>(n) * kFlexColumns);
  swipe.s0.resize(n);
  swipe.s1.resize(n);
  swipe.stamps.resize(n);
  swipe.antiSpoof.resize(static_cast<size_t>(n) * 5);
  swipe.rate.resize(static_cast<size_t>(n) * 3);
  const uint32_t stampStart = (d.seed * 9973u) & 0xFFFF;
  std::vector<uint32_t> raw(n);
  std::vector<float> mainRow, sideRow;
  std::array<double, kFlexColumns> truth{};

  // Model column and skin distance each sensor column sees at line t.
  auto place = [&](int c, int t, double* x, double* e) {
    // Callers must skip the spacers, whose -1 would be taken here for a real column.
    const double j = outputColumn(c, physical);
    *x = kFlexTruthMainColumn + j - track.drift[t];
    *e = c >= kMainFirst ? track.E[t] : track.E[t] + (physical == 1 ? -kSegmentDistance : kSegmentDistance);
  };

  for (int t = 0; t < n; ++t) {
    const bool touching = track.touching[t] != 0;
    // A slow variation of contact along the swipe, between 0.91 and 1.09, shared by the image, the
    // anti-spoof readings and the alternative lines.
    const double p = 1.0 + 0.06 * std::sin(2 * M_PI * t / 170.0 + phase1) + 0.03 * std::sin(2 * M_PI * t / 53.0 + phase2);
    const double e0 = track.E[t];
    // Each line is swept up to the next line's position; the last has no successor and is read
    // standing still.
    const double e1 = t + 1 < n ? track.E[t + 1] : e0;
    const double side = physical == 1 ? -kSegmentDistance : kSegmentDistance;
    // Without touch the rows keep their old contents, which is harmless because contact then stays
    // 0 and they are not read.
    if (touching) {
      optics.sweep(e0, e1, &mainRow);
      optics.sweep(e0 + side, e1 + side, &sideRow);
    }
    for (int c = 0; c < kFlexColumns; ++c) {
      double k = 0;
      const double j = outputColumn(c, physical);
      if (touching && j >= 0) {
        const double x = kFlexTruthMainColumn + j - track.drift[t];
        const float G = FlexOptics::at(c >= kMainFirst ? mainRow : sideRow, x);
        k = (255.0 - G) / 255.0;
      }
      // A G of 51 is a contact of 0.8, which adds 128 at nominal gain and pressure.
      truth[c] = kFlexNoFinger + b[c] + kContactSpan * p * a[c] * k + draw(2.0);
    }
    // AC-coupled readout, each segment from its highest column down.
    float* out = &swipe.image[static_cast<size_t>(t) * kFlexColumns];
    // The excess starts at 0 in each call, so one segment's droop does not carry into the other.
    auto chain = [&](int from, int to) {
      double excess = 0;
      for (int c = from; c >= to; --c) {
        if (c == kSideSpacer) continue;
        // Each column is lowered by about 6.4 % of the summed excess of those read before it.
        // Three columns that are truly 100 above the no-finger level come out about 100, 93.6 and
        // 87.5 above it.
        double m = truth[c] - kDroop * excess;
        // Replaced before the excess is updated, so a stuck pixel also disturbs the columns read
        // after it.
        if (stuck[c] != 0) m = stuck[c] > 0 ? 127.0 : -128.0;
        out[c] = toValue(m);
        excess += m - kFlexNoFinger;
      }
    };
    chain(kFlexColumns - 1, kMainFirst);
    chain(kSideLast, 0);
    out[kSegmentSpacer] = toValue(kFlexNoFinger + draw(2.0));
    out[kSideSpacer] = toValue(kFlexNoFinger + draw(2.0));

    swipe.s0[t] = toValue(-96.0 + draw(1.0));
    swipe.s1[t] = toValue(88.0 + draw(1.0));
    raw[t] = (stampStart + static_cast<uint32_t>(std::lround(t * 31.25))) & 0xFFFF;
    // At most 65535 * 16, which a float still holds exactly.
    swipe.stamps[t] = static_cast<float>(raw[t] * 16);
    int covered = 0;
    if (touching)
      for (int c = kMainFirst; c < kFlexColumns; ++c) {
        double x, e;
        place(c, t, &x, &e);
        covered += insideOutline(x, e, centre) ? 1 : 0;
      }
    const double coverage = covered / 200.0;
    // At nominal pressure the level falls from 40 with no finger to 15 when all 200 main columns
    // are covered.
    for (int i = 0; i < 5; ++i)
      swipe.antiSpoof[static_cast<size_t>(t) * 5 + i] = toValue(40.0 - 25.0 * p * coverage + draw(1.0));
    for (int i = 0; i < 3; ++i) swipe.rate[static_cast<size_t>(t) * 3 + i] = toValue(draw(1.0));

    // The alternative line after every eighth line.
    if (t % kFlexAltPeriod != kFlexAltPeriod - 1) continue;
    // Only lines that pass the test above get here, so work needed for every line must stay before
    // it.
    std::vector<uint8_t> line(kFlexLineBytes, 128);
    line[0] = 1;
    line[1] = 1;
    const uint32_t f = (raw[t] + 32) & 0xFFFF;  // the parser's synthesised stamp
    // Low byte first: 0x1234 is stored as 0x34, then 0x12.
    line[2] = static_cast<uint8_t>(f & 0xFF);
    line[3] = static_cast<uint8_t>(f >> 8);
    line[272] = 9;
    // Pixels inside the outline, ranked by their ridge contact, share the response contact
    // evenly from 0.05 to 0.95: every line of a live finger has the same contact statistics.
    std::vector<std::pair<double, int>> ranked;
    std::vector<float> pointMain, pointSide;
    if (touching && response > 0) {
      // Equal ends read the skin at one instant, without the smear of the image line's movement.
      optics.sweep(e0, e0, &pointMain);
      optics.sweep(e0 + side, e0 + side, &pointSide);
      for (int c = 0; c < kFlexColumns; ++c) {
        // Stuck pixels get no dip and stay at the no-finger level of the alternative line.
        if (stuck[c] != 0 || outputColumn(c, physical) < 0) continue;
        double x, e;
        place(c, t, &x, &e);
        if (!insideOutline(x, e, centre)) continue;
        double contact;
        if (optics.inside(x, e)) {
          contact = (255.0 - FlexOptics::at(c >= kMainFirst ? pointMain : pointSide, x)) / 255.0;
        } else {
          // Inside the outline but outside the print there is no image to read, so ridges with a
          // period of 9 columns stand in, with contact from 0.05 to 0.95.
          contact = 0.5 + 0.45 * std::sin(2 * M_PI * x / 9.0);
        }
        ranked.emplace_back(contact, c);
      }
      std::sort(ranked.begin(), ranked.end());
    }
    std::array<double, kFlexColumns> dip{};
    for (size_t i = 0; i < ranked.size(); ++i) {
      // Only the rank counts, not the contact itself: five pixels get 0.05, 0.275, 0.5, 0.725 and
      // 0.95. A single pixel gets 0.5, which avoids dividing by zero.
      const double r = ranked.size() > 1 ? 0.05 + 0.9 * static_cast<double>(i) / (ranked.size() - 1) : 0.5;
      // For a live finger at nominal pressure, rank 0.5 dips by about 46 and rank 0.95 by about
      // 120.
      dip[ranked[i].second] = response * kLiveResponse * p * std::pow(r, 1.5);
    }
    // Every column gets its offset, spacers included, just as in the alternative power-up
    // baseline.
    for (int c = 0; c < kFlexColumns; ++c) line[6 + c] = toByte(kAltNoFinger + altOffset[c] - dip[c] + draw(1.5));
    swipe.alt.insert(swipe.alt.end(), line.begin(), line.end());
  }

  // Baselines: the drive-on ones as the sensor's spreads make them, the drive-off ones with
  // this swipe's noise.
  auto jitter = [&](double v) { return toByte(v + draw(0.5)); };
  std::array<std::vector<uint8_t>, 4> rest = flexSensorBaselines(spreads);
  std::vector<uint8_t>& powerUp = rest[0];
  std::vector<uint8_t>& driveOff = rest[1];
  std::vector<uint8_t>& altPowerUp = rest[2];
  std::vector<uint8_t>& altDriveOff = rest[3];
  // Starts at 4 to keep the header bytes set by flexSensorBaselines.
  for (int i = 4; i < kFlexLineBytes; ++i) driveOff[i] = jitter(128);
  for (int i = 0; i < kFlexLineBytes; ++i) altDriveOff[i] = jitter(128);
  // Column means of 20 empty raw lines (channel k at byte 4 + k).
  auto emptyMeans = [&]() {
    std::vector<double> sum(kFlexLineBytes, 0.0);
    for (int l = 0; l < 20; ++l) {
      sum[0] += 1;
      sum[1] += 254;
      // The same S0 and S1 levels as in the lines, -96 and 88, raised by 128 to 32 and 216.
      sum[4] += 128 - 96 + draw(1.0);
      sum[5] += 128 + 88 + draw(1.0);
      for (int c = 0; c < kFlexColumns; ++c) sum[6 + c] += 128 + kFlexNoFinger + b[c] + draw(2.0);
      sum[272] += 32;
      sum[273] += 56;
      sum[274] += 8;
      for (int i = 284; i <= 288; ++i) sum[i] += 168 + draw(1.0);
      for (int i = 289; i <= 291; ++i) sum[i] += 128 + draw(1.0);
    }
    std::vector<uint8_t> out(kFlexLineBytes);
    for (int i = 0; i < kFlexLineBytes; ++i) out[i] = toByte(sum[i] / 20.0);
    return out;
  };
  swipe.baselines[static_cast<int>(Baseline::PowerUp)] = powerUp;
  // Each call draws fresh noise, so the two baselines differ slightly unless the noise is 0.
  swipe.baselines[static_cast<int>(Baseline::PrePrint)] = emptyMeans();
  swipe.baselines[static_cast<int>(Baseline::PostPrint)] = emptyMeans();
  swipe.baselines[static_cast<int>(Baseline::DriveOff)] = driveOff;
  swipe.baselines[static_cast<int>(Baseline::AltPowerUp)] = altPowerUp;
  swipe.baselines[static_cast<int>(Baseline::AltDriveOff)] = altDriveOff;

  // Ground truth.
  FlexGroundTruth& gt = swipe.truth;
  gt.landing = landing;
  gt.firstSwipeLine = track.firstSwipeLine;
  gt.liftLine = track.liftLine;
  // Row 0 is the landing and each further row is one closer to the tip. A landing of 250.4 gives
  // 251 rows, the last at distance 0.4.
  gt.rows = static_cast<int>(std::floor(landing)) + 1;
  gt.columns = optics.width();
  gt.image.assign(static_cast<size_t>(gt.rows) * gt.columns, 255);
  gt.mask.assign(static_cast<size_t>(gt.rows) * gt.columns, 0);
  for (int r = 0; r < gt.rows; ++r) {
    const double e = landing - r;
    optics.sweep(e, e, &mainRow);
    for (int x = 0; x < gt.columns; ++x) {
      const size_t i = static_cast<size_t>(r) * gt.columns + x;
      gt.image[i] = toByte(FlexOptics::at(mainRow, x));
      gt.mask[i] = optics.inside(x, e) ? 1 : 0;
    }
  }
  return swipe;
}

std::vector<uint8_t> flexMainSegmentTruth(const FlexGroundTruth& truth) {
  // A negative row count would become a huge size when cast, so it is raised to 0.
  std::vector<uint8_t> out(static_cast<size_t>(std::max(0, truth.rows)) * kFlexOutputColumns, 255);
  for (int r = 0; r < truth.rows; ++r)
    for (int j = 0; j < kFlexOutputColumns; ++j) {
      const int x = kFlexTruthMainColumn + j;
      // Columns beyond the truth's width keep the 255 they were filled with.
      if (x < truth.columns) out[static_cast<size_t>(r) * kFlexOutputColumns + j] = truth.image[static_cast<size_t>(r) * truth.columns + x];
    }
  return out;
}

namespace {

template <typename Channel>
void fill(Channel& channel, int rows, int cols, const float* values) {
  channel.Clear(true);
  channel.SetSize(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
  // An empty channel stays cleared, and a possibly null pointer from an empty vector does not
  // reach memcpy.
  if (rows <= 0 || cols <= 0) return;
  VArrayBufferLock lock(channel);
  std::memcpy(lock.data(), values, static_cast<size_t>(rows) * cols * sizeof(float));
}

void fillBytes(VArray& channel, int rows, const uint8_t* bytes) {
  // Widened to float first, because fill copies the memory of floats unchanged.
  std::vector<float> values(static_cast<size_t>(rows) * kFlexLineBytes);
  for (size_t i = 0; i < values.size(); ++i) values[i] = bytes[i];
  fill(channel, rows, kFlexLineBytes, values.data());
}

}  // namespace

// The copies trust swipe.lines, so every per-line vector must hold that many rows, as
// simulateFlexSwipe makes them.
void fillFlexSensorData(const FlexSimulatedSwipe& swipe, SensorData* sd) {
  const int n = swipe.lines;
  sd->ImageData().setReversed(false);
  fill(sd->ImageData(), n, kFlexColumns, swipe.image.data());
  fill(sd->RateDataChannel(), n, 3, swipe.rate.data());
  std::vector<float> s0s1(static_cast<size_t>(n) * 2);
  for (int r = 0; r < n; ++r) {
    s0s1[static_cast<size_t>(r) * 2] = swipe.s0[r];
    s0s1[static_cast<size_t>(r) * 2 + 1] = swipe.s1[r];
  }
  fill(sd->S0S1Data(), n, 2, s0s1.data());
  fill(sd->TimeStampData(), n, 1, swipe.stamps.data());
  // Gains are raw bytes.
  const std::vector<float> imageGain(n, 56.0f), rateGain(n, 32.0f), offset(n, 8.0f);
  fill(sd->ImageGainData(), n, 1, imageGain.data());
  fill(sd->RateGainData(), n, 1, rateGain.data());
  fill(sd->AdcOffsetData(), n, 1, offset.data());
  fill(sd->AntiSpoofData(), n, 5, swipe.antiSpoof.data());
  // The alternative lines are stored end to end, so their number follows from the total length.
  fillBytes(sd->AntiSpoofAltData(), static_cast<int>(swipe.alt.size() / kFlexLineBytes), swipe.alt.data());
  // A baseline that was not set becomes a channel with zero rows.
  for (int i = 0; i < kBaselineCount; ++i)
    fillBytes(sd->BaselineData(static_cast<Baseline>(i)), swipe.baselines[i].empty() ? 0 : 1,
              swipe.baselines[i].data());

  sd->SetFlexTapeID(kRavolteFlexTapeID);
  sd->SetFlexVersion(4);
  sd->SetParameter(1, 500);
  sd->SetSwipeDirection(swipe.direction);
  sd->SensorName() = "zelswipe simulated flex sensor";
  sd->SensorConfig() = "";
  sd->SensorVersion() = "1";
  sd->SetSpoofFirstRow(0);
  sd->SetSpoofLastRow(0);
  sd->SetStatus(0);
  sd->ClearQualityFlags();
}

FlexSwipeSimulator::FlexSwipeSimulator(GrayPicture picture, double dpi) : m_models(std::move(picture), dpi, kFlexModelColumns) {}

const FingerModel* FlexSwipeSimulator::model(int sidewaysOffset, std::string* error) const {
  return m_models.get(sidewaysOffset, error);
}

// The centred model built for this check is kept, so a later swipe without offset reuses it.
bool FlexSwipeSimulator::IsValid(std::string* error) const { return model(0, error) != nullptr; }

bool FlexSwipeSimulator::Simulate(const FlexSwipeDescription& description, FlexSimulatedSwipe* swipe,
                                  std::string* error) const {
  const FingerModel* m = model(description.sidewaysOffset, error);
  if (m == nullptr) return false;
  *swipe = simulateFlexSwipe(*m, description);
  return true;
}

bool FlexSwipeSimulator::Simulate(const FlexSwipeDescription& description, SensorData* sd,
                                  FlexGroundTruth* truth, std::string* error) const {
  if (sd == nullptr) {
    if (error) *error = "no capture to fill";
    return false;
  }
  // Simulated into a local first, so a failure leaves the capture and the truth untouched.
  FlexSimulatedSwipe swipe;
  if (!Simulate(description, &swipe, error)) return false;
  fillFlexSensorData(swipe, sd);
  if (truth) *truth = std::move(swipe.truth);
  return true;
}

}  // namespace zel::sim
