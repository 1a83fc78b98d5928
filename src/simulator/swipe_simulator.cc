// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/swipe_simulator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "image/processing/ir_rate.h"
#include "image/sensor_data.h"
#include "simulator/swipe_capture.h"

namespace zel::sim {

namespace {

constexpr double kNoSkin = -108.0;
constexpr double kImageNoSkin = -110.0;

inline float toReading(double v) {
  return static_cast<float>(std::clamp(std::round(v), -128.0, 127.0));
}

// The finger model through the optics: rows smoothed across (0.2, 0.6, 0.2) and seen through a
// one-row aperture along the swipe. Nothing lies in front of the tip: the finger covers the
// positions up to its tip only, so source rows before yTip (and outside the source) read 255,
// whatever skin the mask found there.
class Optics {
 public:
  explicit Optics(const FingerModel& model) : m_model(model), m_first(std::max(0, model.yTip)) {
    m_smooth.resize(static_cast<size_t>(model.height) * kImageColumns);
    for (int y = 0; y < model.height; ++y)
      for (int x = 0; x < kImageColumns; ++x)
        m_smooth[static_cast<size_t>(y) * kImageColumns + x] = static_cast<float>(
            0.2 * model.at(x > 0 ? x - 1 : 0, y) + 0.6 * model.at(x, y) +
            0.2 * model.at(x < kImageColumns - 1 ? x + 1 : x, y));
  }

  // The aperture swept at an even rate from centre row ya to centre row yb during one line.
  // Source row k covers [k - 0.5, k + 0.5), so the aperture at y overlaps it by
  // max(0, 1 - |y - k|); the line reads each row weighted by that overlap averaged over the
  // sweep. A still finger (ya = yb) reads one row's worth, a moving one a trapezoid of
  // 1 + |yb - ya| rows whose flanks are the aperture's.
  void sweep(double ya, double yb, float* out) const {
    if (yb < ya) std::swap(ya, yb);
    const double span = yb - ya;
    // Antiderivative of the overlap max(0, 1 - |x|).
    auto F = [](double x) {
      if (x <= -1) return 0.0;
      if (x <= 0) return 0.5 * (x + 1) * (x + 1);
      if (x < 1) return 1.0 - 0.5 * (1 - x) * (1 - x);
      return 1.0;
    };
    std::fill(out, out + kImageColumns, 0.0f);
    const int k0 = static_cast<int>(std::floor(ya));
    const int k1 = static_cast<int>(std::ceil(yb));
    double total = 0;
    for (int k = k0; k <= k1; ++k) {
      const double w = span < 1e-9 ? std::max(0.0, 1.0 - std::fabs(ya - k)) : (F(yb - k) - F(ya - k)) / span;
      if (w <= 0) continue;
      total += w;
      if (k < m_first || k >= m_model.height) {
        for (int x = 0; x < kImageColumns; ++x) out[x] += static_cast<float>(255.0 * w);
      } else {
        const float* row = &m_smooth[static_cast<size_t>(k) * kImageColumns];
        for (int x = 0; x < kImageColumns; ++x) out[x] += static_cast<float>(row[x] * w);
      }
    }
    for (int x = 0; x < kImageColumns; ++x) out[x] = static_cast<float>(out[x] / total);
  }

 private:
  const FingerModel& m_model;
  const int m_first;
  std::vector<float> m_smooth;
};

// Mean of the rate channels' coverage clamp((e - S + 50) / 200, 0, 1) while the tip moves
// evenly from ea to eb during the line.
double meanCoverage(double ea, double eb, double S) {
  const double ua = (ea - S + 50.0) / 200.0;
  const double ub = (eb - S + 50.0) / 200.0;
  if (std::fabs(ub - ua) < 1e-9) return std::clamp(ua, 0.0, 1.0);
  // Antiderivative of clamp(u, 0, 1).
  auto A = [](double u) { return u <= 0 ? 0.0 : (u < 1 ? 0.5 * u * u : u - 0.5); };
  return (A(ub) - A(ua)) / (ub - ua);
}

}  // namespace

SensorSpreads sensorSpreads(uint32_t seed) {
  SensorSpreads s;
  std::mt19937 fixed(seed * 2654435761u + 1u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int c = 1; c < ir_rate::kChannelEntries; ++c) {
    s.k[c] = 1.0 + 0.01 * unit(fixed);
    s.o[c] = 1.5 * unit(fixed);
  }
  for (int j = 0; j < kImageColumns; ++j) {
    s.a[j] = 1.0 + 0.08 * unit(fixed);
    s.b[j] = 4.0 * unit(fixed);
  }
  s.phase1 = 3.14159265 * (unit(fixed) + 1.0);
  s.phase2 = 3.14159265 * (unit(fixed) + 1.0);
  return s;
}

double noSkinRateReading(const SensorSpreads& spreads, uint16_t flexTapeID, int c) {
  const auto& T = ir_rate::positionTable(flexTapeID);
  return kNoSkin + spreads.o[c] + 30.0 * std::exp(-(T[c] - T[1]) / 200.0);
}

SimulatedSwipe simulateSwipe(const FingerModel& model, const SwipeDescription& d) {
  SimulatedSwipe swipe;
  swipe.flexTapeID = d.flexTapeID;
  const auto& T = ir_rate::positionTable(d.flexTapeID);
  double S[ir_rate::kChannelEntries] = {};
  for (int c = 1; c < ir_rate::kChannelEntries; ++c) S[c] = (T[c - 1] + T[c]) / 2.0;

  const TipTrack track = buildTipTrack(d);
  const int n = static_cast<int>(track.E.size());
  swipe.lines = n;
  swipe.tip = track.E;

  // The sensor's fixed spreads.
  const SensorSpreads spreads = sensorSpreads(d.seed);
  const double* k = spreads.k;
  const double* a = spreads.a;
  const double* b = spreads.b;
  const double phase1 = spreads.phase1;
  const double phase2 = spreads.phase2;

  std::mt19937 rng((d.noiseSeed ? d.noiseSeed : d.seed) * 40503u + 7u);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double noise = std::max(0.0, d.noise);

  const Optics optics(model);
  swipe.image.resize(static_cast<size_t>(n) * kImageColumns);
  swipe.rate.resize(static_cast<size_t>(n) * kRateChannels);
  swipe.s0.resize(n);
  swipe.s1.resize(n);
  swipe.stamps.resize(n);
  const uint32_t stampStart = (d.seed * 9973u) & 0xFFFF;
  std::vector<float> G(kImageColumns);

  // Every channel of a line is exposed over the same line period, and E(t) is the tip at the
  // middle of it: the line sees the tip move from halfway to the previous line's position to
  // halfway to the next one's. So the image line's content is centred on E(t), and so is the
  // rate channels' reading, which is the position the reconstruction gives that line.
  auto exposureStart = [&](int t) { return t > 0 ? 0.5 * (track.E[t - 1] + track.E[t]) : track.E[t]; };
  auto exposureEnd = [&](int t) { return t + 1 < n ? 0.5 * (track.E[t] + track.E[t + 1]) : track.E[t]; };

  for (int t = 0; t < n; ++t) {
    const double ea = exposureStart(t);
    const double eb = exposureEnd(t);
    const bool touching = track.touching[t] != 0;
    const double p = d.pressure * (1.0 + d.pressureSwing * (0.06 * std::sin(2 * M_PI * t / 170.0 + phase1) +
                                                            0.03 * std::sin(2 * M_PI * t / 53.0 + phase2)));
    // Rate channels.
    float* rate = &swipe.rate[static_cast<size_t>(t) * kRateChannels];
    for (int c = 1; c <= kRateChannels; ++c) {
      const double N = noSkinRateReading(spreads, d.flexTapeID, c);
      const double K = kNoSkin + 160.0 * p * k[c];
      const double g = touching ? meanCoverage(ea, eb, S[c]) : 0.0;
      rate[c - 1] = toReading(N + (K - N) * g + 1.5 * noise * gauss(rng));
    }
    // Image line.
    float* image = &swipe.image[static_cast<size_t>(t) * kImageColumns];
    if (touching) {
      optics.sweep(model.yTip + ea / 50.0, model.yTip + eb / 50.0, G.data());
    } else {
      std::fill(G.begin(), G.end(), 255.0f);
    }
    for (int j = 0; j < kImageColumns; ++j) {
      const double contact = (255.0 - G[j]) / 255.0;
      image[j] = toReading(kImageNoSkin + 200.0 * p * a[j] * contact + b[j] + 2.0 * noise * gauss(rng));
    }
    swipe.s0[t] = toReading(-96.0 + noise * gauss(rng));
    swipe.s1[t] = toReading(88.0 + noise * gauss(rng));
    const uint32_t raw = (stampStart + static_cast<uint32_t>(std::lround(t * 31.25))) & 0xFFFF;
    swipe.stamps[t] = static_cast<float>(raw * 16);
  }

  // Ground truth.
  GroundTruth& truth = swipe.truth;
  const int landing = std::clamp(d.landingChannel, 0, 26);
  const double E0 = T[landing] + d.landingBeyond;
  truth.lastChannel = 0;
  for (int c = 1; c < ir_rate::kChannelEntries; ++c)
    if (S[c] <= E0) truth.lastChannel = c;
  const int top = T[truth.lastChannel];
  truth.expectedRows = top > 51 ? (top - 51) / 50 + 1 : 0;
  truth.imageLineCross = track.imageLineCross;
  truth.image.assign(static_cast<size_t>(truth.expectedRows) * kImageColumns, 255);
  truth.mask.assign(static_cast<size_t>(truth.expectedRows) * kImageColumns, 0);
  for (int r = 0; r < truth.expectedRows; ++r) {
    const double y = model.yTip + (top - 50.0 * r) / 50.0;
    optics.sweep(y, y, G.data());
    const int yi = static_cast<int>(std::lround(y));
    for (int j = 0; j < kImageColumns; ++j) {
      truth.image[static_cast<size_t>(r) * kImageColumns + j] =
          static_cast<uint8_t>(std::clamp(std::lround(G[j]), 0L, 255L));
      truth.mask[static_cast<size_t>(r) * kImageColumns + j] = model.inside(j, yi) ? 1 : 0;
    }
  }
  return swipe;
}

// ---- SwipeSimulator -------------------------------------------------------------------

SwipeSimulator::SwipeSimulator(GrayPicture picture, double dpi) : m_models(std::move(picture), dpi, kModelColumns) {}

const FingerModel* SwipeSimulator::model(int sidewaysOffset, std::string* error) const {
  return m_models.get(sidewaysOffset, error);
}

bool SwipeSimulator::IsValid(std::string* error) const { return model(0, error) != nullptr; }

bool SwipeSimulator::Simulate(const SwipeDescription& description, SimulatedSwipe* swipe,
                              std::string* error) const {
  const FingerModel* m = model(description.sidewaysOffset, error);
  if (m == nullptr) return false;
  *swipe = simulateSwipe(*m, description);
  return true;
}

bool SwipeSimulator::Simulate(const SwipeDescription& description, SensorData* sd, GroundTruth* truth,
                              std::string* error) const {
  if (sd == nullptr) {
    if (error) *error = "no capture to fill";
    return false;
  }
  SimulatedSwipe swipe;
  if (!Simulate(description, &swipe, error)) return false;
  fillSensorData(swipe, sd);
  if (truth) *truth = std::move(swipe.truth);
  return true;
}

}  // namespace zel::sim
