// SPDX-License-Identifier: LGPL-2.1-or-later
// The security level picks the anti-spoof parameters, so its machine setting counts only from
// a hive nobody but its owner may change: once group or others may write the hive, the level
// falls back to its default, and the library leaves the hive's mode as it found it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/call_frame.h"
#include "api/security_level.h"
#include "service_fixture.h"
#include "utility/library_settings.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr uint32_t kAllNeeds = kNeedHandleSemaphore | kNeedGroup | kNeedHandleList;

class SecurityLevelHive : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    setFrameGlobalPresent(kAllNeeds, true);
    const char* hive = std::getenv("ZEL_REGISTRY_MACHINE");
    ASSERT_NE(hive, nullptr) << "the test main gives every test process its own machine hive";
    machineHive = hive;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(machineHive, kOwnerOnlyWrite, ignored);
    setFrameGlobalPresent(kAllNeeds, false);
    reloadSecurityLevel();
    InProcessService::TearDown();
  }
  static uint32_t level() {
    reloadSecurityLevel();
    uint32_t value = 0;
    EXPECT_EQ(zelGetSecurityLevel(&value), ZELQUARNE_SENSOR_OK);
    return value;
  }
  static constexpr perms kOwnerOnlyWrite = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  std::string machineHive;
};

TEST_F(SecurityLevelHive, SettingCountsOnlyFromAHiveOthersCannotChange) {
  settings::make(settings::kSecurityLevel)->setValue(3u);
  fs::permissions(machineHive, kOwnerOnlyWrite);
  EXPECT_EQ(level(), 3u);
  for (perms writable : {kOwnerOnlyWrite | perms::group_write, kOwnerOnlyWrite | perms::others_write}) {
    SCOPED_TRACE(static_cast<int>(writable));
    fs::permissions(machineHive, writable);
    EXPECT_EQ(level(), 1u);
    EXPECT_EQ(fs::status(machineHive).permissions(), writable) << "the library never repairs the mode";
  }
  fs::permissions(machineHive, kOwnerOnlyWrite);
  EXPECT_EQ(level(), 3u);
}

}  // namespace
}  // namespace zel
