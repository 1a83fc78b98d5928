// SPDX-License-Identifier: LGPL-2.1-or-later
// Registry hives on disk: value round trips, concurrent writers in several processes, and
// hives that must not be trusted or overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/registry.h"
#include "platform_test_util.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged, so line ends can be checked. A file that cannot be opened gives an
// empty string, which differs from each hive text the tests compare it with.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content without line-end conversion. The folder must exist already, or
// nothing is written.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Paths of one test's two hives. The tag keeps tests apart in the scratch folder, and each open()
// gives a separate registry over the same files, which is how the tests read back what reached the
// disk.
struct Hives {
  std::string machine, user;
  explicit Hives(const std::string& tag) {
    const fs::path dir = fs::path(zel::test::scratchDir()) / ("reg-" + tag);
    fs::create_directories(dir);
    machine = (dir / "machine.reg").string();
    // The cfg folder is deliberately not made here: the registry has to create it for the user's
    // hive, and tests that plant a file there create it themselves.
    user = (dir / "cfg" / "user.reg").string();
  }
  std::unique_ptr<Registry> open() const { return Registry::createFileBacked(machine, user); }
};

// Writes args[2] values "v<i>" = i * 1000 + args[1] into key "SOFTWARE\Kelvarin\w<args[1]>"
// of both roots, one write (lock, re-read, replace) at a time.
ZEL_TEST_HELPER(registry_writer) {
  // The user hive's path is derived from the machine hive's, so the parent process has to build
  // the same name to see these values.
  auto registry = Registry::createFileBacked(args.at(0), args.at(0) + ".user");
  // With i * 1000 + id each value names its writer and its index: writer 2 stores 3002 in v3. This
  // holds for ids below 1000.
  const int id = std::stoi(args.at(1));
  const int count = std::stoi(args.at(2));
  for (RegistryRoot root : {RegistryRoot::localMachine, RegistryRoot::currentUser}) {
    RegistryKey key;
    // The exit codes tell the parent which step failed: 10 for creating the key, 11 for writing a
    // value.
    if (registry->createKey(root, "SOFTWARE\\Kelvarin\\w" + std::to_string(id), &key) != Status::ok)
      return 10;
    for (int i = 0; i < count; ++i)
      if (key.writeDword("v" + std::to_string(i), static_cast<uint32_t>(i * 1000 + id)) != Status::ok)
        return 11;
  }
  return 0;
}

// Each root goes through the same cycle: write with one registry, read with another, then try the
// buffer rules, deletion and refused names. The text of the user's file is examined at the end.
TEST(RegistryFiles, EveryValueTypeRoundTripsThroughTheFile) {
  Hives hives("roundtrip");
  // 300 bytes counting in steps of 7, modulo 256: byte 36 is 252 and byte 37 is 3. As 7 is odd,
  // the first 256 bytes already cover each byte value once.
  const std::vector<uint8_t> longBinary = [] {
    std::vector<uint8_t> v(300);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
    return v;
  }();
  // These texts hold what the file format itself uses as syntax, and characters a quoted line
  // cannot carry as they are. The one with a NUL is given its length, 10, since a plain literal
  // would end at the NUL.
  const std::string texts[] = {"", "plain", "C:\\path\\with \"quotes\"", "ünïcødé", "two\nlines",
                               std::string("nul\0inside", 10), "=;[x]@"};
  for (RegistryRoot root : {RegistryRoot::localMachine, RegistryRoot::currentUser}) {
    SCOPED_TRACE(root == RegistryRoot::localMachine ? "machine" : "user");
    {
      // The inner scope destroys the writing registry and its key, so the reads below cannot be
      // answered from its memory.
      auto reg = hives.open();
      RegistryKey key;
      ASSERT_EQ(reg->createKey(root, "SOFTWARE\\Kelvarin\\VTrace", &key), Status::ok);
      ASSERT_EQ(key.writeDword("enabled", 0xFFFFFFFFu), Status::ok);
      ASSERT_EQ(key.writeDword("zero", 0), Status::ok);
      for (size_t i = 0; i < std::size(texts); ++i)
        ASSERT_EQ(key.writeString("s" + std::to_string(i), texts[i]), Status::ok);
      ASSERT_EQ(key.writeString("", "default value"), Status::ok);
      ASSERT_EQ(key.writeBinary("empty", nullptr, 0), Status::ok);
      ASSERT_EQ(key.writeBinary("long", longBinary.data(), static_cast<uint32_t>(longBinary.size())),
                Status::ok);
    }
    // A fresh registry reads what the file holds.
    auto reg = hives.open();
    RegistryKey key;
    // Other letter case and a trailing backslash must still find the key created above.
    ASSERT_EQ(reg->openKey(root, "software\\kelvarin\\vtrace\\", &key), Status::ok);
    uint32_t d = 0;
    ASSERT_EQ(key.readDword("ENABLED", &d), Status::ok);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    ASSERT_EQ(key.readDword("zero", &d), Status::ok);
    EXPECT_EQ(d, 0u);
    for (size_t i = 0; i < std::size(texts); ++i) {
      std::string s;
      ASSERT_EQ(key.readString("s" + std::to_string(i), &s), Status::ok) << i;
      EXPECT_EQ(s, texts[i]) << i;
    }
    std::string s;
    ASSERT_EQ(key.readString("", &s), Status::ok);
    EXPECT_EQ(s, "default value");
    // Starts with one byte so that an empty result shows the vector was cleared and not just left
    // alone.
    std::vector<uint8_t> bin{1};
    ASSERT_EQ(key.readBinary("empty", &bin), Status::ok);
    EXPECT_TRUE(bin.empty());
    ASSERT_EQ(key.readBinary("long", &bin), Status::ok);
    EXPECT_EQ(bin, longBinary);

    // Sizes and buffer rules of the raw read.
    ValueType type = ValueType::none;
    uint32_t size = 0;
    ASSERT_EQ(key.queryValue("s1", &type, &size), Status::ok);
    EXPECT_EQ(type, ValueType::string);
    EXPECT_EQ(size, 6u);  // "plain" and its zero
    char buffer[8] = "xxxxxxx";
    // One byte less than the 6 that "plain" and its terminator need. The read must refuse, report
    // 6 in size and leave the buffer untouched.
    size = 5;
    EXPECT_EQ(key.readValue("s1", &type, buffer, &size), Status::moreData);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buffer[0], 'x');
    // size still holds the 6 stored by the failed call, so calling again with it is enough to
    // succeed.
    ASSERT_EQ(key.readValue("s1", &type, buffer, &size), Status::ok);
    EXPECT_STREQ(buffer, "plain");
    ASSERT_EQ(key.queryValue("enabled", &type, &size), Status::ok);
    EXPECT_EQ(type, ValueType::dword);
    EXPECT_EQ(size, 4u);
    // A value is not converted on reading: asking for a string where a dword is stored fails.
    EXPECT_EQ(key.readString("enabled", &s), Status::wrongKind);
    EXPECT_EQ(key.readDword("missing", &d), Status::notFound);
    EXPECT_EQ(key.deleteValue("zero"), Status::ok);
    EXPECT_EQ(key.readDword("zero", &d), Status::notFound);
    // Deleting is not silently repeatable; the second call reports that nothing was there.
    EXPECT_EQ(key.deleteValue("zero"), Status::notFound);
    RegistryKey none;
    EXPECT_EQ(reg->openKey(root, "SOFTWARE\\Nobody", &none), Status::notFound);
    // Names the file could not hold are refused; the hive stays readable.
    EXPECT_EQ(key.writeDword("two\nlines", 1), Status::invalidArgument);
    // The explicit length of 4 keeps the NUL in the name, which would otherwise be cut off before
    // the call.
    EXPECT_EQ(key.writeString(std::string("nul\0", 4), "x"), Status::invalidArgument);
    EXPECT_EQ(reg->createKey(root, "SOFTWARE\\bad\r\nkey", &none), Status::invalidArgument);
    // A newly opened registry has to parse the file again, so this shows the refused names did not
    // get into it.
    EXPECT_EQ(hives.open()->openKey(root, "SOFTWARE\\Kelvarin", &none), Status::ok);
  }
  // The text is the export format, UTF-8 with LF line ends, private for the user's root.
  const std::string text = readFile(hives.user);
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\SOFTWARE\\Kelvarin\\VTrace]\n"), std::string::npos);
  EXPECT_NE(text.find("\"enabled\"=dword:ffffffff\n"), std::string::npos);
  // Backslashes and quotes are escaped with a backslash in the file, so a single backslash in the
  // value appears there as two.
  EXPECT_NE(text.find("\"s2\"=\"C:\\\\path\\\\with \\\"quotes\\\"\"\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"empty\"=hex:\n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(hives.user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(hives.user).parent_path().c_str(), &st), 0);
  // This is the cfg folder the registry had to make itself, which is why it must be private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A hive in an existing shared folder leaves that folder's mode alone.
  const fs::path shared = fs::path(zel::test::scratchDir()) / "shared-folder";
  fs::create_directories(shared);
  // The leading 1 is the sticky bit, as on a shared temporary folder. The check below masks with
  // 07777, not 0777, so losing that bit would be noticed as well.
  chmod(shared.c_str(), 01777);
  auto reg = Registry::createFileBacked("", (shared / "user.reg").string());
  RegistryKey key;
  ASSERT_EQ(reg->createKey(RegistryRoot::currentUser, "SOFTWARE", &key), Status::ok);
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(RegistryFiles, ReadsHivesWrittenByOtherTools) {
  Hives hives("foreign");
  // The text differs from the registry's own output in several ways: a byte order mark, CR LF line
  // ends, a comment line, spaces around an equals sign, and a hex value continued on the next line
  // after a backslash.
  writeFile(hives.machine,
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
            "; exported elsewhere\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\r\n"
            "\"SecurityLevel\"=dword:00000002\r\n"
            "\"Parameters0\"=hex:01,02,03,\\\r\n  04,05\r\n"
            "\"Name\" = \"x\"\r\n");
  auto reg = hives.open();
  RegistryKey key;
  ASSERT_EQ(reg->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin", &key), Status::ok);
  uint32_t d = 0;
  ASSERT_EQ(key.readDword("securitylevel", &d), Status::ok);
  EXPECT_EQ(d, 2u);
  std::vector<uint8_t> bin;
  ASSERT_EQ(key.readBinary("Parameters0", &bin), Status::ok);
  // The bytes from both sides of the continued line form one value: 01,02,03 and then 04,05.
  EXPECT_EQ(bin, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  std::string s;
  ASSERT_EQ(key.readString("Name", &s), Status::ok);
  EXPECT_EQ(s, "x");
}

// A write replaces the whole file, so a writer working from an outdated copy would drop what
// others stored in between. Four helpers with 15 values in each of two roots make 120 writes,
// competing with 15 more from this process.
TEST(RegistryFiles, ConcurrentWritersInManyProcessesLoseNothing) {
  Hives hives("concurrent");
  constexpr int kWriters = 4;
  constexpr int kValues = 15;
  std::vector<zel::test::HelperProcess> writers;
  for (int id = 0; id < kWriters; ++id)
    writers.push_back(zel::test::HelperProcess::start(
        "registry_writer", {hives.machine, std::to_string(id), std::to_string(kValues)}));
  // This process writes meanwhile too, through its own registry.
  auto reg = Registry::createFileBacked(hives.machine, hives.machine + ".user");
  // A key of this process's own in the user hive, so that its writes and the helpers' can be told
  // apart afterwards.
  RegistryKey mine;
  ASSERT_EQ(reg->createKey(RegistryRoot::currentUser, "SOFTWARE\\Kelvarin\\parent", &mine), Status::ok);
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(mine.writeString("p" + std::to_string(i), "x"), Status::ok);
  // All helpers must have ended before anything is checked; a non-zero exit code means one of
  // their calls failed.
  for (auto& w : writers) ASSERT_EQ(w.wait(), 0);

  // Opened after the last write, so that the check rests on the files and not on what reg holds in
  // memory.
  auto fresh = Registry::createFileBacked(hives.machine, hives.machine + ".user");
  for (RegistryRoot root : {RegistryRoot::localMachine, RegistryRoot::currentUser}) {
    for (int id = 0; id < kWriters; ++id) {
      RegistryKey key;
      ASSERT_EQ(fresh->openKey(root, "SOFTWARE\\Kelvarin\\w" + std::to_string(id), &key), Status::ok);
      for (int i = 0; i < kValues; ++i) {
        uint32_t d = 0;
        ASSERT_EQ(key.readDword("v" + std::to_string(i), &d), Status::ok) << id << " " << i;
        EXPECT_EQ(d, static_cast<uint32_t>(i * 1000 + id));
      }
    }
  }
  RegistryKey key;
  ASSERT_EQ(fresh->openKey(RegistryRoot::currentUser, "SOFTWARE\\Kelvarin\\parent", &key), Status::ok);
  std::string s;
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(key.readString("p" + std::to_string(i), &s), Status::ok);
  // No temporary file is left beside the hive.
  for (const auto& entry : fs::directory_iterator(fs::path(hives.machine).parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(RegistryFiles, CorruptHiveIsReportedAndLeftIntact) {
  // In order: a different header, an unclosed key line, a dword with nine digits, a hex byte with
  // a letter that is no digit, an unclosed string, a value before any key, a key of the other
  // root, and a continued line with nothing after it.
  const std::string bad[] = {
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:123456789\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\"a\"=hex:0g\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\"a\"=\"open\n",
      "Windows Registry Editor Version 5.00\n\"a\"=dword:1\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=dword:1\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\"a\"=hex:01,\\\n",
  };
  int n = 0;
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // A new number for each text gives it a folder of its own, so no case meets the files of the
    // one before.
    Hives hives("corrupt" + std::to_string(n++));
    fs::create_directories(fs::path(hives.user).parent_path());
    writeFile(hives.user, text);
    // Made anew in each round: its constructor empties the list, so the messages found below
    // belong to this text.
    test::ErrorLines errors;
    auto reg = hives.open();
    RegistryKey key;
    // Some of the texts do contain key S before the bad line. Even then the whole hive is refused
    // and no partly read content is offered.
    EXPECT_EQ(reg->openKey(RegistryRoot::currentUser, "S", &key), Status::corrupt);
    // Creating a key would rewrite the file, which would lose whatever could not be parsed. It
    // must fail as well, and the file is compared byte for byte below.
    EXPECT_EQ(reg->createKey(RegistryRoot::currentUser, "S", &key), Status::corrupt);
    EXPECT_TRUE(errors.contains("registry parse"));
    EXPECT_TRUE(errors.contains("line "));
    EXPECT_EQ(readFile(hives.user), text);
    // The other root is unaffected.
    EXPECT_EQ(reg->createKey(RegistryRoot::localMachine, "S", &key), Status::ok);
    EXPECT_EQ(key.writeDword("a", 1), Status::ok);
  }
}

// The machine hive holds settings for all users, so its rights and its owner are checked before
// its content is used, for reading and for writing alike.
TEST(RegistryFiles, MachineHiveThatOthersMayChangeIsNotTrusted) {
  Hives hives("trust");
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n"
      "\"SecurityLevel\"=dword:00000002\n";
  writeFile(hives.machine, text);
  test::ErrorLines errors;
  // 0664 lets the group write and 0646 lets others write; each alone must be enough for refusal.
  for (mode_t mode : {0664, 0646}) {
    ASSERT_EQ(chmod(hives.machine.c_str(), mode), 0);
    // A new registry for each mode, so the second result cannot come from what the first one
    // remembered.
    auto reg = hives.open();
    RegistryKey key;
    EXPECT_EQ(reg->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin", &key), Status::untrusted);
    EXPECT_EQ(reg->createKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin", &key), Status::untrusted);
    EXPECT_EQ(readFile(hives.machine), text);
    struct stat st;
    ASSERT_EQ(stat(hives.machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);  // never "repaired" by the library
  }
  EXPECT_TRUE(errors.contains("writable by group or others"));
  // The same bits on the user's own hive are that user's business.
  ASSERT_EQ(chmod(hives.machine.c_str(), 0644), 0);
  if (geteuid() == 0) {
    // Changing the owner needs root, so this part runs only there.
    ASSERT_EQ(chown(hives.machine.c_str(), 4242, 4242), 0);
    auto reg = hives.open();
    RegistryKey key;
    EXPECT_EQ(reg->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin", &key), Status::untrusted);
    EXPECT_TRUE(errors.contains("owned by another account"));
  }
  // A machine hive in a folder that does not exist is not made by a write.
  auto reg = Registry::createFileBacked((fs::path(hives.machine).parent_path() / "none" / "m.reg").string(), "");
  RegistryKey key;
  // The machine hive differs here from the user's, whose missing folder is created on the first
  // write.
  EXPECT_NE(reg->createKey(RegistryRoot::localMachine, "SOFTWARE", &key), Status::ok);
  EXPECT_FALSE(fs::exists(fs::path(hives.machine).parent_path() / "none"));
  EXPECT_EQ(reg->createKey(RegistryRoot::currentUser, "SOFTWARE", &key), Status::accessDenied);
}

// Machine values the machine's state hive lacks come from the administrator's defaults; what is
// written lands in the state hive and wins from then on; the defaults file is never written.
TEST(RegistryFiles, MachineDefaultsFillWhatTheStateHiveLacks) {
  // The state hive does not exist at first, so what is read before the first write can come only
  // from the defaults file.
  Hives hives("defaults");
  const std::string defaults = hives.machine + ".defaults";
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Sensor]\n"
      "\"LowerLimitDPI\"=dword:000001f4\n\"Orientation\"=dword:00000001\n";
  writeFile(defaults, text);
  // Sets the mode explicitly: with a umask of 002 the new file would be 0664, writable by its
  // group, and so refused.
  ASSERT_EQ(chmod(defaults.c_str(), 0644), 0);
  auto reg = Registry::createFileBacked(hives.machine, hives.user, defaults);
  RegistryKey key;
  // Opening works although only the defaults know this key.
  ASSERT_EQ(reg->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\Sensor", &key), Status::ok);
  uint32_t value = 0;
  ASSERT_EQ(key.readDword("LowerLimitDPI", &value), Status::ok);
  // Hexadecimal 1f4 is 500 in decimal.
  EXPECT_EQ(value, 500u);
  ASSERT_EQ(reg->createKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\Sensor", &key), Status::ok);
  ASSERT_EQ(key.writeDword("LowerLimitDPI", 362), Status::ok);
  ASSERT_EQ(key.readDword("LowerLimitDPI", &value), Status::ok);
  EXPECT_EQ(value, 362u);
  // The state hive now has this key but not this value. The defaults are therefore consulted value
  // by value; having the key in the state hive does not hide them.
  ASSERT_EQ(key.readDword("Orientation", &value), Status::ok);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(readFile(defaults), text);
  // Together with the unchanged defaults file this shows where the write went.
  EXPECT_NE(readFile(hives.machine).find("LowerLimitDPI"), std::string::npos);
  // Defaults are machine settings only, and fall under the machine hive's trust rules.
  EXPECT_EQ(reg->openKey(RegistryRoot::currentUser, "SOFTWARE\\Kelvarin\\Sensor", &key), Status::notFound);
  ASSERT_EQ(chmod(defaults.c_str(), 0666), 0);
  test::ErrorLines errors;
  // The state path is a new one with no file behind it, so the refusal is due to the defaults
  // file, which anyone may now write.
  auto loose = Registry::createFileBacked(hives.machine + ".other", hives.user, defaults);
  EXPECT_EQ(loose->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\Sensor", &key), Status::untrusted);
}

// Checks that the variant without files keeps the same rules: missing keys are reported, names
// ignore case, and the two roots are separate.
TEST(RegistryFiles, InMemoryRegistryBehavesLikeTheFiles) {
  auto reg = Registry::createInMemory();
  RegistryKey key;
  EXPECT_EQ(reg->openKey(RegistryRoot::currentUser, "SOFTWARE\\Kelvarin", &key), Status::notFound);
  ASSERT_EQ(reg->createKey(RegistryRoot::currentUser, "SOFTWARE\\Kelvarin", &key), Status::ok);
  ASSERT_EQ(key.writeDword("save", 1), Status::ok);
  uint32_t d = 0;
  ASSERT_EQ(key.readDword("SAVE", &d), Status::ok);
  EXPECT_EQ(d, 1u);
  RegistryKey parent;
  // Only the deeper key was created, so its parent must have come into being along with it.
  EXPECT_EQ(reg->openKey(RegistryRoot::currentUser, "software", &parent), Status::ok);
  EXPECT_EQ(reg->openKey(RegistryRoot::localMachine, "SOFTWARE\\Kelvarin", &parent), Status::notFound);
}

}  // namespace
}  // namespace zel::platform

#include <random>

#include "platform/registry_hive.h"

namespace zel::platform {
namespace {

// Arbitrary names and values survive the text form: every byte a name may hold, strings
// with quotes, backslashes, line breaks and NULs, binary of any length.
TEST(RegistryHiveText, ArbitraryContentSurvivesFormatAndParse) {
  // The seed is fixed and this generator's sequence is defined by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(20261222);
  auto randomText = [&](size_t maxLen, bool forName) {
    // The length is drawn from 0 to maxLen inclusive, so empty texts occur too.
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) {
      // For names the character is drawn again until it is not a line break or NUL, the characters
      // the registry refuses in names.
      do {
        c = static_cast<char>(rng() % 256);
      } while (forName && (c == '\n' || c == '\r' || c == '\0'));
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    detail::Hive hive;
    struct Entry {
      std::string path, name;
      RegistryValue value;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < 5; ++i) {
      Entry e;
      // A backslash inside the random part just makes more key levels.
      e.path = "SOFTWARE\\" + randomText(12, true) + "\\k" + std::to_string(i);
      // The numbered endings, here and in the path, keep the five entries of a round distinct, so
      // none can overwrite another. They also keep a name from being empty when the random part
      // is.
      e.name = randomText(10, true) + "#" + std::to_string(i);
      switch (rng() % 3) {
        case 0: e.value.type = static_cast<uint32_t>(ValueType::dword);
          // A dword is held as its four raw bytes, so any four bytes make a valid one.
          e.value.data = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
          break;
        case 1: {
          e.value.type = static_cast<uint32_t>(ValueType::string);
          // Strings may hold any byte, including line breaks and NULs, and no terminator is added
          // here; the bytes must come back just as they are.
          const std::string t = randomText(40, false);
          e.value.data.assign(t.begin(), t.end());
          break;
        }
        default: {
          e.value.type = static_cast<uint32_t>(ValueType::binary);
          const std::string t = randomText(200, false);
          e.value.data.assign(t.begin(), t.end());
          break;
        }
      }
      hive.setValue(e.path, e.name, &e.value);
      // Kept as the reference for the comparison after parsing.
      entries.push_back(e);
    }
    // Formatting and parsing must use the same root name, since a file with keys of another root
    // is rejected as corrupt.
    const std::string text = hive.format("HKEY_CURRENT_USER");
    detail::Hive back;
    std::string error;
    // On failure the message shows the parser's error and the whole text, as the random content is
    // not visible otherwise.
    ASSERT_TRUE(detail::Hive::parse(text, "HKEY_CURRENT_USER", &back, &error)) << error << "\n" << text;
    for (const Entry& e : entries) {
      const RegistryValue* v = back.findValue(e.path, e.name);
      // Ends the test when the value is missing, because the next checks read through the pointer.
      ASSERT_NE(v, nullptr) << e.path << " / " << e.name;
      EXPECT_EQ(v->type, e.value.type);
      // A string that ended in NUL bytes is stored as hex(1) with one terminator added.
      EXPECT_EQ(v->data, e.value.data) << e.name;
    }
  }
}

}  // namespace
}  // namespace zel::platform
