#include "simulator/swipe_simulator.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "image/processing/ir_rate.h"

namespace zel::sim {

namespace {

constexpr double kNoSkin = -108.0;
constexpr double kImageNoSkin = -110.0;

inline float toReading(double v) {
  return static_cast<float>(std::clamp(std::round(v), -128.0, 127.0));
}

// The finger model through the optics: rows smoothed across (0.2, 0.6, 0.2), then averaged
// over source rows [y0, y1] with fractional coverage; rows outside the source read 255.
class Optics {
 public:
  explicit Optics(const FingerModel& model) : m_model(model) {
    m_smooth.resize(static_cast<size_t>(model.height) * kImageColumns);
    for (int y = 0; y < model.height; ++y)
      for (int x = 0; x < kImageColumns; ++x)
        m_smooth[static_cast<size_t>(y) * kImageColumns + x] = static_cast<float>(
            0.2 * model.at(x > 0 ? x - 1 : 0, y) + 0.6 * model.at(x, y) +
            0.2 * model.at(x < kImageColumns - 1 ? x + 1 : x, y));
  }

  // Row k covers [k - 0.5, k + 0.5).
  void average(double y0, double y1, float* out) const {
    if (y1 < y0) std::swap(y0, y1);
    if (y1 - y0 < 1e-6) y1 = y0 + 1e-6;
    std::fill(out, out + kImageColumns, 0.0f);
    const int k0 = static_cast<int>(std::floor(y0 + 0.5));
    const int k1 = static_cast<int>(std::floor(y1 + 0.5));
    double total = 0;
    for (int k = k0; k <= k1; ++k) {
      const double lo = std::max(y0, k - 0.5);
      const double hi = std::min(y1, k + 0.5);
      const double w = hi - lo;
      if (w <= 0) continue;
      total += w;
      if (k < 0 || k >= m_model.height) {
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
  std::vector<float> m_smooth;
};

}  // namespace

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
  std::mt19937 fixed(d.seed * 2654435761u + 1u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  double k[ir_rate::kChannelEntries];
  double o[ir_rate::kChannelEntries];
  for (int c = 1; c < ir_rate::kChannelEntries; ++c) {
    k[c] = 1.0 + 0.01 * unit(fixed);
    o[c] = 1.5 * unit(fixed);
  }
  double a[kImageColumns];
  double b[kImageColumns];
  for (int j = 0; j < kImageColumns; ++j) {
    a[j] = 1.0 + 0.08 * unit(fixed);
    b[j] = 4.0 * unit(fixed);
  }
  const double phase1 = 3.14159265 * (unit(fixed) + 1.0);
  const double phase2 = 3.14159265 * (unit(fixed) + 1.0);

  std::mt19937 rng(d.seed * 40503u + 7u);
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

  for (int t = 0; t < n; ++t) {
    const double E = track.E[t];
    const bool touching = track.touching[t] != 0;
    const double p = d.pressure * (1.0 + d.pressureSwing * (0.06 * std::sin(2 * M_PI * t / 170.0 + phase1) +
                                                            0.03 * std::sin(2 * M_PI * t / 53.0 + phase2)));
    // Rate channels.
    float* rate = &swipe.rate[static_cast<size_t>(t) * kRateChannels];
    for (int c = 1; c <= kRateChannels; ++c) {
      const double N = kNoSkin + o[c] + 30.0 * std::exp(-(T[c] - T[1]) / 200.0);
      const double K = kNoSkin + 160.0 * p * k[c];
      const double g = touching ? std::clamp((E - S[c] + 50.0) / 200.0, 0.0, 1.0) : 0.0;
      rate[c - 1] = toReading(N + (K - N) * g + 1.5 * noise * gauss(rng));
    }
    // Image line.
    float* image = &swipe.image[static_cast<size_t>(t) * kImageColumns];
    if (touching) {
      const double Enext = t + 1 < n ? track.E[t + 1] : E;
      const double y0 = model.yTip + std::min(E, Enext) / 50.0 - 0.5;
      const double y1 = model.yTip + std::max(E, Enext) / 50.0 + 0.5;
      optics.average(y0, y1, G.data());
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
    optics.average(y - 0.5, y + 0.5, G.data());
    const int yi = static_cast<int>(std::lround(y));
    for (int j = 0; j < kImageColumns; ++j) {
      truth.image[static_cast<size_t>(r) * kImageColumns + j] =
          static_cast<uint8_t>(std::clamp(std::lround(G[j]), 0L, 255L));
      truth.mask[static_cast<size_t>(r) * kImageColumns + j] = model.inside(j, yi) ? 1 : 0;
    }
  }
  return swipe;
}

}  // namespace zel::sim
