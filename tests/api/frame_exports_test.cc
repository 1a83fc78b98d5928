// SPDX-License-Identifier: LGPL-2.1-or-later
// The exports themselves while the machine is suspended and once the service has stopped:
// every framed export answers with its shortcut or suspend code before it touches a handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api/lifecycle.h"
#include "platform/registry.h"
#include "platform/system/service_manager.h"
#include "sensor/service_presence.h"
#include "sensor/suspend_readiness.h"
#include "service/core/service_core.h"
#include "support/test_support.h"
#include "trace_capture.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Runs the exports against a service core inside the test process and checks their codes before
// initialisation, while suspended and after the core has stopped. exportTable pairs each call with
// its expected codes, and the tests over it differ in the state they set up before walking it.
// SetUp publishes the service as running before it initialises the library, and TearDown resumes a
// suspended core before it uninitialises. The test of bad arguments uses the same fixture with a
// table of its own, and also matches the trace text of each call.
class ExportsInSuspend : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZEL_TRUSTED_KEY", ZEL_DEV_TRUSTED_KEY, 1);
    // Shortens the step for the tests; TearDown puts 200 back because the setting outlives the
    // fixture.
    setWaitForResumeStepMs(1);
    core = std::make_unique<service::ServiceCore>();
    ASSERT_TRUE(core->insertUnit(0));
    ASSERT_TRUE(core->start());
    // This signed test binary stands in as the registered, running service.
    manager = platform::serviceManager();
    ASSERT_EQ(manager->registerService(kServiceName, test::selfExecutable()), 0u);
    ASSERT_EQ(manager->publishStatus(kServiceName, platform::ServiceState::running, 0, 0), 0u);
    ASSERT_EQ(zelInitialize(0, nullptr), ZELQUARNE_SENSOR_OK);
  }
  void TearDown() override {
    // A test that suspended the core leaves it that way, so it is resumed before the library and
    // the core are shut down.
    if (core->isSuspended()) core->resume();
    zelUninitialize();
    manager->unpublishStatus(kServiceName);
    // The test of the stopped service has already called stop(), so here it runs a second time and
    // must stand that.
    core->stop();
    setWaitForResumeStepMs(200);
  }

  std::unique_ptr<service::ServiceCore> core;
  std::shared_ptr<platform::ServiceManager> manager;
};

// One export bound to fixed arguments, with the code it must give in each of two states. The row
// of zelIsSensorAvailable, for example, expects 102 while suspended and -4 once stopped.
struct ExportCall {
  const char* name;
  std::function<int32_t()> call;
  int32_t suspended;  // while the machine is suspended
  int32_t stopped;    // once the service has stopped
};

std::vector<ExportCall> exportTable() {
  // Static because the calls run after this function has returned. A lambda does not capture
  // statics, so [=] copies just the null handle and the calls write to storage that still exists.
  static ZELQUARNE_FINGERPRINT record;
  static ZELQUARNE_SENSOR_DEVICE_INFO info;
  static char text[64];
  static uint32_t level;
  static ZELQUARNE_SENSOR_HANDLE handle;
  // The static record keeps what the calls of an earlier table wrote, so each new table clears it
  // and sets the version again.
  record = ZELQUARNE_FINGERPRINT{};
  record.m_version = 1;
  const ZELQUARNE_SENSOR_HANDLE none = nullptr;
  // Null handles are enough, since the state has to decide the answer before the handle counts.
  // Four rows expect the same code in both states (100, 139, 104 and 139); the others turn to -4
  // once the service has stopped.
  return {
      {"zelConnectToSensor", [] { return zelConnectToSensor("c", "s", 0, ZELQUARNE_KIND_SERVICE, 0, 0, &handle); },
       138, -4},
      {"zelCloseSensor", [=] { return zelCloseSensor(none); }, 100, 100},
      {"zelGetSensorInfo", [] { return zelGetSensorInfo(ZELQUARNE_KIND_SERVICE, 0, text, sizeof text); }, 138, -4},
      {"zelGetSensorDeviceInfo", [=] { return zelGetSensorDeviceInfo(none, &info); }, 138, -4},
      {"zelGetSensorConfiguration", [=] { return zelGetSensorConfiguration(none, text, sizeof text); }, 138, -4},
      {"zelCapture", [=] { return zelCapture(none, &record); }, 139, 139},
      {"zelCaptureStatus", [=] { return zelCaptureStatus(none, &record); }, 104, 104},
      {"zelStopCapture", [=] { return zelStopCapture(none); }, 139, 139},
      {"zelCancelGetFingerprint", [] { return zelCancelGetFingerprint(); }, 138, -4},
      {"zelGetFingerprint", [] { return zelGetFingerprint(&record, 10, nullptr); }, 138, -4},
      {"zelGetFingerprintFromSensor", [=] { return zelGetFingerprintFromSensor(none, &record, 10, nullptr); }, 138,
       -4},
      {"zelGetSecurityLevel", [] { return zelGetSecurityLevel(&level); }, 100, -4},
      {"zelIsSensorAvailable", [=] { return zelIsSensorAvailable(none); }, 102, -4},
  };
}

// Uses no fixture, so zelInitialize has not been called for it. It holds as long as no other test
// in the process leaves the library initialised, which is why the fixture pairs zelInitialize with
// zelUninitialize.
TEST(ExportsBeforeInitialisation, EveryFramedExportAnswersNotInitialised) {
  for (const ExportCall& e : exportTable()) EXPECT_EQ(e.call(), ZELQUARNE_SENSOR_notInitialized) << e.name;
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = 1;
  EXPECT_EQ(zelGetFingerPosition(nullptr, &position), ZELQUARNE_SENSOR_notInitialized);
}

TEST_F(ExportsInSuspend, ShortcutCodesWhileSuspended) {
  ASSERT_TRUE(core->suspend());
  for (const ExportCall& e : exportTable()) EXPECT_EQ(e.call(), e.suspended) << e.name;

  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = 1;
  // A start value other than 0 proves that the export writes the field: if it were left alone, the
  // check for 0 would see 55.
  position.fingerPercent = 55;
  EXPECT_EQ(zelGetFingerPosition(nullptr, &position), 100);
  EXPECT_EQ(position.fingerPresent, 102u) << "suspended: no finger";
  EXPECT_EQ(position.fingerPercent, 0u);
}

// Just the core is stopped and the library stays initialised, so the calls must give the table's
// stopped code and not notInitialized.
TEST_F(ExportsInSuspend, ShortcutCodesOnceTheServiceStopped) {
  core->stop();
  for (const ExportCall& e : exportTable()) EXPECT_EQ(e.call(), e.stopped) << e.name;
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = 1;
  EXPECT_EQ(zelGetFingerPosition(nullptr, &position), 100);
  EXPECT_EQ(position.fingerPresent, 102u);
}

// A handle that is null, closed or never given out, and a null pointer beside a good handle:
// each gets its code and an error line that says which.
using ExportsRefusingArguments = ExportsInSuspend;

TEST_F(ExportsRefusingArguments, BadHandlesAndNullPointersAreTraced) {
  ZELQUARNE_SENSOR_HANDLE good = nullptr, closed = nullptr;
  ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 1, 0, &good), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, &closed), ZELQUARNE_SENSOR_OK);
  // Were both the same handle, closing one would also close the other, and the rows for a good
  // handle would test a closed one.
  ASSERT_NE(good, closed);
  ASSERT_EQ(zelCloseSensor(closed), ZELQUARNE_SENSOR_OK);
  // Its address is a valid, non-null pointer that the library never gave out as a handle.
  static int stranger;
  void* const foreign = &stranger;
  uint32_t value = 0;
  char text[32];
  ZELQUARNE_SENSOR_DEVICE_INFO info{};
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = 1;
  const ZELQUARNE_TTA_CALLBACK callback = [](void*) {};
  constexpr const char* kNotOpen = "is not open";
  constexpr const char* kBadParams = "FAILED, BAD PARAMS";
  // The status alone does not tell the reason: -2 stands both for a foreign handle in zelSetGPOut
  // and for a null pointer in zelGetGPIn. The traced text separates the two cases.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
    const char* traced;
  } cases[] = {
      {"GPIn of a closed handle", [&] { return zelGetGPIn(closed, 0, &value); }, -1, kNotOpen},
      {"GPIn configured on a foreign one", [&] { return zelConfigureGPIn(foreign, 0, 1); }, -1, kNotOpen},
      {"GPOut set on a foreign one", [&] { return zelSetGPOut(foreign, 0, 1); }, -2, kNotOpen},
      {"TTA handler on a closed one", [&] { return zelRegisterTTAHandler(closed, callback); }, -2, kNotOpen},
      {"TTA handler taken from a foreign one", [&] { return zelUnregisterTTAHandler(foreign); }, -2, kNotOpen},
      {"capture mode of a closed one", [&] { return zelSetCaptureMode(closed, 0); }, -1, kNotOpen},
      {"device info of a foreign one", [&] { return zelGetSensorDeviceInfo(foreign, &info); }, -2, kNotOpen},
      {"configuration of a closed one", [&] { return zelGetSensorConfiguration(closed, text, sizeof text); }, -2,
       kNotOpen},
      {"finger position of a foreign one", [&] { return zelGetFingerPosition(foreign, &position); }, -1, kNotOpen},
      {"GPIn without a place for the value", [&] { return zelGetGPIn(good, 0, nullptr); }, -2, kBadParams},
      {"TTA handler without a callback", [&] { return zelRegisterTTAHandler(good, nullptr); }, -2, kBadParams},
      {"TTA handler on no handle", [&] { return zelRegisterTTAHandler(nullptr, callback); }, -2, kBadParams},
      {"TTA handler taken from no handle", [&] { return zelUnregisterTTAHandler(nullptr); }, -2, kBadParams},
      {"capture mode of no handle", [&] { return zelSetCaptureMode(nullptr, 0); }, -2, kBadParams},
      {"device info without a record", [&] { return zelGetSensorDeviceInfo(good, nullptr); }, -2, kBadParams},
      {"configuration into no buffer", [&] { return zelGetSensorConfiguration(good, nullptr, 8); }, -2, kBadParams},
      {"configuration into an empty one", [&] { return zelGetSensorConfiguration(good, text, 0); }, -2,
       kBadParams},
  };
  // The trace lines also to the recording debug output, for this test only.
  platform::RegistryKey key;
  ASSERT_TRUE(platform::isOk(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine,
                                                                     "SOFTWARE\\Kelvarin\\VTrace", &key)));
  ASSERT_TRUE(platform::isOk(key.writeDword("echoDebugOutput", 1)));
  // Rebuilt after the value is written and again after it is deleted, so that the echo lasts for
  // the loop and does not reach later tests.
  VTrace::reinitializeTraceObject();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one row, so that the text is looked for in the trace of this call and not in that
    // of an earlier one.
    test::TraceCapture trace;
    EXPECT_EQ(c.call(), c.status);
    EXPECT_TRUE(trace.contains(c.traced)) << trace.all();
  }
  // EXPECT and not ASSERT: if the deletion fails, the trace object is still rebuilt and the handle
  // still closed.
  EXPECT_TRUE(platform::isOk(key.deleteValue("echoDebugOutput")));
  VTrace::reinitializeTraceObject();
  EXPECT_EQ(zelCloseSensor(good), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
