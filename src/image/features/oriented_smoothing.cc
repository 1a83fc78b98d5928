// Line filter table and the oriented smoothing kernels.
#include "image/features/oriented_smoothing.h"

#include <algorithm>

#include "image/features/line_filter_table.h"

namespace zel::features {
namespace {

// The clipped general form for one pixel.
inline uint8_t smoothPixel(const uint8_t* src, ptrdiff_t stride, int width, int height, int x,
                           int y, int o) {
  if (o >= 120) {
    int sum = 0;
    int count = 0;
    for (int yy = std::max(0, y - 1); yy <= std::min(height - 1, y + 1); ++yy) {
      for (int xx = std::max(0, x - 1); xx <= std::min(width - 1, x + 1); ++xx) {
        sum += src[yy * stride + xx];
        ++count;
      }
    }
    return static_cast<uint8_t>(sum / count);
  }
  const LineFilter& f = kLineFilters[o];
  int sum = f.centre * src[y * stride + x];
  int total = f.centre;
  for (int i = 0; i < f.pairCount; ++i) {
    for (int sign = -1; sign <= 1; sign += 2) {
      const int xx = x + sign * f.dx[i];
      const int yy = y + sign * f.dy[i];
      if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
      sum += f.weight[i] * src[yy * stride + xx];
      total += f.weight[i];
    }
  }
  return static_cast<uint8_t>(sum / total);
}

inline bool selected(const uint8_t* select, ptrdiff_t selectStride, uint8_t mask, int x, int y) {
  return select == nullptr || (select[y * selectStride + x] & mask) != 0;
}

}  // namespace

const LineFilter& lineFilter(int orientation) noexcept { return kLineFilters[orientation]; }

int densityWeight(int orientation) noexcept {
  static constexpr uint8_t kWeights[31] = {100, 100, 100, 99, 99, 99, 98, 97, 96, 95, 95,
                                           93,  92,  91,  90, 89, 88, 87, 86, 85, 84, 83,
                                           82,  81,  80,  79, 79, 79, 78, 78, 78};
  if (orientation >= 120 || orientation < 0) return 100;
  const int o = orientation % 60;
  return kWeights[std::min(o, 60 - o)];
}

void orientedSmooth(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
                    ptrdiff_t orientationStride, const uint8_t* select, ptrdiff_t selectStride,
                    uint8_t selectMask, uint8_t* dst, ptrdiff_t dstStride, int width, int height) {
  // Tap offsets for this stride, so interior pixels need no bounds tests.
  ptrdiff_t offsets[120][kLineFilterMaxPairs];
  for (int o = 0; o < 120; ++o) {
    const LineFilter& f = kLineFilters[o];
    for (int i = 0; i < f.pairCount; ++i) offsets[o][i] = f.dy[i] * srcStride + f.dx[i];
  }
  const int r = kLineFilterReach;
  for (int y = 0; y < height; ++y) {
    const uint8_t* orow = orientation + y * orientationStride;
    uint8_t* drow = dst + y * dstStride;
    const uint8_t* srow = src + y * srcStride;
    const bool interiorRow = y >= r && y < height - r;
    for (int x = 0; x < width; ++x) {
      if (!selected(select, selectStride, selectMask, x, y)) {
        drow[x] = srow[x];
        continue;
      }
      const int o = orow[x] & 0x7F;
      if (!interiorRow || x < r || x >= width - r) {
        drow[x] = smoothPixel(src, srcStride, width, height, x, y, o);
        continue;
      }
      const uint8_t* p = srow + x;
      if (o >= 120) {
        const int sum = p[-srcStride - 1] + p[-srcStride] + p[-srcStride + 1] + p[-1] + p[0] +
                        p[1] + p[srcStride - 1] + p[srcStride] + p[srcStride + 1];
        drow[x] = static_cast<uint8_t>(sum / 9);
        continue;
      }
      const LineFilter& f = kLineFilters[o];
      const ptrdiff_t* off = offsets[o];
      int sum = f.centre * p[0];
      for (int i = 0; i < f.pairCount; ++i) sum += f.weight[i] * (p[off[i]] + p[-off[i]]);
      drow[x] = static_cast<uint8_t>(sum / kLineFilterTotal);
    }
  }
}

void orientedSmoothReference(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
                             ptrdiff_t orientationStride, const uint8_t* select,
                             ptrdiff_t selectStride, uint8_t selectMask, uint8_t* dst,
                             ptrdiff_t dstStride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!selected(select, selectStride, selectMask, x, y)) {
        dst[y * dstStride + x] = src[y * srcStride + x];
        continue;
      }
      const int o = orientation[y * orientationStride + x] & 0x7F;
      dst[y * dstStride + x] = smoothPixel(src, srcStride, width, height, x, y, o);
    }
  }
}

}  // namespace zel::features
