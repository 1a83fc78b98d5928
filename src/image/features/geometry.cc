// SPDX-License-Identifier: LGPL-2.1-or-later
// Direction, square-root and trigonometric tables, built once on first use.
#include "image/features/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zel::features {
namespace {

constexpr int kDirectionSide = 50;
constexpr int kSquareRootLimit = 8192;

struct Tables {
  std::array<uint8_t, kDirectionSide * kDirectionSide> direction;  // indexed b * 50 + a
  std::array<int16_t, 240> sine;
  std::array<int16_t, 240> cosine;

  Tables() {
    const double unit = 1.5 * M_PI / 180.0;
    for (int b = 0; b < kDirectionSide; ++b) {
      for (int a = 0; a < kDirectionSide; ++a) {
        // Angles of the first quadrant in units of 1.5 degrees, 0 to 60; a = b gives 30. The zero
        // vector is stored as 60 so that the last branch of direction() turns it into 180.
        direction[b * kDirectionSide + a] =
            (a == 0 && b == 0) ? 60 : static_cast<uint8_t>(std::lround(std::atan2(b, a) / unit));
      }
    }
    for (int t = 0; t < 240; ++t) {
      sine[t] = static_cast<int16_t>(std::lround(10000.0 * std::sin(unit * t)));
      cosine[t] = static_cast<int16_t>(std::lround(10000.0 * std::cos(unit * t)));
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

}  // namespace

int direction(int dx, int dy) noexcept {
  int a = std::abs(dx);
  int b = std::abs(dy);
  // Halving both sides together roughly keeps their ratio while bringing the index inside the
  // table: (100, 30) becomes (25, 7).
  while (a >= kDirectionSide || b >= kDirectionSide) {
    a >>= 1;
    b >>= 1;
  }
  const int t = tables().direction[b * kDirectionSide + a];
  int d;
  if (dx > 0) {
    d = dy < 0 ? 240 - t : t;
  } else {
    d = dy > 0 ? 120 - t : t + 120;
  }
  // A shallow vector up and to the right can round to t = 0 and give 240, which must wrap to 0.
  return d % 240;
}

int distance(int a, int b) noexcept {
  a = std::abs(a);
  b = std::abs(b);
  if (a > kSquareRootLimit || b > kSquareRootLimit) return kDistanceOverflow;
  const int64_t sum = static_cast<int64_t>(a) * a + static_cast<int64_t>(b) * b;
  // 2^26 is 8192 squared, so a root that passes is at most 8192 and cannot be mistaken for the
  // overflow value.
  if (sum > (int64_t{1} << 26)) return kDistanceOverflow;
  // Largest n with n^2 <= sum: the double square root, corrected by a step where it rounded.
  int64_t n = static_cast<int64_t>(std::sqrt(static_cast<double>(sum)));
  while (n * n > sum) --n;
  while ((n + 1) * (n + 1) <= sum) ++n;
  return static_cast<int>(n);
}

// The second modulo brings negative arguments into the table: -30 reads entry 210.
int sine(int t) noexcept { return tables().sine[((t % 240) + 240) % 240]; }
int cosine(int t) noexcept { return tables().cosine[((t % 240) + 240) % 240]; }

}  // namespace zel::features
