// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/gray_scale_image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/varray.h"

namespace zel {

void GrayScaleImage::allocate(int32_t rows, int32_t columns) {
  m_rows = rows;
  m_columns = columns;
  m_data.clear();
  if (rows < 1 || columns < 1) return;
  const int64_t size = static_cast<int64_t>(rows) * columns;
  // GetSize reports a signed 32-bit count: larger images cannot be described.
  if (size > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  m_data.assign(static_cast<size_t>(size), 0);
}

GrayScaleImage::GrayScaleImage(const uint8_t* bytes, int32_t rows, int32_t columns, bool invert, bool biased,
                               int32_t subtract) {
  allocate(rows, columns);
  if (bytes == nullptr || m_data.empty()) return;
  const size_t n = m_data.size();
  uint8_t* out = m_data.data();
  // Beyond these bounds every byte is 0 or 255 anyway; the clamp keeps v - subtract in range.
  const int32_t sub = std::clamp(subtract, -255, 256);
#if defined(__SSE2__)
  // Sixteen bytes at a time in byte arithmetic: + 127 wraps as "mod 256" does, 255 - v is
  // v ^ 255, and the subtraction saturates at 0 (at 255 for a negative amount).
  if (sub == 256) return;  // all zero, as allocated
  const __m128i bias = _mm_set1_epi8(biased ? 127 : 0);
  const __m128i flip = _mm_set1_epi8(invert ? static_cast<char>(0xFF) : 0);
  const __m128i down = _mm_set1_epi8(static_cast<char>(sub > 0 ? sub : 0));
  const __m128i up = _mm_set1_epi8(static_cast<char>(sub < 0 ? -sub : 0));
  auto block = [&](const uint8_t* in, uint8_t* o) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    v = _mm_xor_si128(_mm_add_epi8(v, bias), flip);
    v = _mm_adds_epu8(_mm_subs_epu8(v, down), up);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) block(bytes + i, out + i);
  if (i < n) {
    uint8_t in[16] = {}, last[16];
    std::memcpy(in, bytes + i, n - i);
    block(in, last);
    std::memcpy(out + i, last, n - i);
  }
#else
  for (size_t i = 0; i < n; ++i) {
    int32_t v = bytes[i];
    if (biased) v += 127;
    if (invert) v = 255 - (v % 256);
    out[i] = static_cast<uint8_t>(std::clamp((v % 256) - sub, 0, 255));
  }
#endif
}

GrayScaleImage::GrayScaleImage(VArray& array, int32_t subtract) {
  const int64_t rows = array.Rows(), cols = array.Cols();
  allocate(rows > INT32_MAX ? 0 : static_cast<int32_t>(rows), cols > INT32_MAX ? 0 : static_cast<int32_t>(cols));
  uint32_t count = 0;
  float* p = array.LockBuffer(&count);
  const size_t n = std::min<size_t>(count, m_data.size());
  if (p != nullptr && n != 0) {
    float lo = 0, hi = 0;
    ValueRange(p, n, &lo, &hi);
    ToGrayRun(p, n, lo, hi, subtract, m_data.data());
  }
  array.UnlockBuffer(p);
}

}  // namespace zel
