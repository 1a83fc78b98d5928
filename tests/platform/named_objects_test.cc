#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/shared_memory.h"

namespace zel::platform {
namespace {

TEST(NamedObjects, Smoke) {
  Event e;
  bool existed = true;
  ASSERT_EQ(e.create("Global\\smoke", EventReset::automatic, false, &existed), Status::ok);
  EXPECT_FALSE(existed);
  Event e2;
  ASSERT_EQ(e2.create("Global\\smoke", EventReset::automatic, false, &existed), Status::ok);
  EXPECT_TRUE(existed);
  EXPECT_EQ(e.wait(10).status, WaitStatus::timeout);
  e2.set();
  EXPECT_EQ(e.wait(10).status, WaitStatus::signaled);
  Mutex m;
  ASSERT_EQ(m.create("Global\\m"), Status::ok);
  EXPECT_EQ(m.lock().status, WaitStatus::signaled);
  EXPECT_EQ(m.lock().status, WaitStatus::signaled);
  EXPECT_EQ(m.lockCount(), 2u);
  EXPECT_TRUE(m.unlock());
  EXPECT_TRUE(m.unlock());
  EXPECT_FALSE(m.unlock());
  SharedMemory shm;
  ASSERT_EQ(shm.create("Global\\block", 10920, &existed), Status::ok);
  EXPECT_EQ(shm.size(), 10920u);
  Semaphore s;
  ASSERT_EQ(s.create("sem", 1, 2), Status::ok);
  WaitResult r = waitAny({&e, &s}, 0);
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 1u);
}

}  // namespace
}  // namespace zel::platform
