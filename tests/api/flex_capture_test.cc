// SPDX-License-Identifier: LGPL-2.1-or-later
// A flex capture played by the software sensor goes through the flex processor, and its
// anti-spoof test judges at the security level the exports set.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"
#include "software_sensor_exports.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Plays one synthetic swipe into the software sensor and captures it at two security levels, so
// that a difference in the quality flags comes from the level. SetUp makes the finger from a fixed
// seed, which keeps the swipe the same from run to run. The registry values the test writes belong
// to the whole machine, so TearDown deletes them and sets the level back to 1.
class FlexCapture : public test::SoftwareSensorExports {
 protected:
  void SetUp() override {
    test::SoftwareSensorExports::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so its outcome has to be
    // checked here.
    if (HasFatalFailure()) return;
    sim::SynthesisOptions options;
    options.seed = 7;
    options.iterations = 3;
    const sim::FlexSwipeSimulator simulator(sim::synthesiseFingerprint(options));
    sim::FlexSwipeDescription d;
    ASSERT_TRUE(sim::flexProfileByName("normal", &d));
    std::string error;
    ASSERT_TRUE(simulator.Simulate(d, &flex, nullptr, &error)) << error;
    ASSERT_TRUE(play(flex, "flex.zel"));
  }
  void TearDown() override {
    machineKey().deleteValue("parameter0");
    machineKey().deleteValue("Parameters3");
    zelSetSecurityLevel(1);
    test::SoftwareSensorExports::TearDown();
  }
  static platform::RegistryKey machineKey() {
    platform::RegistryKey k;
    EXPECT_EQ(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\kx9", &k),
              platform::Status::ok);
    return k;
  }
  uint32_t captureFlags(int32_t* status) {
    ZELQUARNE_FINGERPRINT record = newRecord();
    *status = zelCapture(handle, &record);
    if (*status == ZELQUARNE_SENSOR_printPending) *status = pollWhilePending(&record);
    // Copied out before the record is handed to zelFreeCapturedFingerprint.
    const uint32_t flags = record.qualityFlags;
    EXPECT_EQ(record.columns, 200u);
    EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
    return flags;
  }
  SensorData flex;
};

TEST_F(FlexCapture, TheSecurityLevelOfTheExportsPicksTheAntiSpoofSet) {
  // Level 3's set changed so that no finger can pass its first test; the result is applied.
  ASSERT_EQ(machineKey().writeDword("parameter0", 1), platform::Status::ok);
  const uint8_t closed[] = {16, 255};
  ASSERT_EQ(machineKey().writeBinary("Parameters3", closed, sizeof closed), platform::Status::ok);

  // The control run: the registry values are already changed, yet level 1 must give no flag.
  ASSERT_EQ(zelSetSecurityLevel(1), ZELQUARNE_SENSOR_OK);
  int32_t status = 0;
  EXPECT_EQ(captureFlags(&status), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_printReady);

  ASSERT_EQ(zelSetSecurityLevel(3), ZELQUARNE_SENSOR_OK);
  const uint32_t flags = captureFlags(&status);
  EXPECT_EQ(flags & 0x80000000u, 0x80000000u) << std::hex << flags;
  // Either bit will do: 0x80001000 passes both checks, 0x80000000 alone fails this one.
  EXPECT_NE(flags & (0x4000u | 0x1000u), 0u) << std::hex << flags;
}

}  // namespace
}  // namespace zel
