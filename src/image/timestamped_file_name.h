// SPDX-License-Identifier: LGPL-2.1-or-later
// TimestampedFileName: prefix + "_" + UTC time to the millisecond + suffix, so that captures
// saved one after the other never overwrite each other (two in the same millisecond do).
#pragma once

#include <chrono>
#include <string>

namespace zel {

class TimestampedFileName {
 public:
  // withModuleDirectory puts the folder of the running program (with a final "/") first.
  TimestampedFileName(const std::string& prefix, const std::string& suffix, bool withModuleDirectory);
  // The same for a given time (tests).
  TimestampedFileName(const std::string& prefix, const std::string& suffix, bool withModuleDirectory,
                      std::chrono::system_clock::time_point when);
  virtual ~TimestampedFileName() = default;

  const std::string& text() const { return m_name; }
  const char* c_str() const { return m_name.c_str(); }

  // "YYYYMMDD_hhmmssmmmm": four digits of milliseconds right after the seconds.
  static std::string stamp(std::chrono::system_clock::time_point when);

 private:
  std::string m_name;
};

}  // namespace zel
