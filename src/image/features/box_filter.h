// Window sums and box means over (2r + 1)^2 windows clipped at the image edges.
// Kernels are pure: the caller hands in every buffer, including the column scratch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zel::features {

// Calls out(x, y, sum, count) for every pixel in row order, where sum is the total of src over
// the clipped window and count the number of pixels in it. Running column and row sums keep
// the cost independent of r. colScratch holds width int32 values.
template <typename T, typename Out>
inline void windowSums(const T* src, ptrdiff_t srcStride, int width, int height, int r,
                       int32_t* colScratch, Out&& out) {
  for (int x = 0; x < width; ++x) colScratch[x] = 0;
  for (int y = 0; y <= std::min(r, height - 1); ++y) {
    const T* s = src + y * srcStride;
    for (int x = 0; x < width; ++x) colScratch[x] += s[x];
  }
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      const int enter = y + r;
      const int leave = y - r - 1;
      if (enter < height) {
        const T* s = src + enter * srcStride;
        for (int x = 0; x < width; ++x) colScratch[x] += s[x];
      }
      if (leave >= 0) {
        const T* s = src + leave * srcStride;
        for (int x = 0; x < width; ++x) colScratch[x] -= s[x];
      }
    }
    const int rows = std::min(y + r, height - 1) - std::max(y - r, 0) + 1;
    int32_t sum = 0;
    const int firstEnd = std::min(r, width - 1);
    for (int x = 0; x <= firstEnd; ++x) sum += colScratch[x];
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        if (x + r < width) sum += colScratch[x + r];
        if (x - r - 1 >= 0) sum -= colScratch[x - r - 1];
      }
      const int cols = std::min(x + r, width - 1) - std::max(x - r, 0) + 1;
      out(x, y, sum, rows * cols);
    }
  }
}

// dst = integer mean of src over the clipped window of radius r. dst may not alias src.
void boxMean(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
             int height, int r, int32_t* colScratch);

// The plain form of boxMean, summing every window pixel; kept as the reference for tests.
void boxMeanReference(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                      int width, int height, int r);

// Exact unsigned division by a divisor that repeats across a row (cheap multiply + fix-up).
struct FastDivider {
  uint32_t divisor = 1;
  double inverse = 1.0;
  void set(uint32_t d) {
    divisor = d;
    inverse = 1.0 / d;
  }
  uint32_t operator()(uint32_t n) const {
    uint32_t q = static_cast<uint32_t>(n * inverse);
    if (static_cast<uint64_t>(q) * divisor > n) --q;
    else if (static_cast<uint64_t>(q + 1) * divisor <= n) ++q;
    return q;
  }
};

}  // namespace zel::features
