// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/persistent_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/helper_process.h"
#include "utility/library_settings.h"
#include "utility/trace_fixture.h"

namespace zel {
namespace {

using Root = platform::RegistryRoot;

// The status of the open is dropped, so a caller has to ask isValid() before it reads from the
// key.
platform::RegistryKey openKey(Root root, const std::string& key) {
  platform::RegistryKey k;
  platform::Registry::Default().openKey(root, "SOFTWARE\\Kelvarin\\" + key, &k);
  return k;
}

TEST(PersistentSetting, DefaultsAreNeverWrittenButSettersAre) {
  PersistentSetting dpi("zelQUARNE_Sensor", "LowerLimitDPI", 250u, Root::localMachine, 0, 1);
  EXPECT_EQ(dpi.getValue(), 250u);
  // Reading the default must leave the registry as it was. This check needs a machine hive in
  // which nothing has made the key yet, and it has to come before setValue(), which makes it.
  EXPECT_FALSE(openKey(Root::localMachine, "zelQUARNE_Sensor").isValid()) << "the default made a key";
  dpi.setValue(7u);
  uint32_t stored = 0;
  platform::ValueType type = platform::ValueType::none;
  uint32_t size = 0;
  const auto key = openKey(Root::localMachine, "zelQUARNE_Sensor");
  ASSERT_TRUE(key.isValid());
  EXPECT_EQ(key.path(), "SOFTWARE\\Kelvarin\\zelQUARNE_Sensor");
  // Looks at the stored form through the registry itself, not through the setting: a number must
  // be a dword of 4 bytes.
  ASSERT_EQ(key.queryValue("LowerLimitDPI", &type, &size), platform::Status::ok);
  EXPECT_EQ(type, platform::ValueType::dword);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(key.readDword("LowerLimitDPI", &stored), platform::Status::ok);
  EXPECT_EQ(stored, 7u);
  // A second object with the same default of 250 can give 7 only by reading the registry, so this
  // tells a stored value from one merely kept in the first object.
  PersistentSetting again("zelQUARNE_Sensor", "LowerLimitDPI", 250u, Root::localMachine, 0, 1);
  EXPECT_EQ(again.getValue(), 7u);
}

TEST(PersistentSetting, TextAndBinaryRoundTripThroughTheRegistry) {
  PersistentSetting text("VTrace", "filename", "default.out", Root::currentUser, 0, 1);
  EXPECT_STREQ(text.getString(), "default.out");
  text.setString("/var/tmp/trace file.out");
  PersistentSetting textAgain("VTrace", "filename", "default.out", Root::currentUser, 0, 1);
  EXPECT_STREQ(textAgain.getString(), "/var/tmp/trace file.out");

  const uint8_t pairs[] = {3, 40, 7, 0, 255, 1};
  // A binary setting may have no default at all: a null pointer with length 0 reads back as length
  // 0 until something is stored.
  PersistentSetting binary("kx9", "Parameters2", nullptr, 0, Root::currentUser, 1, 1);
  EXPECT_EQ(binary.getBinary(nullptr, 0), 0);
  EXPECT_EQ(binary.setBinary(pairs, sizeof pairs), 6);
  PersistentSetting binaryAgain("kx9", "Parameters2", nullptr, 0, Root::currentUser, 1, 1);
  EXPECT_EQ(binaryAgain.getBinary(nullptr, 0), 6) << "no buffer: the stored length";
  uint8_t out[4] = {};
  // A buffer shorter than the value gets the first bytes that fit, and the return value is the
  // number copied: 4 of the 6 stored here.
  EXPECT_EQ(binaryAgain.getBinary(out, 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(pairs, pairs + 4));
  // A real buffer of size 0 copies nothing and returns 0, whereas a null buffer asks for the
  // length and returns 6.
  EXPECT_EQ(binaryAgain.getBinary(out, 0), 0);
}

TEST(PersistentSetting, RegistryTypeDecidesWhatANumberSettingSees) {
  test::setMachineText("kx9", "SecurityLevel", "42");
  // The same stored text "42" is read by two kinds of setting. The kind is fixed by the default
  // given to the constructor: 1u makes a number setting, "1" a text setting.
  PersistentSetting number("kx9", "SecurityLevel", 1u, Root::localMachine, 0, 1);
  EXPECT_EQ(number.getValue(), 1u) << "a number setting keeps its number when the registry holds text";
  PersistentSetting text("kx9", "SecurityLevel", "1", Root::localMachine, 0, 1);
  EXPECT_EQ(text.getValue(), 42u) << "a text setting gives the text's leading number";
  // Nothing is stored under this name, so getString() turns the numeric default 17 into decimal
  // text.
  PersistentSetting numberAsText("kx9", "Missing", 17u, Root::localMachine, 0, 1);
  EXPECT_STREQ(numberAsText.getString(), "17");
}

// Another process changes the machine hive while this one holds two settings.
ZEL_TEST_HELPER(write_verbose) {
  // The parent passes the number as the only argument; at() and stoul() throw when it is absent or
  // not a number. A check that fails in this process reaches the parent only through the exit
  // code, hence the 1 below.
  test::setMachineNumber("VTrace", "verbose", static_cast<uint32_t>(std::stoul(args.at(0))));
  return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(PersistentSetting, ReloadFlagSeesAnotherProcessesWrite) {
  test::setMachineNumber("VTrace", "verbose", 1);
  // The two settings differ only in the fifth argument, the reload flag. Both have the default 0,
  // so reading 1 below proves that they took the stored value.
  PersistentSetting reloading("VTrace", "verbose", 0u, Root::localMachine, 1, 1);
  PersistentSetting once("VTrace", "verbose", 0u, Root::localMachine, 0, 1);
  ASSERT_EQ(reloading.getValue(), 1u);
  ASSERT_EQ(once.getValue(), 1u);
  // runHelper() returns the helper's exit code, so the write is over when the next reads happen
  // and no pause is needed.
  ASSERT_EQ(test::runHelper("write_verbose", {"5"}), 0);
  EXPECT_EQ(reloading.getValue(), 5u);
  EXPECT_EQ(once.getValue(), 1u) << "read only at construction";
  // A setting without the reload flag keeps its old number until reload() is called, which reads
  // the registry again whatever the flag says.
  EXPECT_TRUE(once.reload());
  EXPECT_EQ(once.getValue(), 5u);
}

TEST(LibrarySettings, TableNamesAndDefaults) {
  struct Row {
    const settings::NumberSetting& setting;
    const char* key;
    const char* value;
    uint32_t defaultValue;
    Root root;
    uint32_t reload;
  };
  const Row rows[] = {
      {settings::kSecurityLevel, "kx9", "SecurityLevel", 1, Root::localMachine, 0},
      {settings::kLowerLimitDPI, "zelQUARNE_Sensor", "LowerLimitDPI", 250, Root::localMachine, 0},
      {settings::kSave, "zelQUARNE_Sensor", "save", 0, Root::currentUser, 0},
      {settings::kTraceChannelFlags, "VTrace", "channelFlags", 0xFFFFFFFFu, Root::localMachine, 1},
      {settings::kSwipeDirection, "Kx7", "SwipeDirection", 0, Root::localMachine, 0},
      {settings::kEnableSpoofCrop, "kx9", "EnableSpoofCrop", 1, Root::currentUser, 1},
  };
  for (const Row& row : rows) {
    auto made = settings::make(row.setting);
    EXPECT_EQ(made->keyPath(), std::string("SOFTWARE\\Kelvarin\\") + row.key);
    EXPECT_EQ(made->valueName(), row.value);
    // Compares with the table's default, so it counts on the hives holding no other number under
    // these names.
    EXPECT_EQ(made->getValue(), row.defaultValue) << row.value;
    EXPECT_EQ(made->root(), row.root) << row.value;
    EXPECT_EQ(made->reloadFlag(), row.reload) << row.value;
  }
  EXPECT_EQ(settings::makeAntiSpoofParameters(3)->valueName(), "Parameters3");
  // An index without a value of its own falls back to the first: 3 gives "Parameters3", but 9
  // gives "Parameters1".
  EXPECT_EQ(settings::makeAntiSpoofParameters(9)->valueName(), "Parameters1");
}

}  // namespace
}  // namespace zel
