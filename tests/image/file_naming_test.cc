// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/timestamped_file_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"
#include "support/test_support.h"
#include "utility/data_folder.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;

// Checks that file names carry a UTC stamp, the date, then the time with milliseconds padded to
// four digits, and that a capture saved under such a name is private to its owner. Fixed instants
// built from calendar parts, with no time zone involved, give stamps that can be written out by
// hand. The last test sends a generated name through the data folder lookup into an output stream
// and inspects the result on disk.
std::chrono::system_clock::time_point at(std::chrono::year_month_day day, int h, int m, int s, int ms) {
  return sys_days{day} + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

TEST(TimestampedFileName, StampIsUtcToTheMillisecond) {
  using namespace std::chrono;
  // The local time zone plays no part.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // Makes the C library take up the new zone. At UTC+14 a stamp in local time would turn 19:46 on
  // March 2 into 09:46 on March 3.
  tzset();
  struct Case {
    system_clock::time_point when;
    const char* stamp;
  };
  const Case cases[] = {
      {at(2011y / March / 2, 19, 46, 41, 123), "20110302_1946410123"},
      {at(2010y / December / 31, 23, 59, 59, 999), "20101231_2359590999"},
      {at(2024y / February / 29, 0, 0, 0, 0), "20240229_0000000000"},
      {at(2011y / March / 2, 19, 46, 41, 123) + microseconds(999), "20110302_1946410123"},  // not rounded up
  };
  for (const Case& c : cases) EXPECT_EQ(TimestampedFileName::stamp(c.when), c.stamp);
  unsetenv("TZ");
  tzset();

  const auto when = at(2011y / March / 2, 19, 46, 41, 123);
  EXPECT_EQ(TimestampedFileName("zelQUARNE_Sensor", "", false, when).text(), "zelQUARNE_Sensor_20110302_1946410123");
  EXPECT_EQ(TimestampedFileName("p", ".zel", false, when).text(), "p_20110302_1946410123.zel");
  // With the flag set, the running executable's directory goes in front of the name.
  const std::string withDir = TimestampedFileName("p", "", true, when).text();
  EXPECT_EQ(withDir, fs::path(test::selfExecutable()).parent_path().string() + "/p_20110302_1946410123");
}

TEST(TimestampedFileName, NowIsBetweenTheClockReadingsAround) {
  // Stamps drop everything below a millisecond, so all three may be equal; hence the inclusive
  // comparisons.
  const auto before = std::chrono::system_clock::now();
  const std::string name = TimestampedFileName("x", "", false).text();
  const auto after = std::chrono::system_clock::now();
  // Fixed-width stamps compare as text.
  EXPECT_GE(name, "x_" + TimestampedFileName::stamp(before));
  EXPECT_LE(name, "x_" + TimestampedFileName::stamp(after));
}

TEST(DataFolder, CaptureFilesLandPrivateInTheDataFolder) {
  std::string base;
  ASSERT_TRUE(dataFolderPath(TimestampedFileName("zelQUARNE_Sensor", "", false).text(), &base));
  const fs::path folder = fs::path(test::scratchDir()) / "data" / kDataFolderName;
  EXPECT_EQ(fs::path(base).parent_path(), folder);
  // The mask leaves only the rwx bits, so set-id or sticky bits cannot affect the comparison.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  FileSensorDataOutputStream out(base + ".zel");
  ASSERT_EQ(out.open(), kStreamOK);
  SensorData sd;
  sd.ImageData().SetSize(2, 2);
  ASSERT_EQ(out.write(sd), kStreamOK);
  out.close();
  EXPECT_EQ(fs::status(base + ".zel").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace zel
