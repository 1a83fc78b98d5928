// SPDX-License-Identifier: LGPL-2.1-or-later
// The default event handler and its helpers: the handlers are offered the event first, then
// the event's text goes to the desktop (recorded by the headless desktop); event groups and
// texts; handler registration before and after initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/desktop.h"
#include "sensor/event_handlers.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

using platform::DesktopRequest;
using platform::HeadlessDesktop;

class DefaultEventHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = std::make_shared<HeadlessDesktop>();
    platform::setDesktop(desk);
    createEventHandlerList();
  }
  void TearDown() override {
    closeProgressWindows();
    destroyEventHandlerList();
    platform::setDesktop(nullptr);
  }
  std::shared_ptr<HeadlessDesktop> desk;
};

std::vector<std::string> gCalls;
uint32_t gClaim = 0;

uint32_t first(uint32_t type, int32_t mode, ...) {
  gCalls.push_back("first " + std::to_string(type) + "/" + std::to_string(mode));
  return ZELQUARNE_EVENT_NOT_HANDLED;
}
uint32_t second(uint32_t type, int32_t mode, ...) {
  gCalls.push_back("second " + std::to_string(type) + "/" + std::to_string(mode));
  return gClaim;
}

TEST_F(DefaultEventHandler, QuestionsAndMessagesWithoutADisplay) {
  // No display: nothing is reprogrammed unasked, a message is acknowledged.
  EXPECT_EQ(zelDefaultEventHandler(0, 0, 1, 2, 1, 3), ZELQUARNE_EVENT_NO);
  EXPECT_EQ(zelDefaultEventHandler(3, 1), ZELQUARNE_EVENT_ACKNOWLEDGED);
  const auto requests = desk->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, DesktopRequest::messageBox);
  EXPECT_EQ(requests[0].buttons, platform::MessageBoxButtons::yesNo);
  EXPECT_EQ(requests[0].caption, "Kelvarin Sensors, Inc.");
  EXPECT_EQ(requests[0].text,
            "The sensor currently contains version 1.2 firmware.\n\nVersion 1.3 firmware is available.\n\n"
            "Do you want to reprogram the sensor with this version of the firmware ?");
  EXPECT_EQ(requests[1].buttons, platform::MessageBoxButtons::ok);
  EXPECT_EQ(requests[1].text, "The version of firmware programmed in the sensor is incompatible with the host software.");
}

// A desktop whose user says yes.
class YesDesktop final : public platform::Desktop {
 public:
  platform::MessageBoxAnswer messageBox(const std::string&, const std::string&,
                                        platform::MessageBoxButtons b) noexcept override {
    return b == platform::MessageBoxButtons::yesNo ? platform::MessageBoxAnswer::yes : platform::MessageBoxAnswer::ok;
  }
  platform::ProgressWindowId createProgressWindow(const std::string&) noexcept override { return 1; }
  bool setProgressText(platform::ProgressWindowId, const std::string&) noexcept override { return true; }
  void destroyProgressWindow(platform::ProgressWindowId) noexcept override {}
};

TEST_F(DefaultEventHandler, YesFromTheUserGivesTwo) {
  platform::setDesktop(std::make_shared<YesDesktop>());
  EXPECT_EQ(zelDefaultEventHandler(2, 0), ZELQUARNE_EVENT_YES);
}

TEST_F(DefaultEventHandler, ProgressWindowPerGroupIsReusedAndClosedByTheGroupsLastEvent) {
  EXPECT_EQ(zelDefaultEventHandler(4, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);
  EXPECT_EQ(zelDefaultEventHandler(6, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);
  EXPECT_EQ(zelDefaultEventHandler(15, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);  // the other group
  EXPECT_EQ(desk->openProgressWindows(), 2u);
  EXPECT_EQ(zelDefaultEventHandler(9, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);  // ends group 0
  EXPECT_EQ(desk->openProgressWindows(), 1u);
  EXPECT_EQ(zelDefaultEventHandler(16, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);  // ends group 1
  EXPECT_EQ(zelDefaultEventHandler(16, 2), ZELQUARNE_EVENT_ACKNOWLEDGED);  // nothing left to close
  EXPECT_EQ(desk->openProgressWindows(), 0u);

  std::vector<std::string> texts;
  int created = 0;
  for (const DesktopRequest& r : desk->requests()) {
    if (r.kind == DesktopRequest::createProgress) ++created;
    if (r.kind == DesktopRequest::progressText) texts.push_back(r.text);
  }
  EXPECT_EQ(created, 2);  // group 0's window carried both of its texts
  EXPECT_EQ(texts, (std::vector<std::string>{"Booting firmware loader.", "Programming new firmware.",
                                             "Waiting for sensor to finish calibrating."}));
}

TEST_F(DefaultEventHandler, NotHandledCases) {
  struct Case {
    uint32_t type;
    int32_t mode;
  };
  // Progress for a type without a group, types without a text, modes it does not know.
  for (const Case& c : std::vector<Case>{{10, 2}, {22, 1}, {17, 0}, {99, 1}, {3, 7}, {3, -1}}) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.mode);
    EXPECT_EQ(zelDefaultEventHandler(c.type, c.mode), ZELQUARNE_EVENT_NOT_HANDLED);
  }
  EXPECT_TRUE(desk->requests().empty());
}

TEST_F(DefaultEventHandler, HandlersAreOfferedTheEventFirst) {
  gCalls.clear();
  EventHandlerList* list = eventHandlerList();
  list->Add(new EventHandlerWrapper(&first), kHandlerPriority);
  list->Add(new EventHandlerWrapper(&second), kHandlerPriority);

  // Nobody claims it: both are asked, newest first, and the desktop shows the text.
  gClaim = ZELQUARNE_EVENT_NOT_HANDLED;
  EXPECT_EQ(zelDefaultEventHandler(11, 1), ZELQUARNE_EVENT_ACKNOWLEDGED);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"second 11/1", "first 11/1"}));
  EXPECT_EQ(desk->requests().size(), 1u);

  // The newest claims it: its answer, without the claim bit, and nothing is shown.
  gCalls.clear();
  desk->clear();
  gClaim = ZELQUARNE_EVENT_HANDLED_BIT | ZELQUARNE_EVENT_YES;
  EXPECT_EQ(zelDefaultEventHandler(0, 0, 1, 0, 2, 0), ZELQUARNE_EVENT_YES);
  EXPECT_EQ(gCalls, std::vector<std::string>{"second 0/0"});
  EXPECT_TRUE(desk->requests().empty());
}

TEST_F(DefaultEventHandler, GroupsAndTexts) {
  struct Case {
    uint32_t type;
    uint32_t group;
    uint32_t ends;
  };
  for (const Case& c : std::vector<Case>{{4, 0, 0}, {8, 0, 0}, {9, 0, 1}, {15, 1, 0}, {16, 1, 1}, {3, 0xFFFFFFFFu, 0},
                                         {20, 0xFFFFFFFFu, 0}, {24, 0xFFFFFFFFu, 0}, {1000, 0xFFFFFFFFu, 0}}) {
    SCOPED_TRACE(c.type);
    uint32_t ends = 77;
    EXPECT_EQ(zelEventGroup(c.type, &ends), c.group);
    EXPECT_EQ(ends, c.ends);
  }
  EXPECT_EQ(zelEventGroup(9, nullptr), 0u);

  // Texts are cut to the buffer and always terminated; types without one give 0.
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(zelGetEventFormatString(11, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "Failed ");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(zelGetEventFormatString(21, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
  EXPECT_EQ(zelGetEventFormatString(11, nullptr, 10), 0u);
}

TEST(EventHandlerRegistration, RefusedBeforeInitialisation) {
  ASSERT_EQ(eventHandlerList(), nullptr);
  zelAddEventHandler(&first);  // nothing to add to: an error line, no crash
  zelRemoveEventHandler(&first);
  EXPECT_EQ(eventHandlerList(), nullptr);
  EXPECT_EQ(zelAddEventListener(nullptr, 0), 0);
  EXPECT_EQ(zelRemoveEventListener(nullptr), 0);
}

}  // namespace
}  // namespace zel::test
