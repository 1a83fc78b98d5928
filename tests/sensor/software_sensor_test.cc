// SPDX-License-Identifier: LGPL-2.1-or-later
// The software-only sensor: its fixed answers, a capture played back from a chosen file with
// its timing (pending right after loading, ready 500 ms later), and the ways a capture fails
// (nothing chosen, a file that does not open, a file that does not parse). Also the file
// chooser's order of sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"
#include "platform/registry.h"
#include "platform/system/file_chooser.h"
#include "sensor/sensor_fakes.h"
#include "support/test_support.h"

namespace zel {
namespace {

// The third value is the one that matters here: with 0, beginPrintAcquisition comes back with 104
// once the file is loaded, while the tests that pass 1 there get 103, the finished print.
constexpr ScanArgs kReturnAtOnce{false, 0, 0, 1, 1};

// Builds a small capture, writes it to the scratch folder and returns its path. The four channels
// get the same number of rows; the S0S1 samples are sized but not set. Rows and columns follow
// simple formulas, so the file has the same content on each run.
std::string writeCapture(const std::string& name, uint32_t rows) {
  SensorData capture;
  capture.ImageData().SetSize(rows, 235);
  capture.RateDataChannel().SetSize(rows, 36);
  capture.S0S1Data().SetSize(rows, 2);
  capture.TimeStampData().SetSize(rows, 1);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < 235; ++c) capture.ImageData().Set(r, c, static_cast<float>((r + c) % 50));
    for (uint32_t c = 0; c < 36; ++c) capture.RateDataChannel().Set(r, c, 120.0f);
    // Stamps rise by 3 per row: 0, 3, 6 and so on.
    capture.TimeStampData().Set(r, 0, static_cast<float>(r * 3));
  }
  const std::string path = test::scratchDir() + "/" + name;
  FileSensorDataOutputStream out(path);
  // These are EXPECT and not ASSERT because a fatal assertion can be used only in a function
  // returning void, and this one returns the path.
  EXPECT_EQ(out.open(), 0);
  EXPECT_EQ(out.write(capture), 0);
  // Closed before the path is handed out, since the callers have the sensor load the file straight
  // away.
  out.close();
  return path;
}

std::string writeText(const std::string& name, const char* text) {
  const std::string path = test::scratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text, f);
  std::fclose(f);
  return path;
}

class SoftwareSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(platform::kFileChooserEnvironment);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // The environment and the chooser callback belong to the process and not to the fixture, so what
  // a test leaves in them would decide which file the next test loads.
  void TearDown() override {
    ::unsetenv(platform::kFileChooserEnvironment);
    platform::setFileChooserCallback(nullptr, nullptr);
  }
  // The final 1 replaces a value set earlier in the same test. setenv copies the string, so a
  // temporary path may be passed.
  void choose(const std::string& path) { ::setenv(platform::kFileChooserEnvironment, path.c_str(), 1); }

  // Must stay declared before the sensor: the sensor's initialiser uses it, and members are
  // destroyed in reverse order, so the group outlives the sensor built on it.
  test::HeldGroup group;
  std::unique_ptr<SoftwareSensor> sensor =
      std::make_unique<SoftwareSensor>(group.group, "comm", "label", 0);
  std::shared_ptr<SensorData> data = std::make_shared<SensorData>();
};

TEST_F(SoftwareSensorTest, FixedAnswers) {
  std::string text;
  EXPECT_STREQ(sensor->getName(), "Software-Only");
  EXPECT_STREQ(sensor->getDescription(), "Software-Only Device");
  EXPECT_STREQ(sensor->getTypeName(), "Software-Only");
  ASSERT_TRUE(sensor->getVersion(&text));
  EXPECT_EQ(text, "Software Sensor 2.14");
  ASSERT_TRUE(sensor->getSensorConfig(&text));
  EXPECT_EQ(text, "Software-only sensor");
  EXPECT_EQ(sensor->getNumImageColumns(), 235u);
  EXPECT_EQ(sensor->getNumRateColumns(), 36u);
  EXPECT_EQ(sensor->getNumCalColumns(), 2u);
  EXPECT_EQ(sensor->getMaxScanLines(), 292u);
  EXPECT_EQ(sensor->getFlexTapeID(), 4);
  EXPECT_EQ(sensor->getFlexVersion(), 4);
  EXPECT_EQ(sensor->getSensorInfoWord(), 2);
  EXPECT_EQ(sensor->getChipTypeFromSensor(), 2);
  // The outputs whose right answer is 0 start at 9, so a call that leaves them unwritten is
  // noticed.
  uint8_t flag = 9;
  uint16_t w0 = 0, w1 = 0, w2 = 9;
  sensor->getVersionInfo(&flag, &w0, &w1, &w2);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(w0, 3);
  EXPECT_EQ(w1, 25);
  EXPECT_EQ(w2, 0);
  uint16_t value = 0;
  EXPECT_TRUE(sensor->getSavedParameter(85, &value));
  EXPECT_EQ(value, 85);
  uint8_t signature = 9;
  EXPECT_TRUE(sensor->getFlashInfo(&signature));
  EXPECT_EQ(signature, 0);
  FingerPosition position;
  EXPECT_TRUE(sensor->getFingerPositionFromSensor(&position));
  EXPECT_EQ(position, FingerPosition(100, 36, 3));
  uint32_t first = 9, last = 0;
  // The return value is the last column, 35, and not the number of columns, which is 36.
  EXPECT_EQ(sensor->getRateColumnRange(&first, &last), 35u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 35u);
  EXPECT_TRUE(sensor->isUnit(12345));
  EXPECT_TRUE(sensor->isAlive());
  // 105 is the status before a first acquisition; the tests below see it change to 104, 103 or
  // 106.
  EXPECT_EQ(sensor->currentStatus(), 105);
}

TEST_F(SoftwareSensorTest, LoadedPrintIsPendingThenReadyAfter500ms) {
  // In place before the acquisition begins, so that the 500 ms are measured on this clock and the
  // test can stop one millisecond short of them without sleeping.
  test::ManualClock clock;
  choose(writeCapture("swipe.zel", 12));
  ASSERT_EQ(sensor->beginPrintAcquisition(data, 5000, kReturnAtOnce), 104);
  EXPECT_EQ(data->ImageRows(), 12u);

  EXPECT_EQ(sensor->printAcquisitionStatus(), 104);
  test::ManualClock::advance(499);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 104);
  // 499 + 1 makes exactly 500 ms: the print is ready on reaching the limit, not one step after it.
  test::ManualClock::advance(1);
  EXPECT_EQ(sensor->printAcquisitionStatus(), 103);
  // The software sensor's "bit depth" reads 85: the baseline line stays whole and defined.
  ASSERT_EQ(data->PostPrintBaseline().Cols(), 292u);
  // 291 is the last of the 292 columns, so this reads the far end of the line.
  EXPECT_EQ(data->PostPrintBaseline().Get(0, 291), 0.0f);
  EXPECT_EQ(data->SensorVersion(), "Software Sensor 2.14");
  EXPECT_EQ(data->SensorConfig(), "Software-only sensor");
  // Stays 0 although 12 rows were loaded: the rows are counted in the data and not here.
  EXPECT_EQ(sensor->printScans(), 0u);
}

TEST_F(SoftwareSensorTest, WaitingCaptureReturnsTheReadyPrint) {
  choose(writeCapture("wait.zel", 5));
  // The call itself sits out the delay and returns 103. No manual clock is used, because nobody
  // could advance it while the call blocks.
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 100, ScanArgs{false, 0, 1, 1, 1}), 103);
  EXPECT_EQ(data->ImageRows(), 5u);
}

// A global, because the chooser callback is a plain function pointer and countingChooser does not
// use its context argument.
int gChooserCalls = 0;
bool countingChooser(const platform::FileChooserRequest&, std::string*, void*) {
  ++gChooserCalls;
  return false;
}

TEST_F(SoftwareSensorTest, SingleLineRequestNeverAsksForAFile) {
  platform::setFileChooserCallback(&countingChooser, nullptr);
  // Set back here because the count outlives a test: ChooserSourcesInOrder installs the same
  // callback and may have run earlier in the process.
  gChooserCalls = 0;
  data->RateDataChannel().SetSize(3, 60);  // a reused capture: old rows and widths
  // A value other than 0, so that the 0.0f read below proves the old sample is gone and not merely
  // hidden by the new size.
  data->RateDataChannel().Set(0, 0, 200.0f);
  // Asks for one line, where the other tests ask for 100 or 5000. The answer is a blank line of
  // the fixed widths, made without the chooser being called.
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 1, ScanArgs{false, 0, 1, 1, 1}), 103);
  EXPECT_EQ(data->RateDataChannel().Rows(), 1u);
  EXPECT_EQ(data->RateDataChannel().Get(0, 0), 0.0f);
  EXPECT_EQ(gChooserCalls, 0);
  EXPECT_EQ(data->ImageData().Cols(), 235u);
  EXPECT_EQ(data->RateDataChannel().Cols(), 36u);
  EXPECT_EQ(data->S0S1Data().Cols(), 2u);
}

TEST_F(SoftwareSensorTest, FailedLoadsEndWith106) {
  struct Case {
    const char* what;
    std::string path;  // "" = nothing configured (cancelled)
  } cases[] = {
      {"cancelled", ""},
      {"missing file", test::scratchDir() + "/does-not-exist.zel"},
      {"not a capture", writeText("garbage.zel", "[IMAGEDATA]\nrows=zebra\n")},
      {"a folder", test::scratchDir()},
  };
  // One sensor goes through the failures in turn, so this also shows that a failed load does not
  // keep the next acquisition from being tried.
  for (const Case& c : cases) {
    if (c.path.empty())
      ::unsetenv(platform::kFileChooserEnvironment);
    else
      choose(c.path);
    EXPECT_EQ(sensor->beginPrintAcquisition(data, 100, kReturnAtOnce), 106) << c.what;
    EXPECT_EQ(sensor->currentStatus(), 106) << c.what;
    EXPECT_EQ(sensor->printScans(), 0u) << c.what;
  }
}

// The expected count is the lowest covered column plus one, found by walking down from the last
// column: with columns 20 to 59 covered it is 21, with all 80 covered it is 1, and with none
// covered it is 0.
TEST_F(SoftwareSensorTest, FingerPositionFromRateColumns) {
  struct Case {
    uint32_t columns, fingerFrom;
    uint8_t count, flags;
  } cases[] = {
      {60, 20, 21, 0},  // columns 20..59 at 100 or more, column 19 below
      {100, 10, 11, 0},
      {36, 36, 0, 0},   // no column reaches 100
      {80, 0, 1, 0},    // every column: the walk ends at column 0
  };
  for (const Case& c : cases) {
    SensorData d;
    d.RateDataChannel().SetSize(1, c.columns);
    for (uint32_t col = 0; col < c.columns; ++col)
      d.RateDataChannel().Set(0, col, col >= c.fingerFrom ? 100.0f : 99.0f);
    FingerPosition p;
    sensor->getFingerPositionFromData(&d, &p);
    EXPECT_EQ(p.count(), c.count) << c.columns << "/" << c.fingerFrom;
    // The scale is the width of the rate channel, against which the count is to be read.
    EXPECT_EQ(p.scale(), c.columns);
    EXPECT_EQ(p.flags(), c.flags);
  }
  // The qualifier limits: 75 and 60 columns counted.
  SensorData d;
  // Columns 125 to 199 are covered, which is 75 of 200. The count is again the lowest covered
  // column plus one, 126, and flags become 3; the counts up to 21 in the cases above left them 0.
  d.RateDataChannel().SetSize(1, 200);
  for (uint32_t col = 0; col < 200; ++col) d.RateDataChannel().Set(0, col, col >= 125 ? 150.0f : 0.0f);
  FingerPosition p;
  sensor->getFingerPositionFromData(&d, &p);
  EXPECT_EQ(p.count(), 126);
  EXPECT_EQ(p.flags(), 3);
}

// ---- The chooser's sources ----

bool namingChooser(const platform::FileChooserRequest& request, std::string* path, void* context) {
  // Runs inside beginPrintAcquisition, so what is checked here is the request that the sensor
  // itself puts together. The path to answer with comes through the context pointer.
  EXPECT_EQ(request.title, "Open a Kelvarin Fingerprint File");
  EXPECT_EQ(request.filters.size(), 2u);
  *path = static_cast<const char*>(context);
  return true;
}

// Sources are added from the weakest to the strongest, and the earlier ones stay in place, so each
// answer shows which one wins: machine setting, then user setting, then environment, then the
// application's callback.
TEST_F(SoftwareSensorTest, ChooserSourcesInOrder) {
  platform::FileChooserRequest request{"t", {}, "ZEL"};
  std::string path;
  platform::FileChooserSource source;
  EXPECT_FALSE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(source, platform::FileChooserSource::none);

  platform::RegistryKey machine, user;
  ASSERT_TRUE(platform::isOk(platform::Registry::Default().createKey(
      platform::RegistryRoot::localMachine, platform::kFileChooserSettingKey, &machine)));
  ASSERT_TRUE(platform::isOk(machine.writeString(platform::kFileChooserSettingValue, "/m.zel")));
  EXPECT_TRUE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(path, "/m.zel");
  EXPECT_EQ(source, platform::FileChooserSource::machineSetting);

  ASSERT_TRUE(platform::isOk(platform::Registry::Default().createKey(
      platform::RegistryRoot::currentUser, platform::kFileChooserSettingKey, &user)));
  ASSERT_TRUE(platform::isOk(user.writeString(platform::kFileChooserSettingValue, "/u.zel")));
  EXPECT_TRUE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(path, "/u.zel");

  choose("/e.zel");
  EXPECT_TRUE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(path, "/e.zel");
  EXPECT_EQ(source, platform::FileChooserSource::environment);

  // An over-long name is refused rather than cut to some other file's name.
  choose("/" + std::string(300, 'a'));
  // The refused name has 301 characters. The choice falls back to the next source, the user
  // setting, which still holds /u.zel.
  EXPECT_TRUE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(source, platform::FileChooserSource::userSetting);

  const std::string fromApp = writeCapture("app.zel", 4);
  // The callback gets a bare pointer into fromApp, which therefore has to live as long as the
  // callback may run. The const_cast is there for the void* parameter; namingChooser just reads
  // the text.
  platform::setFileChooserCallback(&namingChooser, const_cast<char*>(fromApp.c_str()));
  EXPECT_EQ(sensor->beginPrintAcquisition(data, 100, kReturnAtOnce), 104);
  EXPECT_EQ(data->ImageRows(), 4u);
  platform::setFileChooserCallback(&countingChooser, nullptr);  // the application cancels
  // A callback that declines ends the search. The user and machine settings still hold names, yet
  // they are not tried, and the source is reported as callback and not as none.
  EXPECT_FALSE(platform::chooseFile(request, &path, &source));
  EXPECT_EQ(source, platform::FileChooserSource::callback);
}

}  // namespace
}  // namespace zel
