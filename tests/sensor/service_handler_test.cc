// SPDX-License-Identifier: LGPL-2.1-or-later
// The service handler's listener: a resume seen by the process's event notifier reaches every
// handler that listens.
#include <gtest/gtest.h>

#include "sensor/event_notifier.h"
#include "sensor/zel_fp_service_handler.h"
#include "service_fixture.h"

namespace zel {
namespace {

class ListeningHandler : public test::InProcessService {
 protected:
  void TearDown() override {
    destroyEventNotifier();
    InProcessService::TearDown();
  }
};

TEST_F(ListeningHandler, ResumeSetsTheResumeEvent) {
  zelFPServiceHandler quiet(0, false);
  EXPECT_FALSE(quiet.resumeEvent().isValid()) << "only listening handlers have one";
  {
    zelFPServiceHandler handler(0, true);
    ASSERT_TRUE(handler.resumeEvent().isValid());
    EXPECT_FALSE(handler.resumeEvent().isSet());
    // The notifier must hold its starting map first, or it never sees the suspend below.
    ASSERT_TRUE(__zelGetEventNotifier()->waitUntilRunning(20000));
    ASSERT_TRUE(core->suspend());
    EXPECT_FALSE(handler.resumeEvent().wait(50).acquired()) << "a suspend is not a resume";
    ASSERT_TRUE(core->resume());
    EXPECT_TRUE(handler.resumeEvent().wait(10000).acquired());
  }
  // The listener left with its handler: later changes reach nobody's freed event.
  ASSERT_TRUE(core->suspend());
  ASSERT_TRUE(core->resume());
  ASSERT_TRUE(core->insertUnit(1));
}

}  // namespace
}  // namespace zel
