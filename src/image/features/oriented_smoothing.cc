// Line filter table and the oriented smoothing kernels.
#include "image/features/oriented_smoothing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "image/features/line_filter_table.h"

namespace zel::features {
namespace {

// How far the taps of each filter reach along x and y.
struct Reach {
  int x;
  int y;
};

constexpr std::array<Reach, 120> reaches() {
  std::array<Reach, 120> out{};
  for (int o = 0; o < 120; ++o) {
    for (int i = 0; i < kLineFilters[o].pairCount; ++i) {
      const int dx = kLineFilters[o].dx[i] < 0 ? -kLineFilters[o].dx[i] : kLineFilters[o].dx[i];
      const int dy = kLineFilters[o].dy[i] < 0 ? -kLineFilters[o].dy[i] : kLineFilters[o].dy[i];
      out[o].x = std::max(out[o].x, dx);
      out[o].y = std::max(out[o].y, dy);
    }
  }
  return out;
}

constexpr std::array<Reach, 120> kReach = reaches();

// The clipped general form for one pixel: only the taps inside the image count.
inline uint8_t smoothPixelClipped(const uint8_t* src, ptrdiff_t stride, int width, int height,
                                  int x, int y, int o) {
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

// smoothPixelClipped, with the full-filter sum where all taps of the orientation are inside.
inline uint8_t smoothPixel(const uint8_t* src, ptrdiff_t stride, int width, int height, int x,
                           int y, int o) {
  if (o < 120) {
    const Reach reach = kReach[o];
    if (x >= reach.x && y >= reach.y && x < width - reach.x && y < height - reach.y) {
      const LineFilter& f = kLineFilters[o];
      const uint8_t* p = src + y * stride + x;
      int sum = f.centre * p[0];
      for (int i = 0; i < f.pairCount; ++i) {
        const ptrdiff_t offset = f.dy[i] * stride + f.dx[i];
        sum += f.weight[i] * (p[offset] + p[-offset]);
      }
      return static_cast<uint8_t>(sum / kLineFilterTotal);
    }
  }
  return smoothPixelClipped(src, stride, width, height, x, y, o);
}

inline bool selected(const uint8_t* select, ptrdiff_t selectStride, uint8_t mask, int x, int y) {
  return select == nullptr || (select[y * selectStride + x] & mask) != 0;
}

// One pair of taps of filter O, with the weight and the offsets as constants.
template <int O, size_t I>
inline int pairTap(const uint8_t* p, ptrdiff_t stride) {
  constexpr LineFilter f = kLineFilters[O];
  if constexpr (static_cast<int>(I) >= f.pairCount) {
    return 0;
  } else {
    const ptrdiff_t offset = f.dy[I] * stride + f.dx[I];
    return f.weight[I] * (p[offset] + p[-offset]);
  }
}

// n interior pixels in a row that share orientation O.
template <int O>
__attribute__((optimize("no-tree-vectorize"))) void smoothRun(const uint8_t* src, ptrdiff_t stride,
                                                            uint8_t* dst, int n) {
  constexpr LineFilter f = kLineFilters[O];
  for (int x = 0; x < n; ++x) {
    const uint8_t* p = src + x;
    const int sum = [&]<size_t... I>(std::index_sequence<I...>) {
      return f.centre * p[0] + (pairTap<O, I>(p, stride) + ...);
    }(std::make_index_sequence<kLineFilterMaxPairs>{});
    dst[x] = static_cast<uint8_t>(sum / kLineFilterTotal);
  }
}

using RunKernel = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, int);

template <size_t... O>
constexpr std::array<RunKernel, sizeof...(O)> runKernels(std::index_sequence<O...>) {
  return {&smoothRun<static_cast<int>(O)>...};
}

constexpr std::array<RunKernel, 120> kRunKernels = runKernels(std::make_index_sequence<120>{});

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

namespace {

// orientedSmooth, built apart for a pass over every pixel and for one over selected pixels.
template <bool kSelect>
void smoothAll(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
               ptrdiff_t orientationStride, const uint8_t* select, ptrdiff_t selectStride,
               uint8_t selectMask, uint8_t* dst, ptrdiff_t dstStride, int width, int height) {
  const int r = kLineFilterReach;
  for (int y = 0; y < height; ++y) {
    const uint8_t* orow = orientation + y * orientationStride;
    const uint8_t* selrow = kSelect ? select + y * selectStride : nullptr;
    uint8_t* drow = dst + y * dstStride;
    const uint8_t* srow = src + y * srcStride;
    auto picked = [&](int x) { return !kSelect || (selrow[x] & selectMask) != 0; };
    const bool interiorRow = y >= r && y < height - r;
    const int first = interiorRow ? std::min(r, width) : width;
    const int end = interiorRow ? std::max(first, width - r) : width;
    for (int x = 0; x < first; ++x) {
      drow[x] = picked(x) ? smoothPixel(src, srcStride, width, height, x, y, orow[x] & 0x7F)
                          : srow[x];
    }
    for (int x = first; x < end;) {
      if (!picked(x)) {
        drow[x] = srow[x];
        ++x;
        continue;
      }
      const int o = orow[x] & 0x7F;
      const uint8_t* p = srow + x;
      if (o >= 120) {
        const int sum = p[-srcStride - 1] + p[-srcStride] + p[-srcStride + 1] + p[-1] + p[0] +
                        p[1] + p[srcStride - 1] + p[srcStride] + p[srcStride + 1];
        drow[x] = static_cast<uint8_t>(sum / 9);
        ++x;
        continue;
      }
      int n = 1;
      while (x + n < end && (orow[x + n] & 0x7F) == o && picked(x + n)) ++n;
      kRunKernels[o](p, srcStride, drow + x, n);
      x += n;
    }
    for (int x = end; x < width; ++x) {
      drow[x] = picked(x) ? smoothPixel(src, srcStride, width, height, x, y, orow[x] & 0x7F)
                          : srow[x];
    }
  }
}

}  // namespace

void orientedSmooth(const uint8_t* src, ptrdiff_t srcStride, const uint8_t* orientation,
                    ptrdiff_t orientationStride, const uint8_t* select, ptrdiff_t selectStride,
                    uint8_t selectMask, uint8_t* dst, ptrdiff_t dstStride, int width, int height) {
  if (select == nullptr) {
    smoothAll<false>(src, srcStride, orientation, orientationStride, nullptr, 0, 0, dst,
                     dstStride, width, height);
  } else {
    smoothAll<true>(src, srcStride, orientation, orientationStride, select, selectStride,
                    selectMask, dst, dstStride, width, height);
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
      dst[y * dstStride + x] = smoothPixelClipped(src, srcStride, width, height, x, y, o);
    }
  }
}

}  // namespace zel::features
