// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/text_reader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number after optional blanks, as "%u" would (a leading "+" is
// allowed; a "-" is refused since counts are never negative).
bool readUnsigned(TextReader& in, uint32_t* value) {
  int c = in.get();
  while (c != EOF && isBlank(c)) c = in.get();
  if (c == '+') c = in.get();
  if (!isDigit(c)) {
    if (c != EOF) in.unget(c);
    return false;
  }
  uint64_t v = 0;
  while (isDigit(c)) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    c = in.get();
  }
  if (c != EOF) in.unget(c);
  *value = static_cast<uint32_t>(v);
  return true;
}

// Blanks up to and including the line feed; anything else is left to be read.
void skipToLineEnd(TextReader& in) {
  int c = in.get();
  while (c != EOF && c != '\n' && isBlank(c)) c = in.get();
  if (c != EOF && c != '\n') in.unget(c);
}

}  // namespace

namespace {
constexpr size_t kBlock = 1 << 17;
}  // namespace

TextReader::TextReader(std::FILE* stream) : m_stream(stream) {
  if (m_stream == nullptr) return;
  const long at = std::ftell(m_stream);
  m_blockStart = at < 0 ? 0 : at;
}

TextReader::~TextReader() {
  // Only what was read ahead and not used goes back.
  if (m_stream != nullptr && m_pos != m_end) std::fseek(m_stream, tell(), SEEK_SET);
}

bool TextReader::refill() {
  if (m_stream == nullptr) return false;
  if (m_buffer.empty()) m_buffer.resize(kBlock);
  // Keep the unread rest (a line that runs over the block's end) at the front.
  if (m_pos > 0) {
    std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
    m_blockStart += static_cast<long>(m_pos);
    m_end -= m_pos;
    m_pos = 0;
  }
  if (m_end == m_buffer.size()) return false;
  const size_t got = std::fread(m_buffer.data() + m_end, 1, m_buffer.size() - m_end, m_stream);
  m_end += got;
  return got > 0;
}

bool TextReader::readLineView(std::string_view* line, std::string& scratch, size_t maxKeep, bool* cut) {
  if (cut) *cut = false;
  *line = {};
  if (m_pos == m_end && !refill()) return false;
  const char* feed = static_cast<const char*>(std::memchr(m_buffer.data() + m_pos, '\n', m_end - m_pos));
  if (feed == nullptr && refill())
    feed = static_cast<const char*>(std::memchr(m_buffer.data() + m_pos, '\n', m_end - m_pos));
  std::string_view text;
  if (feed != nullptr || m_end < m_buffer.size()) {
    // The whole line is in the block (or it is the stream's last line).
    const size_t length = feed ? static_cast<size_t>(feed - (m_buffer.data() + m_pos)) : m_end - m_pos;
    text = std::string_view(m_buffer.data() + m_pos, length);
    m_pos += length + (feed ? 1 : 0);
    // Cut first, then a carriage return at the end of what is kept goes.
    if (text.size() > maxKeep) {
      if (cut) *cut = true;
      text = text.substr(0, maxKeep);
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    *line = text;
    return true;
  }
  // A line longer than a block: kept in pieces.
  scratch.clear();
  for (;;) {
    const char* begin = m_buffer.data() + m_pos;
    const char* f = static_cast<const char*>(std::memchr(begin, '\n', m_end - m_pos));
    const size_t n = f ? static_cast<size_t>(f - begin) : m_end - m_pos;
    const size_t room = maxKeep > scratch.size() ? maxKeep - scratch.size() : 0;
    if (n > room && cut) *cut = true;
    scratch.append(begin, std::min(n, room));
    m_pos += n + (f ? 1 : 0);
    if (f != nullptr || !refill()) break;
  }
  if (!scratch.empty() && scratch.back() == '\r') scratch.pop_back();
  *line = scratch;
  return true;
}

bool TextReader::readLine(std::string& line, size_t maxKeep, bool* cut) {
  std::string_view view;
  std::string scratch;
  const bool any = readLineView(&view, scratch, maxKeep, cut);
  line.assign(view.data(), view.size());
  return any;
}

bool TextReader::readCountPair(uint32_t* first, uint32_t* second) {
  uint32_t a = 0, b = 0;
  if (!readUnsigned(*this, &a)) return false;
  const int comma = get();
  if (comma != ',') {
    unget(comma);
    return false;
  }
  if (!readUnsigned(*this, &b)) return false;
  // The rest of the header line goes, but not the lines after it: rows of an array without
  // columns are empty lines, and they must be counted, not skipped.
  skipToLineEnd(*this);
  *first = a;
  *second = b;
  return true;
}

void TextReader::skipBlanks() {
  int c = get();
  while (c != EOF && isBlank(c)) c = get();
  unget(c);
}

long TextReader::tell() const { return m_stream ? m_blockStart + static_cast<long>(m_pos) : -1; }

bool TextReader::seek(long position) {
  if (m_stream == nullptr || position < 0) return false;
  // Within the block read ahead: no I/O.
  if (position >= m_blockStart && position <= m_blockStart + static_cast<long>(m_end)) {
    m_pos = static_cast<size_t>(position - m_blockStart);
    return true;
  }
  if (std::fseek(m_stream, position, SEEK_SET) != 0) return false;
  m_blockStart = position;
  m_pos = m_end = 0;
  return true;
}

bool TextReader::rewind() { return seek(0); }

namespace {

// The general reading of count values from p, one value at a time.
bool parseValuesFrom(const char* p, const char* const end, uint32_t count, int32_t* out) {
  for (uint32_t col = 0; col < count; ++col) {
    if (p == end || *p == '\n') return false;
    while (p != end && isBlank(static_cast<unsigned char>(*p))) ++p;
    if (p != end && *p == '+') ++p;
    int64_t value = 0;
    const auto result = std::from_chars(p, end, value);
    if (result.ec != std::errc() || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
      return false;
    p = result.ptr;
    // A fractional part (or any run of digits, points and minus signs) is read over.
    while (p != end && (isDigit(*p) || *p == '.' || *p == '-')) ++p;
    if (p != end && *p == ',') ++p;
    out[col] = static_cast<int32_t>(value);
  }
  return true;
}

// Bit i set where block[i] is a comma.
inline uint64_t commaMask(const char* block) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)))) << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(block[i] == ',') << i;
  return mask;
#endif
}

// The value in [q, comma) in its usual form, an optional minus and one to seven digits; false
// for any other form. Eight bytes from the value's first digit must be readable.
inline bool swarValue(const char* q, const char* comma, int32_t* out) {
  const bool negative = *q == '-';
  q += negative;
  const auto length = comma - q;
  if (length <= 0 || length > 7) return false;
  uint64_t x;
  std::memcpy(&x, q, 8);
  const uint64_t digits = x - 0x3030303030303030ull;
  // A byte that is no digit has its high bit set in one of these (below '0', above '9', or not
  // ASCII). Bytes before the first of them are digits and borrow nothing, so it is found
  // exactly: the value is well formed when that byte is the comma.
  const uint64_t stop = (digits | (x + 0x4646464646464646ull) | x) & 0x8080808080808080ull;
  if ((std::countr_zero(stop) >> 3) != length) return false;
  // The digits at the top of the word with zero digits below them, then pairs, fours, eights.
  uint64_t v = digits << (64 - 8 * length);
  v = ((v & 0x0F000F000F000F00ull) >> 8) + (v & 0x000F000F000F000Full) * 10;
  v = ((v & 0x00FF000000FF0000ull) >> 16) + (v & 0x000000FF000000FFull) * 100;
  v = ((v & 0x0000FFFF00000000ull) >> 32) + (v & 0x000000000000FFFFull) * 10000;
  *out = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
  return true;
}

#if defined(__x86_64__)
#define ZEL_WIDE_ROWS 1
#define ZEL_MASK_TARGET __attribute__((target("bmi,bmi2,popcnt")))

// One round of a vector reading, from the bit masks of its bytes (commas, the line's end
// counted as one; digits; minus signs): how many values it takes, Lanes or fewer when the row
// has fewer left (k), and where the last of them ends. False where a byte of those values is
// neither a digit nor a minus that starts a value and has a digit after it, or a value is
// empty or longer than four: the general reading then decides.
template <uint32_t Lanes>
ZEL_MASK_TARGET __attribute__((always_inline)) inline bool roundOfValues(uint64_t sep, uint64_t digit,
                                                                         uint64_t minusAt, uint32_t left,
                                                                         uint32_t* k, uint64_t* lastEnd) {
  *k = Lanes;
  uint64_t lastBit = _pdep_u64(uint64_t{1} << (Lanes - 1), sep);
  if (lastBit == 0 || left < Lanes) {
    *k = std::min(static_cast<uint32_t>(std::popcount(sep)), left);
    if (*k == 0) return false;
    lastBit = _pdep_u64(uint64_t{1} << (*k - 1), sep);
  }
  const uint64_t end = std::countr_zero(lastBit);
  const uint64_t used = (uint64_t{1} << end) - 1;
  const uint64_t starts = (sep << 1) | 1;
  const uint64_t chars = used & ~sep;
  const uint64_t bad = (chars & ~(digit | (minusAt & starts))) | ((minusAt & used) << 1 & ~digit) |
                       (starts & sep & (used | (uint64_t{1} << end))) |
                       (chars & chars >> 1 & chars >> 2 & chars >> 3 & chars >> 4);
  *lastEnd = end;
  return bad == 0;
}
#define ZEL_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// Where the values of a row are stored: as they are, or masked and as floats.
struct IntStore {
  int32_t* out;
  ZEL_WIDE_TARGET void put(uint32_t col, __m512i v, __mmask16 lanes) const {
    _mm512_mask_storeu_epi32(out + col, lanes, v);
  }
};
struct FloatStore {
  float* out;
  uint32_t mask;
  ZEL_WIDE_TARGET void put(uint32_t col, __m512i v, __mmask16 lanes) const {
    const __m512i masked = _mm512_and_si512(v, _mm512_set1_epi32(static_cast<int32_t>(mask)));
    _mm512_mask_storeu_ps(out + col, lanes, _mm512_maskz_cvtepi32_ps(lanes, masked));
  }
};

// The usual row (every value an optional minus and one to four characters in all, commas
// between them) sixteen values at a time: the commas of 64 bytes give each value's end and
// start, a byte permutation gathers every value right-aligned into a 4-byte lane, and two
// multiply-adds turn the digits into numbers. False where the row is not of that form in its
// first count values (or has fewer): the general reading then decides, with the result it
// would have given anyway.
template <typename Store>
ZEL_WIDE_TARGET bool wideRow(const char* p, const char* const end, uint32_t count, const Store& store) {
  const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                       44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25,
                                       24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
                                       3, 2, 1, 0);
  // Lane i's four bytes take value i's end (the comma's place); the ends of value i - 1 give
  // the starts. Byte j of a lane reads four places before the end plus j.
  const __m512i laneEnd = _mm512_set_epi8(15, 15, 15, 15, 14, 14, 14, 14, 13, 13, 13, 13, 12, 12, 12, 12, 11, 11, 11,
                                          11, 10, 10, 10, 10, 9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6, 5, 5,
                                          5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  const __m512i lanePrevEnd = _mm512_set_epi8(14, 14, 14, 14, 13, 13, 13, 13, 12, 12, 12, 12, 11, 11, 11, 11, 10,
                                              10, 10, 10, 9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6, 5, 5, 5, 5,
                                              4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i back = _mm512_set1_epi32(static_cast<int32_t>(0xFFFEFDFCu));  // -4, -3, -2, -1
  const __m512i tens = _mm512_set1_epi16(0x010A);                             // 10, 1
  const __m512i hundreds = _mm512_set1_epi32(0x00010064);                     // 100, 1
  const __m512i comma = _mm512_set1_epi8(','), minus = _mm512_set1_epi8('-'), zero = _mm512_set1_epi8('0');
  const __m512i nine = _mm512_set1_epi8(9), one = _mm512_set1_epi8(1);
  uint32_t col = 0;
  while (col < count) {
    if (p >= end) return false;
    // The next 64 bytes (those in the line: the loads are masked near its end, where the
    // line's end counts as a comma). The common round, sixteen values within a full window,
    // is found with the fewest steps, as the next round's start waits for it.
    const auto avail = static_cast<size_t>(end - p);
    const bool full = avail >= 64;
    const uint64_t inLine = full ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
    const __m512i text = full ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(inLine, p);
    const uint64_t sep = _mm512_cmpeq_epi8_mask(text, comma) | (full ? 0 : uint64_t{1} << avail);
    const uint64_t digit = _mm512_mask_cmple_epu8_mask(inLine, _mm512_sub_epi8(text, zero), nine);
    const uint64_t minusAt = _mm512_cmpeq_epi8_mask(text, minus);
    uint32_t k = 0;
    uint64_t lastEnd = 0;
    if (!roundOfValues<16>(sep, digit, minusAt, count - col, &k, &lastEnd)) return false;
    const __m512i ends = _mm512_maskz_compress_epi8(sep, iota);
    const __m512i endAt = _mm512_maskz_permutexvar_epi8(~uint64_t{0}, laneEnd, ends);
    const __m512i startAt = _mm512_mask_mov_epi8(_mm512_add_epi8(_mm512_maskz_permutexvar_epi8(~uint64_t{0}, lanePrevEnd, ends), one),
                                                 0xF, _mm512_setzero_si512());
    const __m512i index = _mm512_add_epi8(endAt, back);
    const __mmask16 lanes = static_cast<__mmask16>((1u << k) - 1);
    const uint64_t laneBytes = _pdep_u64(lanes, 0x1111111111111111ull) * 0xF;
    const uint64_t take = _mm512_mask_cmpge_epi8_mask(laneBytes, index, startAt);
    const __m512i bytes = _mm512_maskz_permutexvar_epi8(take, index, text);
    const uint64_t minusByte = _mm512_cmpeq_epi8_mask(bytes, minus) & take;
    const __m512i digits = _mm512_maskz_sub_epi8(take & ~minusByte, bytes, zero);
    __m512i v = _mm512_madd_epi16(_mm512_maddubs_epi16(digits, tens), hundreds);
    const __mmask16 negative = _mm512_test_epi32_mask(_mm512_movm_epi8(minusByte), _mm512_movm_epi8(minusByte));
    v = _mm512_mask_sub_epi32(v, negative, _mm512_setzero_si512(), v);
    store.put(col, v, lanes);
    col += k;
    p += lastEnd + 1;
  }
  return true;
}

#define ZEL_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

// The bytes of a and then b where their high bit is set, as a 64-bit mask.
ZEL_AVX2_TARGET __attribute__((always_inline)) inline uint64_t bits(__m256i a, __m256i b) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(a))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
}

// The stores of the 256-bit reading.
struct IntStore8 {
  int32_t* out;
  ZEL_AVX2_TARGET void put(uint32_t col, __m256i v, __m256i lanes) const {
    _mm256_maskstore_epi32(out + col, lanes, v);
  }
};
struct FloatStore8 {
  float* out;
  uint32_t mask;
  ZEL_AVX2_TARGET void put(uint32_t col, __m256i v, __m256i lanes) const {
    const __m256i masked = _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int32_t>(mask)));
    _mm256_maskstore_ps(out + col, lanes, _mm256_cvtepi32_ps(masked));
  }
};

// The usual row as the 512-bit reading takes it, eight values a round with 256-bit vectors:
// the commas' places come from the bit mask one by one, a gather takes the four bytes before
// each value's end, and the bytes before its start are cleared by a shift of its length.
template <typename Store>
ZEL_AVX2_TARGET bool avx2Row(const char* const line, const char* const end, uint32_t count, const Store& store) {
  const __m256i comma = _mm256_set1_epi8(','), minus = _mm256_set1_epi8('-'), zero = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9), tens = _mm256_set1_epi16(0x010A), hundreds = _mm256_set1_epi32(0x00010064);
  const __m256i laneNumber = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i all = _mm256_set1_epi32(-1), four = _mm256_set1_epi32(4), eight = _mm256_set1_epi32(8);
  // A value's four bytes are base[end .. end + 3], base being four bytes before the round's
  // start: in the line itself where those bytes are in it, else a padded copy.
  alignas(32) char window[4 + 64 + 28];
  const char* p = line;
  uint32_t col = 0;
  while (col < count) {
    if (p >= end) return false;
    const auto avail = static_cast<size_t>(end - p);
    const bool full = avail >= 64;
    const char* base = p - 4;
    if (!full || p - line < 4) {
      std::memset(window, 0, sizeof window);
      std::memcpy(window + 4, p, std::min<size_t>(avail, 64));
      base = window;
    }
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 4));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 36));
    const uint64_t sep = bits(_mm256_cmpeq_epi8(lo, comma), _mm256_cmpeq_epi8(hi, comma)) |
                         (full ? 0 : uint64_t{1} << avail);
    const __m256i dlo = _mm256_sub_epi8(lo, zero), dhi = _mm256_sub_epi8(hi, zero);
    const uint64_t digit = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(dlo, nine), dlo),
                                _mm256_cmpeq_epi8(_mm256_min_epu8(dhi, nine), dhi));
    const uint64_t minusAt = bits(_mm256_cmpeq_epi8(lo, minus), _mm256_cmpeq_epi8(hi, minus));
    uint32_t k = 0;
    uint64_t lastEnd = 0;
    if (!roundOfValues<8>(sep, digit, minusAt, count - col, &k, &lastEnd)) return false;
    // The first eight commas' places, kept in registers: one vector load of eight stores
    // just made would wait for them.
    uint64_t rest = sep | (uint64_t{1} << 63);
    auto next = [&rest]() __attribute__((always_inline)) {
      const auto e = static_cast<int32_t>(std::countr_zero(rest));
      rest &= rest - 1;
      rest |= uint64_t{1} << 63;
      return e;
    };
    const int32_t e0 = next(), e1 = next(), e2 = next(), e3 = next(), e4 = next(), e5 = next(), e6 = next(),
                  e7 = next();
    const __m256i endAt = _mm256_setr_epi32(e0, e1, e2, e3, e4, e5, e6, e7);
    // Value i starts after value i - 1's end; value 0 at the window's start.
    const __m256i prevEnd = _mm256_permutevar8x32_epi32(endAt, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    const __m256i startAt =
        _mm256_blend_epi32(_mm256_add_epi32(prevEnd, _mm256_set1_epi32(1)), _mm256_setzero_si256(), 0x01);
    const __m256i length = _mm256_sub_epi32(endAt, startAt);  // 1 ... 4 for the k lanes
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(k)), laneNumber);
    const __m256i keep = _mm256_sllv_epi32(all, _mm256_mullo_epi32(_mm256_sub_epi32(four, length), eight));
    // Eight plain loads: a gather is slower on processors that guard it against leaking data.
    auto at = [base](int32_t e) __attribute__((always_inline)) {
      int32_t w;
      std::memcpy(&w, base + e, 4);
      return w;
    };
    const __m256i bytes = _mm256_and_si256(_mm256_setr_epi32(at(e0), at(e1), at(e2), at(e3), at(e4), at(e5), at(e6), at(e7)),
                                           _mm256_and_si256(keep, lanes));
    const __m256i minusByte = _mm256_cmpeq_epi8(bytes, minus);
    const __m256i digits = _mm256_andnot_si256(minusByte, _mm256_and_si256(_mm256_sub_epi8(bytes, zero), keep));
    __m256i v = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, tens), hundreds);
    const __m256i negative = _mm256_xor_si256(_mm256_cmpeq_epi32(minusByte, _mm256_setzero_si256()), all);
    v = _mm256_sub_epi32(_mm256_xor_si256(v, negative), negative);
    store.put(col, v, lanes);
    col += k;
    p += lastEnd + 1;
  }
  return true;
}

bool avx2RowsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return available;
}

bool wideRowsAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                                __builtin_cpu_supports("bmi2");
  return available;
}
#endif

// The widest vectors rows may be read with (512, 256 or 0 bits). Read on every row: relaxed,
// it only chooses between readings of the same result.
std::atomic<int> g_rowVectorBits{512};

// 512, 256 or 0: the reading a row gets.
int rowVectorBits() {
  const int limit = g_rowVectorBits.load(std::memory_order_relaxed);
#if defined(ZEL_WIDE_ROWS)
  if (limit >= 512 && wideRowsAvailable()) return 512;
  if (limit >= 256 && avx2RowsAvailable()) return 256;
#endif
  (void)limit;
  return 0;
}

}  // namespace

int TextReader::limitRowVectors(int bits) { return g_rowVectorBits.exchange(bits, std::memory_order_relaxed); }

bool TextReader::parseRow(std::string_view line, uint32_t count, uint32_t mask, float* out) {
#if defined(ZEL_WIDE_ROWS)
  const int bits = rowVectorBits();
  if (bits == 512 && wideRow(line.data(), line.data() + line.size(), count, FloatStore{out, mask})) return true;
  if (bits == 256 && avx2Row(line.data(), line.data() + line.size(), count, FloatStore8{out, mask})) return true;
#endif
  // Rows of the text form have at most 292 values; a longer count takes a block of its own.
  int32_t local[292];
  std::vector<int32_t> wide;
  int32_t* values = local;
  if (count > std::size(local)) values = (wide.resize(count), wide.data());
  if (!parseValuesNarrow(line, count, values)) return false;
  for (uint32_t c = 0; c < count; ++c)
    out[c] = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(values[c]) & mask));
  return true;
}

bool TextReader::parseValues(std::string_view line, uint32_t count, int32_t* out) {
#if defined(ZEL_WIDE_ROWS)
  const int bits = rowVectorBits();
  if (bits == 512 && wideRow(line.data(), line.data() + line.size(), count, IntStore{out})) return true;
  if (bits == 256 && avx2Row(line.data(), line.data() + line.size(), count, IntStore8{out})) return true;
#endif
  return parseValuesNarrow(line, count, out);
}

bool TextReader::parseValuesNarrow(std::string_view line, uint32_t count, int32_t* out) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  if constexpr (std::endian::native == std::endian::little) {
    // The usual row: every value an optional minus and a few digits, each followed by a comma.
    // The commas of 64 bytes are found at once and each value is read on its own, so no read
    // waits for the one before it to find where it ends. Any other form in a block sends the
    // whole row through the general reading, whose result it would have given anyway.
    const char* valueStart = begin;
    const char* block = begin;
    uint32_t col = 0;
    auto readBlocks = [&](const char* stop) {
      while (col < count && stop - block >= 72) {
        uint64_t mask = commaMask(block);
        while (mask != 0 && col < count) {
          const char* comma = block + std::countr_zero(mask);
          mask &= mask - 1;
          if (!swarValue(valueStart, comma, &out[col])) return false;
          ++col;
          valueStart = comma + 1;
        }
        block += 64;
      }
      return true;
    };
    if (!readBlocks(end)) return parseValuesFrom(begin, end, count, out);
    if (col == count) return true;
    // The rest of the line, from the first value not read yet, in a padded copy that ends with
    // a comma, so that the last value is read the same way. (Values read so far were at most
    // eight characters, so that value starts at most eight bytes before the unread block.)
    char tail[160];
    const size_t rest = static_cast<size_t>(end - valueStart);
    if (rest + 1 > sizeof tail - 72) return parseValuesFrom(begin, end, count, out);
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, valueStart, rest);
    tail[rest] = ',';
    valueStart = block = tail;
    // Not the usual form, or too few values: the general reading of the line decides.
    if (!readBlocks(tail + sizeof tail) || col < count) return parseValuesFrom(begin, end, count, out);
    return true;
  }
  return parseValuesFrom(begin, end, count, out);
}

bool TextReader::parseUnsigned(std::string_view text, uint64_t* value) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isBlank(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return false;
  uint64_t v = 0;
  const auto result = std::from_chars(text.data() + b, text.data() + e, v);
  if (result.ec != std::errc() || result.ptr != text.data() + e) return false;
  *value = v;
  return true;
}

void appendDecimal(std::string& out, int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace zel
