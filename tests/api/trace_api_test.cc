// SPDX-License-Identifier: LGPL-2.1-or-later
// The tracing exports as an application calls them.
#include <gtest/gtest.h>

#include <string>

#include "utility/library_settings.h"
#include "utility/trace_fixture.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::TraceFixture;

// Exercises the tracing exports by writing machine settings, calling the exports and comparing the
// lines the fixture collected. Switches such as verbose are set before start(), which brings up
// the trace object; the last test leaves start() out to see what works without it. Switching on or
// off is checked twice, once through zelTraceEnabled() and once through the stored value.
TEST_F(TraceFixture, ApplicationLinesAreRoutineAndCutAt1023Characters) {
  test::setMachineNumber("VTrace", "verbose", 1);
  start();
  EXPECT_EQ(zelTraceEnabled(), 1);
  const std::string text(2000, 'a');
  EXPECT_EQ(zelTrace("%s", text.c_str()), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelTrace("count %d, name %s", 3, "left index"), ZELQUARNE_SENSOR_OK);
  const auto got = lines();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], std::string(1023, 'a'));
  EXPECT_EQ(got.back(), "count 3, name left index");
}

TEST_F(TraceFixture, ApplicationLinesNeedTheVerboseSwitch) {
  start();
  // A line that is filtered out still reports success, so a caller cannot learn from the status
  // whether it was written.
  EXPECT_EQ(zelTrace("routine"), ZELQUARNE_SENSOR_OK);
  EXPECT_TRUE(lines().empty());
}

TEST_F(TraceFixture, NullFormatIsTheCaughtExceptionLine) {
  start();
  EXPECT_EQ(zelTrace(nullptr), ZELQUARNE_SENSOR_failed);
  EXPECT_EQ(lines(), std::vector<std::string>{"zelTrace caught exception"});
}

TEST_F(TraceFixture, SwitchingOffStopsLinesAndIsStored) {
  start();
  zelEnableTrace(0);
  EXPECT_EQ(zelTraceEnabled(), 0);
  VTrace::Trace(VTRACE_ERROR, "while off", false);
  EXPECT_TRUE(lines().empty());
  // Starts at the opposite of the expected value, so a read that left it untouched would fail the
  // check.
  uint32_t stored = 1;
  EXPECT_EQ(test::machineKey("VTrace").readDword("enabled", &stored), platform::Status::ok);
  EXPECT_EQ(stored, 0u);
  zelEnableTrace(1);
  EXPECT_EQ(zelTraceEnabled(), 1);
  VTrace::Trace(VTRACE_ERROR, "on again", false);
  EXPECT_EQ(lines(), std::vector<std::string>{"on again"});
}

TEST_F(TraceFixture, SwitchingOnBeforeTheTraceObjectExistsOnlyStoresTheSetting) {
  test::setMachineNumber("VTrace", "enabled", 0);
  zelEnableTrace(1);
  EXPECT_EQ(zelTraceEnabled(), 0) << "not active until the trace object exists";
  uint32_t stored = 0;
  EXPECT_EQ(test::machineKey("VTrace").readDword("enabled", &stored), platform::Status::ok);
  EXPECT_EQ(stored, 1u);
  // Without the trace object the line is missing from lines(), yet it still reaches the debug
  // output, with a newline added.
  VTrace::Trace(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, "early", false);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(m_debug.lines().back(), "early\n");
}

}  // namespace
}  // namespace zel
