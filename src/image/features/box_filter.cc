// Box means: the running-sum kernel and its plain reference.
#include "image/features/box_filter.h"

namespace zel::features {

void boxMean(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
             int height, int r, int32_t* colScratch) {
  FastDivider divide;
  windowSums(src, srcStride, width, height, r, colScratch,
             [&](int x, int y, int32_t sum, int count) {
               if (static_cast<uint32_t>(count) != divide.divisor) divide.set(count);
               dst[y * dstStride + x] = static_cast<uint8_t>(divide(static_cast<uint32_t>(sum)));
             });
}

void boxMeanReference(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                      int width, int height, int r) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      int count = 0;
      for (int yy = std::max(0, y - r); yy <= std::min(height - 1, y + r); ++yy) {
        for (int xx = std::max(0, x - r); xx <= std::min(width - 1, x + r); ++xx) {
          sum += src[yy * srcStride + xx];
          ++count;
        }
      }
      dst[y * dstStride + x] = static_cast<uint8_t>(sum / count);
    }
  }
}

}  // namespace zel::features
