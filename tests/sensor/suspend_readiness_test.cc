// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/suspend_readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/named_mutex.h"
#include "protocol/service_protocol.h"
#include "protocol/shared_counter.h"
#include "service_fixture.h"
#include "support/sleeping_thread.h"
#include "trace_capture.h"
#include "utility/system_wide_long.h"

namespace zel {
namespace {

// Runs the suspend checks against a service in this process, with the waiting step shortened for
// the length of a test.
class SuspendReadiness : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    // WaitForResume takes up to 25 steps, so giving up takes about 25 ms here and not the 5
    // seconds of 25 steps of 200 ms.
    setWaitForResumeStepMs(1);
  }
  void TearDown() override {
    // The step is kept outside the fixture, so the usual 200 ms must be put back for tests that
    // follow.
    setWaitForResumeStepMs(200);
    InProcessService::TearDown();
  }
};

TEST_F(SuspendReadiness, WaitForResumeGivesUpAfterTwentyFiveSteps) {
  ASSERT_TRUE(core->suspend());
  EXPECT_GT(inSuspendValue(), 0);
  test::TraceCapture trace;
  // True means that the suspend outlasted the wait; a resume in time gives false, as the next test
  // shows.
  EXPECT_TRUE(WaitForResume("caller"));
  EXPECT_TRUE(trace.contains("WaitForResume(caller) inital in-suspend count of 1"));
  EXPECT_EQ(trace.count("WaitForResume(caller) still have an in-suspend count of 1"), 25);
  EXPECT_TRUE(trace.contains("WaitForResume(caller) ***** time out after 5 seconds *****"));
  EXPECT_TRUE(IsInSuspend());
}

TEST_F(SuspendReadiness, WaitForResumeEndsWhenTheServiceResumes) {
  // 25 steps of 20 ms leave the resumer about half a second after the first message; with the
  // fixture's 1 ms the wait could be over before it acts.
  setWaitForResumeStepMs(20);
  ASSERT_TRUE(core->suspend());
  test::TraceCapture trace;
  std::thread resumer([&] {
    // The resume comes while the caller waits: once it has said so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!trace.contains("WaitForResume(caller) still have an in-suspend count of 1") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Also reached when the deadline passes without the message, so the thread ends and can be
    // joined.
    core->resume();
  });
  EXPECT_FALSE(WaitForResume("caller"));
  resumer.join();
  EXPECT_EQ(inSuspendValue(), 0);
  EXPECT_FALSE(IsInSuspend());
}

TEST_F(SuspendReadiness, ShutdownReadsAsNotReadyButIsNotWaitedFor) {
  test::TraceCapture trace;
  EXPECT_FALSE(IsInSuspend());
  EXPECT_FALSE(WaitForResume("idle"));
  core->stop();
  EXPECT_EQ(inSuspendValue(), 0);
  EXPECT_TRUE(IsInSuspend());
  EXPECT_FALSE(WaitForResume("stopped")) << "only the in-suspend count is waited for";
  // With a count of 0 the function returns before its first message, even though IsInSuspend reads
  // true after the stop.
  EXPECT_FALSE(trace.contains("WaitForResume("));
}

TEST_F(SuspendReadiness, GateWaitsWhileTheServiceHoldsIt) {
  platform::Mutex gate;
  ASSERT_TRUE(platform::isOk(gate.open(std::string(protocol::kGlobalPrefix) + protocol::kInitSegmentPrefix +
                                       protocol::kSuspendResumeMutexName)));
  std::atomic<bool> held{false}, released{false};
  // Taken on this thread before the other one starts, because the other has to watch this thread
  // fall asleep.
  const int caller = test::threadId();
  std::thread service([&] {
    gate.lock();
    held = true;
    // The transition ends once the caller waits at the gate.
    EXPECT_TRUE(test::waitUntilSleepingInWait(caller));
    // Set before the unlock: once the gate lets the caller through, the flag must already read
    // true.
    released = true;
    gate.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_TRUE(passSuspendResumeGate());
  EXPECT_TRUE(released.load()) << "the gate let the caller through only after the transition";
  service.join();
  EXPECT_EQ(gate.lockCount(), 0u) << "passing the gate does not keep it";
}

TEST_F(SuspendReadiness, CountersShareTheSystemWideWord) {
  SystemWideLONG foundation(protocol::kInSuspendCountName, 0);
  ASSERT_TRUE(foundation.isValid());
  EXPECT_FALSE(foundation.created()) << "the service made it first";
  foundation.exchange(3);
  EXPECT_EQ(inSuspendValue(), 3);
  // openOnly makes this fail if the counter does not exist yet, so a valid object is the one the
  // service made.
  SharedCounter sequence(protocol::kSequenceNumberName, 0, ObjectAccess::openOnly);
  ASSERT_TRUE(sequence.isValid());
  const int32_t next = nextSequenceNumber();
  EXPECT_EQ(sequence.value(), next);
  EXPECT_EQ(sequence.increment(), next + 1);
  // The word is shared, so the 3 would otherwise read as a suspend for whoever looks next, the
  // fixture's teardown included.
  foundation.exchange(0);
}

}  // namespace
}  // namespace zel
