// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/helper_process.h"
#include "support/refused_data_folder.h"
#include "utility/trace_fixture.h"
#include "utility/trace_format.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using test::TraceFixture;

// Which lines reach the file for a channel mask and the verbose switch.
struct FilterCase {
  const char* what;
  // Written to the machine settings as the mask; one bit shared with flags is enough for a line to
  // pass it.
  uint32_t channelFlags;
  uint32_t verbose;
  uint32_t flags;
  // Passed as Trace's last argument: true marks a line that is dropped while the verbose setting
  // is 0.
  bool verboseOnly;
  bool written;
};

class TraceFilter : public TraceFixture, public ::testing::WithParamInterface<FilterCase> {};

// The first start() creates the trace object with the fixture's settings. The second finds it
// existing and takes the reinitialise path, so each case also proves that a changed mask and
// verbose switch are picked up by a running trace.
TEST_P(TraceFilter, LineReachesTheFileOnlyWhenMaskAndVerboseAllowIt) {
  const FilterCase& c = GetParam();
  start();
  test::setMachineNumber("VTrace", "channelFlags", c.channelFlags);
  test::setMachineNumber("VTrace", "verbose", c.verbose);
  start();
  VTrace::Trace(c.flags, "the line", c.verboseOnly);
  EXPECT_EQ(lines(), c.written ? std::vector<std::string>{"the line"} : std::vector<std::string>{}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceFilter,
    ::testing::Values(
        FilterCase{"routine line, default mask", 0xFFFFFFFFu, 0, VTRACE_SENSOR, true, false},
        FilterCase{"error line, default mask", 0xFFFFFFFFu, 0, VTRACE_ERROR | VTRACE_SENSOR, false, true},
        FilterCase{"assertion, default mask", 0xFFFFFFFFu, 0, VTRACE_ERROR | VTRACE_ASSERT, false, true},
        FilterCase{"routine line, verbose", 0xFFFFFFFFu, 1, VTRACE_SENSOR, true, true},
        FilterCase{"error line through the error bit alone", VTRACE_ERROR, 1, VTRACE_ERROR | VTRACE_SENSOR, false, true},
        FilterCase{"routine line, error mask", VTRACE_ERROR, 1, VTRACE_SENSOR, true, false},
        FilterCase{"channel in the mask", VTRACE_VLIST, 1, VTRACE_VLIST, true, true},
        FilterCase{"channel not in the mask", VTRACE_VLIST, 1, VTRACE_SENSOR, false, false},
        FilterCase{"mask 0 drops errors too", 0, 1, VTRACE_ERROR | VTRACE_SENSOR, false, false}));

// Writes one line under each stamp type into the same file, restarting in between because the type
// is read at initialisation. Both lines carry the error bit and are not verbose-only, so they pass
// with verbose off.
TEST_F(TraceFixture, StampedLinesHaveTheModuleColumnStampAndText) {
  test::setMachineNumber("VTrace", "timestamptype", 2);
  start();
  ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "first %d", 1);
  test::setMachineNumber("VTrace", "timestamptype", 1);
  start();
  ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "second");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  std::string module = trace_format::moduleName(platform::executablePath().c_str());
  module.resize(32, ' ');
  const std::string date = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)";
  // The module path goes into the pattern literally, so its dots and other special characters are
  // escaped first; otherwise a dot would match whatever character stood there.
  const std::regex type2("^" + std::regex_replace(module, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(\|)" +
                         date + R"(\| {0,6}\d+\.\d{6} sec\| {0,9}\d{1,10}\|P:\d{8}\|T:\d{8}\|first 1$)");
  EXPECT_TRUE(std::regex_match(got[0], type2)) << got[0];
  const std::regex type1(R"(^.{32}\|)" + date + R"(\| {0,9}\d{1,10}\| {0,9}\d{1,10}\|second$)");
  EXPECT_TRUE(std::regex_match(got[1], type1)) << got[1];
  char ids[32];
  // Ties the P: column to this process; the pattern above accepts eight digits of whatever value.
  std::snprintf(ids, sizeof ids, "|P:%08u|", platform::processId());
  EXPECT_NE(got[0].find(ids), std::string::npos) << got[0];
}

TEST(TraceFormat, ModuleColumnKeepsTheLast32CharactersAndPadsShortPaths) {
  const std::string path40 = "/opt/vendor/programs/capture-tool-x12345";
  ASSERT_EQ(path40.size(), 40u);
  // Of 40 characters the first 8 are dropped, leaving the last 32, where the program's own name
  // stands.
  EXPECT_STREQ(trace_format::moduleName(path40.c_str()), path40.c_str() + 8);
  EXPECT_STREQ(trace_format::moduleName("/bin/short"), "/bin/short");
  // The 10 characters of the path are followed by 22 blanks, so that the bar stands in the same
  // column for every module.
  EXPECT_EQ(trace_format::fileLine("/bin/short", "STAMP", "text"), "/bin/short                      |STAMP|text\n");
  // An empty stamp leaves out the module column and both bars as well, which is what gives the
  // other tests their bare lines.
  EXPECT_EQ(trace_format::fileLine("/bin/short", "", "text"), "text\n");
  EXPECT_EQ(trace_format::rollOverName("/tmp/VTrace.out", 2), "/tmp/VTrace.out.2");
  // The base name gives way to the length limit: 300 characters plus a suffix still come out at
  // 259 or fewer.
  EXPECT_LE(trace_format::rollOverName(std::string(300, 'a'), 12).size(), 259u);
}

TEST(TraceFormat, StampShapesFollowTheTimestampType) {
  // The facts are date, time, seconds, ticks, interval, process id and thread id. Type 2 shows the
  // seconds and both ids, type 1 the ticks instead, and the unknown type 7 falls back to the shape
  // of type 1.
  trace_format::StampFacts facts{"12/22/26", "17:05:09", 1.5, 123456, 42, 77, 88};
  EXPECT_EQ(trace_format::stamp(2, facts), "12/22/26 17:05:09|      1.500000 sec|        42|P:00000077|T:00000088");
  EXPECT_EQ(trace_format::stamp(1, facts), "12/22/26 17:05:09|    123456|        42");
  EXPECT_EQ(trace_format::stamp(7, facts), trace_format::stamp(1, facts));
}

// The stamp is put together by hand; it must give printf's bytes for every value.
TEST(TraceFormat, StampsAreTheBytesPrintfGives) {
  // Chosen around rounding and width: 2.9999995 lies at the step where a carry would reach the
  // whole part, and 99999999.999999 needs 15 characters, one more than the field's minimum of 14,
  // so the column must grow and not cut.
  const double seconds[] = {0.0, 0.0000004, 0.0000005, 0.0000015, 1.5, 2.9999995, 123456.7890125,
                            99999999.999999, 1e9 + 0.25, 4.2e15};
  // 99999999 just fills the eight zero-padded digits of an id and 100000000 overflows them; the
  // ten-digit values fill the interval column without a blank.
  const uint32_t numbers[] = {0, 7, 99999999, 100000000, 1234567890, 0xFFFFFFFFu};
  for (double s : seconds)
    for (uint32_t n : numbers) {
      // Ticks, interval and thread id are derived differently from n, so that two swapped columns
      // would show up for the nonzero values.
      const trace_format::StampFacts f{"12/22/26", "17:05:09", s, n, n / 3, n, 0xFFFFFFFFu - n};
      char expected[200];
      std::snprintf(expected, sizeof expected, "%s %s|%14.6f sec|%10lu|P:%08lu|T:%08lu", f.date, f.time,
                    f.seconds, static_cast<unsigned long>(f.interval), static_cast<unsigned long>(f.processId),
                    static_cast<unsigned long>(f.threadId));
      EXPECT_EQ(trace_format::stamp(2, f), expected) << s << " " << n;
      std::snprintf(expected, sizeof expected, "%s %s|%10lu|%10lu", f.date, f.time,
                    static_cast<unsigned long>(f.ticks), static_cast<unsigned long>(f.interval));
      EXPECT_EQ(trace_format::stamp(1, f), expected) << n;
    }
}

// The seconds field has its own digit path below 2^43; it must round as printf does across
// magnitudes, at exact halves of a millionth, at the path's edge and outside it.
TEST(TraceFormat, SecondsAreTheBytesPrintfGivesAtEveryMagnitude) {
  // Negative zero, a negative value, the smallest subnormal and normal doubles, both sides of the
  // 2^43 edge, and values with no finite or no short decimal form.
  std::vector<double> values = {-0.0, -1.5, 0x1p-1074, 0x1p-1022, 0x1p43, std::nextafter(0x1p43, 0.0), 0x1p52,
                                1e300, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // The fixed seed repeats the same values on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937_64 random(22);
  for (int i = 0; i < 100000; ++i) {
    // Uniform mantissa, exponent from far below a millionth to beyond the fast path.
    const double mantissa = std::uniform_real_distribution<double>(1.0, 2.0)(random);
    values.push_back(std::ldexp(mantissa, std::uniform_int_distribution<int>(-40, 50)(random)));
  }
  // k/2 millionths: exact halves when representable, their nearest doubles otherwise.
  for (uint64_t k = 1; k < 4000; k += 2) values.push_back(static_cast<double>(k) / 2e6);
  // k runs 1, 4, 13, 40 and so on, which puts half a millionth on top of whole parts of growing
  // size, where a double has fewer bits left for the fraction.
  for (uint64_t k = 1; k < 1u << 20; k = k * 3 + 1) values.push_back(static_cast<double>(k) + 0.5e-6);
  // 2^-7 is 0.0078125, exactly halfway between 0.007812 and 0.007813; such ties show whether the
  // hand-written path rounds as printf does and not simply upwards.
  for (int e = 1; e <= 20; ++e) values.push_back(std::ldexp(1.0, -e));  // 2^-20 .. 0.5, exact halves too
  for (double s : values) {
    const trace_format::StampFacts f{"12/22/26", "17:05:09", s, 0, 0, 0, 0};
    char expected[512];
    std::snprintf(expected, sizeof expected, "%s %s|%14.6f sec|%10lu|P:%08lu|T:%08lu", f.date, f.time, s, 0ul,
                  0ul, 0ul);
    // 1e300 alone prints more than 300 characters, so the expected text is cut to the stamp's
    // limit before it is compared.
    const std::string want = std::string(expected).substr(0, trace_format::kMaxStamp);
    const std::string got = trace_format::stamp(2, f);
    if (std::strlen(expected) <= trace_format::kMaxStamp) {
      ASSERT_EQ(got, want) << std::hexfloat << s;
    } else {
      // When the full text does not fit, the comparison covers the first 32 characters: 18 for
      // date, time and bar, then the first 14 of the seconds field.
      ASSERT_EQ(got.substr(0, 32), want.substr(0, 32)) << std::hexfloat << s;
    }
  }
}

TEST(TraceFormat, NumbersIgnoreTheHostLocale) {
  // A host program that switched to a comma locale must not change "%f" in trace lines.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
    GTEST_SKIP() << "no comma-decimal locale installed";
  char buffer[64];
  trace_format::formatC(buffer, sizeof buffer, "%.2f", 1.25);
  // The locale belongs to the whole process, so it is set back before the check; later tests then
  // run with the decimal point again.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_STREQ(buffer, "1.25");
}

// The counter shows which macro arguments are evaluated. ZEL_TRACE must skip its argument while
// tracing is off, but ZELASSERT still runs its condition, which is 1 < 0 here and so fails without
// leaving a line in the file.
TEST_F(TraceFixture, CallSitesFormatNothingWhileTracingIsOff) {
  test::setMachineNumber("VTrace", "enabled", 0);
  start();
  int evaluated = 0;
  auto expensive = [&] { return ++evaluated; };
  ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "value %d", expensive());
  ZELASSERT(expensive() < 0);
  EXPECT_EQ(evaluated, 1) << "only the assertion's own condition may run";
  EXPECT_TRUE(lines().empty());
}

TEST_F(TraceFixture, AssertionAndCaughtExceptionLineShapes) {
  start();
  traceAssertFailed("count > 0", "src/sensor/sensor.cc", 12);
  traceCaughtException("zelOpenSensor");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[* Assert *] condition [count > 0] not met, file src/sensor/sensor.cc line 12",
                                               "zelOpenSensor caught exception"}));
}

TEST_F(TraceFixture, LongMessagesAreCutAt4095Characters) {
  start();
  const std::string text(5000, 'x');
  // The text is passed through %s so that the formatting step does the cutting; with the fixture's
  // bare lines, the length read back is that of the message alone.
  ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "%s", text.c_str());
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 4095u);
}

// The base file starts at 1201 bytes, already over the maximum of 1000, so the first line goes to
// .1. Ten lines of 100 bytes bring .1 to exactly 1000; reaching the maximum counts as full, and
// the next line opens .2.
TEST_F(TraceFixture, RollsOverToNumberedFilesWhenTheMaximumIsReached) {
  {
    std::ofstream base(m_file);
    base << std::string(1200, 'o') << "\n";
  }
  test::setMachineNumber("VTrace", "maxFileSize", 1000);
  start();
  const std::string line(99, 'L');  // 100 bytes with the newline
  for (int i = 0; i < 10; ++i) VTrace::Trace(VTRACE_ERROR, line.c_str(), false);
  EXPECT_EQ(test::fileText(m_file).size(), 1201u) << "the full base file is left alone";
  EXPECT_EQ(test::fileLines(m_file + ".1").size(), 10u);
  VTrace::Trace(VTRACE_ERROR, "next", false);
  EXPECT_EQ(test::fileLines(m_file + ".2"), std::vector<std::string>{"next"});
  EXPECT_EQ(test::fileLines(m_file + ".1").size(), 10u);

  // A new initialisation counts from 1 again and goes on in the first file below the maximum.
  start();
  VTrace::Trace(VTRACE_ERROR, "after restart", false);
  EXPECT_EQ(test::fileLines(m_file + ".2"), (std::vector<std::string>{"next", "after restart"}));
}

TEST_F(TraceFixture, UnopenableFileSendsNoFileLinesToTheDebuggerOutput) {
  // The folder does not exist and is not created, so opening the file fails. The reason must come
  // directly before the line that could not be written.
  test::setMachineText("VTrace", "filename", test::scratchDir() + "/missing-folder/VTrace.out");
  start();
  VTrace::Trace(VTRACE_ERROR, "lost line", false);
  const auto debug = m_debug.lines();
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2].rfind("Can't open file " + test::scratchDir() + "/missing-folder/VTrace.out, error ", 0), 0u)
      << debug[debug.size() - 2];
  EXPECT_EQ(debug.back(), "NO FILE|lost line\n");
}

TEST_F(TraceFixture, TraceFileIsPrivateAndNeverFollowsALink) {
  start();
  VTrace::Trace(VTRACE_ERROR, "one", false);
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  // Just the owner may read and write, since trace lines can hold details of the program that is
  // running.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string victim = test::scratchDir() + "/victim";
  { std::ofstream(victim) << "keep\n"; }
  const std::string link = test::scratchDir() + "/link.out";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  test::setMachineText("VTrace", "filename", link);
  start();
  VTrace::Trace(VTRACE_ERROR, "must not land in the victim", false);
  // The link is refused when the file is opened, so the target keeps its content and the line goes
  // to the debugger output instead.
  EXPECT_EQ(test::fileText(victim), "keep\n");
  EXPECT_EQ(m_debug.lines().back(), "NO FILE|must not land in the victim\n");
}

// An existing trace file is only ever the user's own private file: one an earlier version
// left open to others is made 0600 and used; another account's file (even one that lets
// everybody write), a link or anything but a regular file is refused with one line to the
// debugger output, not with one per trace line, and nothing is written into it.
TEST_F(TraceFixture, ExistingTraceFilesAreKeptPrivateOrRefusedOnce) {
  namespace fs = std::filesystem;
  const std::string shared = test::scratchDir() + "/shared-traces";
  fs::create_directories(shared);
  // World-writable with the sticky bit, like /tmp: a place where other accounts can put a file
  // under the expected name beforehand.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* what;
    // Sets up the file at the given path and returns false if that could not be done here, which
    // skips the case with a printed note instead of failing it.
    std::function<bool(const std::string&)> plant;
    // True if the trace must append to the planted file, false if it must refuse it.
    bool used;
  };
  auto ownFile = [](mode_t mode) {
    // The mode is captured by value because the inner function is called after ownFile has
    // returned.
    return [mode](const std::string& path) {
      std::ofstream(path) << "old line\n";
      return ::chmod(path.c_str(), mode) == 0;
    };
  };
  const Case cases[] = {
      {"own file left 0644", ownFile(0644), true},
      {"own file left 0666", ownFile(0666), true},
      {"another account's file open to all", [](const std::string& path) {
         std::ofstream(path) << "old line\n";
         // Giving a file away needs root; the user check comes before chown, so an ordinary user's
         // run reports the case as not planted.
         return ::chmod(path.c_str(), 0666) == 0 && ::geteuid() == 0 && ::chown(path.c_str(), 4000000, 4000000) == 0;
       }, false},
      {"a link to the user's own file", [&](const std::string& path) {
         std::ofstream(shared + "/target") << "old line\n";
         return ::symlink((shared + "/target").c_str(), path.c_str()) == 0;
       }, false},
      {"a pipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case, counted on even when planting fails, keeps one case's leftovers
    // out of the next.
    const std::string path = shared + "/VTrace-" + std::to_string(n++) + ".out";
    if (!c.plant(path)) {
      std::printf("not planted here (needs root): %s\n", c.what);
      continue;
    }
    test::setMachineText("VTrace", "filename", path);
    start();
    // Cleared after start(), so the refusal counted below is the one that comes with the first
    // trace line.
    m_debug.clear();
    VTrace::Trace(VTRACE_ERROR, "first", false);
    VTrace::Trace(VTRACE_ERROR, "second", false);
    const auto debug = m_debug.lines();
    int refusals = 0;
    for (const std::string& line : debug) refusals += line.rfind("Can't open file " + path + ", error ", 0) == 0;
    if (c.used) {
      EXPECT_EQ(test::fileLines(path), (std::vector<std::string>{"old line", "first", "second"}));
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask 07777 also covers the set-id and sticky bits, so an extra bit on the file would
      // fail the check.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(refusals, 0);
    } else {
      EXPECT_EQ(refusals, 1) << "said once";
      ASSERT_FALSE(debug.empty());
      EXPECT_EQ(debug.back(), "NO FILE|second\n");
      struct stat st {};
      // lstat looks at the path itself. The link is thus skipped here and its target checked
      // below, and the pipe is not opened for reading, which would block without a writer.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(test::fileLines(path), std::vector<std::string>{"old line"});
      }
      // The target exists from the link case onwards; before that a missing file reads as no
      // lines, so 0 is expected.
      EXPECT_EQ(test::fileLines(shared + "/target").size(), fs::exists(shared + "/target") ? 1u : 0u);
    }
  }
}

// The default trace file lies in the data folder: a folder that is refused (a link, another
// account's, no folder at all) gets no file, neither there nor where it leads; the refusal is
// said once and the lines go to the debugger output.
TEST_F(TraceFixture, DefaultFileInARefusedDataFolderIsNeverWritten) {
  // With the filename setting gone, the trace falls back to its default file in the data folder.
  ASSERT_EQ(test::machineKey("VTrace").deleteValue("filename"), platform::Status::ok);
  const std::string appData = platform::environmentValue("XDG_DATA_HOME");
  for (const test::RefusedDataFolder& c : test::plantRefusedDataFolders("trace-folders")) {
    SCOPED_TRACE(c.what);
    if (!c.planted) {
      std::printf("not planted here (needs root): %s\n", c.what);
      continue;
    }
    setenv("XDG_DATA_HOME", c.appData.c_str(), 1);
    // Cleared before start(), so that a refusal already reported during initialisation is counted
    // too.
    m_debug.clear();
    start();
    VTrace::Trace(VTRACE_ERROR, "first", false);
    VTrace::Trace(VTRACE_ERROR, "second", false);
    EXPECT_TRUE(test::nothingLandedIn(c));
    const auto debug = m_debug.lines();
    int refusals = 0;
    for (const std::string& line : debug) refusals += line.rfind("VTrace: no trace file: ", 0) == 0;
    EXPECT_EQ(refusals, 1);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back(), "NO FILE|second\n");
  }
  // Puts the real folder back for later tests and shows that an earlier refusal does not stick:
  // after a restart the file is written again.
  setenv("XDG_DATA_HOME", appData.c_str(), 1);
  start();
  VTrace::Trace(VTRACE_ERROR, "in the data folder again", false);
  EXPECT_EQ(test::fileLines(appData + "/Kelvarin/VTrace.out").back(), "in the data folder again");
}

TEST_F(TraceFixture, BeforeTheTraceObjectExistsLinesGoToTheDebuggerOutput) {
  // No start() here, so the enabled flag is set by hand. The error line arrives bare, without the
  // NO FILE prefix used once a trace object exists, and the verbose-only line is dropped.
  VTrace::setEnabledFlag(true);
  VTrace::Trace(VTRACE_ERROR | VTRACE_SENSOR, "early error", false);
  VTrace::Trace(VTRACE_SENSOR, "early routine", true);
  EXPECT_EQ(m_debug.lines(), std::vector<std::string>{"early error\n"});
  EXPECT_TRUE(lines().empty());
}

TEST_F(TraceFixture, BannerIsWrittenAtCreationWhenVerbose) {
  test::setMachineNumber("VTrace", "verbose", 1);
  start();
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "===========================================================");
  EXPECT_EQ(got[1].rfind("Build Version: ", 0), 0u);
  // The date has the shape of the compiler's __DATE__, which pads a one-digit day with a blank,
  // hence the blank allowed in front of the day's last digit.
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(Build Date:    [A-Z][a-z]{2} [ 0-9]\d \d{4} Time: \d\d:\d\d:\d\d)"))) << got[2];
  EXPECT_EQ(got[3], got[0]);
}

// The interval column is measured from the previous stamped line of any process.
ZEL_TEST_HELPER(trace_one_line) {
  test::setMachineNumber("VTrace", "enabled", 1);
  // The fixture does not run in the helper, so it attaches the library and creates the trace
  // object itself. File name and stamp type come from the machine settings the parent wrote, which
  // is why its line lands in the parent's file.
  libraryAttach();
  VTrace::createTraceObject();
  VTrace::Trace(VTRACE_ERROR, args.empty() ? "helper" : args[0].c_str(), false);
  VTrace::destroyTraceObject();
  return 0;
}

// Takes a stamped line: three bars are passed to reach the interval, whose ten characters are
// right-aligned; stoul skips the leading blanks.
uint32_t intervalOf(const std::string& line) {
  // module|date time|seconds sec|interval|P:..|T:..|text
  size_t at = 0;
  for (int bar = 0; bar < 3; ++bar) at = line.find('|', at) + 1;
  return static_cast<uint32_t>(std::stoul(line.substr(at, 10)));
}

TEST_F(TraceFixture, IntervalIsMeasuredFromTheOtherProcessesLastLine) {
  test::setMachineNumber("VTrace", "timestamptype", 2);
  start();
  VTrace::Trace(VTRACE_ERROR, "parent first", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(test::runHelper("trace_one_line", {"child"}), 0);
  VTrace::Trace(VTRACE_ERROR, "parent again", false);
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(intervalOf(got[0]), 0u) << "first stamped line on the machine";
  EXPECT_NE(got[1].find("|child"), std::string::npos);
  EXPECT_GE(intervalOf(got[1]), 300u) << got[1];
  // Measured from the parent's own first line, the value could not be smaller than the child's,
  // because more time has passed since then.
  EXPECT_LT(intervalOf(got[2]), intervalOf(got[1])) << "measured from the child's line, not the parent's first";
}

// Every export traces, from whatever thread the application calls it on.
TEST_F(TraceFixture, LinesFromManyThreadsArriveWholeAndNoneIsLost) {
  test::setMachineNumber("VTrace", "timestamptype", 2);
  start();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "t%d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const std::string& line : lines()) {
    // The text contains no bar itself, so what follows the last one is the whole message, whatever
    // the stamp in front of it.
    const size_t text = line.rfind('|');
    ASSERT_NE(text, std::string::npos) << line;
    ASSERT_TRUE(seen.insert(line.substr(text + 1)).second) << "twice: " << line;
  }
  // 4 threads times 200 lines make 800 different texts; a torn or merged line would miss this
  // count or one of the exact texts looked up below.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(seen.count("t" + std::to_string(t) + " line " + std::to_string(i)), 1u) << t << " " << i;
}

}  // namespace
}  // namespace zel
