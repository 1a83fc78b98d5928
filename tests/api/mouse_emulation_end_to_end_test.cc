// SPDX-License-Identifier: LGPL-2.1-or-later
// Mouse emulation through the shared library, as an application links it, against the service
// executable: the service plays a finger on unit 0 ("ctl nav ..."), the library turns the
// reports into pointer input, and the record backend writes each input as a line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/library_against_service.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::HelperProcess;

int runProgram(const std::string& path, const std::vector<std::string>& args, int timeoutMs = 30000) {
  return test::runProgram(path, args, {}, timeoutMs, test::Output::inherit).exitCode;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> repeat(int n, std::vector<std::string> lines) {
  std::vector<std::string> all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

const std::vector<std::string> kClick = {"left down", "left up"};

// What the application's listener saw.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ZELQUARNE_MOUSE_EVENT> events;
  int32_t answer = 1;
};
Seen gSeen;

int32_t applicationListener(ZELQUARNE_MOUSE_EVENT* e) {
  std::lock_guard g(gSeen.lock);
  gSeen.events.push_back(*e);
  gSeen.changed.notify_all();
  // Notices are always let through: the tests wait on them.
  return e->type == ZELQUARNE_MOUSE_EVENT_NOTICE_A ? 1 : gSeen.answer;
}

int countSeen(uint32_t type) {
  int n = 0;
  for (const ZELQUARNE_MOUSE_EVENT& e : gSeen.events) n += e.type == type ? 1 : 0;
  return n;
}

class MouseEmulationThroughService : public test::LibraryAgainstService {
 protected:
  void SetUp() override {
    if (runInOwnProcess(110000)) return;
    records = test::scratchDir() + "/inputs.txt";
    setenv("ZEL_INPUT_INJECTION", "record", 1);
    setenv("ZEL_INPUT_RECORD_FILE", records.c_str(), 1);

    startService(ZEL_SERVICE_EXECUTABLE, {"--units", "0"});
    if (HasFatalFailure()) return;
    uint32_t sensors = 0;
    ASSERT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_OK);
    initialised = true;
    ASSERT_EQ(zelAddMouseEmulationListener(&applicationListener, nullptr), ZELQUARNE_SENSOR_OK);
    // Generous touch times: the tests judge gestures, not how fast this machine is.
    setTimes(2000, 2000, 0);
    ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
    ASSERT_EQ(zelIsSensorEmulatingMouse(), 1);
  }

  void TearDown() override {
    if (delegated) return;
    if (initialised) zelUninitialize();
    stopService();
  }

  // Writes the times to the service and reads them back, so that the library uses them.
  void setTimes(uint32_t tap, uint32_t doubleClick, uint32_t repeat) {
    ZELQUARNE_MOUSE_EMULATION_SETTINGS s{};
    ASSERT_EQ(zelGetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
    s.tapInterval = tap;
    s.doubleClickInterval = doubleClick;
    s.autoRepeatRate = repeat;
    ASSERT_EQ(zelSetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
    ASSERT_EQ(zelGetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  }

  void nav(const std::vector<std::string>& gesture) {
    std::vector<std::string> args = {"ctl", "nav", "0"};
    args.insert(args.end(), gesture.begin(), gesture.end());
    ASSERT_EQ(runProgram(ZEL_SERVICE_EXECUTABLE, args), 0) << gesture[0];
  }

  // Everything queued before has been processed (and injected) once the listener sees this.
  std::vector<std::string> inputsSoFar() {
    int before = 0;
    {
      std::lock_guard g(gSeen.lock);
      before = countSeen(ZELQUARNE_MOUSE_EVENT_NOTICE_A);
    }
    nav({"notice"});
    std::unique_lock g(gSeen.lock);
    EXPECT_TRUE(gSeen.changed.wait_for(g, std::chrono::seconds(20),
                                       [&] { return countSeen(ZELQUARNE_MOUSE_EVENT_NOTICE_A) > before; }));
    return readLines(records);
  }

  bool initialised = false;
  std::string records;
};

TEST_F(MouseEmulationThroughService, ATapClicksOnce) {
  if (delegated) return;
  nav({"tap"});
  EXPECT_EQ(inputsSoFar(), kClick);
  std::lock_guard g(gSeen.lock);
  ASSERT_EQ(countSeen(ZELQUARNE_MOUSE_EVENT_FINGER_OFF), 1);
  for (const ZELQUARNE_MOUSE_EVENT& e : gSeen.events)
    if (e.type == ZELQUARNE_MOUSE_EVENT_FINGER_OFF) {
      EXPECT_EQ(e.flags, ZELQUARNE_MOUSE_FLAG_TAP);
    }
}

// The first touch is a tap (one click), the second a double tap (two clicks).
TEST_F(MouseEmulationThroughService, ADoubleTapClicksTwiceAfterTheFirstTapsClick) {
  if (delegated) return;
  nav({"double"});
  EXPECT_EQ(inputsSoFar(), repeat(3, kClick));
}

TEST_F(MouseEmulationThroughService, SwipesTurnTheWheelsOneNotchPerFrame) {
  if (delegated) return;
  nav({"down"});
  nav({"scroll", "up", "3"});
  nav({"scroll", "down"});
  nav({"scroll", "right", "2"});
  nav({"scroll", "left"});
  nav({"up"});
  EXPECT_EQ(inputsSoFar(), (std::vector<std::string>{"wheel 120", "wheel 120", "wheel 120", "wheel -120",
                                                      "hwheel 120", "hwheel 120", "hwheel -120"}));
}

TEST_F(MouseEmulationThroughService, ARestingFingerRepeatsTheNotchAtTheAutoRepeatRate) {
  if (delegated) return;
  nav({"down"});
  nav({"scroll", "up"});
  nav({"rest", "3"});  // a rate of 0: every resting frame repeats
  EXPECT_EQ(inputsSoFar(), std::vector<std::string>(4, "wheel 120"));
  setTimes(2000, 2000, 600000);  // ten minutes: no resting frame here repeats
  nav({"scroll", "down"});
  nav({"rest", "3"});
  nav({"up"});
  nav({"rest", "2"});  // after the finger left, nothing repeats whatever the rate
  std::vector<std::string> expected(4, "wheel 120");
  expected.push_back("wheel -120");
  EXPECT_EQ(inputsSoFar(), expected);
}

TEST_F(MouseEmulationThroughService, AListenerAnsweringZeroSuppressesTheInput) {
  if (delegated) return;
  {
    std::lock_guard g(gSeen.lock);
    gSeen.answer = 0;
  }
  nav({"tap"});
  nav({"down"});
  nav({"scroll", "up", "2"});
  EXPECT_TRUE(inputsSoFar().empty());
  std::lock_guard g(gSeen.lock);
  EXPECT_EQ(countSeen(ZELQUARNE_MOUSE_EVENT_FINGER_OFF), 1);
  EXPECT_EQ(countSeen(ZELQUARNE_MOUSE_EVENT_MOVEMENT), 2);
}

// Writing the settings leaves the library's times as they were read; the service's settings
// notice makes it read them again.
TEST_F(MouseEmulationThroughService, ASettingsNoticeMakesTheLibraryReadTheSettingsAgain) {
  if (delegated) return;
  ZELQUARNE_MOUSE_EMULATION_SETTINGS s{};
  ASSERT_EQ(zelGetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  s.autoRepeatRate = 600000;
  ASSERT_EQ(zelSetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  nav({"down"});
  nav({"scroll", "up"});
  nav({"rest", "2"});  // the rate read last (0) still holds
  EXPECT_EQ(inputsSoFar(), std::vector<std::string>(3, "wheel 120"));  // the notice is read here
  nav({"rest", "2"});
  EXPECT_EQ(inputsSoFar(), std::vector<std::string>(3, "wheel 120"));
}

// Another process that starts and stops its navigation (and shuts its library down) must not
// end this process's navigation thread.
ZEL_TEST_HELPER(startAndStopNavigation) {
  uint32_t sensors = 0;
  if (zelInitialize(0, &sensors) != ZELQUARNE_SENSOR_OK) return 2;
  if (zelEmulateMouse(1) != ZELQUARNE_SENSOR_OK) return 3;
  if (zelEmulateMouse(0) != ZELQUARNE_SENSOR_OK) return 4;
  if (zelEmulateMouse(1) != ZELQUARNE_SENSOR_OK) return 5;
  return zelUninitialize() == ZELQUARNE_SENSOR_OK ? 0 : 6;
}

TEST_F(MouseEmulationThroughService, AnotherProcessStoppingItsNavigationLeavesOursRunning) {
  if (delegated) return;
  ASSERT_EQ(test::runHelper("startAndStopNavigation", {}, {{"ZEL_INPUT_INJECTION", "none"}}), 0);
  nav({"tap"});
  EXPECT_EQ(inputsSoFar(), kClick);
}

}  // namespace
}  // namespace zel
