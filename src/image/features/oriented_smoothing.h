// SPDX-License-Identifier: LGPL-2.1-or-later
// Smoothing along the ridge flow with an 11-pixel oriented line filter, one per orientation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::features {

constexpr int kLineFilterTotal = 112211;  // weight sum of every orientation: 11 x 101 x 101
constexpr int kLineFilterReach = 6;       // largest tap offset in x or y
constexpr int kLineFilterMaxPairs = 15;

// Taps of one orientation: the centre and symmetric pairs +-(dx, dy).
struct LineFilter {
  int32_t centre;
  int32_t pairCount;
  int8_t dx[kLineFilterMaxPairs];
  int8_t dy[kLineFilterMaxPairs];
  int32_t weight[kLineFilterMaxPairs];
};

// The filter of orientation o (0..119): point samples of the rotated box (line_filter_table.h).
const LineFilter& lineFilter(int orientation) noexcept;

// dst = src smoothed with the filter of each pixel's orientation (low 7 bits of orientation;
// 120 and above mean none and give the 3 x 3 mean). Near the edges only taps inside the image
// count. With a select plane, only pixels whose select value has a bit of selectMask set are
// smoothed; the others are copied. dst may not alias src.
void orientedSmooth(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
                    ptrdiff_t orientationStride, const uint8_t* select, ptrdiff_t selectStride,
                    uint8_t selectMask, uint8_t* dst, ptrdiff_t dstStride, int width, int height);

// The plain form: every pixel through the clipped general path; the reference for tests.
void orientedSmoothReference(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
                             ptrdiff_t orientationStride, const uint8_t* select,
                             ptrdiff_t selectStride, uint8_t selectMask, uint8_t* dst,
                             ptrdiff_t dstStride, int width, int height);

// Weight (78..100) of the ridge-density map for orientation o; 100 for o >= 120.
int densityWeight(int orientation) noexcept;

}  // namespace zel::features
