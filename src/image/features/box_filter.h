// SPDX-License-Identifier: LGPL-2.1-or-later
// Window sums and box means over (2r + 1)^2 windows clipped at the image edges.
// Kernels are pure: the caller hands in every buffer, including the column scratch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zel::features {

// dst = sum of src over the clipped window of radius r. REQUIRES: every sum below 65536 (as for
// 0/1 planes). scratch holds boxMeanScratch(width) int32 values. dst may not alias src.
void boxSum16(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
              int width, int height, int r, int32_t* scratch);

// dst = integer mean of src over the clipped window of radius r. dst may not alias src.
// scratch holds boxMeanScratch(width) int32 values.
constexpr int boxMeanScratch(int width) { return 2 * width + 1; }
void boxMean(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
             int height, int r, int32_t* scratch);

// The plain forms, summing every window pixel; kept as the references for tests.
void boxMeanReference(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                      int width, int height, int r);
void boxSum16Reference(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst,
                       ptrdiff_t dstStride, int width, int height, int r);

}  // namespace zel::features
