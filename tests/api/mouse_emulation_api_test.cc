// SPDX-License-Identifier: LGPL-2.1-or-later
// The mouse emulation exports in-process against the in-process service: settings and times,
// listener registration, and the navigation thread's start and stop when callers race, when a
// listener blocks, and when listeners change the list from inside their call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/mouse_emulation.h"
#include "navigation/navigation_thread.h"
#include "sensor/event_notifier.h"
#include "service/core/control_commands.h"
#include "service_fixture.h"
#include "support/test_support.h"
#include "trace_capture.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

using nav::NavigationThread;

// What listeners saw, for waiting on a type of event.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> types;
  void add(uint32_t type) {
    std::lock_guard g(lock);
    types.push_back(type);
    changed.notify_all();
  }
  int count(uint32_t type) {
    std::lock_guard g(lock);
    int n = 0;
    for (uint32_t t : types) n += t == type ? 1 : 0;
    return n;
  }
  bool waitFor(uint32_t type, int n) {
    std::unique_lock g(lock);
    return changed.wait_for(g, std::chrono::seconds(20), [&] {
      int k = 0;
      for (uint32_t t : types) k += t == type ? 1 : 0;
      return k >= n;
    });
  }
};

Seen* gSeen = nullptr;

int32_t recordingListener(ZELQUARNE_MOUSE_EVENT* e) {
  gSeen->add(e->type);
  return 1;
}

class MouseEmulation : public InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    setenv("ZEL_INPUT_INJECTION", "none", 1);
    ASSERT_TRUE(core->insertUnit(0));
    gSeen = &seen;
  }
  void TearDown() override {
    mouseEmulationShutdown();
    EXPECT_EQ(NavigationThread::liveThreads(), 0);
    destroyEventNotifier();
    gSeen = nullptr;
    InProcessService::TearDown();
  }
  void nav(const std::string& gesture) {
    const std::string answer = service::runControlCommand(*core, "nav 0 " + gesture);
    ASSERT_EQ(answer.rfind("ok", 0), 0u) << gesture << ": " << answer;
  }
  // Every report queued so far has been processed once the listeners see this notice.
  void sync() {
    const int before = seen.count(ZELQUARNE_MOUSE_EVENT_NOTICE_A);
    nav("notice");
    ASSERT_TRUE(seen.waitFor(ZELQUARNE_MOUSE_EVENT_NOTICE_A, before + 1));
  }

  Seen seen;
};

TEST_F(MouseEmulation, ReadingTheSettingsSetsTheTimesAndWritingThemDoesNot) {
  EXPECT_EQ(zelGetMouseEmulationSettings(nullptr), -1);
  EXPECT_EQ(zelSetMouseEmulationSettings(nullptr), -1);
  ZELQUARNE_MOUSE_EMULATION_SETTINGS s{};
  ASSERT_EQ(zelGetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(s.supported, 1);
  EXPECT_EQ(s.emulating, 0);
  EXPECT_EQ(mouseTiming().tapInterval.load(), s.tapInterval);
  EXPECT_EQ(mouseTiming().doubleClickInterval.load(), s.doubleClickInterval);
  EXPECT_EQ(mouseTiming().autoRepeatRate.load(), s.autoRepeatRate);
  const uint32_t tapBefore = s.tapInterval;

  s.tapInterval = tapBefore + 77;
  s.reserved[1] = 0x5A5A;  // the service's words: not ours to change
  ASSERT_EQ(zelSetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(core->mouseSettings().tapInterval, tapBefore + 77);
  EXPECT_EQ(core->mouseSettings().serviceWords[1], 0u);
  EXPECT_EQ(mouseTiming().tapInterval.load(), tapBefore);  // until the settings are read again
  EXPECT_EQ(zelIsSensorEmulatingMouse(), 0);
  EXPECT_EQ(mouseServiceHandlersMade(), 1u);
}

TEST_F(MouseEmulation, SwitchingOnTwiceRunsOneThreadAndOffStopsIt) {
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelIsSensorEmulatingMouse(), 1);
  EXPECT_EQ(NavigationThread::liveThreads(), 1);
  ASSERT_EQ(zelEmulateMouse(0), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelIsSensorEmulatingMouse(), 0);
  EXPECT_EQ(NavigationThread::liveThreads(), 0);
  EXPECT_EQ(core->mouseSettings().emulating, 0);
}

int32_t listenerA(ZELQUARNE_MOUSE_EVENT*) { return 1; }

TEST_F(MouseEmulation, ListenersAreAddedAndRemovedOneRegistrationAtATime) {
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerA), -1);  // no list yet
  {
    TraceCapture trace;
    EXPECT_EQ(zelAddMouseEmulationListener(nullptr, nullptr), -2);
    EXPECT_EQ(zelRemoveMouseEmulationListener(nullptr), -2);
    EXPECT_EQ(trace.count("MouseEmulationListener - NULL callback"), 2) << trace.all();
  }
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerA), -1);  // the null add made nothing
  EXPECT_EQ(zelAddMouseEmulationListener(&listenerA, nullptr), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelAddMouseEmulationListener(&listenerA, nullptr), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelRemoveMouseEmulationListener(&recordingListener), -1);  // never added
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerA), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerA), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerA), -1);
}

// Each listener sees its own custom data, and the library's own listener reads the settings
// again on a settings notice.
std::vector<void*>* gCustomSeen = nullptr;
int32_t customListener(ZELQUARNE_MOUSE_EVENT* e) {
  if (e->type == ZELQUARNE_MOUSE_EVENT_NOTICE_A) gCustomSeen->push_back(e->customData);
  return recordingListener(e);
}

TEST_F(MouseEmulation, ListenersGetTheirOwnDataAndANoticeRereadsTheSettings) {
  std::vector<void*> custom;
  gCustomSeen = &custom;
  int first = 0, second = 0;
  ASSERT_EQ(zelAddMouseEmulationListener(&customListener, &first), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelAddMouseEmulationListener(&customListener, &second), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  ZELQUARNE_MOUSE_EMULATION_SETTINGS s{};
  ASSERT_EQ(zelGetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  s.autoRepeatRate = 4321;
  ASSERT_EQ(zelSetMouseEmulationSettings(&s), ZELQUARNE_SENSOR_OK);
  EXPECT_NE(mouseTiming().autoRepeatRate.load(), 4321u);
  {
    std::lock_guard g(seen.lock);
    seen.types.clear();
  }
  nav("notice");
  ASSERT_TRUE(seen.waitFor(ZELQUARNE_MOUSE_EVENT_NOTICE_A, 2));
  EXPECT_EQ(mouseTiming().autoRepeatRate.load(), 4321u);  // read before the application's listeners ran
  EXPECT_EQ(custom, (std::vector<void*>{&second, &first}));  // newest first
  gCustomSeen = nullptr;
}

// Callers racing to switch emulation on and off, and to make the settings' service handler,
// start at most one navigation thread at a time and make one handler.
TEST(MouseEmulationRace, RacingCallersRunAtMostOneThreadAndMakeOneHandler) {
  service::ServiceCore core;
  std::string error;
  ASSERT_TRUE(core.start(&error)) << error;
  ASSERT_TRUE(createReadinessObjects());
  setenv("ZEL_INPUT_INJECTION", "none", 1);
  NavigationThread::resetPeakLiveThreads();
  constexpr int kThreads = 6, kRounds = 12;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // all start together
      for (int r = 0; r < kRounds; ++r) {
        ZELQUARNE_MOUSE_EMULATION_SETTINGS s{};
        switch ((t + r) % 3) {
          case 0: zelEmulateMouse((t + r) % 2); break;
          case 1:
            if (zelGetMouseEmulationSettings(&s) == ZELQUARNE_SENSOR_OK) {
              s.emulating = r % 2;
              zelSetMouseEmulationSettings(&s);
            }
            break;
          default: zelIsSensorEmulatingMouse(); break;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_LE(NavigationThread::peakLiveThreads(), 1);
  EXPECT_EQ(mouseServiceHandlersMade(), 1u);
  mouseEmulationShutdown();
  EXPECT_EQ(NavigationThread::liveThreads(), 0);
  destroyEventNotifier();
  destroyReadinessObjects();
  core.stop();
}

// A listener that blocks for longer than a second: stopping waits for it instead of freeing
// the listeners under its call.
std::mutex gBlockLock;
std::condition_variable gBlockChanged;
bool gBlockEntered = false, gBlockReleased = false;
std::atomic<int> gBlockCalls{0};

int32_t blockingListener(ZELQUARNE_MOUSE_EVENT* e) {
  gBlockCalls.fetch_add(1);
  if (e->type != ZELQUARNE_MOUSE_EVENT_FINGER_ON) return 1;
  std::unique_lock g(gBlockLock);
  gBlockEntered = true;
  gBlockChanged.notify_all();
  gBlockChanged.wait(g, [] { return gBlockReleased; });
  return 1;
}

TEST_F(MouseEmulation, ShutdownWaitsForAListenerThatBlocksPastASecond) {
  ASSERT_EQ(zelAddMouseEmulationListener(&blockingListener, nullptr), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  nav("down");
  nav("up");
  {
    std::unique_lock g(gBlockLock);
    ASSERT_TRUE(gBlockChanged.wait_for(g, std::chrono::seconds(20), [] { return gBlockEntered; }));
  }
  auto shutdown = std::async(std::launch::async, [] { mouseEmulationShutdown(); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  const int callsWhileBlocked = gBlockCalls.load();
  {
    std::lock_guard g(gBlockLock);
    gBlockReleased = true;
    gBlockChanged.notify_all();
  }
  shutdown.get();
  EXPECT_EQ(NavigationThread::liveThreads(), 0);
  // The stop came between the reports: the finger-up report after the blocked one is not served.
  EXPECT_EQ(gBlockCalls.load(), callsWhileBlocked);
}

// Listeners that remove themselves and others from inside their call (A first, then B, then C).
std::atomic<int> gCallsA{0}, gCallsB{0}, gCallsC{0};
int32_t listenerC(ZELQUARNE_MOUSE_EVENT* e) {
  gCallsC.fetch_add(1);
  return recordingListener(e);
}
int32_t listenerB(ZELQUARNE_MOUSE_EVENT* e) {
  if (gCallsB.fetch_add(1) == 0) {
    EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerC), ZELQUARNE_SENSOR_OK);
  }
  return recordingListener(e);
}
int32_t selfRemovingA(ZELQUARNE_MOUSE_EVENT*) {
  gCallsA.fetch_add(1);
  EXPECT_EQ(zelRemoveMouseEmulationListener(&selfRemovingA), ZELQUARNE_SENSOR_OK);
  return 1;
}

TEST_F(MouseEmulation, ListenersMayRemoveThemselvesAndOthersFromInside) {
  ASSERT_EQ(zelAddMouseEmulationListener(&listenerC, nullptr), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelAddMouseEmulationListener(&listenerB, nullptr), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelAddMouseEmulationListener(&selfRemovingA, nullptr), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  nav("tap");
  sync();
  EXPECT_EQ(gCallsA.load(), 1);
  EXPECT_EQ(gCallsB.load(), 3);  // finger on, finger off, notice
  EXPECT_EQ(gCallsC.load(), 0);  // removed before the walk reached it
  EXPECT_EQ(zelRemoveMouseEmulationListener(&selfRemovingA), -1);
  EXPECT_EQ(zelRemoveMouseEmulationListener(&listenerC), -1);
}

// A listener switching emulation off stops the thread after the report in hand (it cannot wait
// for itself); off and on again within one call keeps it; a later switch-on starts a new one.
std::atomic<int> gSwitchMode{0};
int32_t switchingListener(ZELQUARNE_MOUSE_EVENT* e) {
  if (e->type == ZELQUARNE_MOUSE_EVENT_FINGER_ON) {
    EXPECT_EQ(zelEmulateMouse(0), ZELQUARNE_SENSOR_OK);
    if (gSwitchMode.load() == 1) {
      EXPECT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
    }
  }
  return recordingListener(e);
}

TEST_F(MouseEmulation, AListenerSwitchingEmulationOffStopsTheThreadAfterItsReport) {
  ASSERT_EQ(zelAddMouseEmulationListener(&switchingListener, nullptr), ZELQUARNE_SENSOR_OK);
  gSwitchMode = 1;
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  nav("down");
  sync();  // still served: the stop was withdrawn
  EXPECT_EQ(NavigationThread::liveThreads(), 1);

  gSwitchMode = 0;
  nav("down");
  ASSERT_TRUE(seen.waitFor(ZELQUARNE_MOUSE_EVENT_FINGER_ON, 2));
  EXPECT_EQ(zelIsSensorEmulatingMouse(), 0);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);  // joins the ended thread, starts anew
  EXPECT_EQ(NavigationThread::liveThreads(), 1);
  sync();
}

// The library's tear-down waits for the navigation thread, so a listener cannot run it.
std::atomic<int32_t> gUninitFromListener{0};
int32_t uninitialisingListener(ZELQUARNE_MOUSE_EVENT* e) {
  if (e->type == ZELQUARNE_MOUSE_EVENT_FINGER_ON) gUninitFromListener.store(zelUninitialize());
  return recordingListener(e);
}

TEST_F(MouseEmulation, AListenerCannotTearTheLibraryDown) {
  TraceCapture trace;
  ASSERT_EQ(zelAddMouseEmulationListener(&uninitialisingListener, nullptr), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelEmulateMouse(1), ZELQUARNE_SENSOR_OK);
  nav("down");
  sync();
  EXPECT_EQ(gUninitFromListener.load(), -1);
  EXPECT_TRUE(trace.contains("zelUninitialize - refused on the navigation thread")) << trace.all();
  EXPECT_EQ(NavigationThread::liveThreads(), 1);
}

}  // namespace
}  // namespace zel::test
