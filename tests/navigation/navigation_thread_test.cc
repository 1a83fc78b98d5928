// SPDX-License-Identifier: LGPL-2.1-or-later
// The navigation thread against the in-process service's mailbox: draining the queue one
// report per pass, queues that another process corrupted, and stopping.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nav_test_support.h"
#include "navigation/navigation_thread.h"
#include "protocol/vmail_box.h"
#include "service/core/navigation_producer.h"
#include "service/core/service_core.h"
#include "trace_waiter.h"

namespace zel::nav::test {
namespace {

using service::NavigationProducer;

protocol::MouseEmulationSettings emulating() {
  protocol::MouseEmulationSettings s{};
  s.supported = 1;
  s.emulating = 1;
  return s;
}

class NavigationThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(core.start(&error)) << error;
    box = core.objects().navMailbox.get();
    ASSERT_NE(box, nullptr);
  }
  void TearDown() override { core.stop(); }

  std::unique_ptr<protocol::NAVReport> numbered(uint32_t n) {
    auto r = report({sof(), down(), eof()});
    r->unused = n;
    return r;
  }
  void queue(uint32_t n) { ASSERT_EQ(producer.queue(*box, 0, *numbered(n)), NavigationProducer::Result::queued); }

  protocol::NavReportQueue shared() {
    auto q = std::make_unique<protocol::NavReportQueue>();
    box->lock();
    box->block()->Read(q.get(), sizeof *q, nullptr, 0);
    box->unlock();
    return *q;
  }

  // Records each report (its number and the count left in the mailbox at that moment).
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> numbers, leftInMailbox;
    void add(uint32_t n, uint32_t left) {
      std::lock_guard g(lock);
      numbers.push_back(n);
      leftInMailbox.push_back(left);
      changed.notify_all();
    }
    bool waitFor(size_t n) {
      std::unique_lock g(lock);
      return changed.wait_for(g, std::chrono::seconds(20), [&] { return numbers.size() >= n; });
    }
  };

  service::ServiceCore core;
  VMailBox* box = nullptr;
  NavigationProducer producer{[] { return emulating(); }};
  Seen seen;
};

TEST_F(NavigationThreadTest, TakesOneReportPerPassUntilTheQueueIsEmpty) {
  for (uint32_t n = 1; n <= 3; ++n) queue(n);
  NavigationThread thread(protocol::kNavMailboxName, [&](NavigationThread&, const protocol::NAVReport& r) {
    seen.add(r.unused, shared().count);
  });
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(seen.waitFor(3));
  thread.requestStop(false);
  thread.join();
  EXPECT_TRUE(thread.ended());
  EXPECT_EQ(seen.numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(seen.leftInMailbox, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(shared().readIndex, 3u);
}

// A queue whose read index or count lies outside the 21 slots is emptied and written back
// (the service then appends to a clean queue); nothing is read from outside the copy.
TEST_F(NavigationThreadTest, ACorruptQueueIsEmptiedAndTheNextReportServed) {
  struct Row {
    uint32_t readIndex, count;
  };
  for (const Row row : {Row{21, 1}, Row{0x7FFFFFFF, 3}, Row{4, 22}}) {
    SCOPED_TRACE(::testing::Message() << "read index " << row.readIndex << " count " << row.count);
    TraceWaiter trace;
    auto crafted = std::make_unique<protocol::NavReportQueue>(shared());
    crafted->readIndex = row.readIndex;
    crafted->count = row.count;
    crafted->itemSize = 0;  // never used to index
    crafted->capacity = 0;  // never used as a modulus
    ASSERT_TRUE(box->lockAndUpdate(crafted.get()));
    box->signal();
    Seen local;
    NavigationThread thread(protocol::kNavMailboxName,
                            [&](NavigationThread&, const protocol::NAVReport& r) { local.add(r.unused, 0); });
    ASSERT_TRUE(thread.start());
    // A report queued into the corrupt queue would go with it. The line is written while the
    // thread holds the mailbox mutex, which it releases only after writing the clean queue back.
    ASSERT_TRUE(trace.waitFor("corrupt NAVReport queue"));
    queue(9);
    ASSERT_TRUE(local.waitFor(1));
    thread.requestStop(false);
    thread.join();
    EXPECT_EQ(local.numbers, std::vector<uint32_t>{9});
    const protocol::NavReportQueue after = shared();
    EXPECT_EQ(after.count, 0u);
    EXPECT_EQ(after.capacity, 21u);
    EXPECT_EQ(after.itemSize, 776u);
  }
}

TEST_F(NavigationThreadTest, AStopFromInsideEndsTheThreadAfterItsReportUnlessWithdrawn) {
  for (uint32_t n = 1; n <= 3; ++n) queue(n);
  NavigationThread thread(protocol::kNavMailboxName, [&](NavigationThread& self, const protocol::NAVReport& r) {
    EXPECT_EQ(NavigationThread::current(), &self);
    self.requestStop(true);
    if (r.unused == 1) {
      EXPECT_TRUE(self.cancelStop());
    }
    seen.add(r.unused, 0);
  });
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(seen.waitFor(2));
  thread.join();  // ends by itself after the second report
  EXPECT_EQ(seen.numbers, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(shared().count, 1u);
  EXPECT_FALSE(thread.cancelStop());  // not on the thread: nothing to withdraw
}

// Each thread has its own stop: stopping one (as another process or an earlier start would)
// leaves the other serving.
TEST_F(NavigationThreadTest, StoppingOneThreadLeavesAnotherRunning) {
  NavigationThread first(protocol::kNavMailboxName, [&](NavigationThread&, const protocol::NAVReport& r) {
    seen.add(r.unused, 1);
  });
  NavigationThread second(protocol::kNavMailboxName, [&](NavigationThread&, const protocol::NAVReport& r) {
    seen.add(r.unused, 2);
  });
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  EXPECT_EQ(NavigationThread::liveThreads(), 2);
  first.requestStop(false);
  first.join();
  EXPECT_FALSE(second.ended());
  EXPECT_TRUE(second.running());
  queue(5);
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.leftInMailbox, std::vector<uint32_t>{2});
  second.requestStop(false);
  second.join();
  EXPECT_EQ(NavigationThread::liveThreads(), 0);
}

}  // namespace
}  // namespace zel::nav::test
