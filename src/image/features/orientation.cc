// Orientation estimate and the per-pixel orientation kernel.
#include "image/features/orientation.h"

#include <algorithm>
#include <cstdlib>

#include "image/features/geometry.h"

namespace zel::features {
namespace {

// Role order (a, b, c, d) per chosen code; values indexed h = 0, v = 1, d1 = 2, d2 = 3.
struct Choice {
  int code;
  int a, b, c, d;
};

inline Choice choose(const int* value) {
  // Pair sums V+D1 (45), V+D2 (75), H+D2 (105), H+D1 (15); ties go to the earlier.
  static constexpr Choice kChoices[4] = {
      {45, 0, 2, 1, 3}, {75, 2, 1, 3, 0}, {105, 1, 3, 0, 2}, {15, 3, 0, 2, 1}};
  const int sums[4] = {value[1] + value[2], value[1] + value[3], value[0] + value[3],
                       value[0] + value[2]};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (sums[i] < sums[best]) best = i;
  }
  return kChoices[best];
}

inline int offsetOf(int a, int b, int c, int d, int s) { return 15 * (3 * (d - a) - b + c) / s; }

inline int wrapOrientation(int o) {
  if (o >= 120) return o - 120;
  if (o < 0) return o + 120;
  return o;
}

}  // namespace

OrientationStrength estimateOrientation(int h, int v, int d1, int d2) noexcept {
  const int value[4] = {h, v, d1, d2};
  const Choice ch = choose(value);
  const int a = value[ch.a], b = value[ch.b], c = value[ch.c], d = value[ch.d];
  const int g = std::max(std::max(h, v), std::max(d1, d2));
  const int s = a + b + c + d - 4 * g;
  if (s == 0) return {kNoOrientation, 255};
  const int f = offsetOf(a, b, c, d, s);
  const int orientation = wrapOrientation(ch.code + f);
  int lo, p;
  if (b <= c) {
    lo = b;
    p = d;
  } else {
    lo = c;
    p = a;
  }
  const int k = ((15 - std::abs(f)) * (p - lo)) / 30;
  int strength;
  if (p + k == 0) {
    strength = 255;
  } else {
    strength = (std::max(0, lo - k) * 255) / (p + k);
    strength = std::clamp(strength, 0, 255);
  }
  return {orientation, strength};
}

int estimateOrientationOnly(int h, int v, int d1, int d2) noexcept {
  const int value[4] = {h, v, d1, d2};
  const Choice ch = choose(value);
  const int a = value[ch.a], b = value[ch.b], c = value[ch.c], d = value[ch.d];
  const int g = std::max(std::max(h, v), std::max(d1, d2));
  const int s = a + b + c + d - 4 * g;
  if (s == 0) return kNoOrientation;
  return wrapOrientation(ch.code + offsetOf(a, b, c, d, s));
}

void variationValues(const uint8_t* src, ptrdiff_t srcStride, int width, int height,
                     uint16_t* variation) {
  for (int y = 0; y < height; ++y) {
    uint16_t* out = variation + static_cast<size_t>(y) * width * 4;
    if (y == 0 || y == height - 1) {
      std::fill(out, out + static_cast<size_t>(width) * 4, 0);
      continue;
    }
    const uint8_t* up = src + (y - 1) * srcStride;
    const uint8_t* mid = src + y * srcStride;
    const uint8_t* down = src + (y + 1) * srcStride;
    out[0] = out[1] = out[2] = out[3] = 0;
    for (int x = 1; x < width - 1; ++x) {
      const int p = mid[x];
      uint16_t* o = out + x * 4;
      o[0] = static_cast<uint16_t>(std::abs(p - mid[x - 1]) + std::abs(p - mid[x + 1]));
      o[1] = static_cast<uint16_t>(std::abs(p - up[x]) + std::abs(p - down[x]));
      o[2] = static_cast<uint16_t>(std::abs(p - up[x - 1]) + std::abs(p - down[x + 1]));
      o[3] = static_cast<uint16_t>(std::abs(p - up[x + 1]) + std::abs(p - down[x - 1]));
    }
    uint16_t* last = out + (width - 1) * 4;
    last[0] = last[1] = last[2] = last[3] = 0;
  }
}

void pixelOrientation(const uint16_t* variation, int width, int height, int r,
                      int32_t lowContrastLimit, uint8_t* orientation, ptrdiff_t orientationStride,
                      uint8_t* strength, ptrdiff_t strengthStride, int32_t* colScratch) {
  const int w4 = width * 4;
  int32_t* col = colScratch;
  for (int i = 0; i < w4; ++i) col[i] = 0;
  auto addRow = [&](int y, int sign) {
    const uint16_t* s = variation + static_cast<size_t>(y) * w4;
    if (sign > 0) {
      for (int i = 0; i < w4; ++i) col[i] += s[i];
    } else {
      for (int i = 0; i < w4; ++i) col[i] -= s[i];
    }
  };
  for (int y = 0; y <= std::min(r, height - 1); ++y) addRow(y, 1);
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      if (y + r < height) addRow(y + r, 1);
      if (y - r - 1 >= 0) addRow(y - r - 1, -1);
    }
    int32_t sum[4] = {0, 0, 0, 0};
    for (int x = 0; x <= std::min(r, width - 1); ++x) {
      for (int c = 0; c < 4; ++c) sum[c] += col[x * 4 + c];
    }
    uint8_t* orow = orientation + y * orientationStride;
    uint8_t* srow = strength != nullptr ? strength + y * strengthStride : nullptr;
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        if (x + r < width) {
          for (int c = 0; c < 4; ++c) sum[c] += col[(x + r) * 4 + c];
        }
        if (x - r - 1 >= 0) {
          for (int c = 0; c < 4; ++c) sum[c] -= col[(x - r - 1) * 4 + c];
        }
      }
      const int h = sum[0];
      const int v = sum[1];
      const int d1 = sum[2] * 71 / 100;
      const int d2 = sum[3] * 71 / 100;
      if (srow == nullptr) {
        orow[x] = static_cast<uint8_t>(estimateOrientationOnly(h, v, d1, d2));
        continue;
      }
      OrientationStrength os = estimateOrientation(h, v, d1, d2);
      if (lowContrastLimit >= 0 && std::max(std::max(h, v), std::max(d1, d2)) <= lowContrastLimit) {
        os.strength = 255;
      }
      orow[x] = static_cast<uint8_t>(os.orientation);
      srow[x] = static_cast<uint8_t>(os.strength);
    }
  }
}

}  // namespace zel::features
