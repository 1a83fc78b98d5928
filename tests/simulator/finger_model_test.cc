// SPDX-License-Identifier: LGPL-2.1-or-later
// What the image line sees of a print: the sensor's gain works on the 240 columns under it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "simulator/finger_model.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace zel {
namespace {

// Ridges over the whole frame, as in a print that fills its picture sideways.
GrayPicture ridgesEverywhere(int width, int height) {
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.at(x, y) = static_cast<uint8_t>(120 + 90 * std::cos(2 * M_PI * (x + 0.3 * y) / 9.0));
  return p;
}

TEST(FingerModel, WhiteBandsOutsideTheImageLineChangeNeitherGainNorLines) {
  constexpr int kBand = 30;
  const GrayPicture plain = ridgesEverywhere(sim::kModelColumns + 2 * kBand, 440);
  GrayPicture banded = plain;
  for (int y = 0; y < banded.height; ++y)
    for (int x = 0; x < kBand; ++x) {
      banded.at(x, y) = 255;
      banded.at(banded.width - 1 - x, y) = 255;
    }

  sim::FingerModel a, b;
  std::string error;
  ASSERT_TRUE(sim::buildFingerModel(plain, {}, &a, &error)) << error;
  ASSERT_TRUE(sim::buildFingerModel(banded, {}, &b, &error)) << error;
  // The bands lie outside the window and the finger fills it in both.
  ASSERT_EQ(a.mask, b.mask);
  EXPECT_EQ(a.yTip, b.yTip);
  EXPECT_EQ(a.G, b.G);
  // The gain maps the ridges' range onto 30 ... 235, not onto a grey skin.
  float lightest = 0;
  for (float v : a.G) lightest = std::max(lightest, v);
  EXPECT_GE(lightest, 235.0f);

  sim::SwipeDescription d;
  ASSERT_TRUE(sim::profileByName("normal", &d));
  const sim::SimulatedSwipe sa = sim::simulateSwipe(a, d);
  const sim::SimulatedSwipe sb = sim::simulateSwipe(b, d);
  EXPECT_EQ(sa.lines, sb.lines);
  EXPECT_EQ(sa.image, sb.image);
}

}  // namespace
}  // namespace zel
