// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings exports against the in-process service: the security level and its setting, the
// lower-limit resolution in the registry, the finger position while suspended, and the
// debugging entries.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/call_frame.h"
#include "api/security_level.h"
#include "service_fixture.h"
#include "utility/library_settings.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Checks the settings exports by calling them in-process and comparing their answers with what the
// settings store holds afterwards. The fixture marks the library's frame globals as present
// without running zelInitialize, which lets the framed exports answer. The security level is
// process state seeded from its setting, so tests call reloadSecurityLevel after changing the
// setting or to discard a level set earlier. The last test does without the fixture, because it
// needs those globals absent.
constexpr uint32_t kAllNeeds = kNeedHandleSemaphore | kNeedGroup | kNeedHandleList;

class SettingsExports : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    setFrameGlobalPresent(kAllNeeds, true);
    // The level is held per process, so one left by an earlier test would otherwise hide the
    // default expected here.
    reloadSecurityLevel();
  }
  void TearDown() override {
    // Cleared again because SettingsEntries expects the "not initialised" answer, even when it
    // runs later in the same process.
    setFrameGlobalPresent(kAllNeeds, false);
    reloadSecurityLevel();
    InProcessService::TearDown();
  }
};

TEST_F(SettingsExports, SecurityLevelAcceptsOneToThreeForThisProcessOnly) {
  uint32_t level = 0;
  ASSERT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(level, 1u);  // no setting: the default
  struct Case {
    uint32_t asked;
    int32_t expected;
    uint32_t after;
  };
  // The order matters: 3 is set first, so each refused value (0, 4, 0xFFFFFFFF) must leave 3 in
  // place rather than fall back to the default 1 or be clamped.
  for (const Case& c : {Case{3, ZELQUARNE_SENSOR_OK, 3}, Case{0, ZELQUARNE_SENSOR_invalidParameter, 3},
                        Case{4, ZELQUARNE_SENSOR_invalidParameter, 3},
                        Case{0xFFFFFFFFu, ZELQUARNE_SENSOR_invalidParameter, 3},
                        Case{2, ZELQUARNE_SENSOR_OK, 2}}) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(zelSetSecurityLevel(c.asked), c.expected);
    ASSERT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_OK);
    EXPECT_EQ(level, c.after);
  }
  EXPECT_EQ(zelGetSecurityLevel(nullptr), ZELQUARNE_SENSOR_invalidParameter);
  // Never written back: a fresh start reads the setting (still absent) again.
  auto setting = settings::make(settings::kSecurityLevel);
  // reload() answers false when nothing is stored, so the successful sets of 3 and 2 above left no
  // trace in the setting.
  EXPECT_FALSE(setting->reload());
  reloadSecurityLevel();
  ASSERT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(level, 1u);
}

TEST_F(SettingsExports, SecurityLevelStartsFromItsSettingAndIgnoresBadValues) {
  auto setting = settings::make(settings::kSecurityLevel);
  // Out-of-range values give the default, not the nearest limit or the previous level: 9 follows 2
  // yet yields 1, not 3 or 2.
  for (const auto& [stored, expected] : {std::pair{3u, 3u}, std::pair{2u, 2u}, std::pair{9u, 1u}, std::pair{0u, 1u}}) {
    SCOPED_TRACE(stored);
    setting->setValue(stored);
    reloadSecurityLevel();
    uint32_t level = 0;
    ASSERT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_OK);
    EXPECT_EQ(level, expected);
  }
}

TEST_F(SettingsExports, LowerLimitDpiLivesInTheRegistryAndItsDefaultIsNotWritten) {
  EXPECT_EQ(zelGetLowerLimitDPI(), 250u);
  EXPECT_FALSE(settings::make(settings::kLowerLimitDPI)->reload());  // not created by reading
  EXPECT_EQ(zelSetLowerLimitDPI(300), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelGetLowerLimitDPI(), 300u);
  // A new settings object has to fetch the value from the store, which shows that 300 was written
  // there and not just remembered by the export.
  auto fresh = settings::make(settings::kLowerLimitDPI);
  EXPECT_TRUE(fresh->reload());
  EXPECT_EQ(fresh->getValue(), 300u);
}

TEST_F(SettingsExports, FingerPositionWhileSuspendedIsNoFingerAndSuccess) {
  ASSERT_TRUE(core->suspend());
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = ZELQUARNE_RECORD_VERSION;
  // Filled with 7, which is none of the expected answers, so a field the call fails to write shows
  // up.
  position.fingerPresent = position.fingerFlag0 = position.fingerPresentNoFlag0 = 7;
  position.fingerFlag1 = position.fingerPercent = 7;
  int dummy = 0;  // no handle is looked at while suspended
  EXPECT_EQ(zelGetFingerPosition(&dummy, &position), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(position.fingerPresent, static_cast<uint32_t>(ZELQUARNE_SENSOR_no));
  EXPECT_EQ(position.fingerFlag0, static_cast<uint32_t>(ZELQUARNE_SENSOR_no));
  EXPECT_EQ(position.fingerPresentNoFlag0, static_cast<uint32_t>(ZELQUARNE_SENSOR_no));
  EXPECT_EQ(position.fingerFlag1, static_cast<uint32_t>(ZELQUARNE_SENSOR_no));
  EXPECT_EQ(position.fingerPercent, 0u);
  // A block of another version is not written even then.
  ZELQUARNE_FINGER_POSITION other{};
  other.m_version = 2;
  other.fingerPresent = 7;
  // The version mismatch is not reported: the call still succeeds, and only the untouched 7
  // reveals that the block was skipped.
  EXPECT_EQ(zelGetFingerPosition(&dummy, &other), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(other.fingerPresent, 7u);
  ASSERT_TRUE(core->resume());
}

TEST(SettingsEntries, OrientationAndDebuggingEntriesNeedNoInitialisation) {
  EXPECT_EQ(zelSetImageOrientation(0, 1), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelSetImageOrientation(1, 0), ZELQUARNE_SENSOR_OK);
  // Nonzero start values prove that zelDbgGet itself stores the zeros.
  uint32_t a = 5, b = 6;
  EXPECT_EQ(zelDbgGet(&a, &b), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(zelDbgGet(nullptr, nullptr), 0);
  zelDbgSet(0x1234567890ull);
  // Before initialisation the framed settings answer "not initialised".
  uint32_t level = 0;
  EXPECT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_notInitialized);
  // The address of level is no sensor handle, yet the answer is still "not initialised" rather
  // than a complaint about the handle.
  EXPECT_EQ(zelSetCaptureMode(&level, 1), ZELQUARNE_SENSOR_notInitialized);
}

}  // namespace
}  // namespace zel
