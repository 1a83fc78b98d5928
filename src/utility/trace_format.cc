// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/trace_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale.h>

namespace zel::trace_format {

namespace {

// Numbers in traces must not follow the host's LC_NUMERIC ("1,5" instead of "1.5").
locale_t cLocale() noexcept {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

class CLocaleScope {
 public:
  CLocaleScope() noexcept : m_previous(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(0)) {}
  ~CLocaleScope() {
    if (m_previous) uselocale(m_previous);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t m_previous;
};

}  // namespace

int formatC(char* buffer, size_t size, const char* format, va_list args) noexcept {
  CLocaleScope scope;
  return std::vsnprintf(buffer, size, format, args);
}

int formatC(char* buffer, size_t size, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int n = formatC(buffer, size, format, args);
  va_end(args);
  return n;
}

const char* moduleName(const char* path) noexcept {
  if (path == nullptr) return "";
  const size_t length = std::strlen(path);
  return length > kModuleColumn ? path + (length - kModuleColumn) : path;
}

namespace {

// "00" to "99", two characters a step.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of value, ending at end; returns where they start.
char* digitsBefore(char* end, uint64_t value) {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * value, 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

// printf's "%*lu" (fill ' ') and "%0*lu" (fill '0'), without the format parser.
char* putUnsigned(char* out, unsigned long value, size_t width, char fill) {
  char digits[24];
  char* const end = digits + sizeof digits;
  const char* const start = digitsBefore(end, value);
  const size_t length = static_cast<size_t>(end - start);
  for (size_t i = length; i < width; ++i) *out++ = fill;
  std::memcpy(out, start, length);
  return out + length;
}

// The digits of "%.6f" for a non-negative finite value below 2^43 (over 270 000 years of
// seconds), or 0 for any other value. The value is m * 2^e exactly, so its millionths are
// m * 10^6 / 2^-e, rounded half to even on the exact remainder as printf rounds.
size_t fixedSixDigits(char (&out)[32], double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const auto biased = static_cast<int>(bits >> 52);  // the sign bit is part of it: negatives fail
  if (biased >= 1023 + 43) return 0;
  uint64_t micro = 0;
  if (bits != 0) {
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t mantissa = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int shift = 1075 - (biased == 0 ? 1 : biased);  // 10 or more
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000u;
    // scaled < 2^73: a shift of 74 or more leaves less than half a millionth.
    if (shift < 74) {
      const auto quotient = static_cast<uint64_t>(scaled >> shift);
      const unsigned __int128 rest = scaled - (static_cast<unsigned __int128>(quotient) << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      micro = quotient + ((rest > half || (rest == half && (quotient & 1) != 0)) ? 1 : 0);
    }
  }
  char* const end = out + sizeof out;
  char* p = end - 6;
  uint64_t fractionDigits = micro % 1000000;
  for (int i = 0; i < 6; i += 2) {
    std::memcpy(end - 2 - i, kPairs + 2 * (fractionDigits % 100), 2);
    fractionDigits /= 100;
  }
  *--p = '.';
  p = digitsBefore(p, micro / 1000000);
  const auto length = static_cast<size_t>(end - p);
  std::memmove(out, p, length);
  return length;
}

// printf's "%14.6f": std::to_chars gives the same correctly rounded digits in any locale.
char* putSeconds(char* out, double seconds, char* limit) {
  char fast[32];
  size_t length = fixedSixDigits(fast, seconds);
  if (length != 0) {
    for (size_t i = length; i < 14; ++i) *out++ = ' ';
    std::memcpy(out, fast, length);
    return out + length;
  }
  char digits[400];
  const auto result = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 6);
  length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - digits) : 0;
  for (size_t i = length; i < 14; ++i) *out++ = ' ';
  // Only an absurd elapsed time could reach the stamp's limit; cut it as snprintf would.
  length = std::min(length, static_cast<size_t>(limit - out));
  std::memcpy(out, digits, length);
  return out + length;
}

char* putText(char* out, const char* text, char* limit) {
  const size_t length = std::min(std::strlen(text), static_cast<size_t>(limit - out));
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

size_t formatStamp(char (&out)[kMaxStamp + 1], uint32_t timestampType, const StampFacts& facts) noexcept {
  // Room for the fixed fields is certain: a date and time of 15 characters at most each, five
  // numbers of at most 10 digits and the separators come to well under the limit but for the
  // seconds, which putSeconds cuts.
  char* const limit = out + kMaxStamp;
  char* p = out;
  p = putText(p, facts.date, p + 15);
  *p++ = ' ';
  p = putText(p, facts.time, p + 15);
  *p++ = '|';
  if (timestampType == 2) {
    p = putSeconds(p, facts.seconds, limit - 46);
    std::memcpy(p, " sec|", 5);
    p = putUnsigned(p + 5, facts.interval, 10, ' ');
    std::memcpy(p, "|P:", 3);
    p = putUnsigned(p + 3, facts.processId, 8, '0');
    std::memcpy(p, "|T:", 3);
    p = putUnsigned(p + 3, facts.threadId, 8, '0');
  } else {
    p = putUnsigned(p, facts.ticks, 10, ' ');
    *p++ = '|';
    p = putUnsigned(p, facts.interval, 10, ' ');
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

std::string stamp(uint32_t timestampType, const StampFacts& facts) {
  char text[kMaxStamp + 1];
  const size_t length = formatStamp(text, timestampType, facts);
  return std::string(text, length);
}

void localDateTime(int64_t epochSeconds, char (&date)[16], char (&time)[16]) noexcept {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    std::snprintf(date, sizeof date, "00/00/00");
    std::snprintf(time, sizeof time, "00:00:00");
    return;
  }
  auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
  std::snprintf(date, sizeof date, "%02u/%02u/%02u", two(local.tm_mon + 1), two(local.tm_mday),
                two(local.tm_year));
  std::snprintf(time, sizeof time, "%02u:%02u:%02u", two(local.tm_hour), two(local.tm_min),
                two(local.tm_sec));
}

size_t fileLineSize(const char* module, std::string_view stampText, size_t textLength) noexcept {
  if (stampText.empty()) return textLength + 1;
  return std::max(std::strlen(module), kModuleColumn) + stampText.size() + textLength + 3;
}

void putFileLine(char* out, const char* module, std::string_view stampText, const char* text,
                 size_t textLength) noexcept {
  if (!stampText.empty()) {
    const size_t name = std::strlen(module);
    std::memcpy(out, module, name);
    out += name;
    for (size_t i = name; i < kModuleColumn; ++i) *out++ = ' ';
    *out++ = '|';
    std::memcpy(out, stampText.data(), stampText.size());
    out += stampText.size();
    *out++ = '|';
  }
  std::memcpy(out, text, textLength);
  out[textLength] = '\n';
}

std::string fileLine(const char* module, const std::string& stampText, const char* text) {
  const size_t length = std::strlen(text);
  std::string line(fileLineSize(module, stampText, length), '\0');
  putFileLine(line.data(), module, stampText, text, length);
  return line;
}

std::string rollOverName(const std::string& base, int32_t counter) {
  std::string name = base + "." + std::to_string(counter);
  if (name.size() > kMaxPath) name.resize(kMaxPath);
  return name;
}

}  // namespace zel::trace_format
