// SPDX-License-Identifier: LGPL-2.1-or-later
// Line filter table and the oriented smoothing kernels.
#include "image/features/oriented_smoothing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/features/kernel_path.h"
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

// n interior pixels in a row that share orientation O, with the loop vectoriser off (GCC takes
// that per function, clang per loop).
#if defined(__clang__)
#define ZEL_NO_TREE_VECTORIZE
#define ZEL_NO_LOOP_VECTORIZE _Pragma("clang loop vectorize(disable)")
#else
#define ZEL_NO_TREE_VECTORIZE __attribute__((optimize("no-tree-vectorize")))
#define ZEL_NO_LOOP_VECTORIZE
#endif
template <int O>
ZEL_NO_TREE_VECTORIZE void smoothRun(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int n) {
  constexpr LineFilter f = kLineFilters[O];
  ZEL_NO_LOOP_VECTORIZE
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

#if defined(__x86_64__)

// The AVX2 form gives every interior pixel the same work whatever its orientation: 13 rows of
// 16 taps (dx -7..8) multiplied and summed in pairs (vpmaddwd) with that orientation's dense
// weights, zero off the filter. Short runs of one orientation, the common case along ridges,
// then cost no mispredicted branches or calls.
constexpr int kDenseRows = 2 * kLineFilterReach + 1;
constexpr int kDenseLanes = 16;
constexpr int kDenseLeft = 7;  // lane of dx = 0
constexpr int kDenseEntries = 121;  // 0..119, then 120 for "no orientation" (the 3 x 3 mean)

struct DenseWeights {
  alignas(32) int16_t w[kDenseEntries][kDenseRows][kDenseLanes];
};

constexpr DenseWeights denseWeights() {
  DenseWeights d{};
  for (int o = 0; o < 120; ++o) {
    const LineFilter& f = kLineFilters[o];
    int grid[kDenseRows][kDenseLanes] = {};
    grid[kLineFilterReach][kDenseLeft] = f.centre;
    for (int i = 0; i < f.pairCount; ++i) {
      grid[kLineFilterReach + f.dy[i]][kDenseLeft + f.dx[i]] += f.weight[i];
      grid[kLineFilterReach - f.dy[i]][kDenseLeft - f.dx[i]] += f.weight[i];
    }
    for (int r = 0; r < kDenseRows; ++r) {
      for (int l = 0; l < kDenseLanes; ++l) {
        if (grid[r][l] > 32767) throw "weight does not fit 16 bits";
        d.w[o][r][l] = static_cast<int16_t>(grid[r][l]);
      }
    }
  }
  for (int r = kLineFilterReach - 1; r <= kLineFilterReach + 1; ++r) {
    for (int l = kDenseLeft - 1; l <= kDenseLeft + 1; ++l) d.w[120][r][l] = 1;
  }
  return d;
}

constexpr DenseWeights kDenseWeights = denseWeights();

// 16 taps from row times 16 weights, summed in pairs into 8 int32 lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i denseRow(const uint8_t* row,
                                                                      const int16_t* w) {
  const __m256i taps = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
  return _mm256_madd_epi16(taps, _mm256_load_si256(reinterpret_cast<const __m256i*>(w)));
}

// The eight partial sums of the pixel at p with weights w (kDenseRows x 16).
__attribute__((target("avx2"), always_inline)) inline __m256i densePartials(const uint8_t* p,
                                                                           ptrdiff_t stride,
                                                                           const int16_t* w) {
  const uint8_t* row = p - kLineFilterReach * stride - kDenseLeft;
  __m256i acc = _mm256_setzero_si256();
  for (int r = 0; r < kDenseRows; ++r) {
    acc = _mm256_add_epi32(acc, denseRow(row, w));
    row += stride;
    w += kDenseLanes;
  }
  return acc;
}

__attribute__((target("avx2"), always_inline)) inline const int16_t* denseFor(int o) {
  return &kDenseWeights.w[o < 120 ? o : 120][0][0];
}

// Per orientation value 0..127 (120 and above: the 3 x 3 mean) its dense weights and how many
// rows above and below the centre they reach.
struct DenseTable {
  const int16_t* weights[128];
  int rowReach[128];
};

constexpr DenseTable denseTable() {
  DenseTable t{};
  for (int o = 0; o < 128; ++o) {
    const int entry = o < 120 ? o : 120;
    t.weights[o] = &kDenseWeights.w[entry][0][0];
    for (int r = 0; r < kDenseRows; ++r) {
      for (int l = 0; l < kDenseLanes; ++l) {
        if (kDenseWeights.w[entry][r][l] == 0) continue;
        const int away = r < kLineFilterReach ? kLineFilterReach - r : r - kLineFilterReach;
        t.rowReach[o] = std::max(t.rowReach[o], away);
      }
    }
  }
  return t;
}

constexpr DenseTable kDenseTable = denseTable();

// The partial sums of four neighbouring pixels (p, p + 1, p + 2, p + 3) over the rows within
// kReach of the centre, row by row so that the four sums stay in registers; the rows further
// out hold zero weights for all four.
template <int kReach>
__attribute__((target("avx2"), always_inline)) inline void denseFour(
    const uint8_t* p, ptrdiff_t stride, const int16_t* w0, const int16_t* w1, const int16_t* w2,
    const int16_t* w3, __m256i* s0, __m256i* s1, __m256i* s2, __m256i* s3) {
  const uint8_t* row = p - kReach * stride - kDenseLeft;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
#pragma GCC unroll 13
  for (int r = kLineFilterReach - kReach; r <= kLineFilterReach + kReach; ++r) {
    const int k = r * kDenseLanes;
    a0 = _mm256_add_epi32(a0, denseRow(row, w0 + k));
    a1 = _mm256_add_epi32(a1, denseRow(row + 1, w1 + k));
    a2 = _mm256_add_epi32(a2, denseRow(row + 2, w2 + k));
    a3 = _mm256_add_epi32(a3, denseRow(row + 3, w3 + k));
    row += stride;
  }
  *s0 = a0;
  *s1 = a1;
  *s2 = a2;
  *s3 = a3;
}

// Pixels x0 <= x < x1 of row y; all their dense rows must lie inside the image. Unselected
// pixels (with a select row) keep their source value. The sums are divided as
// (sum + 0.5) x (1 / total) in doubles, which truncates to the integer quotient exactly.
template <bool kSelect>
__attribute__((target("avx2"))) void smoothRowAvx2(const uint8_t* srow, ptrdiff_t stride,
                                                   const uint8_t* orow, const uint8_t* selrow,
                                                   uint8_t selectMask, uint8_t* drow, int x0,
                                                   int x1) {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d lineInverse = _mm256_set1_pd(1.0 / kLineFilterTotal);
  const __m256d meanInverse = _mm256_set1_pd(1.0 / 9.0);
  const __m128i orientationBits = _mm_set1_epi8(0x7F);
  const __m128i lastOrientation = _mm_set1_epi8(119);
  int x = x0;
  while (x + 4 <= x1) {
    // Sixteen pixels without orientation, as on a blank background, all to be smoothed: the
    // 3 x 3 sums of all sixteen at once, and floor(sum / 9) as (sum x 7282) >> 16, exact for
    // sums up to 9 x 255.
    if ((orow[x] & 0x7F) >= 120 && x + 16 <= x1) {
      const __m128i o16 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(orow + x)),
                                        orientationBits);
      int none = _mm_movemask_epi8(_mm_cmpgt_epi8(o16, lastOrientation));
      if constexpr (kSelect) {
        const __m128i sel = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(selrow + x)),
            _mm_set1_epi8(static_cast<char>(selectMask)));
        none &= ~_mm_movemask_epi8(_mm_cmpeq_epi8(sel, _mm_setzero_si128()));
      }
      if (none == 0xFFFF) {
        __m256i sum = _mm256_setzero_si256();
        for (int dy = -1; dy <= 1; ++dy) {
          const uint8_t* row = srow + dy * stride + x;
          for (int dx = -1; dx <= 1; ++dx) {
            sum = _mm256_add_epi16(
                sum, _mm256_cvtepu8_epi16(
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + dx))));
          }
        }
        const __m256i mean = _mm256_mulhi_epu16(sum, _mm256_set1_epi16(7282));
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(mean),
                                               _mm256_extracti128_si256(mean, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(drow + x), bytes);
        x += 16;
        continue;
      }
    }
    uint32_t picked = 0xFFFFFFFFu;
    if constexpr (kSelect) {
      uint32_t sel;
      std::memcpy(&sel, selrow + x, 4);
      const __m128i hit = _mm_cmpeq_epi8(
          _mm_and_si128(_mm_cvtsi32_si128(static_cast<int>(sel)), _mm_set1_epi8(static_cast<char>(selectMask))),
          _mm_setzero_si128());
      picked = ~static_cast<uint32_t>(_mm_cvtsi128_si32(hit));
      if (picked == 0) {
        // Outside the selection (masked background) the rest of sixteen may be too.
        const int step =
            x + 16 <= x1 && _mm_movemask_epi8(_mm_cmpeq_epi8(
                                _mm_and_si128(
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(selrow + x)),
                                    _mm_set1_epi8(static_cast<char>(selectMask))),
                                _mm_setzero_si128())) == 0xFFFF
                ? 16
                : 4;
        std::memcpy(drow + x, srow + x, static_cast<size_t>(step));
        x += step;
        continue;
      }
    }
    const int o0 = orow[x] & 0x7F, o1 = orow[x + 1] & 0x7F, o2 = orow[x + 2] & 0x7F,
              o3 = orow[x + 3] & 0x7F;
    __m256i s0, s1, s2, s3;
    const int16_t* w0 = kDenseTable.weights[o0];
    const int16_t* w1 = kDenseTable.weights[o1];
    const int16_t* w2 = kDenseTable.weights[o2];
    const int16_t* w3 = kDenseTable.weights[o3];
    // Only the rows the four filters reach: near the row's direction that is as few as one.
    const int reach = std::max(std::max(kDenseTable.rowReach[o0], kDenseTable.rowReach[o1]),
                               std::max(kDenseTable.rowReach[o2], kDenseTable.rowReach[o3]));
    switch (reach) {
      case 0:
        denseFour<0>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      case 1:
        denseFour<1>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      case 2:
        denseFour<2>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      case 3:
        denseFour<3>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      case 4:
        denseFour<4>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      case 5:
        denseFour<5>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
      default:
        denseFour<6>(srow + x, stride, w0, w1, w2, w3, &s0, &s1, &s2, &s3);
        break;
    }
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    uint32_t fourOrientations;
    std::memcpy(&fourOrientations, orow + x, 4);
    const __m128i orientations = _mm_and_si128(
        _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(fourOrientations))),
        _mm_set1_epi32(0x7F));
    const __m256d none = _mm256_castsi256_pd(
        _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(orientations, _mm_set1_epi32(119))));
    const __m256d inverse = _mm256_blendv_pd(lineInverse, meanInverse, none);
    const __m256d q = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(sums), half), inverse);
    const __m128i quotient = _mm256_cvttpd_epi32(q);
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(quotient, quotient), quotient);
    uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    if constexpr (kSelect) {
      uint32_t source;
      std::memcpy(&source, srow + x, 4);
      four = (four & picked) | (source & ~picked);
    }
    std::memcpy(drow + x, &four, 4);
    x += 4;
  }
  for (; x < x1; ++x) {
    if (kSelect && (selrow[x] & selectMask) == 0) {
      drow[x] = srow[x];
      continue;
    }
    const int o = orow[x] & 0x7F;
    const __m256i s = densePartials(srow + x, stride, denseFor(o));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    const int sum = _mm_cvtsi128_si32(t);
    drow[x] = static_cast<uint8_t>(o < 120 ? sum / kLineFilterTotal : sum / 9);
  }
}

// The sum of the dense row r (16 taps) times its weights over the eight int32 lanes.
__attribute__((target("avx2"), always_inline)) inline int horizontalSum(__m256i s) {
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
  return _mm_cvtsi128_si32(t);
}

// Whether some tap of orientation o (0..127) at x, y lies outside the image.
inline bool clipped(int o, int x, int y, int width, int height) {
  const Reach reach = o < 120 ? kReach[o] : Reach{1, 1};
  return x < reach.x || y < reach.y || x >= width - reach.x || y >= height - reach.y;
}

// Pixels x0 <= x < x1 of row y whose filter leaves the image: the sum of the taps inside
// (srow, framed by zeros) over their weight (the same sum over onesRow, framed the same way).
template <bool kSelect>
__attribute__((target("avx2"))) void fixClipped(const uint8_t* srow, const uint8_t* onesRow,
                                                ptrdiff_t stride, const uint8_t* orow,
                                                const uint8_t* selrow, uint8_t selectMask,
                                                uint8_t* drow, int y, int width, int height,
                                                int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    if (kSelect && (selrow[x] & selectMask) == 0) continue;
    const int o = orow[x] & 0x7F;
    if (!clipped(o, x, y, width, height)) continue;
    const int16_t* w = kDenseTable.weights[o];
    const int sum = horizontalSum(densePartials(srow + x, stride, w));
    const int total = horizontalSum(densePartials(onesRow + x, stride, w));
    drow[x] = static_cast<uint8_t>(sum / total);
  }
}

// The whole image through the dense rows: the source is copied into a frame of zeros wide
// enough for every dense row, so that the edges take the vector form too; a filter that
// leaves the image then has the sum of its taps inside, and only its divisor, the weight of
// those taps (the dense sum over a frame of ones), differs. Those pixels lie within
// kLineFilterReach of an edge.
template <bool kSelect>
__attribute__((target("avx2"))) void smoothFramedAvx2(const uint8_t* src, ptrdiff_t srcStride,
                                                      const uint8_t* orientation,
                                                      ptrdiff_t orientationStride,
                                                      const uint8_t* select,
                                                      ptrdiff_t selectStride, uint8_t selectMask,
                                                      uint8_t* dst, ptrdiff_t dstStride, int width,
                                                      int height) {
  constexpr int kLeft = 8;  // at least kDenseLeft
  constexpr int kRight = 8;  // at least kDenseLanes - kDenseLeft - 1
  constexpr int kTop = kLineFilterReach;
  const ptrdiff_t stride = width + kLeft + kRight;
  const size_t frameSize = static_cast<size_t>(stride) * (height + 2 * kTop);
  // Kept per thread with the size they were made for: only the source rows change between
  // calls on prints of one size, the frames of zeros and the ones stay.
  // Prints above kKeptPixels get frames of their own, released after the call.
  constexpr size_t kKeptPixels = 640 * 640;
  thread_local std::vector<uint8_t> keptFrame, keptOnes;
  thread_local int frameWidth = -1, frameHeight = -1;
  std::vector<uint8_t> ownFrame, ownOnes;
  const bool keep = static_cast<size_t>(width) * height <= kKeptPixels;
  std::vector<uint8_t>& frame = keep ? keptFrame : ownFrame;
  std::vector<uint8_t>& ones = keep ? keptOnes : ownOnes;
  if (!keep || frameWidth != width || frameHeight != height) {
    frame.assign(frameSize, 0);
    ones.assign(frameSize, 0);
    for (int y = 0; y < height; ++y) {
      std::memset(ones.data() + (y + kTop) * stride + kLeft, 1, static_cast<size_t>(width));
    }
    if (keep) {
      frameWidth = width;
      frameHeight = height;
    }
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame.data() + (y + kTop) * stride + kLeft;
    std::memcpy(row, src + y * srcStride, static_cast<size_t>(width));
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* orow = orientation + y * orientationStride;
    const uint8_t* selrow = kSelect ? select + y * selectStride : nullptr;
    const uint8_t* srow = frame.data() + (y + kTop) * stride + kLeft;
    uint8_t* drow = dst + y * dstStride;
    smoothRowAvx2<kSelect>(srow, stride, orow, selrow, selectMask, drow, 0, width);
    // The clipped filters: every pixel of the first and last rows, the rest near the sides.
    const bool edgeRow = y < kTop || y >= height - kTop;
    const int sideEnd = edgeRow ? width : std::min(width, kLineFilterReach);
    const int otherSide = edgeRow ? width : std::max(sideEnd, width - kLineFilterReach);
    const uint8_t* onesRow = ones.data() + (srow - frame.data());
    fixClipped<kSelect>(srow, onesRow, stride, orow, selrow, selectMask, drow, y, width, height,
                        0, sideEnd);
    fixClipped<kSelect>(srow, onesRow, stride, orow, selrow, selectMask, drow, y, width, height,
                        otherSide, width);
  }
}

#endif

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

// orientedSmooth without AVX2, built apart for a pass over every pixel and for one over
// selected pixels.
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
    auto interior = [&](int from, int to) {
      for (int x = from; x < to;) {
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
        while (x + n < to && (orow[x + n] & 0x7F) == o && picked(x + n)) ++n;
        kRunKernels[o](p, srcStride, drow + x, n);
        x += n;
      }
    };
    interior(first, end);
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
#if defined(__x86_64__)
  if (kernelPath() == KernelPath::kAvx2) {
    if (select == nullptr) {
      smoothFramedAvx2<false>(src, srcStride, orientation, orientationStride, nullptr, 0, 0, dst,
                              dstStride, width, height);
    } else {
      smoothFramedAvx2<true>(src, srcStride, orientation, orientationStride, select, selectStride,
                             selectMask, dst, dstStride, width, height);
    }
    return;
  }
#endif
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
