// SPDX-License-Identifier: LGPL-2.1-or-later
// Ridge orientation from directional grey-level variation, per block and per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::features {

struct OrientationStrength {
  int orientation;  // 0..119 (1.5 degree units) or 127 for none
  int strength;     // 0..255, lower = more clearly oriented
};

// Orientation and strength from the variations along the row (h), the column (v) and the two
// diagonals (d1 along NW-SE, d2 along NE-SW), the diagonal ones already scaled by 71/100.
OrientationStrength estimateOrientation(int h, int v, int d1, int d2) noexcept;

// The orientation part of estimateOrientation alone (no divisions for the strength).
int estimateOrientationOnly(int h, int v, int d1, int d2) noexcept;

// estimateOrientation for n pixels at once (the same results, computed four at a time):
// orientation[i] (and strength[i] unless strength is null) from h[i], v[i], d1[i], d2[i].
// Pixels whose largest value is at most lowContrastLimit get strength 255; a negative limit
// disables the test. The inputs must hold n rounded up to a multiple of 4 values.
void estimateOrientations(const int32_t* h, const int32_t* v, const int32_t* d1, const int32_t* d2,
                          int n, int32_t lowContrastLimit, uint8_t* orientation,
                          uint8_t* strength) noexcept;

// Variation values of every pixel as 4 interleaved uint16 (h, v, d1, d2) per pixel; pixels in
// the first and last row and column get zeros. variation holds 4 * width * height values.
void variationValues(const uint8_t* src, ptrdiff_t srcStride, int width, int height,
                     uint16_t* variation);

// Per-pixel orientation of the grey image src over the (2r + 1)^2 window of its variation
// values (variationValues; diagonal sums scaled by 71/100). strength may be null (orientation
// only). Pixels whose largest sum is at most lowContrastLimit get strength 255; a negative
// limit disables the test. colScratch holds 4 * width int32 values. The outputs may not
// alias src.
void pixelOrientation(const uint8_t* src, ptrdiff_t srcStride, int width, int height, int r,
                      int32_t lowContrastLimit, uint8_t* orientation, ptrdiff_t orientationStride,
                      uint8_t* strength, ptrdiff_t strengthStride, int32_t* colScratch);

}  // namespace zel::features
