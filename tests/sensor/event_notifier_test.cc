// SPDX-License-Identifier: LGPL-2.1-or-later
// The event notifier: map differences become events in the right order, listeners are called
// in priority order on the notifier thread only, a listener can stop a dispatch, and the
// notifier hears the in-process service's insertions, removals, suspends and resumes.
#include "sensor/event_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/session_end.h"
#include "sensor/suspend_readiness.h"
#include "service_fixture.h"
#include "support/sleeping_thread.h"
#include "trace_capture.h"
#include "utility/vsemaphore.h"

namespace zel::test {
namespace {

// What the listeners saw, in order: "<name>:<event>[<unit>]".
class EventLog {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(m_lock);
    m_entries.push_back(entry);
    m_threads.push_back(std::this_thread::get_id());
    m_changed.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_lock);
    return m_entries;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(m_lock);
    return m_threads;
  }
  // Waits (generously) until at least n entries are there; false if they never come.
  bool waitFor(size_t n) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_entries.size() >= n; });
  }
  void clear() {
    std::lock_guard lock(m_lock);
    m_entries.clear();
    m_threads.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_entries;
  std::vector<std::thread::id> m_threads;
};

class RecordingListener : public EventListener {
 public:
  RecordingListener(EventLog& log, std::string name, bool goOn = true)
      : m_log(log), m_name(std::move(name)), m_goOn(goOn) {}
  bool suspendEvent() override { return record("suspend"); }
  bool resumedEvent() override { return record("resume"); }
  bool removedEvent(uint32_t unit) override { return record("removed" + std::to_string(unit)); }
  bool insertedEvent(uint32_t unit) override { return record("inserted" + std::to_string(unit)); }

 protected:
  virtual bool record(const std::string& what) {
    m_log.add(m_name + ":" + what);
    return m_goOn;
  }
  EventLog& m_log;
  std::string m_name;
  bool m_goOn;
};

protocol::SensorMap blankMap() {
  protocol::SensorMap map;
  makeBlankSensorMap(&map);
  return map;
}

protocol::SensorMap mapWith(std::vector<std::pair<uint32_t, uint32_t>> slots, uint32_t updateCounter,
                            uint32_t suspends = 0, uint32_t resumes = 0) {
  protocol::SensorMap map = blankMap();
  for (auto [slot, unit] : slots) map.entries[slot].unitNumber = unit;
  map.sensorUpdateCounter = updateCounter;
  map.suspendCounter = suspends;
  map.resumeCounter = resumes;
  return map;
}

// A notifier without a service: it runs its thread and window, and tests feed it maps.
class NotifierWithoutService : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier = std::make_unique<EventNotifier>();
    ASSERT_TRUE(notifier->waitUntilRunning(20000));
  }
  void TearDown() override {
    notifier.reset();
  }
  EventLog log;
  std::unique_ptr<EventNotifier> notifier;
};

struct MapCase {
  const char* name;
  protocol::SensorMap before;
  protocol::SensorMap after;
  std::vector<std::string> expected;
};

TEST_F(NotifierWithoutService, MapDifferencesBecomeEventsInOrder) {
  const std::vector<MapCase> cases = {
      {"insert into empty slots", blankMap(), mapWith({{1, 1}, {4, 4}}, 2), {"L:inserted1", "L:inserted4"}},
      {"remove", mapWith({{3, 3}}, 1), mapWith({}, 2), {"L:removed3"}},
      {"move from slot 2 to slot 3", mapWith({{2, 2}}, 1), mapWith({{3, 3}}, 2), {"L:removed2", "L:inserted3"}},
      {"suspend and resume in one read", blankMap(), mapWith({}, 0, 1, 1), {"L:suspend", "L:resume"}},
      {"suspend only, slots not compared", mapWith({{0, 0}}, 1), mapWith({}, 1, 1, 0), {"L:suspend"}},
      {"another unit in an occupied slot", mapWith({{0, 0}}, 1), mapWith({{0, 5}}, 2), {}},
      {"nothing changed", mapWith({{0, 0}}, 1), mapWith({{0, 0}}, 1), {}},
  };
  RecordingListener listener(log, "L");
  notifier->addListener(&listener, 0);
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    notifier->synthesizeNotificationMessages(blankMap());
    notifier->synthesizeNotificationMessages(c.before);
    log.clear();
    notifier->synthesizeNotificationMessages(c.after);
    EXPECT_EQ(log.entries(), c.expected);
  }
  notifier->removeListener(&listener);
}

TEST_F(NotifierWithoutService, UnchangedCounterKeepsTheStoredMap) {
  RecordingListener listener(log, "L");
  notifier->addListener(&listener, 0);
  notifier->synthesizeNotificationMessages(mapWith({{2, 2}}, 5));
  log.clear();
  TraceCapture trace;
  // Same update counter: nothing is compared and the stored map stays as it was...
  notifier->synthesizeNotificationMessages(mapWith({}, 5));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(trace.contains("sensorUpdateCounter values match, no change"));
  EXPECT_TRUE(trace.contains("NO CHANGE"));
  // ...so the next real change is measured against slot 2 still being occupied.
  notifier->synthesizeNotificationMessages(mapWith({}, 6));
  EXPECT_EQ(log.entries(), std::vector<std::string>{"L:removed2"});
  notifier->removeListener(&listener);
}

TEST_F(NotifierWithoutService, ListenersRunByPriorityOnTheNotifierThreadAndCanStopTheDispatch) {
  RecordingListener last(log, "global");
  RecordingListener older(log, "older");
  RecordingListener newer(log, "newer");
  notifier->addListener(&last, 0xFFFFFFFFu);
  notifier->addListener(&older, 0);
  notifier->addListener(&newer, 0);

  notifier->synthesizeNotificationMessages(mapWith({{0, 0}}, 1));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"newer:inserted0", "older:inserted0", "global:inserted0"}));
  for (std::thread::id id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
  const auto threads = log.threads();
  for (std::thread::id id : threads) EXPECT_EQ(id, threads.front());

  // A listener that answers false ends this one event for everyone behind it.
  RecordingListener stopper(log, "stopper", false);
  notifier->addListener(&stopper, 0);
  log.clear();
  notifier->synthesizeNotificationMessages(mapWith({}, 2));
  EXPECT_EQ(log.entries(), std::vector<std::string>{"stopper:removed0"});
  // The next event is dispatched afresh.
  notifier->removeListener(&stopper);
  log.clear();
  notifier->synthesizeNotificationMessages(mapWith({}, 2, 1));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"newer:suspend", "older:suspend", "global:suspend"}));

  notifier->removeListener(&newer);
  notifier->removeListener(&older);
  notifier->removeListener(&last);
}

// Removes itself (and a neighbour) from inside its own call.
class SelfRemovingListener : public RecordingListener {
 public:
  SelfRemovingListener(EventLog& log, EventNotifier& notifier, EventListener* neighbour)
      : RecordingListener(log, "self"), m_notifier(notifier), m_neighbour(neighbour) {}

 protected:
  bool record(const std::string& what) override {
    m_notifier.removeListener(this);
    m_notifier.removeListener(m_neighbour);
    return RecordingListener::record(what);
  }
  EventNotifier& m_notifier;
  EventListener* m_neighbour;
};

TEST_F(NotifierWithoutService, ListenerMayRemoveItselfAndOthersDuringADispatch) {
  RecordingListener behind(log, "behind");
  RecordingListener removed(log, "removed");
  notifier->addListener(&behind, 5);
  notifier->addListener(&removed, 2);
  SelfRemovingListener self(log, *notifier, &removed);
  notifier->addListener(&self, 0);
  notifier->synthesizeNotificationMessages(mapWith({{1, 1}}, 1));
  notifier->synthesizeNotificationMessages(mapWith({}, 2));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"self:inserted1", "behind:inserted1", "behind:removed1"}));
  notifier->removeListener(&behind);
}

// Blocks inside its call until released, so a test can act while a dispatch runs.
class BlockingListener : public RecordingListener {
 public:
  using RecordingListener::RecordingListener;
  std::function<void()> during;

 protected:
  bool record(const std::string& what) override {
    if (during) during();
    return RecordingListener::record(what);
  }
};

TEST_F(NotifierWithoutService, RemovalFromAnotherThreadWaitsForTheRunningCall) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  BlockingListener slow(log, "slow");
  slow.during = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  notifier->addListener(&slow, 0);
  std::thread feeder([&] { notifier->synthesizeNotificationMessages(mapWith({{0, 0}}, 1)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> removed{false};
  std::atomic<int> removerThread{0};
  std::thread remover([&] {
    removerThread = test::threadId();
    notifier->removeListener(&slow);
    removed = true;
  });
  // The remover cannot finish while the call runs: it goes to sleep waiting for it. Let the
  // call end and it does.
  while (removerThread.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test::waitUntilSleepingInAnyWait(removerThread.load())) << "the remover never waited";
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  remover.join();
  feeder.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(log.entries(), std::vector<std::string>{"slow:inserted0"});
}

// The lock-order case of connect and close: a thread holding the handle semaphore adds and
// removes listeners while a listener on the notifier thread waits for that semaphore.
TEST_F(NotifierWithoutService, ListenerWaitingForASemaphoreDoesNotBlockListChangesByItsHolder) {
  VSemaphore handleSemaphore;
  BlockingListener closer(log, "closer");
  closer.during = [&] {
    ASSERT_TRUE(handleSemaphore.acquire(0xFFFFFFFFu));
    handleSemaphore.release();
  };
  notifier->addListener(&closer, 0);

  ASSERT_TRUE(handleSemaphore.acquire(0xFFFFFFFFu));
  std::thread feeder([&] { notifier->synthesizeNotificationMessages(mapWith({{0, 0}}, 1)); });
  // Whether or not the dispatch has reached `closer` yet, these must not wait for it.
  RecordingListener sensorListener(log, "sensor");
  notifier->addListener(&sensorListener, 0);
  notifier->removeListener(&sensorListener);
  handleSemaphore.release();
  feeder.join();
  notifier->removeListener(&closer);
  EXPECT_FALSE(log.entries().empty());
}

TEST_F(NotifierWithoutService, SessionEndSuspendsListenersUnlessTheUserLogsOff) {
  RecordingListener listener(log, "L");
  notifier->addListener(&listener, 0);
  platform::deliverSessionEnd(true);
  EXPECT_TRUE(log.entries().empty());
  platform::deliverSessionEnd(false);
  EXPECT_EQ(log.entries(), std::vector<std::string>{"L:suspend"});
  notifier->removeListener(&listener);
}

TEST_F(NotifierWithoutService, DestroyWaitsForARunningDispatch) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, destroying = false;
  std::atomic<bool> finished{false};
  const int destroyer = test::threadId();
  BlockingListener slow(log, "slow");
  slow.during = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return destroying; });
    lock.unlock();
    // The dispatch ends only once the destroyer has gone to sleep waiting for it.
    test::waitUntilSleepingInAnyWait(destroyer);
    finished = true;
  };
  notifier->addListener(&slow, 0);
  // Session end is sent from outside the notifier, so nothing here touches it afterwards.
  std::thread ender([] { platform::deliverSessionEnd(false); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
    destroying = true;
  }
  cv.notify_all();
  notifier.reset();
  EXPECT_TRUE(finished.load());
  ender.join();
}

class NotifierWithService : public InProcessService {};

TEST_F(NotifierWithService, ServiceChangesReachListeners) {
  EventLog log;
  RecordingListener listener(log, "L");
  auto notifier = std::make_unique<EventNotifier>();
  ASSERT_TRUE(notifier->waitUntilRunning(20000));
  ASSERT_TRUE(notifier->hasServiceNotification());
  notifier->addListener(&listener, 0);

  ASSERT_TRUE(core->insertUnit(3));
  ASSERT_TRUE(log.waitFor(1));
  ASSERT_TRUE(core->removeUnit(3));
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(core->suspend());
  ASSERT_TRUE(log.waitFor(3));
  ASSERT_TRUE(core->resume());
  ASSERT_TRUE(log.waitFor(4));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"L:inserted3", "L:removed3", "L:suspend", "L:resume"}));

  notifier->removeListener(&listener);
  notifier.reset();
  // Unregistered on the way out: the service keeps no client for us.
  EXPECT_EQ(core->statusLine().find("clients 1"), std::string::npos) << core->statusLine();
}

TEST_F(NotifierWithService, UnitsPresentAtStartAreTheBaseline) {
  ASSERT_TRUE(core->insertUnit(0));
  EventLog log;
  RecordingListener listener(log, "L");
  auto notifier = std::make_unique<EventNotifier>();
  ASSERT_TRUE(notifier->waitUntilRunning(20000));
  notifier->addListener(&listener, 0);
  ASSERT_TRUE(core->insertUnit(1));
  ASSERT_TRUE(log.waitFor(1));
  // Unit 0 was there before the notifier started: no insertion is reported for it.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"L:inserted1"});
  notifier->removeListener(&listener);
}

}  // namespace
}  // namespace zel::test
