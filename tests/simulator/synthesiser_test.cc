// SPDX-License-Identifier: LGPL-2.1-or-later
// Synthesised prints: repeatable per seed, finger-shaped, ridges at the requested period.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "simulator/fingerprint_synthesiser.h"

namespace zel {
namespace {

// Dark-to-light crossings along a row, as a ridge period in pixels.
double ridgePeriodAlongRow(const GrayPicture& p, int y, int x0, int x1) {
  int crossings = 0;
  bool dark = p.at(x0, y) < 128;
  for (int x = x0 + 1; x < x1; ++x) {
    const bool d = p.at(x, y) < 128;
    crossings += d != dark;
    dark = d;
  }
  return crossings > 0 ? 2.0 * (x1 - x0) / crossings : 0;
}

TEST(FingerprintSynthesiser, RepeatableFingerShapedAtTheRidgePeriod) {
  sim::SynthesisOptions options;
  options.seed = 7;
  options.printClass = sim::PrintClass::Arch;
  const GrayPicture a = sim::synthesiseFingerprint(options);
  const GrayPicture b = sim::synthesiseFingerprint(options);
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 440);
  EXPECT_EQ(a.pixels, b.pixels);
  options.seed = 8;
  EXPECT_NE(sim::synthesiseFingerprint(options).pixels, a.pixels);

  // Outside the finger outline (the corners above the tip) the print is white.
  for (int y = 0; y < 10; ++y) {
    EXPECT_EQ(a.at(2, y), 255);
    EXPECT_EQ(a.at(a.width - 3, y), 255);
  }
  // In an arch the lower ridges run across the finger: count them down a column.
  GrayPicture turned;
  turned.width = a.height;
  turned.height = a.width;
  turned.pixels.resize(a.pixels.size());
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) turned.at(y, x) = a.at(x, y);
  const double period = ridgePeriodAlongRow(turned, a.width / 2, 300, 430);
  EXPECT_GT(period, 7.5);
  EXPECT_LT(period, 11.0);
  // Ridges and valleys both well represented inside the finger.
  int darkCount = 0, total = 0;
  for (int y = 150; y < 400; ++y)
    for (int x = 100; x < 220; ++x) darkCount += a.at(x, y) < 128, ++total;
  EXPECT_GT(darkCount, total / 4);
  EXPECT_LT(darkCount, 3 * total / 4);
}

}  // namespace
}  // namespace zel
