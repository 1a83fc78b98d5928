// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocol/vmail_box.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/named_mutex.h"

namespace zel {
namespace {

constexpr uint32_t kSize = 32;

// Another process's view of a mailbox mutex: may it take the mutex at this moment? The handle
// lives as long as the probe, so it is never closed while the mailbox holds the mutex.
class MutexProbe {
 public:
  explicit MutexProbe(const char* box) { m_mutex.open(std::string("Global\\VMailBox_Mutex") + box); }
  bool freeForOthers() {
    bool free = false;
    std::thread([&] {
      free = m_mutex.lock(0).acquired();
      if (free) m_mutex.unlock();
    }).join();
    return free;
  }

 private:
  platform::Mutex m_mutex;
};

TEST(VMailBox, MailIsReadWithTheMutexHeldUntilUnlock) {
  VMailBox consumer("TestMailBox", kSize);
  ASSERT_TRUE(consumer.isValid());
  VMailBox producer("TestMailBox", kSize, ObjectAccess::openOnly);
  ASSERT_TRUE(producer.isValid());
  MutexProbe other("TestMailBox");

  uint8_t letter[kSize];
  std::memset(letter, 0x3C, sizeof letter);
  ASSERT_TRUE(producer.lockAndUpdate(letter));
  producer.signal();

  uint8_t got[kSize] = {};
  uint32_t why = 99;
  ASSERT_TRUE(consumer.receiveMail(got, nullptr, &why));
  EXPECT_EQ(why, VMailBox::kWaitMail);
  EXPECT_EQ(std::memcmp(got, letter, kSize), 0);
  EXPECT_FALSE(other.freeForOthers()) << "held across the consumer's processing";

  // The holder may write back while it holds the mutex (recursion), then lets go once.
  std::memset(letter, 0x11, sizeof letter);
  EXPECT_TRUE(consumer.lockAndUpdate(letter));
  EXPECT_FALSE(other.freeForOthers());
  consumer.unlock();
  EXPECT_TRUE(other.freeForOthers());
}

TEST(VMailBox, AbortResetsItsEventAndLeavesTheMutexAlone) {
  VMailBox box("TestMailBoxAbort", kSize);
  ASSERT_TRUE(box.isValid());
  MutexProbe other("TestMailBoxAbort");
  platform::Event abort;
  ASSERT_TRUE(platform::isOk(abort.createLocal(platform::EventReset::manual, false)));
  std::thread setter([&] { abort.set(); });
  uint8_t got[kSize];
  uint32_t why = 99;
  EXPECT_FALSE(box.receiveMail(got, &abort, &why));
  setter.join();
  EXPECT_EQ(why, VMailBox::kWaitAbort);
  EXPECT_FALSE(abort.isSet());
  EXPECT_TRUE(other.freeForOthers());
}

}  // namespace
}  // namespace zel
