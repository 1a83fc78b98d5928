// SPDX-License-Identifier: LGPL-2.1-or-later
// Orientation estimate and the per-pixel orientation kernel.
#include "image/features/orientation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/features/geometry.h"
#include "image/features/kernel_path.h"

namespace zel::features {
namespace {

// Role order (a, b, c, d) per chosen code; values indexed h = 0, v = 1, d1 = 2, d2 = 3.
struct Choice {
  int code;
  int a, b, c, d;
};

inline Choice choose(const int* value) {
  // Pair sums V+D1 (45), V+D2 (75), H+D2 (105), H+D1 (15); ties go to the earlier.
  static constexpr Choice kChoices[4] = {
      {45, 0, 2, 1, 3}, {75, 2, 1, 3, 0}, {105, 1, 3, 0, 2}, {15, 3, 0, 2, 1}};
  const int sums[4] = {value[1] + value[2], value[1] + value[3], value[0] + value[3],
                       value[0] + value[2]};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (sums[i] < sums[best]) best = i;
  }
  return kChoices[best];
}

inline int offsetOf(int a, int b, int c, int d, int s) { return 15 * (3 * (d - a) - b + c) / s; }

inline int wrapOrientation(int o) {
  if (o >= 120) return o - 120;
  if (o < 0) return o + 120;
  return o;
}

}  // namespace

OrientationStrength estimateOrientation(int h, int v, int d1, int d2) noexcept {
  const int value[4] = {h, v, d1, d2};
  const Choice ch = choose(value);
  const int a = value[ch.a], b = value[ch.b], c = value[ch.c], d = value[ch.d];
  const int g = std::max(std::max(h, v), std::max(d1, d2));
  const int s = a + b + c + d - 4 * g;
  if (s == 0) return {kNoOrientation, 255};
  const int f = offsetOf(a, b, c, d, s);
  const int orientation = wrapOrientation(ch.code + f);
  int lo, p;
  if (b <= c) {
    lo = b;
    p = d;
  } else {
    lo = c;
    p = a;
  }
  const int k = ((15 - std::abs(f)) * (p - lo)) / 30;
  int strength;
  if (p + k == 0) {
    strength = 255;
  } else {
    strength = (std::max(0, lo - k) * 255) / (p + k);
    strength = std::clamp(strength, 0, 255);
  }
  return {orientation, strength};
}

int estimateOrientationOnly(int h, int v, int d1, int d2) noexcept {
  const int value[4] = {h, v, d1, d2};
  const Choice ch = choose(value);
  const int a = value[ch.a], b = value[ch.b], c = value[ch.c], d = value[ch.d];
  const int g = std::max(std::max(h, v), std::max(d1, d2));
  const int s = a + b + c + d - 4 * g;
  if (s == 0) return kNoOrientation;
  return wrapOrientation(ch.code + offsetOf(a, b, c, d, s));
}

namespace {

// The variation values of row y (4 per pixel, zeros in the outermost rows and columns).
void variationRow(const uint8_t* src, ptrdiff_t srcStride, int width, int height, int y,
                  uint16_t* out) {
  if (y == 0 || y == height - 1) {
    std::fill(out, out + static_cast<size_t>(width) * 4, 0);
    return;
  }
  const uint8_t* up = src + (y - 1) * srcStride;
  const uint8_t* mid = src + y * srcStride;
  const uint8_t* down = src + (y + 1) * srcStride;
  out[0] = out[1] = out[2] = out[3] = 0;
  for (int x = 1; x < width - 1; ++x) {
    const int p = mid[x];
    uint16_t* o = out + x * 4;
    o[0] = static_cast<uint16_t>(std::abs(p - mid[x - 1]) + std::abs(p - mid[x + 1]));
    o[1] = static_cast<uint16_t>(std::abs(p - up[x]) + std::abs(p - down[x]));
    o[2] = static_cast<uint16_t>(std::abs(p - up[x - 1]) + std::abs(p - down[x + 1]));
    o[3] = static_cast<uint16_t>(std::abs(p - up[x + 1]) + std::abs(p - down[x - 1]));
  }
  uint16_t* last = out + (width - 1) * 4;
  last[0] = last[1] = last[2] = last[3] = 0;
}

}  // namespace

void variationValues(const uint8_t* src, ptrdiff_t srcStride, int width, int height,
                     uint16_t* variation) {
  for (int y = 0; y < height; ++y) {
    variationRow(src, srcStride, width, height, y, variation + static_cast<size_t>(y) * width * 4);
  }
}

// The four-lane helpers below are always inlined into each clone; the ABI of passing 32-byte
// vectors between functions, which GCC notes when AVX is off, never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef int32_t V4i __attribute__((vector_size(16)));
typedef double V4d __attribute__((vector_size(32)));

__attribute__((always_inline)) inline V4i load4(const int32_t* p) {
  V4i v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Integer division toward zero, through doubles: exact, as |n| < 2^53 keeps the rounded
// quotient on the same side of every integer as the true one.
__attribute__((always_inline)) inline V4i divide(V4i n, V4i d) {
  return __builtin_convertvector(__builtin_convertvector(n, V4d) / __builtin_convertvector(d, V4d),
                                 V4i);
}

// Vectors of 32 bytes go by reference: the form built without AVX may not pass them by value.
__attribute__((always_inline)) inline void truncate(V4d* out, const V4d& x) {
  *out = __builtin_convertvector(__builtin_convertvector(x, V4i), V4d);
}

// The pair of smallest sum among V+D1 (45), V+D2 (75), H+D2 (105), H+D1 (15), ties going to the
// earlier: its orientation code and the role order (a, b, c, d) it gives the four values, plus the
// largest value. For any lane count.
template <typename V>
struct PairChoice {
  V code, a, b, c, d, largest;
};

template <typename V>
__attribute__((always_inline)) inline PairChoice<V> choosePair(V h, V v, V d1, V d2) {
  const V zero = h - h;
  V best = v + d1;
  PairChoice<V> r{zero + 45, h, d1, v, d2, zero};
  V take = (v + d2) < best;
  best = take ? v + d2 : best;
  r.code = take ? zero + 75 : r.code;
  r.a = take ? d1 : r.a;
  r.b = take ? v : r.b;
  r.c = take ? d2 : r.c;
  r.d = take ? h : r.d;
  take = (h + d2) < best;
  best = take ? h + d2 : best;
  r.code = take ? zero + 105 : r.code;
  r.a = take ? v : r.a;
  r.b = take ? d2 : r.b;
  r.c = take ? h : r.c;
  r.d = take ? d1 : r.d;
  take = (h + d1) < best;
  r.code = take ? zero + 15 : r.code;
  r.a = take ? d2 : r.a;
  r.b = take ? h : r.b;
  r.c = take ? d1 : r.c;
  r.d = take ? v : r.d;
  V g = h > v ? h : v;
  g = g > d1 ? g : d1;
  r.largest = g > d2 ? g : d2;
  return r;
}

typedef int32_t V8i __attribute__((vector_size(32)));
typedef float V8f __attribute__((vector_size(32)));
typedef uint8_t V8b __attribute__((vector_size(8)));

// Inputs up to this keep every product of the eight-lane form below 2^31.
constexpr int32_t kNarrowLimit = 1 << 21;

__attribute__((always_inline)) inline void load8(V8i* v, const int32_t* p) {
  std::memcpy(v, p, sizeof *v);
}

typedef uint8_t V32b __attribute__((vector_size(32)));

// The low byte of each lane (the values are 0..255): a byte shuffle, where a conversion to
// V8b went lane by lane.
__attribute__((always_inline)) inline void store8(uint8_t* out, V8i v) {
  V32b all;
  std::memcpy(&all, &v, sizeof all);
  const V8b bytes = __builtin_shufflevector(all, all, 0, 4, 8, 12, 16, 20, 24, 28);
  std::memcpy(out, &bytes, sizeof bytes);
}

// floor(n / d) for 0 <= n, 0 < d, capped at cap (< 2^24): a float quotient, off by at most one
// below the cap, then set right with integer products (which must stay below 2^31).
__attribute__((always_inline)) inline V8i floorDivide(V8i n, V8i d, float cap) {
  V8f q = __builtin_convertvector(n, V8f) / __builtin_convertvector(d, V8f);
  q = q > cap ? cap + 0.0f * q : q;
  V8i t = __builtin_convertvector(q, V8i);
  t += t * d > n;            // a true comparison is -1
  t -= (t + 1) * d <= n;
  return t;
}

// estimateOrientation for eight pixels whose values are all at most kNarrowLimit, in int32
// and float: every step gives exactly the integer result of the plain form.
__attribute__((always_inline)) inline void estimateEight(const V8i& h, const V8i& v, const V8i& d1,
                                                         const V8i& d2, int32_t lowContrastLimit,
                                                         uint8_t* orientation, uint8_t* strength) {
  const V8i zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const PairChoice<V8i> pair = choosePair(h, v, d1, d2);
  const V8i code = pair.code, a = pair.a, b = pair.b, c = pair.c, d = pair.d, g = pair.largest;
  // s = -(sum of each value's gap to the largest) and |3(d - a) - b + c| <= 3|s|, so the
  // offset stays within 45 and 15 x that numerator below 2^29.
  const V8i s = a + b + c + d - 4 * g;
  const V8i flat = s == 0;
  const V8i numerator = 15 * (3 * (d - a) - b + c);
  const V8i magnitude = floorDivide(numerator < 0 ? -numerator : numerator,
                                    flat ? zero + 1 : -s, 64.0f);
  // numerator / s toward zero, with s < 0.
  const V8i f = numerator < 0 ? magnitude : -magnitude;
  V8i o = code + f;
  o = o >= 120 ? o - 120 : o;
  o = o < 0 ? o + 120 : o;
  o = flat ? zero + kNoOrientation : o;
  store8(orientation, o);
  if (strength == nullptr) return;

  const V8i lowIsB = b <= c;
  const V8i lo = lowIsB ? b : c;
  const V8i p = lowIsB ? d : a;
  const V8i absF = f < 0 ? -f : f;
  // |15 - |f|| <= 30 and |p - lo| <= 2^21: the product and k stay far below 2^31.
  const V8i product = (15 - absF) * (p - lo);
  const V8i part = floorDivide(product < 0 ? -product : product, zero + 30, 16777215.0f);
  const V8i k = product < 0 ? -part : part;
  const V8i den = p + k;
  const V8i rest = lo - k;
  const V8i num = (rest > 0 ? rest : zero) * 255;
  // A negative denominator gives a quotient of zero or below, clamped to 0.
  V8i st = floorDivide(num, den > 0 ? den : zero + 1, 256.0f);
  st = st > 255 ? zero + 255 : st;
  st = den < 0 ? zero : st;
  st = den == 0 ? zero + 255 : st;
  st = flat ? zero + 255 : st;
  if (lowContrastLimit >= 0) st = g <= lowContrastLimit ? zero + 255 : st;
  store8(strength, st);
}

// The diagonal window sums as the estimate takes them: times 71 / 100.
template <typename V>
__attribute__((always_inline)) inline V scaleDiagonal(V sum) {
  return sum * 71 / 100;
}

// The vector form, built for the AVX2 path; with kScale the diagonal values are the window
// sums, scaled here.
template <bool kScale>
__attribute__((always_inline)) inline void estimateVector(const int32_t* hs, const int32_t* vs,
                                                         const int32_t* d1s, const int32_t* d2s,
                                                         int n, int32_t lowContrastLimit,
                                                         uint8_t* orientation, uint8_t* strength) {
  const V4i zero = {0, 0, 0, 0};
  const V4i one = {1, 1, 1, 1};
  int i = 0;
  // Eight at a time in int32 and float while the values allow it.
  for (; i + 8 <= n; i += 8) {
    V8i h, v, d1, d2;
    load8(&h, hs + i);
    load8(&v, vs + i);
    load8(&d1, d1s + i);
    load8(&d2, d2s + i);
    if constexpr (kScale) {
      d1 = scaleDiagonal(d1);
      d2 = scaleDiagonal(d2);
    }
    V8i g = h > v ? h : v;
    g = g > d1 ? g : d1;
    g = g > d2 ? g : d2;
    const V8i outside = (g > kNarrowLimit) | ((h | v | d1 | d2) < 0);
    uint64_t words[4];
    std::memcpy(words, &outside, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
    // Windows without variation, as on a blank background, have no orientation whatever the
    // limit: a flat window gives 127 and strength 255.
    const V8i any = h | v | d1 | d2;
    std::memcpy(words, &any, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) {
      std::memset(orientation + i, kNoOrientation, 8);
      if (strength != nullptr) std::memset(strength + i, 255, 8);
      continue;
    }
    estimateEight(h, v, d1, d2, lowContrastLimit, orientation + i,
                  strength != nullptr ? strength + i : nullptr);
  }
  for (; i < n; i += 4) {
    const V4i h = load4(hs + i), v = load4(vs + i);
    V4i d1 = load4(d1s + i), d2 = load4(d2s + i);
    if constexpr (kScale) {
      d1 = scaleDiagonal(d1);
      d2 = scaleDiagonal(d2);
    }
    const PairChoice<V4i> pair = choosePair(h, v, d1, d2);
    const V4i code = pair.code, a = pair.a, b = pair.b, c = pair.c, d = pair.d, g = pair.largest;
    const V4i s = a + b + c + d - 4 * g;
    const V4i flat = s == 0;
    const V4i f = divide(15 * (3 * (d - a) - b + c), flat ? one : s);
    V4i o = code + f;
    o = o >= 120 ? o - 120 : o;
    o = o < 0 ? o + 120 : o;
    o = flat ? zero + kNoOrientation : o;
    int32_t out[4];
    std::memcpy(out, &o, sizeof out);
    const int count = std::min(4, n - i);
    for (int k = 0; k < count; ++k) orientation[i + k] = static_cast<uint8_t>(out[k]);
    if (strength == nullptr) continue;

    // The strength in doubles: every value stays an integer below 2^53, so each truncated
    // quotient is the integer one, and no product can overflow.
    const V4i lowIsB = b <= c;
    const V4d lo = __builtin_convertvector(lowIsB ? b : c, V4d);
    const V4d p = __builtin_convertvector(lowIsB ? d : a, V4d);
    const V4d absF = __builtin_convertvector(f < 0 ? -f : f, V4d);
    // k = product / 30 toward zero, by a multiplication: floor((|n| + 0.5) / 30) is
    // floor(|n| / 30) for whole n, with a margin far above the rounding of 1 / 30.
    const V4d product = (15.0 - absF) * (p - lo);
    const V4d magnitude = product < 0.0 ? -product : product;
    V4d part;
    truncate(&part, (magnitude + 0.5) * (1.0 / 30.0));
    const V4d k = product < 0.0 ? -part : part;
    const V4d den = p + k;
    const V4d rest = lo - k;
    const V4d num = (rest > 0.0 ? rest : 0.0 * rest) * 255.0;
    V4d quotient;
    truncate(&quotient, num / (den == 0.0 ? 1.0 + 0.0 * den : den));
    quotient = quotient < 0.0 ? 0.0 * quotient : quotient;
    quotient = quotient > 255.0 ? 0.0 * quotient + 255.0 : quotient;
    V4i st = __builtin_convertvector(quotient, V4i);
    st = __builtin_convertvector(den == 0.0, V4i) ? zero + 255 : st;
    st = flat ? zero + 255 : st;
    if (lowContrastLimit >= 0) st = g <= lowContrastLimit ? zero + 255 : st;
    std::memcpy(out, &st, sizeof out);
    for (int q = 0; q < count; ++q) strength[i + q] = static_cast<uint8_t>(out[q]);
  }
}

template <bool kScale>
ZEL_AVX2_KERNEL void estimateAvx2(const int32_t* hs, const int32_t* vs, const int32_t* d1s,
                                  const int32_t* d2s, int n, int32_t lowContrastLimit,
                                  uint8_t* orientation, uint8_t* strength) {
  estimateVector<kScale>(hs, vs, d1s, d2s, n, lowContrastLimit, orientation, strength);
}

// The plain form: one pixel at a time through the scalar estimate.
template <bool kScale>
ZEL_PLAIN_KERNEL void estimatePlain(const int32_t* hs, const int32_t* vs, const int32_t* d1s,
                                    const int32_t* d2s, int n, int32_t lowContrastLimit,
                                    uint8_t* orientation, uint8_t* strength) {
  for (int i = 0; i < n; ++i) {
    const int d1 = kScale ? scaleDiagonal(d1s[i]) : d1s[i];
    const int d2 = kScale ? scaleDiagonal(d2s[i]) : d2s[i];
    const OrientationStrength os = estimateOrientation(hs[i], vs[i], d1, d2);
    orientation[i] = static_cast<uint8_t>(os.orientation);
    if (strength == nullptr) continue;
    const int g = std::max(std::max(hs[i], vs[i]), std::max(d1, d2));
    const bool low = lowContrastLimit >= 0 && g <= lowContrastLimit;
    strength[i] = static_cast<uint8_t>(low ? 255 : os.strength);
  }
}

// estimateOrientations from the window sums themselves, the diagonal ones not yet scaled.
void estimateFromSums(const int32_t* hs, const int32_t* vs, const int32_t* d1s, const int32_t* d2s,
                      int n, int32_t lowContrastLimit, uint8_t* orientation, uint8_t* strength) {
  pickKernel(estimatePlain<true>, estimatePlain<true>, estimateAvx2<true>)(
      hs, vs, d1s, d2s, n, lowContrastLimit, orientation, strength);
}

}  // namespace

void estimateOrientations(const int32_t* hs, const int32_t* vs, const int32_t* d1s,
                          const int32_t* d2s, int n, int32_t lowContrastLimit,
                          uint8_t* orientation, uint8_t* strength) noexcept {
  // The baseline path takes the plain form: without 32-bit lane products and with the divisions
  // emulated, the vector form built for SSE2 alone ran at half the plain one's speed.
  pickKernel(estimatePlain<false>, estimatePlain<false>, estimateAvx2<false>)(
      hs, vs, d1s, d2s, n, lowContrastLimit, orientation, strength);
}

namespace {

// The interleaved window sums of a row (h, v, d1, d2 per pixel) split into one array per
// value, the diagonal ones times 71 / 100; a loop of its own so that it vectorises.
__attribute__((always_inline)) inline void splitSumsBody(const int32_t* sums, int32_t* hs,
                                                        int32_t* vs, int32_t* d1s, int32_t* d2s,
                                                        int n) {
  for (int i = 0; i < n; ++i) {
    hs[i] = sums[4 * i];
    vs[i] = sums[4 * i + 1];
    d1s[i] = sums[4 * i + 2] * 71 / 100;
    d2s[i] = sums[4 * i + 3] * 71 / 100;
  }
}

ZEL_KERNEL_FORMS(void, splitSums, splitSumsBody,
                 (const int32_t* sums, int32_t* hs, int32_t* vs, int32_t* d1s, int32_t* d2s,
                  int n),
                 (sums, hs, vs, d1s, d2s, n))

void splitSums(const int32_t* sums, int32_t* hs, int32_t* vs, int32_t* d1s, int32_t* d2s, int n) {
  pickKernel(splitSumsPlain, splitSumsSse2, splitSumsAvx2)(sums, hs, vs, d1s, d2s, n);
}

}  // namespace

void pixelOrientationInterleaved(const uint8_t* src, ptrdiff_t srcStride, int width, int height, int r,
                      int32_t lowContrastLimit, uint8_t* orientation, ptrdiff_t orientationStride,
                      uint8_t* strength, ptrdiff_t strengthStride, int32_t* colScratch) {
  const int w4 = width * 4;
  int32_t* col = colScratch;
  for (int i = 0; i < w4; ++i) col[i] = 0;
  // Each row's variation values are made when the row enters the window and kept, until it
  // leaves, in a ring of 2r + 2 rows (at most the image height) instead of a whole-image buffer.
  const int ringRows = static_cast<int>(
      std::max<int64_t>(1, std::min<int64_t>(2 * static_cast<int64_t>(r) + 2, height)));
  std::vector<uint16_t> ring(static_cast<size_t>(ringRows) * w4);
  auto addRow = [&](int y, int sign) {
    if (y == 0 || y == height - 1) return;  // all zeros
    uint16_t* s = ring.data() + static_cast<size_t>(y % ringRows) * w4;
    if (sign > 0) {
      variationRow(src, srcStride, width, height, y, s);
      for (int i = 0; i < w4; ++i) col[i] += s[i];
    } else {
      for (int i = 0; i < w4; ++i) col[i] -= s[i];
    }
  };
  // One row of window sums per value, padded to a multiple of 4 for the estimate.
  const int padded = (width + 3) & ~3;
  std::vector<int32_t> rowSums(static_cast<size_t>(padded) * 4, 0);
  int32_t* hs = rowSums.data();
  int32_t* vs = hs + padded;
  int32_t* d1s = vs + padded;
  int32_t* d2s = d1s + padded;
  std::vector<int32_t> interleaved(static_cast<size_t>(width) * 4);
  for (int y = 0; y <= std::min(r, height - 1); ++y) addRow(y, 1);
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      if (y + r < height) addRow(y + r, 1);
      if (y - r - 1 >= 0) addRow(y - r - 1, -1);
    }
    // The four values of a column sit side by side, so one vector carries them along the row.
    V4i sum = {0, 0, 0, 0};
    for (int x = 0; x <= std::min(r, width - 1); ++x) sum += load4(col + x * 4);
    auto emit = [&](int x) { std::memcpy(interleaved.data() + x * 4, &sum, sizeof sum); };
    emit(0);
    // Columns enter on the right until x + r reaches the edge and leave on the left from
    // x = r + 1 on; in between both happen.
    const int bothFrom = std::min(r + 1, width);
    const int bothTo = width - r;  // exclusive
    int x = 1;
    for (; x < width && x < bothFrom; ++x) {
      if (x + r < width) sum += load4(col + (x + r) * 4);
      emit(x);
    }
    for (; x < bothTo; ++x) {
      sum += load4(col + (x + r) * 4) - load4(col + (x - r - 1) * 4);
      emit(x);
    }
    for (; x < width; ++x) {
      if (x + r < width) sum += load4(col + (x + r) * 4);
      if (x - r - 1 >= 0) sum -= load4(col + (x - r - 1) * 4);
      emit(x);
    }
    splitSums(interleaved.data(), hs, vs, d1s, d2s, width);
    estimateOrientations(hs, vs, d1s, d2s, width, lowContrastLimit,
                         orientation + y * orientationStride,
                         strength != nullptr ? strength + y * strengthStride : nullptr);
  }
}

namespace {

// The planar form below: each row entering the window gets its variation values as four
// arrays, their sums over the 2r + 1 columns of each pixel's window from running sums taken
// modulo 2^16 (a window's sum, at most (2r + 1) x 510, must fit 16 bits for their difference
// to be exact), and the column sums add the rows' window sums. Every stage is whole vectors
// across the row; the interleaved form above needs a pixel at a time for the row's sliding sum.
constexpr int kMaxPlanarRadius = (65535 / 510 - 1) / 2;

// Variation values of the interior pixels 1..width-2 of a row into four arrays (index x).
__attribute__((always_inline)) inline uint16_t byteDistance(int a, int b) {
  return static_cast<uint16_t>(std::abs(a - b));
}

__attribute__((always_inline)) inline void variationPixel(const uint8_t* up, const uint8_t* mid,
                                                         const uint8_t* down, int x, uint16_t* h,
                                                         uint16_t* v, uint16_t* d1,
                                                         uint16_t* d2) {
  const int p = mid[x];
  h[x] = static_cast<uint16_t>(byteDistance(p, mid[x - 1]) + byteDistance(p, mid[x + 1]));
  v[x] = static_cast<uint16_t>(byteDistance(p, up[x]) + byteDistance(p, down[x]));
  d1[x] = static_cast<uint16_t>(byteDistance(p, up[x - 1]) + byteDistance(p, down[x + 1]));
  d2[x] = static_cast<uint16_t>(byteDistance(p, up[x + 1]) + byteDistance(p, down[x - 1]));
}

ZEL_PLAIN_KERNEL void variationPlanarPlain(const uint8_t* up, const uint8_t* mid,
                                           const uint8_t* down, int width, uint16_t* h,
                                           uint16_t* v, uint16_t* d1, uint16_t* d2) {
  for (int x = 1; x < width - 1; ++x) variationPixel(up, mid, down, x, h, v, d1, d2);
}

typedef uint8_t V16b __attribute__((vector_size(16)));
typedef uint16_t V16w __attribute__((vector_size(32)));

#if defined(__x86_64__)
// |a - b| of 16 bytes as the larger of the two saturated differences (the vector compare of
// unsigned bytes costs a sign flip of both sides first).
__attribute__((always_inline)) inline V16w distance16(const uint8_t* a, const uint8_t* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  V16b d;
  const __m128i both = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
  std::memcpy(&d, &both, sizeof d);
  return __builtin_convertvector(d, V16w);
}
#else
__attribute__((always_inline)) inline V16w distance16(const uint8_t* a, const uint8_t* b) {
  V16b x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return __builtin_convertvector(x > y ? x - y : y - x, V16w);
}
#endif

// Sixteen pixels at a time in byte lanes (the vectoriser left the loop above scalar).
__attribute__((always_inline)) inline void variationPlanarBody(const uint8_t* up,
                                                              const uint8_t* mid,
                                                              const uint8_t* down, int width,
                                                              uint16_t* h, uint16_t* v,
                                                              uint16_t* d1, uint16_t* d2) {
  int x = 1;
  for (; x + 16 <= width - 1; x += 16) {
    const uint8_t* p = mid + x;
    const V16w hv = distance16(p, mid + x - 1) + distance16(p, mid + x + 1);
    const V16w vv = distance16(p, up + x) + distance16(p, down + x);
    const V16w d1v = distance16(p, up + x - 1) + distance16(p, down + x + 1);
    const V16w d2v = distance16(p, up + x + 1) + distance16(p, down + x - 1);
    std::memcpy(h + x, &hv, sizeof hv);
    std::memcpy(v + x, &vv, sizeof vv);
    std::memcpy(d1 + x, &d1v, sizeof d1v);
    std::memcpy(d2 + x, &d2v, sizeof d2v);
  }
  for (; x < width - 1; ++x) variationPixel(up, mid, down, x, h, v, d1, d2);
}

void variationPlanarSse2(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int width,
                         uint16_t* h, uint16_t* v, uint16_t* d1, uint16_t* d2) {
  variationPlanarBody(up, mid, down, width, h, v, d1, d2);
}

ZEL_AVX2_KERNEL void variationPlanarAvx2(const uint8_t* up, const uint8_t* mid,
                                         const uint8_t* down, int width, uint16_t* h,
                                         uint16_t* v, uint16_t* d1, uint16_t* d2) {
  variationPlanarBody(up, mid, down, width, h, v, d1, d2);
}

// Window sums of one padded array: values[x + r + 1] holds column x, with zeros in the r + 1
// entries before and the r entries after the row; the array is left with its running sums.
// out[x] = sum of columns x - r .. x + r for 0 <= x < width.
ZEL_PLAIN_KERNEL void windowSumsPlain(uint16_t* values, int padded, int r, int width,
                                      uint16_t* out) {
  uint16_t run = 0;
  for (int i = 0; i < padded; ++i) {
    run = static_cast<uint16_t>(run + values[i]);
    values[i] = run;
  }
  for (int x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(values[x + 2 * r + 1] - values[x]);
}

#if defined(__x86_64__)
// The running sums eight lanes at a time: shifted adds within the vector, then the total so far.
void windowSumsSse2(uint16_t* values, int padded, int r, int width, uint16_t* out) {
  __m128i carry = _mm_setzero_si128();
  for (int i = 0; i < padded; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), x);
    const __m128i last = _mm_shufflehi_epi16(x, 0xFF);
    carry = _mm_unpackhi_epi64(last, last);
  }
  const int span = 2 * r + 1;
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x + span));
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_sub_epi16(hi, lo));
  }
  for (; x < width; ++x) out[x] = static_cast<uint16_t>(values[x + span] - values[x]);
}

ZEL_AVX2_KERNEL void windowSumsAvx2(uint16_t* values, int padded, int r, int width,
                                    uint16_t* out) {
  // Bytes 14 and 15 of each half: its last lane, repeated.
  const __m256i lastLane = _mm256_set1_epi16(0x0F0E);
  __m256i carry = _mm256_setzero_si256();
  for (int i = 0; i < padded; i += 16) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
    // The low half's total into every lane of the high half.
    const __m256i low = _mm256_permute2x128_si256(x, x, 0x08);
    x = _mm256_add_epi16(x, _mm256_shuffle_epi8(low, lastLane));
    x = _mm256_add_epi16(x, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), x);
    carry = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(x, 0xFF), lastLane);
  }
  const int span = 2 * r + 1;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x + span));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi16(hi, lo));
  }
  for (; x < width; ++x) out[x] = static_cast<uint16_t>(values[x + span] - values[x]);
}
#else
void windowSumsSse2(uint16_t* values, int padded, int r, int width, uint16_t* out) {
  windowSumsPlain(values, padded, r, width, out);
}
void windowSumsAvx2(uint16_t* values, int padded, int r, int width, uint16_t* out) {
  windowSumsPlain(values, padded, r, width, out);
}
#endif

// Column sums: the window sums of the row entering added, of the row leaving (if any)
// taken off.
__attribute__((always_inline)) inline void addRowSumsBody(int32_t* sums, const uint16_t* entering,
                                                         int n) {
  for (int i = 0; i < n; ++i) sums[i] += entering[i];
}

ZEL_KERNEL_FORMS(void, addRowSums, addRowSumsBody,
                 (int32_t * sums, const uint16_t* entering, int n), (sums, entering, n))

__attribute__((always_inline)) inline void replaceRowSumsBody(int32_t* sums,
                                                             const uint16_t* entering,
                                                             const uint16_t* leaving, int n) {
  for (int i = 0; i < n; ++i) sums[i] += static_cast<int32_t>(entering[i]) - leaving[i];
}

ZEL_KERNEL_FORMS(void, replaceRowSums, replaceRowSumsBody,
                 (int32_t * sums, const uint16_t* entering, const uint16_t* leaving, int n),
                 (sums, entering, leaving, n))

__attribute__((always_inline)) inline void subtractRowSumsBody(int32_t* sums,
                                                              const uint16_t* leaving, int n) {
  for (int i = 0; i < n; ++i) sums[i] -= leaving[i];
}

ZEL_KERNEL_FORMS(void, subtractRowSums, subtractRowSumsBody,
                 (int32_t * sums, const uint16_t* leaving, int n), (sums, leaving, n))


}  // namespace

void pixelOrientation(const uint8_t* src, ptrdiff_t srcStride, int width, int height, int r,
                      int32_t lowContrastLimit, uint8_t* orientation, ptrdiff_t orientationStride,
                      uint8_t* strength, ptrdiff_t strengthStride, int32_t* colScratch) {
  if (r < 0 || r > kMaxPlanarRadius || width < 1 || height < 1) {
    pixelOrientationInterleaved(src, srcStride, width, height, r, lowContrastLimit, orientation,
                                orientationStride, strength, strengthStride, colScratch);
    return;
  }
  auto variation = pickKernel(variationPlanarPlain, variationPlanarSse2, variationPlanarAvx2);
  auto windowSums = pickKernel(windowSumsPlain, windowSumsSse2, windowSumsAvx2);
  auto addRow = pickKernel(addRowSumsPlain, addRowSumsSse2, addRowSumsAvx2);
  auto replaceRow = pickKernel(replaceRowSumsPlain, replaceRowSumsSse2, replaceRowSumsAvx2);
  auto subtractRow = pickKernel(subtractRowSumsPlain, subtractRowSumsSse2, subtractRowSumsAvx2);
  // Per value a stride of the width rounded up to 16 (the estimate reads whole groups of 4).
  const int stride = (width + 15) & ~15;
  // Padded variation arrays: r + 1 zeros, the row, r zeros, rounded up to whole vectors.
  const int padded = (width + 2 * r + 1 + 15) & ~15;
  std::vector<uint16_t> values(static_cast<size_t>(padded) * 4);
  // Window sums of the rows inside the window, in a ring of 2r + 2 rows (at most the height);
  // the entries past the width stay zero.
  const int ringRows = std::max(1, std::min(2 * r + 2, height));
  std::vector<uint16_t> ring(static_cast<size_t>(ringRows) * 4 * stride, 0);
  std::vector<int32_t> sums(static_cast<size_t>(stride) * 4, 0);
  auto ringRow = [&](int y) { return ring.data() + static_cast<size_t>(y % ringRows) * 4 * stride; };
  // Rows 0 and height - 1 have no variation: their window sums are zero and never stored.
  auto enter = [&](int y) -> const uint16_t* {
    if (y == 0 || y == height - 1) return nullptr;
    uint16_t* v[4];
    for (int c = 0; c < 4; ++c) {
      // The running sums of the last row are still here: the pads (and columns 0 and
      // width - 1, which have no variation) become zeros again.
      uint16_t* array = values.data() + static_cast<size_t>(c) * padded;
      std::fill(array, array + r + 2, 0);
      std::fill(array + r + std::max(width, 1), array + padded, 0);
      v[c] = array + r + 1;
    }
    variation(src + (y - 1) * srcStride, src + y * srcStride, src + (y + 1) * srcStride, width,
              v[0], v[1], v[2], v[3]);
    uint16_t* row = ringRow(y);
    for (int c = 0; c < 4; ++c) {
      windowSums(values.data() + static_cast<size_t>(c) * padded, padded, r, width,
                 row + static_cast<size_t>(c) * stride);
    }
    return row;
  };
  auto leaving = [&](int y) -> const uint16_t* {
    if (y < 0 || y == 0 || y == height - 1) return nullptr;
    return ringRow(y);
  };
  const int n = 4 * stride;
  for (int y = 0; y <= std::min(r, height - 1); ++y) {
    if (const uint16_t* row = enter(y)) addRow(sums.data(), row, n);
  }
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      // The leaving row is read before the entering one may take its place in the ring.
      const uint16_t* out = leaving(y - r - 1);
      const bool enters = y + r < height;
      if (out != nullptr && enters && ringRows == 2 * r + 2) {
        // The ring keeps both: the entering row's slot is the one after the leaving row's.
        const uint16_t* in = enter(y + r);
        if (in != nullptr) {
          replaceRow(sums.data(), in, out, n);
        } else {
          subtractRow(sums.data(), out, n);
        }
      } else {
        if (out != nullptr) subtractRow(sums.data(), out, n);
        if (enters) {
          if (const uint16_t* in = enter(y + r)) addRow(sums.data(), in, n);
        }
      }
    }
    const int32_t* hs = sums.data();
    const int32_t* vs = hs + stride;
    estimateFromSums(hs, vs, vs + stride, vs + 2 * stride, width, lowContrastLimit,
                     orientation + y * orientationStride,
                     strength != nullptr ? strength + y * strengthStride : nullptr);
  }
}

}  // namespace zel::features
