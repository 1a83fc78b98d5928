// SPDX-License-Identifier: LGPL-2.1-or-later
// The session end reaches the windows that asked for it, on their own threads.
#include "platform/system/session_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/system/message_window.h"

using namespace zel::platform;

namespace {

// Two threads each own and pump a window, and only one of the windows asks for the session end.
// The window procedure records what arrives in the Seen passed as user data, which the test reads
// after joining both threads.
struct Seen {
  std::atomic<int> count{0};
  std::atomic<int64_t> lParam{-1};
};

int64_t countingProc(MessageWindow& w, uint32_t message, uint64_t, int64_t lParam) {
  if (message == kMessageEndSession) {
    auto* s = static_cast<Seen*>(w.userData());
    s->lParam = lParam;
    ++s->count;
  }
  return 0;
}

TEST(SessionEnd, DeliveredOnlyToWindowsThatAskForItOnTheirOwnThreads) {
  Seen asked, notAsked;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  auto pump = [&](Seen* seen, bool wants) {
    auto w = MessageWindow::create(countingProc, seen, wants);
    ++ready;
    while (!stop) {
      // The 20 ms limit lets the loop notice stop even when no message comes.
      w->waitWithMessages(nullptr, 0, 20);
      WindowMessage m;
      while (w->peek(m)) w->dispatch(m);
    }
  };
  std::thread a(pump, &asked, true), b(pump, &notAsked, false);
  while (ready < 2) std::this_thread::yield();
  // The result counts the windows reached. Both exist by now, since each thread raises ready after
  // creating its own.
  EXPECT_EQ(deliverSessionEnd(true), 1);
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(asked.count.load(), 1);
  EXPECT_EQ(asked.lParam.load(), kEndSessionLogoff);
  EXPECT_EQ(notAsked.count.load(), 0);
  // Windows that are gone are not waited for.
  EXPECT_EQ(deliverSessionEnd(false), 0);
}

}  // namespace
