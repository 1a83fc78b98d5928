// SPDX-License-Identifier: LGPL-2.1-or-later
// The locking wrappers: recursion, foreign releases, abandoned owners, shared waits and the
// guarded counter, with the trace lines that make lock problems readable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/helper_process.h"
#include "utility/trace_fixture.h"
#include "utility/vatomic_counter.h"
#include "utility/vcounting_semaphore.h"
#include "utility/vlocker.h"
#include "utility/vmutex.h"
#include "utility/vsemaphore.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Tries the object from a fresh thread for a short, bounded time (the pending time-out is what
// a plain acquire() waits for) and gives it back at once when it got it.
bool acquiredByAnotherThread(VSynchro& object) {
  // A new thread is needed because a VMutex lets its owner in again, so a try from the calling
  // thread would prove nothing. get() waits for the thread to end, which keeps the captured
  // reference valid.
  return std::async(std::launch::async, [&] {
           // Each addPending() needs a removePending() of the same amount, or later plain acquires
           // on this object would wait for a longer time than their own.
           object.addPending(30);
           const bool got = object.acquire();
           object.removePending(30);
           // Released on the thread that acquired it, since a VMutex ignores a release from any
           // other thread.
           if (got) object.release();
           return got;
         }).get();
}

TEST(VMutex, OwnerMayTakeItAgainAndOnlyTheLastReleaseGivesItBack) {
  VMutex mutex("test", "recursive", false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mutex.acquire());
  EXPECT_EQ(mutex.lockCount(), 3);
  mutex.release();
  mutex.release();
  // Three acquires less two releases leave a count of 1, so the mutex must still be closed to
  // other threads.
  EXPECT_TRUE(mutex.isLocked());
  EXPECT_FALSE(acquiredByAnotherThread(mutex));
  mutex.release();
  EXPECT_FALSE(mutex.isLocked());
  EXPECT_EQ(mutex.lockingThreadID(), NO_THREADS_ID);
  EXPECT_TRUE(acquiredByAnotherThread(mutex));
}

TEST(VMutex, ReleaseByAThreadThatDoesNotOwnItChangesNothing) {
  VMutex mutex;
  ASSERT_TRUE(mutex.acquire());
  // Joined at once, so the foreign release is over before the count is read.
  std::thread([&] { mutex.release(); }).join();
  EXPECT_EQ(mutex.lockCount(), 1);
  EXPECT_FALSE(acquiredByAnotherThread(mutex));
  mutex.release();
}

TEST(VMutex, WrappersOfOneNameShareTheObjectButKeepTheirOwnCounts) {
  // Prefix and name are joined without a separator, and both wrappers end up with the same full
  // name and so the same object.
  VMutex a("zelFPServiceHandler", "serviceMutex", true);
  VMutex b("zelFPServiceHandler", "serviceMutex", true);
  EXPECT_EQ(a.name(), "Global\\zelFPServiceHandlerserviceMutex");
  ASSERT_TRUE(a.acquire());
  EXPECT_TRUE(b.acquire()) << "the owning thread takes the object again through another wrapper";
  EXPECT_FALSE(acquiredByAnotherThread(b));
  // Ownership belongs to the thread, and the object counts both acquires. Releasing through one
  // wrapper takes away only one of them, so the object becomes free after b.release().
  a.release();
  EXPECT_FALSE(acquiredByAnotherThread(a)) << "still held through the second wrapper";
  b.release();
  EXPECT_TRUE(acquiredByAnotherThread(a));
}

TEST(VSynchroNaming, NoPrefixAndNoNameIsUnnamedEvenWhenGlobal) {
  // The global flag adds "Global\\" only when there is a name to put it before; otherwise
  // unrelated unnamed mutexes would all share one object called "Global\\".
  VMutex unnamed(nullptr, nullptr, true);
  EXPECT_FALSE(unnamed.isNamed());
  EXPECT_STREQ(unnamed.traceName(), "(null)");
  VMutex named("Kelvarin_init_seg", "GPIOMutex", true);
  EXPECT_EQ(named.name(), "Global\\Kelvarin_init_segGPIOMutex");
}

class SynchronisationTrace : public test::TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    // Stored before start(), so that the number is already in the registry when tracing begins.
    test::setMachineNumber("VTrace", "verbose", 1);
    start();
  }
  bool hasLineStartingWith(const std::string& prefix) {
    // rfind() with position 0 matches only at the start of a line. The checks can thus stop before
    // the handle values, which differ from run to run.
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(SynchronisationTrace, ConstructionSaysWhetherTheObjectWasCreatedOrExisted) {
  VMutex first("test", "traced", true);
  // The first wrapper is still alive, so this one meets an object that already exists under the
  // name.
  VMutex second("test", "traced", true);
  EXPECT_TRUE(hasLineStartingWith("VMutex(Global\\testtraced)::VMutex - actually *created* Mutex, handle "));
  EXPECT_TRUE(hasLineStartingWith("VMutex(Global\\testtraced)::VMutex - CreateMutex returned handle m_hObject "));
  VSemaphore semaphore("test", "sem", false);
  EXPECT_TRUE(hasLineStartingWith("VSemaphore(testsem)::VSemaphore - actually *created* Event, handle "));
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.acquire());
  first.release();
  first.release();
  EXPECT_TRUE(hasLineStartingWith("VMutex(Global\\testtraced)::acquire - m_hObject "));
  EXPECT_TRUE(hasLineStartingWith("VMutex(Global\\testtraced)::release - releasing m_hObject "));
}

// Holds the named mutex, says so on its output, then waits to be killed.
ZEL_TEST_HELPER(hold_mutex_until_killed) {
  VMutex mutex("test", "abandoned", true);
  // The exit codes tell the two unwanted endings apart: 2 when the mutex could not be had, 3 when
  // no kill came within the sleep.
  if (!mutex.acquire()) return 2;
  std::printf("held\n");
  // Standard output is fully buffered when it is not a terminal; without the flush the parent
  // would not see "held" while this process sleeps.
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);  // kept alive for the kill, not ordering anything
  return 3;
}

TEST_F(SynchronisationTrace, MutexOfAKilledOwnerIsAcquiredWithTheAbandonedLine) {
  auto helper = test::HelperProcess::start("hold_mutex_until_killed", {}, {}, test::Output::captureStdout);
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(helper.waitForOutput("held\n")) << "the helper never held the mutex";
  // Made before the kill, so this process already has the mutex open when its owner dies. The
  // failed acquire(0) proves that the helper really holds it.
  VMutex mutex("test", "abandoned", true);
  EXPECT_FALSE(mutex.acquire(0));
  // Signal 9 cannot be caught, so no destructor runs in the helper and the mutex is left without a
  // release. wait() then makes sure the process is gone before the lock is tried.
  helper.kill(9);
  helper.wait();
  {
    // The inner scope ends the locker, which gives the mutex back before another thread tries it
    // below.
    VLocker locker(mutex);
    ASSERT_TRUE(locker.lock(5000));
    // Taking over from a dead owner counts as one ordinary acquire; nothing of the old owner's
    // count is carried over.
    EXPECT_EQ(mutex.lockCount(), 1);
    EXPECT_TRUE(hasLineStartingWith("***** WAIT_ABANDONED on handle "));
  }
  EXPECT_TRUE(acquiredByAnotherThread(mutex)) << "an abandoned mutex is released normally afterwards";
}

TEST_F(SynchronisationTrace, TimedOutAcquireIsAnErrorLine) {
  VSemaphore semaphore("test", "busy", false);
  ASSERT_TRUE(semaphore.acquire(0));
  // Unlike a VMutex, a VSemaphore does not let the same thread in twice, so this second acquire
  // runs into its 20 ms limit.
  EXPECT_FALSE(semaphore.acquire(20));
  EXPECT_TRUE(hasLineStartingWith("***** VSynchro(testbusy)::acquire - timed out at "));
  semaphore.release();
}

TEST(VLocker, SecondLockOnTheSameHolderReturnsAtOnce) {
  VSemaphore semaphore;
  VLocker locker(semaphore);
  ASSERT_TRUE(locker.lock(1000));
  // The locker already holds the semaphore, so it answers true without another acquire. The count
  // stays at 1, and the single unlock() below is enough.
  EXPECT_TRUE(locker.lock(0));
  EXPECT_EQ(locker.lockCount(), 1);
  {
    // A different holder on the same thread is still refused: the shortcut belongs to the VLocker
    // object, not to the thread.
    VLocker other(semaphore);
    EXPECT_FALSE(other.lock(20));
  }
  locker.unlock();
  VLocker last(semaphore);
  EXPECT_TRUE(last.lock(20)) << "the destructor and unlock gave it back";
}

TEST(VLocker, QueuedWaitersShareTheirTime) {
  VSemaphore semaphore;
  ASSERT_TRUE(semaphore.acquire(0));  // held, so both holders queue
  std::promise<void> firstQueued;
  std::thread first([&] {
    VLocker locker(semaphore);
    firstQueued.set_value();
    locker.lock(1000);
  });
  // The promise only shows that the thread has got as far as its lock() call. The loop after it
  // waits until the 1000 is really counted, which fixes the order of the two waiters.
  firstQueued.get_future().wait();
  while (semaphore.pendingTimeout() != 1000) std::this_thread::yield();
  std::thread second([&] {
    VLocker locker(semaphore);
    locker.lock(1000);
  });
  // The second adds its 1000 plus a tenth and waits for the whole 2100.
  while (semaphore.pendingTimeout() != 2100) std::this_thread::yield();
  // Released only after both shares were seen. Earlier, the first waiter could leave and take its
  // 1000 with it, and the sum would never reach 2100.
  semaphore.release();
  first.join();
  second.join();
  // Both waiters have taken their shares out again, including the added tenth.
  EXPECT_EQ(semaphore.pendingTimeout(), 0u);
}

TEST(VSynchroPending, UnlimitedWinsAndFiniteSumsNeverBecomeUnlimited) {
  VSemaphore semaphore;
  semaphore.addPending(1000);
  // An unlimited share is kept apart from the finite sum: it hides the 1000 while it is there, and
  // removing it brings the 1000 back.
  semaphore.addPending(VSynchro::kUnlimitedShare);
  EXPECT_EQ(semaphore.pendingTimeout(), VINFINITE);
  semaphore.removePending(VSynchro::kUnlimitedShare);
  EXPECT_EQ(semaphore.pendingTimeout(), 1000u);
  semaphore.addPending(0xFFFFFFF0u);
  // 1000 + 0xFFFFFFF0 does not fit in 32 bits and would wrap to 984. The sum stops at 0xFFFFFFFE
  // instead, a very long wait that is still finite.
  EXPECT_EQ(semaphore.pendingTimeout(), 0xFFFFFFFEu);
  semaphore.removePending(0xFFFFFFF0u);
  semaphore.removePending(5000);
  EXPECT_EQ(semaphore.pendingTimeout(), 0u) << "never below 0";
}

TEST(VCountingSemaphore, CountsBetweenZeroAndTheMaximum) {
  // Starts with 2 free places out of at most 3, so two acquires succeed and the third is refused.
  VCountingSemaphore semaphore(2, 3, "test", "counting", false);
  EXPECT_TRUE(semaphore.acquire(0));
  EXPECT_TRUE(semaphore.acquire(0));
  EXPECT_FALSE(semaphore.acquire(0));
  EXPECT_TRUE(semaphore.release(3));
  EXPECT_FALSE(semaphore.release(1)) << "past the maximum";
  // Exactly three acquires succeed after the refused release, which shows that it added nothing to
  // the count.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.acquire(0));
  EXPECT_FALSE(semaphore.acquire(0));
}

TEST_F(SynchronisationTrace, AtomicCounterRefusesToWrap) {
  VAtomicCounter top(0xFFFFFFFFu);
  // At the top value an increment is refused: it returns 0 as the sign of that, and the counter
  // keeps 0xFFFFFFFF. A decrement at 0 also returns 0 and changes nothing.
  EXPECT_EQ(++top, 0u);
  EXPECT_EQ(top.value(), 0xFFFFFFFFu);
  VAtomicCounter bottom;
  EXPECT_EQ(--bottom, 0u);
  EXPECT_EQ(bottom.value(), 0u);
  EXPECT_TRUE(bottom == 0u);
  EXPECT_TRUE(bottom != 1u);
  {
    // The guard adds one for as long as it lives and takes it back in its destructor, so the count
    // is 1 inside the block and 0 after it.
    VAtomicCounterGuard guard(bottom);
    EXPECT_EQ(bottom.value(), 1u);
  }
  EXPECT_EQ(bottom.value(), 0u);
  EXPECT_TRUE(hasLineStartingWith("VAtomicCounter ++ overflow"));
  EXPECT_TRUE(hasLineStartingWith("VAtomicCounter -- underflow"));
}

TEST(VAtomicCounter, ManyThreadsCountExactly) {
  VAtomicCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++counter;
    });
  for (auto& t : threads) t.join();
  // 8 threads with 1000 increments each; if two increments could overlap and lose one, the sum
  // would fall short of 8000.
  EXPECT_EQ(counter.value(), 8000u);
}

}  // namespace
}  // namespace zel
