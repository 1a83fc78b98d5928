// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/message_window.h"

#include "platform/named_event.h"
#include "support/sleeping_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace zel::platform;
using namespace std::chrono_literals;
using zel::test::threadId;
using zel::test::waitUntilSleepingInAnyWait;

namespace {

// What a window procedure saw, in order.
struct Log {
  std::mutex lock;
  std::vector<uint32_t> messages;
  std::vector<std::thread::id> threads;
  void add(uint32_t m) {
    std::lock_guard<std::mutex> g(lock);
    messages.push_back(m);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> g(lock);
    return messages;
  }
};

int64_t logProc(MessageWindow& w, uint32_t message, uint64_t wParam, int64_t) {
  static_cast<Log*>(w.userData())->add(message);
  return static_cast<int64_t>(wParam) * 10;
}

void pumpAll(MessageWindow& w) {
  WindowMessage m;
  while (w.peek(m)) w.dispatch(m);
}

TEST(RegisteredMessage, SameNameSameNumberInRange) {
  const uint32_t a = registerWindowMessage("KelvarinEventNotifierMessage-{7D3E19A2}");
  const uint32_t b = registerWindowMessage("another message");
  EXPECT_GE(a, kFirstRegisteredMessage);
  EXPECT_LE(a, kLastRegisteredMessage);
  EXPECT_GE(b, kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  EXPECT_EQ(registerWindowMessage("KelvarinEventNotifierMessage-{7D3E19A2}"), a);
  EXPECT_EQ(registerWindowMessage("kelvarineventnotifiermessage-{7d3e19a2}"), a);
  EXPECT_EQ(registerWindowMessage(""), 0u);

  // Threads racing on one new name all get one number.
  std::vector<std::thread> threads;
  std::vector<uint32_t> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = registerWindowMessage("raced name"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), 1u);
}

// Uses up the process's numbers: keep it the last test here that registers a name.
TEST(RegisteredMessage, NumbersRunOutCleanly) {
  std::set<uint32_t> numbers;
  uint32_t last = 1;
  for (int i = 0; i < 0x4001 && last != 0; ++i) {
    last = registerWindowMessage("name " + std::to_string(i));
    if (last) numbers.insert(last);
  }
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(*numbers.rbegin(), kLastRegisteredMessage);
  EXPECT_EQ(registerWindowMessage("name 7"), registerWindowMessage("NAME 7"));
}

TEST(MessageWindow, SentBeforePostedPostedInOrderAllOnTheOwnerThread) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->post(kMessageUser + 1, 1));
  ASSERT_TRUE(w->post(kMessageUser + 2, 2));

  std::atomic<bool> sent{false};
  std::atomic<int> sender{0};
  int64_t result = 0;
  std::thread other([&] {
    sender = threadId();
    sent = w->send(kMessageUser + 3, 7, 0, &result);
  });
  // The send waits for the owner: nothing runs until the queue is pumped here.
  while (sender.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilSleepingInAnyWait(sender.load())) << "the send did not wait";
  EXPECT_TRUE(log.seen().empty());
  // Waiting delivers the send, then reports the posted input.
  const WaitResult r = w->waitWithMessages(nullptr, 0, 2000);
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 0u);
  pumpAll(*w);
  other.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(result, 70);
  EXPECT_EQ(log.seen(), (std::vector<uint32_t>{kMessageUser + 3, kMessageUser + 1, kMessageUser + 2}));
  for (auto id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());

  // From the owner itself a send is a direct call.
  int64_t direct = 0;
  EXPECT_TRUE(w->send(kMessageUser + 4, 5, 0, &direct));
  EXPECT_EQ(direct, 50);
  EXPECT_EQ(log.seen().back(), kMessageUser + 4);
}

TEST(MessageWindow, OnlyTheOwnerPumps) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  w->post(kMessageUser);
  std::thread other([&] {
    WindowMessage m;
    EXPECT_FALSE(w->peek(m));
    EXPECT_EQ(w->dispatch({kMessageUser, 0, 0}), 0);
    EXPECT_EQ(w->waitWithMessages(nullptr, 0, 0).status, WaitStatus::failed);
  });
  other.join();
  EXPECT_TRUE(log.seen().empty());
  WindowMessage m;
  EXPECT_TRUE(w->peek(m));
}

TEST(MessageWindow, DestroyReleasesSendersAndRefusesMore) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  std::atomic<int> ids[3] = {0, 0, 0};
  bool results[3] = {true, true, true};
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&, i] {
      ids[i] = threadId();
      results[i] = w->send(kMessageUser, 0, 0);
      ++done;
    });
  // Every sender waits for an owner that never pumps.
  for (std::atomic<int>& id : ids) {
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(waitUntilSleepingInAnyWait(id.load())) << "a send did not wait";
  }
  EXPECT_EQ(done.load(), 0);
  w->destroy();
  for (auto& t : senders) t.join();
  for (bool r : results) EXPECT_FALSE(r);
  EXPECT_FALSE(w->post(kMessageUser));
  EXPECT_FALSE(w->send(kMessageUser, 0, 0));
  EXPECT_FALSE(w->isAlive());
  pumpAll(*w);
  EXPECT_TRUE(log.seen().empty());
}

TEST(MessageWindow, TimedOutSendIsNeverDeliveredLater) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  bool sent = true;
  std::thread other([&] { sent = w->send(kMessageUser, 0, 0, nullptr, 50); });
  other.join();
  EXPECT_FALSE(sent);
  pumpAll(*w);
  EXPECT_TRUE(log.seen().empty());
}

TEST(MessageWindow, WaitTimesOutAndWakesOnAPost) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  EXPECT_EQ(w->waitWithMessages(nullptr, 0, 0).status, WaitStatus::timeout);
  EXPECT_EQ(w->waitWithMessages(nullptr, 0, 30).status, WaitStatus::timeout);
  // A send that arrives meanwhile (once the owner sleeps in its wait) is delivered but does
  // not end the wait.
  const int owner = threadId();
  bool sent = false;
  std::thread sender([&] {
    waitUntilSleepingInAnyWait(owner);
    sent = w->send(kMessageUser, 0, 0);
  });
  EXPECT_EQ(w->waitWithMessages(nullptr, 0, 1000).status, WaitStatus::timeout);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(log.seen(), std::vector<uint32_t>{kMessageUser});
  std::thread other([&] {
    waitUntilSleepingInAnyWait(owner);
    w->post(kMessageClose);
  });
  const WaitResult r = w->waitWithMessages(nullptr, 0, kInfinite);
  other.join();
  EXPECT_EQ(r.status, WaitStatus::signaled);
  WindowMessage m;
  ASSERT_TRUE(w->peek(m));
  EXPECT_EQ(m.message, kMessageClose);
}

TEST(MessageWindow, WaitOnObjectsAndTheQueueTogether) {
  Log log;
  auto w = MessageWindow::create(logProc, &log);
  Event a, b;
  ASSERT_TRUE(isOk(a.createLocal(EventReset::automatic, false)));
  ASSERT_TRUE(isOk(b.createLocal(EventReset::manual, false)));
  const WaitableObject* objects[2] = {&a, &b};
  EXPECT_EQ(w->waitWithMessages(objects, 2, 0).status, WaitStatus::timeout);
  EXPECT_EQ(w->waitWithMessages(objects, 2, 20).status, WaitStatus::timeout);

  // An object ends the wait with its index; a send meanwhile is delivered and does not.
  std::thread other([&] {
    EXPECT_TRUE(w->send(kMessageUser, 1, 0));
    b.set();
  });
  WaitResult r = w->waitWithMessages(objects, 2, kInfinite);
  other.join();
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(log.seen(), std::vector<uint32_t>{kMessageUser});
  b.reset();

  // A post ends it with index == count, also when it came before the wait began.
  EXPECT_TRUE(w->post(kMessagePaint));
  r = w->waitWithMessages(objects, 2, kInfinite);
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 2u);
  pumpAll(*w);
  // A post while the owner sleeps in its wait on the objects.
  const int owner = threadId();
  std::thread poster([&] {
    waitUntilSleepingInAnyWait(owner);
    w->post(kMessageClose);
  });
  r = w->waitWithMessages(objects, 2, 5000);
  poster.join();
  EXPECT_EQ(r.index, 2u);
  pumpAll(*w);
  // Automatic-reset objects are taken by the wait that they end.
  a.set();
  r = w->waitWithMessages(objects, 1, 0);
  EXPECT_EQ(r.index, 0u);
  EXPECT_FALSE(a.isSet());
}

int64_t throwingProc(MessageWindow&, uint32_t, uint64_t, int64_t) { throw 42; }

TEST(MessageWindow, ThrowingProcedureGivesZero) {
  auto w = MessageWindow::create(throwingProc);
  int64_t r = -1;
  EXPECT_TRUE(w->send(kMessageUser, 1, 1, &r));
  EXPECT_EQ(r, 0);
}

}  // namespace
