// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/varray.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/gray_scale_image.h"
#include "image/text_reader.h"
#include "platform/zeroed_block.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Fresh blocks are zeroed: large ones are zero pages the kernel hands out lazily (in huge
// pages where it can), so sizing an array for a file header costs nothing until rows are
// really stored, and storing them costs few page faults.
float* allocateZeroed(size_t count) {
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  void* p = platform::allocateZeroedBlock(count * sizeof(float));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<float*>(p);
}

// Traces an assertion text that is not the literal condition of the check.
#define ZEL_ASSERT_TEXT(cond, text)                                                                \
  do {                                                                                             \
    if (!(cond) && ::zel::VTrace::isEnabled()) ::zel::traceAssertFailed(text, __FILE__, __LINE__); \
  } while (0)

// Half away from zero, for the trace dump.
int roundHalfAway(float v) { return static_cast<int>(v < 0 ? std::ceil(v - 0.5f) : std::floor(v + 0.5f)); }

}  // namespace

uint8_t ToGray(double value, double lo, double hi) {
  // An empty range is all white, whichever side of it the value lies.
  if (hi == lo) return 255;
  const double g = 255.0 - 255.0 / (hi - lo) * (value - lo);
  if (!(g < 255.0)) return 255;  // also NaN (hi == lo)
  if (g < 0.0) return 0;
  return static_cast<uint8_t>(g);
}

double FromGray(uint8_t gray, double lo, double hi) { return lo + (hi - lo) / 255.0 * (255.0 - gray); }

namespace {

// Blocks of eight elements in SSE2 (part of every x86-64): no call, branch or lock per
// element. The short tail goes through the same block code on a padded copy, so there is one
// arithmetic path to keep equal to the per-element forms. Other targets use plain loops.
constexpr size_t kBlock = 8;

// Runs fn(in, out) on every full block of kBlock elements and once on a padded copy of the rest.
template <typename In, typename Out, typename Fn>
void forEachBlock(const In* in, size_t count, Out* out, Fn fn) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) fn(in + i, out + i);
  if (i == count) return;
  In inTail[kBlock] = {};
  Out outTail[kBlock];
  std::copy(in + i, in + count, inTail);
  fn(inTail, outTail);
  std::copy(outTail, outTail + (count - i), out + i);
}

#if defined(__x86_64__)
// Sixteen elements a round, four doubles an operation; the same operations as the SSE2 block
// below (no fused multiply-add: the AVX2 target does not enable it). Returns the count done.
__attribute__((target("avx2"))) size_t toGrayAvx2(const float* in, size_t count, double k, double lo,
                                                  int32_t sub, uint8_t* out) {
  const __m256d kv = _mm256_set1_pd(k), lov = _mm256_set1_pd(lo), white = _mm256_set1_pd(255.0);
  const __m256d black = _mm256_setzero_pd();
  const __m128i subv = _mm_set1_epi32(sub);
  auto gray = [&](__m128 f) __attribute__((target("avx2"))) {
    const __m256d g = _mm256_sub_pd(white, _mm256_mul_pd(kv, _mm256_sub_pd(_mm256_cvtps_pd(f), lov)));
    return _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_max_pd(black, _mm256_min_pd(g, white))), subv);
  };
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i w0 = _mm_packs_epi32(gray(_mm_loadu_ps(in + i)), gray(_mm_loadu_ps(in + i + 4)));
    const __m128i w1 = _mm_packs_epi32(gray(_mm_loadu_ps(in + i + 8)), gray(_mm_loadu_ps(in + i + 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w0, w1));
  }
  return i;
}
#endif

}  // namespace

void ToGrayRun(const float* values, size_t count, double lo, double hi, int32_t subtract, uint8_t* out) {
  if (count == 0) return;
  // ToGray gives 0 ... 255, so beyond these bounds the result is 0 or 255 anyway; the clamp
  // keeps gray - subtract from overflowing.
  const int32_t sub = std::clamp(subtract, -255, 256);
  if (hi == lo) {
    std::memset(out, std::clamp(255 - sub, 0, 255), count);
    return;
  }
  // ToGray's 255.0 / (hi - lo) is its first operation, so computing it once changes nothing;
  // the rest is the same double operations in the same order.
  const double k = 255.0 / (hi - lo);
#if defined(__SSE2__)
  const __m128d kv = _mm_set1_pd(k), lov = _mm_set1_pd(lo), white = _mm_set1_pd(255.0);
  const __m128d black = _mm_setzero_pd();
  const __m128i subv = _mm_set1_epi32(sub);
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    const size_t done = toGrayAvx2(values, count, k, lo, sub, out);
    values += done;
    out += done;
    count -= done;
  }
#endif
  forEachBlock(values, count, out, [&](const float* in, uint8_t* o) {
    // min(g, 255) takes 255 for NaN as ToGray's !(g < 255) does; max(0, g) is g < 0 ? 0 : g.
    auto gray = [&](__m128 f) {
      const __m128d g = _mm_sub_pd(white, _mm_mul_pd(kv, _mm_sub_pd(_mm_cvtps_pd(f), lov)));
      return _mm_cvttpd_epi32(_mm_max_pd(black, _mm_min_pd(g, white)));  // truncates, as the cast
    };
    const __m128 a = _mm_loadu_ps(in), b = _mm_loadu_ps(in + 4);
    const __m128i low = _mm_unpacklo_epi64(gray(a), gray(_mm_movehl_ps(a, a)));
    const __m128i high = _mm_unpacklo_epi64(gray(b), gray(_mm_movehl_ps(b, b)));
    // -256 ... 510 fits 16 bits; the unsigned pack is the clamp to 0 ... 255.
    const __m128i words = _mm_packs_epi32(_mm_sub_epi32(low, subv), _mm_sub_epi32(high, subv));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(words, words));
  });
#else
  for (size_t i = 0; i < count; ++i) {
    const double g = 255.0 - k * (static_cast<double>(values[i]) - lo);
    const int32_t t = !(g < 255.0) ? 255 : (g < 0.0 ? 0 : static_cast<int32_t>(g));
    out[i] = static_cast<uint8_t>(std::clamp(t - sub, 0, 255));
  }
#endif
}

void FromGrayRun(const uint8_t* gray, size_t count, float* out) {
  // FromGray(b, -127, 128) = -127 + 1.0 * (255 - b): 255 / 255 is exactly 1 and every step is
  // exact on small integers, so the value is the float of 128 - b.
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi32(128);
  forEachBlock(gray, count, out, [&](const uint8_t* in, float* o) {
    const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)), zero);
    _mm_storeu_ps(o, _mm_cvtepi32_ps(_mm_sub_epi32(centre, _mm_unpacklo_epi16(words, zero))));
    _mm_storeu_ps(o + 4, _mm_cvtepi32_ps(_mm_sub_epi32(centre, _mm_unpackhi_epi16(words, zero))));
  });
#else
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(128 - static_cast<int32_t>(gray[i]));
#endif
}

void ValueRange(const float* values, size_t count, float* lo, float* hi) {
  float l = values[0], h = values[0];
  size_t i = 1;
#if defined(__SSE2__)
  if (count > kBlock) {
    // Every lane starts from the first value, so a leading NaN survives as in the plain scan.
    // minps(x, l) is x < l ? x : l, std::min(l, x) lane by lane (and maxps likewise).
    __m128 l0 = _mm_set1_ps(values[0]), l1 = l0, h0 = l0, h1 = l0;
    for (; i + kBlock <= count; i += kBlock) {
      const __m128 a = _mm_loadu_ps(values + i), b = _mm_loadu_ps(values + i + 4);
      l0 = _mm_min_ps(a, l0);
      l1 = _mm_min_ps(b, l1);
      h0 = _mm_max_ps(a, h0);
      h1 = _mm_max_ps(b, h1);
    }
    float lanes[2 * kBlock];
    _mm_storeu_ps(lanes, l0);
    _mm_storeu_ps(lanes + 4, l1);
    _mm_storeu_ps(lanes + 8, h0);
    _mm_storeu_ps(lanes + 12, h1);
    for (size_t j = 0; j < kBlock; ++j) {
      l = std::min(l, lanes[j]);
      h = std::max(h, lanes[kBlock + j]);
    }
  }
#endif
  for (; i < count; ++i) {
    l = std::min(l, values[i]);
    h = std::max(h, values[i]);
  }
  *lo = l;
  *hi = h;
}

void VArray::BlockDeleter::operator()(float* p) const noexcept {
  platform::releaseZeroedBlock(p, count * sizeof(float));
}

VArray::VArray() = default;

VArray::~VArray() { ZELASSERT(isBufferAvailable()); }

bool VArray::canReallocate() const {
  // A pinned buffer is never moved or released: the processor holding it would write
  // into freed memory. The request is traced and refused instead.
  if (m_bufferLockCount == 0) return true;
  ZELASSERT(isBufferAvailable());
  return false;
}

VArray::VArray(const VArray& other) { CopyFrom(other); }

VArray& VArray::operator=(const VArray& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void VArray::Clear(bool release) {
  const bool free = canReallocate();
  m_Rows = m_Cols = 0;
  m_numberRowsInImage = m_reserved2 = m_reserved3 = m_maxFingerRow = m_minFingerRow = 0;
  if (release && free) {
    m_pPix.reset();
    m_capacity = 0;
  }
}

void VArray::ResetShape() {
  m_Rows = m_Cols = 0;
  if (m_bufferLockCount == 0) {
    m_pPix.reset();
    m_capacity = 0;
  }
}

void VArray::CopyParameters(const VArray& src) {
  m_numberRowsInImage = src.m_numberRowsInImage;
  m_reserved2 = src.m_reserved2;
  m_reserved3 = src.m_reserved3;
  m_maxFingerRow = src.m_maxFingerRow;
  m_minFingerRow = src.m_minFingerRow;
}

size_t VArray::ByteSize() const { return NumElements(); }

uint8_t* VArray::WriteBytes(uint8_t* out) const {
  const size_t n = NumElements();
  ToGrayRun(m_pPix.get(), n, -127.0, 128.0, 0, out);
  return out + n;
}

uint8_t* VArray::WriteBiasedBytes(uint8_t* out) const {
  const size_t n = NumElements();
  const float* p = m_pPix.get();
  for (size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(p[i]) + 127.0;
    // Kept in the low 8 bits; values outside any integer range count as 0.
    const int64_t t = std::isfinite(v) && std::fabs(v) < 9.0e18 ? static_cast<int64_t>(v) : 0;
    *out++ = static_cast<uint8_t>(t & 0xFF);
  }
  return out;
}

void VArray::Reserve(uint32_t rows, uint32_t cols) {
  ZEL_ASSERT_TEXT(m_Cols == 0 || cols <= m_Cols, "m_Cols == 0 || (Cols <= m_Cols)");
  if (rows <= m_Rows && cols <= m_Cols) return;
  const uint32_t newRows = std::max(rows, m_Rows);
  const uint32_t newCols = std::max(cols, m_Cols);
  const size_t newSize = static_cast<size_t>(newRows) * newCols;
  const size_t oldSize = NumElements();
  if (newSize == 0) {
    ZEL_ASSERT_TEXT(oldSize == 0, "!((0 == size) && (0 != oldsize))");
    if (!canReallocate()) return;
    m_pPix.reset();
    m_capacity = 0;
  } else if (newCols == m_Cols && newSize <= m_capacity) {
    // Same row length and room enough (after an earlier shrink): only the shape grows. The
    // rows that come back into view are zeroed, as a fresh block would be.
    std::fill(m_pPix.get() + oldSize, m_pPix.get() + newSize, 0.0f);
  } else {
    if (!canReallocate()) return;
    std::unique_ptr<float[], BlockDeleter> block(allocateZeroed(newSize), BlockDeleter{newSize});
    if (m_pPix && oldSize != 0) {
      if (newCols == m_Cols) {
        std::memcpy(block.get(), m_pPix.get(), oldSize * sizeof(float));
      } else {
        // Wider rows: every element keeps its (row, col).
        for (uint32_t r = 0; r < m_Rows; ++r)
          std::memcpy(block.get() + static_cast<size_t>(r) * newCols,
                      m_pPix.get() + static_cast<size_t>(r) * m_Cols, m_Cols * sizeof(float));
      }
    }
    m_pPix = std::move(block);
    m_capacity = newSize;
  }
  m_Rows = newRows;
  m_Cols = newCols;
}

void VArray::SetSize(uint32_t rows, uint32_t cols) {
  Reserve(rows, cols);
  // Only a refused reallocation (pinned buffer) leaves too little room.
  if (static_cast<size_t>(rows) * cols > m_capacity) return;
  m_Rows = rows;
  m_Cols = cols;
}

float VArray::Get(uint32_t row, uint32_t col) const {
  if (row >= m_Rows || col >= m_Cols || !m_pPix) return -128.0f;
  return m_pPix[col + static_cast<size_t>(row) * m_Cols];
}

void VArray::Set(uint32_t row, uint32_t col, float value) {
  if (row < UINT32_MAX && col < UINT32_MAX) Reserve(row + 1, col + 1);
  const bool rowOk = row < m_Rows;
  const bool colOk = col < m_Cols;
  ZEL_ASSERT_TEXT(rowOk, "Row < m_Rows");
  ZEL_ASSERT_TEXT(colOk, "Col < m_Cols");
  if (rowOk && colOk && m_pPix) m_pPix[col + static_cast<size_t>(row) * m_Cols] = value;
}

float* VArray::LockBuffer(uint32_t* pNumPixels) {
  ZELASSERT(m_bufferLockCount >= 0);
  ++m_bufferLockCount;
  if (pNumPixels == nullptr) {
    ZEL_ASSERT_TEXT(false, "NULL != pNumPixels");
  } else {
    const size_t n = NumElements();
    *pNumPixels = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }
  return m_pPix.get();
}

void VArray::UnlockBuffer(float* pBuffer) {
  const bool same = pBuffer == m_pPix.get();
  const bool locked = m_bufferLockCount >= 1;
  ZEL_ASSERT_TEXT(same, "pBuffer == m_pPix");
  ZEL_ASSERT_TEXT(locked, "m_bufferLockCount >= 1");
  if (same && locked) --m_bufferLockCount;
}

bool VArray::isBufferAvailable() const {
  if (m_bufferLockCount == 0) return true;
  ZEL_TRACE(VTRACE_ERROR | VTRACE_MEMORY, false, "VTrace buffer improperly locked");
  return false;
}

const float* VArray::RowData(uint32_t r) const {
  if (r >= m_Rows || !m_pPix) return nullptr;
  return m_pPix.get() + static_cast<size_t>(r) * m_Cols;
}

void VArray::CopyFrom(const VArray& src) {
  if (&src == this) return;
  ZELASSERT(src.isBufferAvailable());
  Clear(true);
  SetSize(src.m_Rows, src.m_Cols);
  CopyParameters(src);
  const size_t n = std::min(src.NumElements(), NumElements());
  if (n != 0 && m_pPix && src.m_pPix) std::memcpy(m_pPix.get(), src.m_pPix.get(), n * sizeof(float));
}

void VArray::CopyRegion(const VArray& src, uint32_t firstRow, uint32_t lastRow, uint32_t firstCol,
                        uint32_t lastCol) {
  // Windows that start past the source or end before they start are empty.
  auto count = [](uint32_t first, uint32_t last, uint32_t size) -> uint32_t {
    if (first >= size || last < first) return 0;
    if (static_cast<uint64_t>(last) + 1 > size) return size - first;
    return last - first + 1;
  };
  const uint32_t rows = count(firstRow, lastRow, src.m_Rows);
  const uint32_t cols = count(firstCol, lastCol, src.m_Cols);
  if (rows == src.m_Rows && cols == src.m_Cols) {
    CopyFrom(src);
    return;
  }
  // Reading from ourselves: take the window out first.
  std::vector<float> window(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(window.data() + static_cast<size_t>(r) * cols,
                src.m_pPix.get() + firstCol + static_cast<size_t>(firstRow + r) * src.m_Cols,
                cols * sizeof(float));
  if (m_Cols != cols && canReallocate()) ResetShape();
  SetSize(rows, cols);
  if (NumElements() == window.size() && !window.empty() && m_pPix)
    std::memcpy(m_pPix.get(), window.data(), window.size() * sizeof(float));
}

float VArray::MinValue() const {
  float v = Get(0, 0);
  const size_t n = NumElements();
  for (size_t i = 0; i < n; ++i) v = std::min(v, m_pPix[i]);
  return v;
}

float VArray::MaxValue() const {
  float v = Get(0, 0);
  const size_t n = NumElements();
  for (size_t i = 0; i < n; ++i) v = std::max(v, m_pPix[i]);
  return v;
}

namespace {

// The text of every value in [kTextTableLow, kTextTableHigh) and its comma as up to seven
// characters with their count in the eighth byte: sample values (signed bytes, baselines,
// gains) are written with one 8-byte copy each, whatever their length, instead of a loop over
// their digits.
constexpr int32_t kTextTableLow = -1024;
constexpr int32_t kTextTableHigh = 4096;

const uint64_t* textTable() {
  static const std::vector<uint64_t> table = [] {
    std::vector<uint64_t> t(static_cast<size_t>(kTextTableHigh - kTextTableLow));
    for (int32_t v = kTextTableLow; v < kTextTableHigh; ++v) {
      char text[8] = {};
      char* end = std::to_chars(text, text + 6, v).ptr;
      *end++ = ',';
      text[7] = static_cast<char>(end - text);
      std::memcpy(&t[static_cast<size_t>(v - kTextTableLow)], text, 8);
    }
    return t;
  }();
  return table.data();
}

// v truncated toward zero; INT32_MIN for NaN and values out of the 32-bit range (which the
// slow path sorts out), as the processor's conversion gives them without a test.
inline int32_t truncated(float v) {
#if defined(__x86_64__) || defined(__SSE2__)
  return _mm_cvttss_si32(_mm_set_ss(v));
#else
  return v > -2147483648.0f && v < 2147483648.0f ? static_cast<int32_t>(v) : INT32_MIN;
#endif
}

// Values outside the table: truncated toward zero to an integer that "%d" could print, with 0
// for NaN and the infinities.
[[gnu::noinline]] char* putWideValue(char* p, float v) {
  int32_t i = 0;
  if (std::isfinite(v)) i = static_cast<int32_t>(std::clamp(v, -2147483648.0f, 2147483520.0f));
  p = std::to_chars(p, p + 11, i).ptr;
  *p++ = ',';
  return p;
}

// Puts the decimal form of v and a comma at p (at least 8 bytes of room, 12 for large
// values) and returns the end.
inline char* putValue(char* p, float v, const uint64_t* table) {
  const uint32_t k = static_cast<uint32_t>(truncated(v)) - static_cast<uint32_t>(kTextTableLow);
  if (k < static_cast<uint32_t>(kTextTableHigh - kTextTableLow)) [[likely]] {
    const uint64_t entry = table[k];
    std::memcpy(p, &entry, 8);
    return p + (entry >> 56);
  }
  return putWideValue(p, v);
}

}  // namespace

void VArray::AppendTextHead(std::string& out) const {
  appendDecimal(out, m_Rows);
  out += ", ";
  appendDecimal(out, m_Cols);
  out += '\n';
}

char* VArray::PutTextRows(char* out, uint32_t firstRow, uint32_t rowCount) const {
  if (firstRow >= m_Rows) return out;
  rowCount = std::min(rowCount, m_Rows - firstRow);
  char* p = out;
  const uint64_t* table = textTable();
  const uint32_t cols = m_Cols;  // a local: the text's stores could alias the member
  const float* row = m_pPix.get() + static_cast<size_t>(firstRow) * cols;
  for (uint32_t r = 0; r < rowCount; ++r, row += cols) {
    for (uint32_t c = 0; c < cols; ++c) p = putValue(p, row[c], table);
    if (cols > 0) --p;  // the last value's comma becomes the line feed
    *p++ = '\n';
  }
  return p;
}

void VArray::AppendTextRows(std::string& out, uint32_t firstRow, uint32_t rowCount) const {
  if (firstRow >= m_Rows) return;
  rowCount = std::min(rowCount, m_Rows - firstRow);
  // Room for the widest values, written in place and cut to the real length afterwards.
  const size_t start = out.size();
  out.resize(start + TextRowRoom() * rowCount);
  char* end = PutTextRows(out.data() + start, firstRow, rowCount);
  out.resize(static_cast<size_t>(end - out.data()));
}

void VArray::AppendText(std::string& out) const {
  AppendTextHead(out);
  AppendTextRows(out, 0, m_Rows);
}

bool VArray::WriteText(std::FILE* stream) const {
  if (stream == nullptr) return false;
  std::string text;
  AppendText(text);
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool VArray::ReadText(std::FILE* stream, uint32_t mask) {
  TextReader in(stream);
  return ReadText(in, mask);
}

bool VArray::ReadText(TextReader& in, uint32_t mask) {
  uint32_t rows = 0, cols = 0;
  if (!in.readCountPair(&rows, &cols)) return false;
  if (rows > kVArrayMaxTextRows || cols > kVArrayMaxTextCols) return false;
  if (m_Cols != cols && canReallocate()) ResetShape();
  SetSize(rows, cols);
  if (m_Rows != rows || m_Cols != cols) return false;  // pinned: cannot take the new shape
  if (rows == 0) return true;
  // Blank lines before the first row are passed over, except for an array without columns,
  // whose rows are empty lines.
  if (cols != 0) in.skipBlanks();
  std::string scratch;
  std::string_view line;
  for (uint32_t r = 0; r < rows; ++r) {
    bool cut = false;
    if (!in.readLineView(&line, scratch, kVArrayMaxTextLine, &cut) || cut) return false;
    // A row that fails may be left partly stored, as the rows after it are left unread.
    if (!TextReader::parseRow(line, cols, mask, m_pPix.get() + static_cast<size_t>(r) * cols)) return false;
  }
  return true;
}

void VArray::TraceDump(const char* title, uint32_t firstRow, uint32_t lastRow, uint32_t firstCol,
                       uint32_t lastCol) const {
  if (!VTrace::isEnabled()) return;
  const char* t = title ? title : "";
  ZEL_TRACE(VTRACE_MEMORY, true, "--[ VArray ]-- %s ----------------------", t);
  ZEL_TRACE(VTRACE_MEMORY, true, "first row %u, last row %u, first col, %u,  last col %u", firstRow, lastRow,
            firstCol, lastCol);
  // The trace takes at most 4095 characters a line; longer rows are cut there. Rows are
  // bounded so that a wild range cannot keep the trace busy for hours.
  const uint64_t stopRow = std::min<uint64_t>(lastRow, static_cast<uint64_t>(firstRow) + kVArrayMaxTextRows);
  for (uint64_t r = firstRow; r <= stopRow; ++r) {
    char line[4096];
    int used = std::snprintf(line, sizeof line, "%4d ", static_cast<int>(r));
    for (uint64_t c = firstCol; c <= lastCol && used > 0 && used < static_cast<int>(sizeof line) - 16; ++c)
      used += std::snprintf(line + used, sizeof line - used, "%4d ",
                            roundHalfAway(Get(static_cast<uint32_t>(r), static_cast<uint32_t>(c))));
    ZEL_TRACE(VTRACE_MEMORY, true, "%s", line);
  }
  ZEL_TRACE(VTRACE_MEMORY, true, "--[ VArray ]-- %s ----------------------", t);
}

void VArray::FromGrayScaleImage(const GrayScaleImage& src) {
  const uint32_t rows = src.Rows() > 0 ? static_cast<uint32_t>(src.Rows()) : 0;
  const uint32_t cols = src.Cols() > 0 ? static_cast<uint32_t>(src.Cols()) : 0;
  if (m_Cols != cols && canReallocate()) ResetShape();
  SetSize(rows, cols);
  uint32_t size = 0;
  float* p = LockBuffer(&size);
  const size_t srcSize = src.GetSize() > 0 ? static_cast<size_t>(src.GetSize()) : 0;
  ZEL_ASSERT_TEXT(size == srcSize, "size == (unsigned long) src.GetSize()");
  const uint8_t* bytes = src.Data();
  const size_t n = std::min<size_t>(size, srcSize);
  if (p && bytes) FromGrayRun(bytes, n, p);
  UnlockBuffer(p);
}

}  // namespace zel
