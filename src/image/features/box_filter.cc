// SPDX-License-Identifier: LGPL-2.1-or-later
// Box means: the running-sum kernel and its plain reference.
#include "image/features/box_filter.h"

#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/features/kernel_path.h"

namespace zel::features {

namespace {

// prefix[x + 1] = col[0] + ... + col[x], prefix[0] = 0: one element at a time (modulo 2^16
// in 16-bit elements).
struct SerialPrefix {
  template <typename T>
  __attribute__((always_inline)) void operator()(const T* col, T* prefix, int width) const {
    prefix[0] = 0;
    for (int x = 0; x < width; ++x) prefix[x + 1] = static_cast<T>(prefix[x] + col[x]);
  }
};

#if defined(__x86_64__)
// The same sums eight at a time: in-lane shifts and adds, then the lower half's total into
// the upper half and the running total into both. Integer sums, so exactly the serial ones.
struct Avx2Prefix {
  // One call per row: a default-target body cannot inline a function of a wider target.
  __attribute__((target("avx2"))) void operator()(const int32_t* col, int32_t* prefix,
                                                  int width) const {
    prefix[0] = 0;
    __m256i carry = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + x));
      v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
      v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
      const __m256i lowTotal = _mm256_shuffle_epi32(v, 0xFF);
      v = _mm256_add_epi32(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
      // The block's own total is taken before the carry goes in, so that the only chain from
      // block to block is one addition.
      const __m256i total = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1), _mm256_add_epi32(v, carry));
      carry = _mm256_add_epi32(carry, total);
    }
    for (; x < width; ++x) prefix[x + 1] = prefix[x] + col[x];
  }

  // Sixteen 16-bit sums at a time, the same steps; wrapping modulo 2^16 as the serial form.
  __attribute__((target("avx2"))) void operator()(const uint16_t* col, uint16_t* prefix,
                                                  int width) const {
    prefix[0] = 0;
    __m256i carry = _mm256_setzero_si256();
    const __m256i laneLast = _mm256_set1_epi16(0x0F0E);  // bytes 14 and 15 of each lane
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + x));
      v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
      v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
      v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
      const __m256i lowTotal = _mm256_shuffle_epi8(v, laneLast);
      v = _mm256_add_epi16(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
      const __m256i total = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, laneLast), 0xFF);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1), _mm256_add_epi16(v, carry));
      carry = _mm256_add_epi16(carry, total);
    }
    for (; x < width; ++x) prefix[x + 1] = static_cast<uint16_t>(prefix[x] + col[x]);
  }
};
#endif

// Running column sums, then a prefix sum per row; emit(out row, x, sum, count) per pixel.
// T is the element of the sums (width values in col, width + 1 in prefix): int32_t, or
// uint16_t when every window sum stays below 2^16, for twice the lanes; the sums then wrap
// modulo 2^16, and a window's sum, the difference of two of them taken modulo 2^16, is exact.
template <typename T, typename Emit, typename Prefix = SerialPrefix>
__attribute__((always_inline)) inline void boxWindows(const uint8_t* src, ptrdiff_t srcStride,
                                                     int width, int height, int r, T* col,
                                                     T* prefix, Emit&& emit,
                                                     Prefix prefixSums = {}) {
  for (int x = 0; x < width; ++x) col[x] = 0;
  for (int y = 0; y <= std::min(r, height - 1); ++y) {
    const uint8_t* s = src + y * srcStride;
    for (int x = 0; x < width; ++x) col[x] = static_cast<T>(col[x] + s[x]);
  }
  // Interior columns see the full window width; only the edges need their own divisor.
  const int firstFull = std::min(r, width);
  const int lastFull = width - 1 - r;
  const int full = std::min(2 * r + 1, width);
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      const bool enters = y + r < height;
      const bool leaves = y - r - 1 >= 0;
      const uint8_t* in = src + (y + r) * srcStride;
      const uint8_t* out = src + (y - r - 1) * srcStride;
      if (enters && leaves) {
        for (int x = 0; x < width; ++x) col[x] = static_cast<T>(col[x] + in[x] - out[x]);
      } else if (enters) {
        for (int x = 0; x < width; ++x) col[x] = static_cast<T>(col[x] + in[x]);
      } else if (leaves) {
        for (int x = 0; x < width; ++x) col[x] = static_cast<T>(col[x] - out[x]);
      }
    }
    const int rows = std::min(y + r, height - 1) - std::max(y - r, 0) + 1;
    prefixSums(col, prefix, width);
    emit.interior(y, firstFull, lastFull, prefix, r, rows * full);
    if (firstFull <= lastFull) {
      // A full window fits: the left edge's windows start at column 0, the right edge's end
      // at the last column.
      emit.edges(y, prefix, r, rows, width);
      continue;
    }
    auto edge = [&](int x) {
      const int lo = std::max(0, x - r);
      const int hi = std::min(width - 1, x + r);
      emit.edge(y, x, static_cast<T>(prefix[hi + 1] - prefix[lo]), rows, hi - lo + 1);
    };
    for (int x = 0; x < std::min(firstFull, width); ++x) edge(x);
    for (int x = std::max(lastFull + 1, firstFull); x < width; ++x) edge(x);
  }
}

struct MeanEmit {
  uint8_t* dst;
  ptrdiff_t stride;
  template <typename T>
  __attribute__((always_inline)) void interior(int y, int first, int last, const T* prefix, int r,
                                               int count) {
    uint8_t* out = dst + y * stride;
    if (count <= kFloatCount) {
      // In floats: (sum + 0.5) is exact, and the two roundings (of 1 / count and of the
      // product) stay below 255.5 x 2^-23, under the 0.5 / count margin.
      const float inverse = 1.0f / static_cast<float>(count);
      for (int x = first; x <= last; ++x) {
        const int32_t sum = static_cast<T>(prefix[x + r + 1] - prefix[x - r]);
        out[x] = static_cast<uint8_t>((static_cast<float>(sum) + 0.5f) * inverse);
      }
      return;
    }
    const double inverse = 1.0 / count;
    for (int x = first; x <= last; ++x) {
      const int32_t sum = static_cast<T>(prefix[x + r + 1] - prefix[x - r]);
      out[x] = static_cast<uint8_t>((sum + 0.5) * inverse);
    }
  }
  // Both edges of a row at least 2r + 1 wide, each pixel as edge() computes it; in loops
  // without conditions, which vectorise.
  template <typename T>
  __attribute__((always_inline)) void edges(int y, const T* prefix, int r, int rows, int width) {
    uint8_t* out = dst + y * stride;
    const double inverseRows = 1.0 / rows;
    for (int x = 0; x < r; ++x) {
      const int32_t sum = static_cast<T>(prefix[x + r + 1] - prefix[0]);
      out[x] = static_cast<uint8_t>((sum + 0.5) * inverseRows * reciprocal[x + r + 1]);
    }
    for (int x = width - r; x < width; ++x) {
      const int32_t sum = static_cast<T>(prefix[width] - prefix[x - r]);
      out[x] = static_cast<uint8_t>((sum + 0.5) * inverseRows * reciprocal[width - x + r]);
    }
  }
  static constexpr int kFloatCount = 8000;
  // sum / (rows x columns) as (sum + 0.5) times both reciprocals: floor((sum + 0.5) / count)
  // is floor(sum / count) for a whole sum, and the two roundings stay far below 0.5 / count.
  __attribute__((always_inline)) void edge(int y, int x, int32_t sum, int rows, int columns) {
    dst[y * stride + x] = static_cast<uint8_t>((sum + 0.5) * (1.0 / rows) * reciprocal[columns]);
  }
  const double* reciprocal;  // 1 / n for n = 0 .. window width
};

struct SumEmit {
  uint16_t* dst;
  ptrdiff_t stride;
  template <typename T>
  __attribute__((always_inline)) void interior(int y, int first, int last, const T* prefix, int r,
                                               int) {
    uint16_t* out = dst + y * stride;
    for (int x = first; x <= last; ++x) {
      out[x] = static_cast<uint16_t>(prefix[x + r + 1] - prefix[x - r]);
    }
  }
  __attribute__((always_inline)) void edge(int y, int x, int32_t sum, int, int) {
    dst[y * stride + x] = static_cast<uint16_t>(sum);
  }
  template <typename T>
  __attribute__((always_inline)) void edges(int y, const T* prefix, int r, int, int width) {
    uint16_t* out = dst + y * stride;
    for (int x = 0; x < r; ++x) out[x] = static_cast<uint16_t>(prefix[x + r + 1] - prefix[0]);
    for (int x = width - r; x < width; ++x) {
      out[x] = static_cast<uint16_t>(prefix[width] - prefix[x - r]);
    }
  }
};

template <typename Prefix>
__attribute__((always_inline)) inline void boxMeanBody(const uint8_t* src, ptrdiff_t srcStride,
                                                      uint8_t* dst, ptrdiff_t dstStride, int width,
                                                      int height, int r, int32_t* scratch,
                                                      Prefix prefixSums) {
  std::vector<double> reciprocal(static_cast<size_t>(std::min(2 * r + 1, width)) + 1, 0.0);
  for (size_t n = 1; n < reciprocal.size(); ++n) reciprocal[n] = 1.0 / static_cast<double>(n);
  MeanEmit emit{dst, dstStride, reciprocal.data()};
  const int64_t side = 2 * static_cast<int64_t>(r) + 1;
  if (side * side * 255 < 65536) {
    // Every window sum fits 16 bits (radius 7 and below).
    std::vector<uint16_t> narrow(2 * static_cast<size_t>(width) + 1);
    boxWindows(src, srcStride, width, height, r, narrow.data(), narrow.data() + width, emit,
               prefixSums);
    return;
  }
  boxWindows(src, srcStride, width, height, r, scratch, scratch + width, emit, prefixSums);
}

ZEL_PLAIN_KERNEL void boxMeanPlain(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                   ptrdiff_t dstStride, int width, int height, int r,
                                   int32_t* scratch) {
  boxMeanBody(src, srcStride, dst, dstStride, width, height, r, scratch, SerialPrefix{});
}

void boxMeanSse2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                 int width, int height, int r, int32_t* scratch) {
  boxMeanBody(src, srcStride, dst, dstStride, width, height, r, scratch, SerialPrefix{});
}

ZEL_AVX2_KERNEL void boxMeanAvx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                 ptrdiff_t dstStride, int width, int height, int r,
                                 int32_t* scratch) {
#if defined(__x86_64__)
  boxMeanBody(src, srcStride, dst, dstStride, width, height, r, scratch, Avx2Prefix{});
#else
  boxMeanBody(src, srcStride, dst, dstStride, width, height, r, scratch, SerialPrefix{});
#endif
}

// Window counts are 16-bit results, so their sums are all taken modulo 2^16: the same values.
template <typename Prefix>
__attribute__((always_inline)) inline void boxSum16Body(const uint8_t* src, ptrdiff_t srcStride,
                                                       uint16_t* dst, ptrdiff_t dstStride,
                                                       int width, int height, int r,
                                                       Prefix prefixSums) {
  std::vector<uint16_t> sums(2 * static_cast<size_t>(width) + 1);
  boxWindows(src, srcStride, width, height, r, sums.data(), sums.data() + width,
             SumEmit{dst, dstStride}, prefixSums);
}

ZEL_PLAIN_KERNEL void boxSum16Plain(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst,
                                    ptrdiff_t dstStride, int width, int height, int r, int32_t*) {
  boxSum16Body(src, srcStride, dst, dstStride, width, height, r, SerialPrefix{});
}

void boxSum16Sse2(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                  int width, int height, int r, int32_t*) {
  boxSum16Body(src, srcStride, dst, dstStride, width, height, r, SerialPrefix{});
}

ZEL_AVX2_KERNEL void boxSum16Avx2(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst,
                                  ptrdiff_t dstStride, int width, int height, int r, int32_t*) {
#if defined(__x86_64__)
  boxSum16Body(src, srcStride, dst, dstStride, width, height, r, Avx2Prefix{});
#else
  boxSum16Body(src, srcStride, dst, dstStride, width, height, r, SerialPrefix{});
#endif
}

}  // namespace

void boxMean(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
             int height, int r, int32_t* scratch) {
  pickKernel(boxMeanPlain, boxMeanSse2, boxMeanAvx2)(src, srcStride, dst, dstStride, width, height,
                                                     r, scratch);
}

void boxSum16(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
              int width, int height, int r, int32_t* scratch) {
  pickKernel(boxSum16Plain, boxSum16Sse2, boxSum16Avx2)(src, srcStride, dst, dstStride, width,
                                                        height, r, scratch);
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

namespace zel::features {

void boxSum16Reference(const uint8_t* src, ptrdiff_t srcStride, uint16_t* dst,
                       ptrdiff_t dstStride, int width, int height, int r) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      for (int yy = std::max(0, y - r); yy <= std::min(height - 1, y + r); ++yy) {
        for (int xx = std::max(0, x - r); xx <= std::min(width - 1, x + r); ++xx) {
          sum += src[yy * srcStride + xx];
        }
      }
      dst[y * dstStride + x] = static_cast<uint16_t>(sum);
    }
  }
}

}  // namespace zel::features
