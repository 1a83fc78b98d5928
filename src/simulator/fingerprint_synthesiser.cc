// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/fingerprint_synthesiser.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace zel::sim {

namespace {

constexpr int kAngles = 32;
constexpr int kRadius = 7;
constexpr int kSide = 2 * kRadius + 1;

struct Singularities {
  std::vector<std::complex<double>> cores;
  std::vector<std::complex<double>> deltas;
  double base = 0;
};

// Ridge direction at z: half the summed arguments towards the cores minus those towards the
// deltas (the zero-pole model), plus the pattern's base direction.
double orientationAt(const Singularities& s, std::complex<double> z) {
  double angle = s.base;
  for (const auto& c : s.cores) angle += 0.5 * std::arg(z - c);
  for (const auto& d : s.deltas) angle -= 0.5 * std::arg(z - d);
  return angle;
}

}  // namespace

GrayPicture synthesiseFingerprint(const SynthesisOptions& options) {
  const int w = std::clamp(options.width, 64, 2048);
  const int h = std::clamp(options.height, 64, 2048);
  std::mt19937 rng(options.seed * 2246822519u + 3266489917u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);

  // Finger outline: a half-ellipse tip over straight sides.
  const double cx = w / 2.0 + 8.0 * unit(rng);
  const double halfWidth = w * (0.40 + 0.03 * unit(rng));
  const double tipTop = 18.0 + 6.0 * unit(rng);
  const double tipDepth = halfWidth * (1.15 + 0.1 * unit(rng));
  auto insideDistance = [&](double x, double y) -> double {
    // Approximate distance (pixels) inside the outline; negative outside.
    const double dx = (x - cx) / halfWidth;
    const double centreY = tipTop + tipDepth;
    if (y < centreY) {
      const double dy = (y - centreY) / tipDepth;
      const double r = std::sqrt(dx * dx + dy * dy);
      return (1.0 - r) * std::min(halfWidth, tipDepth);
    }
    return (1.0 - std::fabs(dx)) * halfWidth;
  };

  PrintClass cls = options.printClass;
  if (cls == PrintClass::Any) {
    const uint32_t pick = rng() % 10;
    cls = pick < 6 ? PrintClass::Loop : (pick < 9 ? PrintClass::Whorl : PrintClass::Arch);
  }
  Singularities sing;
  const double coreY = tipTop + tipDepth * (0.95 + 0.15 * unit(rng));
  const double side = unit(rng) < 0 ? -1.0 : 1.0;
  switch (cls) {
    case PrintClass::Loop:
      sing.cores.push_back({cx + 15.0 * unit(rng), coreY});
      sing.deltas.push_back({cx - side * (halfWidth * 0.55 + 10.0 * unit(rng)), coreY + 120.0 + 20.0 * unit(rng)});
      break;
    case PrintClass::Whorl:
      sing.cores.push_back({cx - 12.0, coreY - 10.0});
      sing.cores.push_back({cx + 12.0, coreY + 15.0});
      sing.deltas.push_back({cx - halfWidth * 0.62, coreY + 130.0 + 15.0 * unit(rng)});
      sing.deltas.push_back({cx + halfWidth * 0.62, coreY + 135.0 + 15.0 * unit(rng)});
      break;
    case PrintClass::Arch:
    case PrintClass::Any:
      // A core/delta pair almost on top of each other gives the arch's gentle bend.
      sing.cores.push_back({cx, coreY + 40.0});
      sing.deltas.push_back({cx + 4.0 * unit(rng), coreY + 75.0});
      break;
  }
  sing.base = 0.05 * unit(rng);

  // Orientation index of every pixel.
  std::vector<uint8_t> angleIndex(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double theta = orientationAt(sing, {static_cast<double>(x), static_cast<double>(y)});
      theta = std::fmod(theta, M_PI);
      if (theta < 0) theta += M_PI;
      angleIndex[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(static_cast<int>(std::lround(theta / M_PI * kAngles)) % kAngles);
    }

  // Even Gabor kernels across the ridges, one per direction.
  const double frequency = 1.0 / std::max(4.0, options.ridgePeriod);
  const double sigma = 0.5 * std::max(4.0, options.ridgePeriod);
  std::vector<float> kernels(static_cast<size_t>(kAngles) * kSide * kSide);
  for (int a = 0; a < kAngles; ++a) {
    const double theta = M_PI * a / kAngles;
    const double nx = -std::sin(theta);
    const double ny = std::cos(theta);
    double sum = 0;
    float* k = &kernels[static_cast<size_t>(a) * kSide * kSide];
    for (int dy = -kRadius; dy <= kRadius; ++dy)
      for (int dx = -kRadius; dx <= kRadius; ++dx) {
        const double across = dx * nx + dy * ny;
        const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)) * std::cos(2 * M_PI * frequency * across);
        k[(dy + kRadius) * kSide + dx + kRadius] = static_cast<float>(g);
        sum += g;
      }
    // Zero mean, so flat areas do not drift.
    const float mean = static_cast<float>(sum / (kSide * kSide));
    for (int i = 0; i < kSide * kSide; ++i) k[i] -= mean;
  }

  // Grow ridges from noise.
  std::vector<float> field(static_cast<size_t>(w) * h);
  for (float& v : field) v = static_cast<float>(unit(rng));
  std::vector<float> next(field.size());
  // Edge-replicated copy of the field, so the filter loop needs no bounds tests.
  const int pw = w + 2 * kRadius;
  std::vector<float> padded(static_cast<size_t>(pw) * (h + 2 * kRadius));
  for (int it = 0; it < std::max(1, options.iterations); ++it) {
    for (int y = -kRadius; y < h + kRadius; ++y)
      for (int x = -kRadius; x < w + kRadius; ++x)
        padded[static_cast<size_t>(y + kRadius) * pw + x + kRadius] =
            field[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float* k = &kernels[static_cast<size_t>(angleIndex[static_cast<size_t>(y) * w + x]) * kSide * kSide];
        // Independent partial sums keep the multiply-adds from waiting on each other.
        float acc[kSide] = {};
        for (int dy = 0; dy < kSide; ++dy) {
          const float* row = &padded[static_cast<size_t>(y + dy) * pw + x];
          const float* kr = k + dy * kSide;
          for (int dx = 0; dx < kSide; ++dx) acc[dx] += kr[dx] * row[dx];
        }
        float total = 0;
        for (int dx = 0; dx < kSide; ++dx) total += acc[dx];
        next[static_cast<size_t>(y) * w + x] = total;
      }
    // Normalise and saturate: ridges settle at +-1.
    double sq = 0;
    for (float v : next) sq += static_cast<double>(v) * v;
    const double rms = std::sqrt(sq / next.size()) + 1e-12;
    for (size_t i = 0; i < next.size(); ++i)
      field[i] = static_cast<float>(std::clamp(1.6 * next[i] / rms, -1.0, 1.0));
  }

  GrayPicture picture;
  picture.width = w;
  picture.height = h;
  picture.pixels.assign(static_cast<size_t>(w) * h, 255);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double inside = insideDistance(x, y);
      if (inside <= -1.5) continue;
      // Contact fades over the last ~12 pixels of the outline (less pressure at the edge).
      const double contact = std::clamp((inside + 1.5) / 14.0, 0.0, 1.0);
      const double ridge = field[static_cast<size_t>(y) * w + x];  // +1 = ridge
      const double grey = 255.0 - contact * (130.0 + 95.0 * ridge) + options.noise * gauss(rng);
      picture.pixels[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(std::clamp(std::lround(grey), 0L, 255L));
    }
  return picture;
}

}  // namespace zel::sim
