// SPDX-License-Identifier: LGPL-2.1-or-later
// FingerModel: what the sensor's image line can see of a finger, worked out from an 8-bit print.
//
// G is 240 columns wide (the image line; FingerModelOptions::columns for other sensors) and as tall as the source at 500 dpi: 0 = ridge,
// 255 = no skin. The print's gain is normalised (3rd/97th percentile of the finger to 30/235)
// so faint prints still give the column variance a real sensor's gain control would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pgm_file.h"

namespace zel::sim {

constexpr int kModelColumns = 240;

struct FingerModel {
  int width = kModelColumns;
  int height = 0;
  std::vector<float> G;        // height x width
  std::vector<uint8_t> mask;   // height x width, 1 inside the finger
  int yTip = 0;                // first finger row (the tip is at the top)

  float at(int x, int y) const {
    if (x < 0 || x >= width || y < 0 || y >= height) return 255.0f;
    return G[static_cast<size_t>(y) * width + x];
  }
  bool inside(int x, int y) const {
    return x >= 0 && x < width && y >= 0 && y < height && mask[static_cast<size_t>(y) * width + x];
  }
};

struct FingerModelOptions {
  double dpi = 500.0;       // source resolution; anything else is resampled to 500
  int sidewaysOffset = 0;   // columns the finger sits off the image line's centre
  bool normaliseGain = true;
  int columns = kModelColumns;  // width of G, centred on the finger
};

// False (with a reason) when the picture is empty or holds no finger.
bool buildFingerModel(const GrayPicture& source, const FingerModelOptions& options,
                      FingerModel* model, std::string* error);

}  // namespace zel::sim
