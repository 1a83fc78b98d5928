// SPDX-License-Identifier: LGPL-2.1-or-later
// SystemWideLONG and the named events: what every process on the machine shares by name.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_process.h"
#include "utility/named_event.h"
#include "utility/system_wide_long.h"
#include "utility/trace_fixture.h"

namespace zel {
namespace {

// Checks that objects opened under the same name reach the same shared state, from one process or
// from two, and that the first opener's starting value wins. The long value is compared across
// three objects and a helper process, which reports its findings through its exit code. The event
// tests run inside the trace fixture, because the lines written at creation and opening are part
// of what they check. Each of these needs start() before the first event call, so that the trace
// object exists.
TEST(SystemWideLONG, NameIsTheFixedPrefixAndTheValueName) {
  SystemWideLONG value("KelvarinInSuspendCount", 0);
  EXPECT_EQ(value.objectName(), "Global\\Kelvarin Sensors,Inc. SystemWideLONG:KelvarinInSuspendCount");
  EXPECT_TRUE(value.isValid());
}

// Runs in a process of its own; exit code 2 means the creator's 5 was not seen, 3 that the
// increment did not give 6.
ZEL_TEST_HELPER(swl_open_and_increment) {
  SystemWideLONG value("shared", 99);  // an opener's initial value is ignored
  if (value.created() || value.value() != 5) return 2;
  return value.increment() == 6 ? 0 : 3;
}

TEST(SystemWideLONG, SecondProcessSeesTheCreatorsValueAndItsChanges) {
  SystemWideLONG value("shared", 5);
  ASSERT_TRUE(value.created());
  ASSERT_EQ(test::runHelper("swl_open_and_increment"), 0);
  EXPECT_EQ(value.value(), 6);
  // The exchange returns the helper's 6 and stores -3, which the third object then reads in place
  // of its own 42.
  EXPECT_EQ(value.exchange(-3), 6);
  SystemWideLONG again("shared", 42);
  EXPECT_FALSE(again.created());
  EXPECT_EQ(again.value(), -3);
}

TEST(SystemWideLONG, WithoutItsBlockTheOperationsFallBack) {
  SystemWideLONG broken(std::string(300, 'n').c_str(), 7);  // no such name fits the namespace
  ASSERT_FALSE(broken.isValid());
  // Without shared memory exchange hands back its own argument, and the initial 7 shows up
  // nowhere.
  EXPECT_EQ(broken.exchange(5), 5);
  EXPECT_EQ(broken.increment(), 0);
  EXPECT_EQ(broken.value(), 0);
}

class NamedEventTrace : public test::TraceFixture {};

TEST_F(NamedEventTrace, CreatedThenExistingEachWithItsLine) {
  test::setMachineNumber("VTrace", "verbose", 1);
  start();
  // The format argument turns %u into 3, so both calls name the same event.
  auto first = createNamedEvent("Global\\zelFPServiceHandler_event%u", 3u);
  auto second = createNamedEvent("Global\\zelFPServiceHandler_event3");
  ASSERT_TRUE(first && second);
  std::vector<std::string> seen;
  for (const auto& line : lines())
    if (line.rfind("createNamedEvent", 0) == 0) seen.push_back(line.substr(0, line.find(" with handle ")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "createNamedEvent: CreateEvent( Global\\zelFPServiceHandler_event3 ) actually *created* the event");
  EXPECT_EQ(lines().back().rfind("createNamedEvent: CreateEvent( Global\\zelFPServiceHandler_event3 ) returned handle ", 0), 0u);
  EXPECT_NE(lines().back().find(" to existing object"), std::string::npos);
  // Manual reset, not signalled at first; a set is seen through the other handle.
  EXPECT_EQ(second->wait(0).status, platform::WaitStatus::timeout);
  first->set();
  EXPECT_EQ(second->wait(0).status, platform::WaitStatus::signaled);
  EXPECT_EQ(second->wait(0).status, platform::WaitStatus::signaled) << "stays set: manual reset";
}

TEST_F(NamedEventTrace, OpenOnlyOfAMissingEventFailsWithAnErrorLine) {
  start();
  EXPECT_EQ(openNamedEvent("Global\\nobody_made_this"), nullptr);
  EXPECT_FALSE(lines().empty());
}

}  // namespace
}  // namespace zel
