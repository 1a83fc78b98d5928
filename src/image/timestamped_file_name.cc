// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/timestamped_file_name.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace zel {
namespace {

// The folder of the running program with a final "/", or "" when it cannot be read.
std::string moduleDirectory() {
  const std::filesystem::path exe(platform::executablePath());
  // A bare program name has no parent folder, so it gives "" just as an unreadable path does, and
  // the file name then stays relative.
  if (exe.empty() || !exe.has_parent_path()) return "";
  std::string dir = exe.parent_path().string();
  // A program directly under the root has the parent "/", which must not get a second slash.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string TimestampedFileName::stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Floor rounds toward the past even before 1970, so ms - day below is never negative and splits
  // cleanly into hours to milliseconds.
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> t{ms - day};
  char text[40];
  // Zero padding keeps the fields at fixed places: 5 March 2024, 07:08:09.045 gives
  // "20240305_0708090045".
  std::snprintf(text, sizeof text, "%04u%02u%02u_%02u%02u%02u%04u", static_cast<unsigned>(static_cast<int>(ymd.year())),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(t.hours().count()), static_cast<unsigned>(t.minutes().count()),
                static_cast<unsigned>(t.seconds().count()), static_cast<unsigned>(t.subseconds().count()));
  return text;
}

TimestampedFileName::TimestampedFileName(const std::string& prefix, const std::string& suffix,
                                         bool withModuleDirectory)
    : TimestampedFileName(prefix, suffix, withModuleDirectory, std::chrono::system_clock::now()) {}

TimestampedFileName::TimestampedFileName(const std::string& prefix, const std::string& suffix,
                                         bool withModuleDirectory, std::chrono::system_clock::time_point when) {
  if (withModuleDirectory) m_name = moduleDirectory();
  // Prefix and suffix go in unchanged, so the suffix must bring its own dot.
  m_name += prefix;
  m_name += '_';
  m_name += stamp(when);
  m_name += suffix;
}

}  // namespace zel
