// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/text_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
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
constexpr size_t kBlock = 1 << 20;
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

}  // namespace

bool TextReader::parseValues(std::string_view line, uint32_t count, int32_t* out) {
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
