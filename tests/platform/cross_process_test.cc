// SPDX-License-Identifier: LGPL-2.1-or-later
// Named objects seen from several processes: the test binary re-executes itself as helper
// processes (support/helper_process.h) that share its object namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/shared_memory.h"
#include "platform_test_util.h"
#include "support/helper_process.h"
#include "support/sleeping_thread.h"

namespace zel::platform {
namespace {

using zel::test::HelperProcess;
using zel::test::runHelper;
using zel::test::waitUntilProcessSleepsInWait;

// Exit codes of the helpers: 0 as expected, 10 + n for the nth unexpected result.

// create-or-open of an event; exits 0 when it existed, 1 when this call created it.
ZEL_TEST_HELPER(event_create_or_open) {
  Event e;
  bool existed = false;
  if (e.create(args.at(0), EventReset::manual, false, &existed) != Status::ok) return 10;
  return existed ? 0 : 1;
}

// Sets the event args[0] (opened, never created).
ZEL_TEST_HELPER(event_set) {
  Event e;
  if (e.open(args.at(0)) != Status::ok) return 10;
  return e.set() == Status::ok ? 0 : 11;
}

// Takes the mutex args[0], sets the event args[1], then holds the mutex until killed.
ZEL_TEST_HELPER(mutex_hold) {
  Mutex m;
  Event ready;
  if (m.create(args.at(0)) != Status::ok || ready.open(args.at(1)) != Status::ok) return 10;
  if (m.lock(kInfinite).status != WaitStatus::signaled) return 11;
  ready.set();
  sleepMs(60000);
  return 0;
}

// Counts on shared counters: [0] ready, [1] woken by the automatic event, [2] woken by the
// manual "done" event. Releases the semaphore "counted" once it counted itself, and "woke" when
// the automatic event woke it.
ZEL_TEST_HELPER(auto_waiter) {
  SharedMemory counters;
  Event autoEvent, done;
  Semaphore counted, woke;
  if (counters.open("Global\\xp.counters", 16) != Status::ok || autoEvent.open("Global\\xp.auto") != Status::ok ||
      done.open("Global\\xp.done") != Status::ok || counted.open("Global\\xp.counted") != Status::ok ||
      woke.open("Global\\xp.woke") != Status::ok)
    return 10;
  auto* c = static_cast<std::atomic<uint32_t>*>(counters.data());
  c[0].fetch_add(1);
  counted.release();
  const WaitResult r = waitAny({&autoEvent, &done}, 30000);
  if (r.status != WaitStatus::signaled) return 11;
  c[1 + r.index].fetch_add(1);
  if (r.index == 0) woke.release();
  return 0;
}

// Releases the semaphore args[0] by args[1]; exits with 0 or 20 + the status.
ZEL_TEST_HELPER(semaphore_release) {
  Semaphore s;
  if (s.open(args.at(0)) != Status::ok) return 10;
  const Status st = s.release(std::stoi(args.at(1)));
  return st == Status::ok ? 0 : 20 + static_cast<int>(st);
}

// Makes a set manual event, a mutex it owns and a filled block, reports ready, then waits to
// be killed: what a crashed process leaves behind.
ZEL_TEST_HELPER(leave_objects) {
  Event e;
  Mutex m;
  SharedMemory shm;
  Event ready;
  if (e.create("Global\\xp.left.event", EventReset::manual, true) != Status::ok ||
      m.create("Global\\xp.left.mutex") != Status::ok ||
      shm.create("Global\\xp.left.block", 4096) != Status::ok || ready.open(args.at(0)) != Status::ok)
    return 10;
  m.lock();
  std::memset(shm.data(), 0xAB, shm.size());
  ready.set();
  sleepMs(60000);
  return 0;
}

class CrossProcess : public ::testing::Test {
 protected:
  Event ready;
  void SetUp() override {
    ASSERT_EQ(ready.create("Global\\xp.ready", EventReset::automatic, false), Status::ok);
  }
};

TEST_F(CrossProcess, CreateOrOpenTellsWhetherTheObjectExisted) {
  // Another process creates; the object dies with its last holder.
  EXPECT_EQ(runHelper("event_create_or_open", {"Global\\xp.fresh"}), 1);
  EXPECT_EQ(runHelper("event_create_or_open", {"Global\\xp.fresh"}), 1);
  // Held here, it is seen as existing over there, under the same name mapping.
  Event here;
  bool existed = true;
  ASSERT_EQ(here.create("Global\\xp.fresh", EventReset::manual, false, &existed), Status::ok);
  EXPECT_FALSE(existed);
  EXPECT_EQ(runHelper("event_create_or_open", {"Global\\xp.fresh"}), 0);
  // A session-local name is another object than its global twin.
  EXPECT_EQ(runHelper("event_create_or_open", {"xp.fresh"}), 1);
}

TEST_F(CrossProcess, AbandonedMutexGoesToTheNextWaiter) {
  for (bool viaWaitAny : {false, true}) {
    SCOPED_TRACE(viaWaitAny ? "waitAny" : "lock");
    const std::string name = viaWaitAny ? "Global\\xp.mutex.any" : "Global\\xp.mutex";
    Mutex m;
    ASSERT_EQ(m.create(name), Status::ok);
    HelperProcess owner = HelperProcess::start("mutex_hold", {name, "Global\\xp.ready"});
    ASSERT_EQ(ready.wait(20000).status, WaitStatus::signaled);
    EXPECT_EQ(m.lock(0).status, WaitStatus::timeout);
    EXPECT_NE(m.ownerThread(), 0u);
    owner.kill(9);
    owner.wait();
    Event never;
    ASSERT_EQ(never.createLocal(EventReset::manual, false), Status::ok);
    const WaitResult r = viaWaitAny ? waitAny({&never, &m}, 20000) : m.lock(20000);
    EXPECT_EQ(r.status, WaitStatus::abandoned);
    EXPECT_EQ(r.index, viaWaitAny ? 1u : 0u);
    // Ownership came with it, and the mutex is sound again afterwards.
    EXPECT_EQ(m.lockCount(), 1u);
    EXPECT_TRUE(m.unlock());
    EXPECT_EQ(m.lock(0).status, WaitStatus::signaled);
    EXPECT_TRUE(m.unlock());
  }
}

TEST_F(CrossProcess, WaitAnyWakesOnTheObjectThatAnotherProcessSignals) {
  Event events[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(events[i].create("Global\\xp.any." + std::to_string(i), EventReset::automatic, false),
              Status::ok);
  Event local;  // a process-local event beside the named ones, as the notifier waits
  ASSERT_EQ(local.createLocal(EventReset::automatic, false), Status::ok);
  for (int target : {2, 0, 1}) {
    HelperProcess setter = HelperProcess::start("event_set", {"Global\\xp.any." + std::to_string(target)});
    const WaitResult r = waitAny({&local, &events[0], &events[1], &events[2]}, 20000);
    EXPECT_EQ(r.status, WaitStatus::signaled);
    EXPECT_EQ(r.index, static_cast<uint32_t>(target + 1));
    EXPECT_EQ(setter.wait(), 0);
  }
  // Nothing is left set: each wake took exactly its event.
  EXPECT_EQ(waitAny({&local, &events[0], &events[1], &events[2]}, 0).status, WaitStatus::timeout);
}

TEST_F(CrossProcess, TimeOutsHold) {
  Event e;
  Semaphore s;
  Mutex m;
  ASSERT_EQ(e.create("Global\\xp.to.event", EventReset::manual, false), Status::ok);
  ASSERT_EQ(s.create("Global\\xp.to.sem", 0, 1), Status::ok);
  ASSERT_EQ(m.create("Global\\xp.to.mutex"), Status::ok);
  HelperProcess owner = HelperProcess::start("mutex_hold", {"Global\\xp.to.mutex", "Global\\xp.ready"});
  ASSERT_EQ(ready.wait(20000).status, WaitStatus::signaled);
  for (uint32_t timeout : {0u, 30u}) {
    const uint64_t before = tickCount64();
    EXPECT_EQ(e.wait(timeout).status, WaitStatus::timeout);
    EXPECT_EQ(s.wait(timeout).status, WaitStatus::timeout);
    EXPECT_EQ(m.wait(timeout).status, WaitStatus::timeout);
    EXPECT_EQ(waitAny({&e, &s, &m}, timeout).status, WaitStatus::timeout);
    // Never early: four waits of `timeout` each.
    EXPECT_GE(tickCount64() - before, 4ull * timeout);
  }
}

TEST_F(CrossProcess, AutomaticResetReleasesExactlyOneWaiter) {
  constexpr int kWaiters = 4;
  SharedMemory counters;
  Event autoEvent, done;
  Semaphore counted, woke;
  ASSERT_EQ(counters.create("Global\\xp.counters", 16), Status::ok);
  ASSERT_EQ(autoEvent.create("Global\\xp.auto", EventReset::automatic, false), Status::ok);
  ASSERT_EQ(done.create("Global\\xp.done", EventReset::manual, false), Status::ok);
  ASSERT_EQ(counted.create("Global\\xp.counted", 0, kWaiters), Status::ok);
  ASSERT_EQ(woke.create("Global\\xp.woke", 0, kWaiters), Status::ok);
  auto* c = static_cast<std::atomic<uint32_t>*>(counters.data());
  std::vector<HelperProcess> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(HelperProcess::start("auto_waiter"));
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(counted.wait(20000).status, WaitStatus::signaled) << "waiter " << i;
  ASSERT_EQ(c[0].load(), static_cast<uint32_t>(kWaiters));
  // All of them asleep in their waits: a set that released more than one would show.
  for (auto& w : waiters) EXPECT_TRUE(waitUntilProcessSleepsInWait(w.pid()));
  ASSERT_EQ(autoEvent.set(), Status::ok);
  ASSERT_EQ(woke.wait(20000).status, WaitStatus::signaled);
  ASSERT_EQ(done.set(), Status::ok);
  for (auto& w : waiters) EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(c[1].load(), 1u);
  EXPECT_EQ(c[2].load(), static_cast<uint32_t>(kWaiters - 1));
  EXPECT_FALSE(autoEvent.isSet());
}

TEST_F(CrossProcess, SemaphoreCountsAcrossProcesses) {
  Semaphore s;
  ASSERT_EQ(s.create("Global\\xp.sem", 0, 3), Status::ok);
  EXPECT_EQ(runHelper("semaphore_release", {"Global\\xp.sem", "2"}), 0);
  EXPECT_EQ(s.count(), 2);
  // Past the maximum: refused over there, nothing changed here.
  EXPECT_EQ(runHelper("semaphore_release", {"Global\\xp.sem", "2"}),
            20 + static_cast<int>(Status::limitExceeded));
  EXPECT_EQ(s.count(), 2);
  EXPECT_EQ(s.wait(0).status, WaitStatus::signaled);
  EXPECT_EQ(s.wait(0).status, WaitStatus::signaled);
  EXPECT_EQ(s.wait(0).status, WaitStatus::timeout);
  // A waiter asleep here is woken by a release over there.
  HelperProcess releaser = HelperProcess::start("semaphore_release", {"Global\\xp.sem", "1"});
  EXPECT_EQ(s.wait(20000).status, WaitStatus::signaled);
  EXPECT_EQ(releaser.wait(), 0);
  EXPECT_EQ(s.count(), 0);
}

TEST_F(CrossProcess, ObjectsOfACrashedProcessAreReclaimedFresh) {
  HelperProcess crasher = HelperProcess::start("leave_objects", {"Global\\xp.ready"});
  ASSERT_EQ(ready.wait(20000).status, WaitStatus::signaled);
  crasher.kill(9);
  crasher.wait();
  // Its files are still there, but nobody holds them: an open-only finds nothing ...
  Event e;
  EXPECT_EQ(e.open("Global\\xp.left.event"), Status::notFound);
  // ... and create-or-open starts afresh, never trusting what was left.
  bool existed = true;
  ASSERT_EQ(e.create("Global\\xp.left.event", EventReset::automatic, false, &existed), Status::ok);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(e.isSet());
  Mutex m;
  ASSERT_EQ(m.create("Global\\xp.left.mutex", &existed), Status::ok);
  EXPECT_FALSE(existed);
  EXPECT_EQ(m.lock(0).status, WaitStatus::signaled);
  EXPECT_TRUE(m.unlock());
  SharedMemory shm;
  ASSERT_EQ(shm.create("Global\\xp.left.block", 4096, &existed), Status::ok);
  EXPECT_FALSE(existed);
  const auto* bytes = static_cast<const uint8_t*>(shm.data());
  EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
}

TEST_F(CrossProcess, LastCloseAnywhereRemovesTheObject) {
  const std::string path = test::objectPath("Global\\xp.gone");
  {
    Event e;
    ASSERT_EQ(e.create("Global\\xp.gone", EventReset::manual, false), Status::ok);
    EXPECT_EQ(runHelper("event_set", {"Global\\xp.gone"}), 0);  // opens and closes again
    EXPECT_TRUE(e.isSet());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(runHelper("event_set", {"Global\\xp.gone"}), 10);  // open-only: not there
}

}  // namespace
}  // namespace zel::platform
