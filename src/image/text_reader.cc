#include "image/text_reader.h"

#include <charconv>
#include <limits>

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

int TextReader::get() { return m_stream ? std::getc(m_stream) : EOF; }

void TextReader::unget(int c) {
  if (m_stream && c != EOF) std::ungetc(c, m_stream);
}

bool TextReader::readLine(std::string& line, size_t maxKeep, bool* cut) {
  line.clear();
  if (cut) *cut = false;
  if (!m_stream) return false;
  char chunk[4096];
  bool any = false;
  for (;;) {
    if (std::fgets(chunk, sizeof chunk, m_stream) == nullptr) break;
    any = true;
    size_t n = std::char_traits<char>::length(chunk);
    const bool ended = n > 0 && chunk[n - 1] == '\n';
    if (ended) --n;
    const size_t room = maxKeep > line.size() ? maxKeep - line.size() : 0;
    if (n > room) {
      if (cut) *cut = true;
      line.append(chunk, room);
    } else {
      line.append(chunk, n);
    }
    if (ended) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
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

long TextReader::tell() const { return m_stream ? std::ftell(m_stream) : -1; }

bool TextReader::seek(long position) {
  return m_stream && position >= 0 && std::fseek(m_stream, position, SEEK_SET) == 0;
}

bool TextReader::rewind() { return seek(0); }

bool TextReader::parseValues(std::string_view line, uint32_t count, int32_t* out) {
  const char* p = line.data();
  const char* const end = p + line.size();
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
