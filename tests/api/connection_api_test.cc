// SPDX-License-Identifier: LGPL-2.1-or-later
// The connection and information exports against the in-process service: connecting and
// closing, null, unknown and closed handles, the device record and configuration text, the
// information worker, a unit that goes and comes back, and many threads connecting and
// closing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "image/sensor_data.h"
#include "platform/registry.h"
#include "platform/system/file_version.h"
#include "platform/system/service_manager.h"
#include "sensor/sensor_fakes.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "sensor/suspend_readiness.h"
#include "handle_list_fixture.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

// The "driver" whose version the device record reports: this test program, registered as
// the service's executable.
ZEL_FILE_VERSION_NOTE(2, 7, 9, 1);

namespace zel {
namespace {

constexpr uint32_t kSoftware = ZELQUARNE_KIND_SOFTWARE;
constexpr uint32_t kService = ZELQUARNE_KIND_SERVICE;

// Each test starts from an empty handle list, and the unit sensors opened through the service are
// fakes. The maker and the resume step are set outside any handle, so TearDown has to put both
// back or they would carry over into other tests.
class ConnectionApi : public test::HandleListFixture {
 protected:
  void SetUp() override {
    HandleListFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // setup would go on with a broken fixture.
    if (HasFatalFailure()) return;
    setWaitForResumeStepMs(1);
    Sensor::setServiceSensorMaker(&test::FakeUnitSensor::make);
  }
  void TearDown() override {
    setWaitForResumeStepMs(200);
    Sensor::setServiceSensorMaker(nullptr);
    HandleListFixture::TearDown();
  }
  // Folds status and text into one string, so a single comparison covers both: a call that answers
  // -1 gives "status -1". The buffer starts full of '#', so the terminator that ends the text has
  // to come from the export.
  static std::string configuration(void* h, uint32_t size = 256) {
    std::vector<char> buffer(size + 1, '#');
    const int32_t status = zelGetSensorConfiguration(h, buffer.data(), size);
    return status == 100 ? std::string(buffer.data()) : "status " + std::to_string(status);
  }
};

TEST_F(ConnectionApi, HandleCases) {
  ZELQUARNE_SENSOR_HANDLE live = nullptr, again = nullptr, closed = nullptr;
  EXPECT_EQ(zelOpenSensor(kSoftware, 1, 0, nullptr), -2);
  ASSERT_EQ(zelOpenSensor(kSoftware, 1, 0, &live), 100);
  ASSERT_EQ(zelOpenSensor(kSoftware, 1, 0, &again), 100);
  EXPECT_EQ(live, again);  // same arguments share one handle
  // The labels and the number 5 differ from the open above, so this is a handle of its own. Once
  // it is closed, only the one shared by live and again is still listed.
  ASSERT_EQ(zelConnectToSensor("c", "s", 5, kSoftware, 1, 0, &closed), 100);
  EXPECT_NE(closed, live);
  ASSERT_EQ(zelCloseSensor(closed), 100);
  EXPECT_EQ(listed(), 1);

  // The address of a local variable is a non-null pointer that no export ever handed out. The
  // exports must recognise it by looking it up, not by reading through it.
  int local = 0;
  void* unknown = &local;
  struct Case {
    const char* name;
    void* handle;
    int32_t available, deviceInfo, configuration;
  } cases[] = {
      {"null", nullptr, 102, -2, -2},
      {"unknown", unknown, 102, -2, -2},
      {"closed", closed, 102, -2, -2},
      {"live", live, 101, 100, 100},
  };
  for (const Case& c : cases) {
    ZELQUARNE_SENSOR_DEVICE_INFO info{};
    char text[64];
    EXPECT_EQ(zelIsSensorAvailable(c.handle), c.available) << c.name;
    EXPECT_EQ(zelGetSensorDeviceInfo(c.handle, &info), c.deviceInfo) << c.name;
    EXPECT_EQ(zelGetSensorConfiguration(c.handle, text, sizeof text), c.configuration) << c.name;
  }
  ZELQUARNE_SENSOR_DEVICE_INFO info{};
  char text[8];
  EXPECT_EQ(zelGetSensorDeviceInfo(live, nullptr), -2);
  EXPECT_EQ(zelGetSensorConfiguration(live, nullptr, 8), -2);
  EXPECT_EQ(zelGetSensorConfiguration(live, text, 0), -2);
  (void)info;

  EXPECT_EQ(zelCloseSensor(nullptr), -2);
  // Only null is refused. Closing a handle that is unknown or already closed still answers 100,
  // which is why closing again after live succeeds below.
  EXPECT_EQ(zelCloseSensor(unknown), 100);
  EXPECT_EQ(zelCloseSensor(live), 100);
  EXPECT_EQ(zelIsSensorAvailable(again), 102);  // one close ends it for every holder
  EXPECT_EQ(zelCloseSensor(again), 100);
  EXPECT_EQ(listed(), 0);
}

TEST_F(ConnectionApi, IndexWithoutASensorLeavesNoHandle) {
  ASSERT_TRUE(core->insertUnit(0));
  // Starts as a non-null value, so the null seen after the failed open shows that the export
  // cleared it.
  ZELQUARNE_SENSOR_HANDLE h = reinterpret_cast<ZELQUARNE_SENSOR_HANDLE>(1);
  EXPECT_EQ(zelOpenSensor(kService, 2, 0, &h), 114);
  EXPECT_EQ(h, nullptr);
  // The one unit takes index 1 and the software sensor index 2, so 3 is the first index with
  // nothing behind it.
  EXPECT_EQ(zelOpenSensor(kService | kSoftware, 3, 0, &h), 114);
  EXPECT_EQ(zelOpenSensor(kService | kSoftware, 0x80000001u, 0, &h), 114);  // no wrap to "all"
  EXPECT_EQ(listed(), 0);
  // Index 2 with the software sensor allowed falls on it behind the one unit.
  ASSERT_EQ(zelOpenSensor(kService | kSoftware, 2, 0, &h), 100);
  EXPECT_EQ(configuration(h), "Software-Only Software Sensor 2.14 [0MB]");
  EXPECT_EQ(zelCloseSensor(h), 100);
}

TEST_F(ConnectionApi, DeviceRecordAndConfigurationText) {
  ASSERT_TRUE(core->insertUnit(0));
  ZELQUARNE_SENSOR_HANDLE soft = nullptr, unit = nullptr;
  ASSERT_EQ(zelOpenSensor(kSoftware, 1, 0, &soft), 100);
  ASSERT_EQ(zelOpenSensor(kService, 1, 0, &unit), 100);

  ZELQUARNE_SENSOR_DEVICE_INFO info;
  // The fill pattern tells written fields from untouched ones: reserved4 must come back as 0,
  // while notWritten must still hold 0xAB.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(zelGetSensorDeviceInfo(soft, &info), 100);
  EXPECT_EQ(info.recordType, 1u);
  EXPECT_EQ(info.reserved4, 0u);
  EXPECT_EQ(info.sensorVersion[0], 3);
  EXPECT_EQ(info.sensorVersion[1], 25);
  EXPECT_EQ(info.sensorVersion[2], 0);
  EXPECT_EQ(info.notWritten[0], 0xAB);
  EXPECT_EQ(info.sensorInfoWord, 2u);
  EXPECT_EQ(info.flexTapeID, 4u);
  const uint8_t none[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(info.driverVersion, none, 4), 0);  // no service registered

  // The driver version is found through the service's registry entry: ImagePath names this test
  // program, whose version note holds 2, 7, 9, 1. The software sensor's record reports it too, so
  // no unit is needed for this part.
  platform::RegistryKey key;
  ASSERT_TRUE(platform::isOk(platform::Registry::Default().createKey(
      platform::RegistryRoot::localMachine, platform::serviceRegistryPath("zelFPService"), &key)));
  ASSERT_TRUE(platform::isOk(key.writeString("ImagePath", test::selfExecutable())));
  // A registered service is believed running only while it says so.
  ASSERT_EQ(platform::serviceManager()->publishStatus("zelFPService", platform::ServiceState::running, 0, 0), 0u);
  ASSERT_EQ(zelGetSensorDeviceInfo(soft, &info), 100);
  const uint8_t expected[4] = {2, 7, 9, 1};
  EXPECT_EQ(std::memcmp(info.driverVersion, expected, 4), 0);

  EXPECT_EQ(configuration(soft), "Software-Only Software Sensor 2.14 [0MB]");
  EXPECT_EQ(configuration(unit), "FakeUnit ver 1.0 [0MB]");  // cut at "ver"
  // The size includes the terminator: 10 leaves room for the nine characters of "Software-", and 1
  // leaves room for the terminator alone.
  EXPECT_EQ(configuration(soft, 10), "Software-");
  EXPECT_EQ(configuration(soft, 1), "");
  zelCloseSensor(soft);
  zelCloseSensor(unit);
  platform::serviceManager()->unpublishStatus("zelFPService");
}

// Indexes count from 0 here, so two units give 0 and 1. In zelOpenSensor the first sensor is 1,
// and 0 means all of them.
TEST_F(ConnectionApi, InformationWorkerOpensAndClosesTheIndexedUnit) {
  ASSERT_TRUE(core->insertUnit(0));
  ASSERT_TRUE(core->insertUnit(1));
  char text[64];
  EXPECT_EQ(zelGetSensorInfo(kService, 2, text, sizeof text), -2);  // equal to the count
  EXPECT_EQ(zelGetSensorInfo(kService, 0xFFFFFFFFu, text, sizeof text), -2);
  EXPECT_EQ(zelGetSensorInfo(kService, 0, nullptr, sizeof text), -2);
  // A size of 1 is refused here, although zelGetSensorConfiguration accepts it and returns an
  // empty text.
  EXPECT_EQ(zelGetSensorInfo(kService, 0, text, 1), -2);
  ASSERT_EQ(zelGetSensorInfo(kService, 1, text, sizeof text), 100);
  EXPECT_STREQ(text, "FakeUnit ver 1.1 [0MB]");
  ASSERT_EQ(zelGetSensorInfo(kService, 0, text, sizeof text), 100);
  EXPECT_STREQ(text, "FakeUnit ver 1.0 [0MB]");
  EXPECT_EQ(listed(), 0);
}

// The handle is never reopened: the same one must follow the unit as it goes and comes back.
TEST_F(ConnectionApi, UnitRemovedAndBackKeepsTheHandleUsable) {
  ASSERT_TRUE(core->insertUnit(0));
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  ASSERT_EQ(zelOpenSensor(kService, 1, 0, &h), 100);
  EXPECT_EQ(zelIsSensorAvailable(h), 101);
  ASSERT_TRUE(core->removeUnit(0));
  EXPECT_EQ(zelIsSensorAvailable(h), 102);
  EXPECT_EQ(configuration(h), "status -1");  // no version from a missing unit
  ASSERT_TRUE(core->insertUnit(0));
  EXPECT_EQ(zelIsSensorAvailable(h), 101);
  EXPECT_EQ(configuration(h), "FakeUnit ver 1.0 [0MB]");

  // A handle for all sensors, killed on removal and revived, makes a fresh sensor.
  ZELQUARNE_SENSOR_HANDLE all = nullptr;
  ASSERT_EQ(zelOpenSensor(kService, 0, 0, &all), 100);
  // The order of the next three calls matters. Asking for availability does not revive the handle,
  // so it answers 102; asking for the configuration makes the new sensor, and only then does
  // availability answer 101.
  static_cast<_SENSOR_HANDLE*>(all)->kill(_SENSOR_HANDLE::revivable);
  EXPECT_EQ(zelIsSensorAvailable(all), 102);
  EXPECT_EQ(configuration(all), "FakeUnit ver 1.0 [0MB]");
  EXPECT_EQ(zelIsSensorAvailable(all), 101);
  zelCloseSensor(all);
  zelCloseSensor(h);
}

TEST_F(ConnectionApi, ManyThreadsConnectUseAndClose) {
  ASSERT_TRUE(core->insertUnit(0));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 40; ++i) {
        // Threads with even and odd t use different kinds in the same round and swap in the next.
        // All opens of one kind have equal arguments, so the threads compete for the same shared
        // handles.
        const uint32_t kinds = (t + i) % 2 == 0 ? kSoftware : kService;
        ZELQUARNE_SENSOR_HANDLE h = nullptr;
        if (zelOpenSensor(kinds, 1, 0, &h) != 100) {
          ++failures;
          continue;
        }
        // Another thread may close this shared handle at any moment: the calls must answer
        // with a status either way.
        const int32_t available = zelIsSensorAvailable(h);
        if (available != 101 && available != 102) ++failures;
        char text[64];
        const int32_t config = zelGetSensorConfiguration(h, text, sizeof text);
        // A handle closed by another thread must answer -2, as an unknown one does. A -1 would
        // mean a listed handle without a sensor and counts as a failure.
        if (config != 100 && config != -2) ++failures;
        if (zelCloseSensor(h) != 100) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listed(), 0);
}

// A unit sensor whose version request blocks until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. The sensor sets inside when a request arrives, and the test sets
  // open to let it finish.
  bool inside = false, open = false;
};
Gate gGate;
class BlockingUnitSensor : public test::FakeUnitSensor {
 public:
  using FakeUnitSensor::FakeUnitSensor;
  static Sensor* make(SensorGroup* g, const char* c, const char* l, uint64_t r, uint32_t unit) {
    return new BlockingUnitSensor(g, c, l, r, unit);
  }
  bool getVersion(std::string* out) override {
    // A call with a null out passes straight through, so only a request for the text stops at the
    // gate.
    if (out != nullptr) {
      std::unique_lock lock(gGate.m);
      gGate.inside = true;
      gGate.cv.notify_all();
      gGate.cv.wait(lock, [] { return gGate.open; });
    }
    return FakeUnitSensor::getVersion(out);
  }
};

TEST_F(ConnectionApi, CloseWaitsForACallStillUsingTheHandle) {
  // Replaces the maker chosen in SetUp and must come before the open, so that the handle gets the
  // blocking sensor. TearDown clears it.
  Sensor::setServiceSensorMaker(&BlockingUnitSensor::make);
  ASSERT_TRUE(core->insertUnit(0));
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  ASSERT_EQ(zelOpenSensor(kService, 1, 0, &h), 100);
  std::atomic<int32_t> configStatus{0};
  std::atomic<bool> closed{false};
  std::thread user([&] {
    char text[64];
    configStatus = zelGetSensorConfiguration(h, text, sizeof text);
  });
  {
    std::unique_lock lock(gGate.m);
    // The closer starts only after the configuration call is known to be inside getVersion, so the
    // handle is in use when the close arrives.
    gGate.cv.wait(lock, [] { return gGate.inside; });
  }
  std::thread closer([&] {
    EXPECT_EQ(zelCloseSensor(h), 100);
    closed = true;
  });
  bool closedWhileInside;
  {
    std::lock_guard lock(gGate.m);
    // Read before open is set, while the user thread cannot have left getVersion. A true value
    // here means the close returned during the call.
    closedWhileInside = closed.load();
    gGate.open = true;
    gGate.cv.notify_all();
  }
  user.join();
  closer.join();
  EXPECT_FALSE(closedWhileInside);
  EXPECT_EQ(configStatus.load(), 100);  // the handle stayed whole for the call
  EXPECT_EQ(zelIsSensorAvailable(h), 102);
  EXPECT_EQ(listed(), 0);
}

TEST_F(ConnectionApi, ListedHandleWithoutASensor) {
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  ASSERT_EQ(zelConnectToSensor("c", "s", 0, kSoftware, 1, 0, &h), 100);
  // The handle stays listed but has no sensor and cannot get one. The exports therefore answer -1,
  // not the -2 given for a handle they do not know.
  static_cast<_SENSOR_HANDLE*>(h)->kill(_SENSOR_HANDLE::nonRevivable);
  ZELQUARNE_SENSOR_DEVICE_INFO info{};
  EXPECT_EQ(zelGetSensorDeviceInfo(h, &info), -1);
  EXPECT_EQ(configuration(h), "status -1");
  EXPECT_EQ(zelIsSensorAvailable(h), 102);
  // Connecting again finds the dead handle, which cannot make a sensor: it goes.
  ZELQUARNE_SENSOR_HANDLE again = h;
  EXPECT_NE(zelConnectToSensor("c", "s", 0, kSoftware, 1, 0, &again), 100);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(listed(), 0);
}

TEST_F(ConnectionApi, CloseFromInsideACallOnTheSameHandleIsRefused) {
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  ASSERT_EQ(zelOpenSensor(kSoftware, 1, 0, &h), 100);
  {
    // The pin belongs to this thread, so a close that waited for it, as it does for another
    // thread's call, would never return. It is refused with -1, and the handle stays usable until
    // the pin is gone.
    SensorHandlePin pin(h);  // as an export holds it while a callback of its caller runs
    ASSERT_TRUE(pin);
    EXPECT_EQ(zelCloseSensor(h), -1);
    EXPECT_EQ(pin->isSensorAvailable(), 101);
  }
  EXPECT_EQ(zelCloseSensor(h), 100);
  EXPECT_EQ(listed(), 0);
}

std::string gChosen;
std::string gTitle;
int32_t applicationChooser(const char* title, char* path, uint32_t size, void*) {
  gTitle = title;
  // Returning 0 means no file was chosen. A path that would not fit with its terminator counts as
  // that too: a size of 10 takes at most 9 characters.
  if (gChosen.empty() || gChosen.size() >= size) return 0;
  std::memcpy(path, gChosen.c_str(), gChosen.size() + 1);
  return 1;
}

TEST_F(ConnectionApi, ApplicationChoosesTheSoftwareSensorsFile) {
  ::unsetenv("ZEL_SOFTWARE_SENSOR_FILE");
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  ASSERT_EQ(zelOpenSensor(kSoftware, 1, 0, &h), 100);
  auto* handle = static_cast<_SENSOR_HANDLE*>(h);
  EXPECT_EQ(zelSetFileChooser(&applicationChooser, nullptr), 100);

  gChosen.clear();  // the user cancels
  auto capture = std::make_shared<SensorData>();
  // A cancelled choice and a chosen file that does not exist both end in 106. The title recorded
  // by the chooser proves that it was really asked.
  EXPECT_EQ(handle->beginPrintAcquisition(capture, 100, 0, 0, 1000), 106);
  EXPECT_EQ(gTitle, "Open a Kelvarin Fingerprint File");

  gChosen = test::scratchDir() + "/nothing-here.zel";  // chosen, but not there
  EXPECT_EQ(handle->beginPrintAcquisition(capture, 100, 0, 0, 1000), 106);

  // The chooser is set without a handle, so closing h would not remove it; it is taken out here
  // before other tests run.
  EXPECT_EQ(zelSetFileChooser(nullptr, nullptr), 100);
  zelCloseSensor(h);
}

}  // namespace
}  // namespace zel
