// SPDX-License-Identifier: LGPL-2.1-or-later
// Pure text pieces of a trace line: the time stamp, the module column, the whole file line and
// the roll-over file names. Kept apart from the writer so they can be checked on their own.
// Numbers are always formatted in the C locale, whatever the host program chose.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::trace_format {

constexpr size_t kModuleColumn = 32;   // width of the host-program column
constexpr size_t kMaxPath = 259;       // longest trace file name kept
constexpr size_t kMaxStamp = 98;       // longest time stamp
constexpr size_t kMaxMessage = 4095;   // longest message of a call site

// What one time stamp shows.
struct StampFacts {
  const char* date;   // "MM/DD/YY"
  const char* time;   // "HH:MM:SS"
  double seconds;     // since the trace object was initialised (type 2)
  uint32_t ticks;     // system tick count in ms (other types)
  uint32_t interval;  // ms since the previous time-stamped line of any process
  uint32_t processId;
  uint32_t threadId;
};

// The last 32 characters of the host executable's path (all of it when shorter).
const char* moduleName(const char* path) noexcept;

// The stamp for a non-zero timestamp type (2 = seconds and ids, anything else = tick count):
// "%s %s|%14.6f sec|%10lu|P:%08lu|T:%08lu" or "%s %s|%10lu|%10lu", formatted by hand because
// every traced line pays for it.
std::string stamp(uint32_t timestampType, const StampFacts& facts);
// The same into a buffer, NUL-terminated; returns its length.
size_t formatStamp(char (&out)[kMaxStamp + 1], uint32_t timestampType, const StampFacts& facts) noexcept;

// "MM/DD/YY" and "HH:MM:SS" of a local time given as seconds since the epoch.
void localDateTime(int64_t epochSeconds, char (&date)[16], char (&time)[16]) noexcept;

// The file line: module column padded to 32, stamp and text ("%-*s|%s|%s\n"), or the bare text
// and "\n" when there is no stamp.
std::string fileLine(const char* module, const std::string& stampText, const char* text);
// The same in two steps, for a writer that keeps its own buffer: the line's size, then the line
// (no terminating NUL) into out, which holds at least that many bytes.
size_t fileLineSize(const char* module, std::string_view stampText, size_t textLength) noexcept;
void putFileLine(char* out, const char* module, std::string_view stampText, const char* text,
                 size_t textLength) noexcept;

// "<base>.<counter>", at most 259 characters.
std::string rollOverName(const std::string& base, int32_t counter);

// vsnprintf in the C locale; returns what vsnprintf returns.
int formatC(char* buffer, size_t size, const char* format, va_list args) noexcept;
int formatC(char* buffer, size_t size, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

}  // namespace zel::trace_format
