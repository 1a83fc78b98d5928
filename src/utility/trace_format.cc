#include "utility/trace_format.h"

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

std::string stamp(uint32_t timestampType, const StampFacts& facts) {
  char buffer[kMaxStamp + 1];
  if (timestampType == 2) {
    formatC(buffer, sizeof buffer, "%s %s|%14.6f sec|%10lu|P:%08lu|T:%08lu", facts.date, facts.time,
            facts.seconds, static_cast<unsigned long>(facts.interval),
            static_cast<unsigned long>(facts.processId), static_cast<unsigned long>(facts.threadId));
  } else {
    formatC(buffer, sizeof buffer, "%s %s|%10lu|%10lu", facts.date, facts.time,
            static_cast<unsigned long>(facts.ticks), static_cast<unsigned long>(facts.interval));
  }
  return buffer;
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

std::string fileLine(const char* module, const std::string& stampText, const char* text) {
  std::string line;
  if (stampText.empty()) {
    line.reserve(std::strlen(text) + 1);
  } else {
    const std::string_view name(module);
    line.reserve(kModuleColumn + stampText.size() + std::strlen(text) + 3);
    line.append(name);
    if (name.size() < kModuleColumn) line.append(kModuleColumn - name.size(), ' ');
    line.push_back('|');
    line.append(stampText);
    line.push_back('|');
  }
  line.append(text);
  line.push_back('\n');
  return line;
}

std::string rollOverName(const std::string& base, int32_t counter) {
  std::string name = base + "." + std::to_string(counter);
  if (name.size() > kMaxPath) name.resize(kMaxPath);
  return name;
}

}  // namespace zel::trace_format
