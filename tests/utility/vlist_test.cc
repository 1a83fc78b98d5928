// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace zel {
namespace {

struct Item {
  explicit Item(int id_, std::atomic<int>* deaths_ = nullptr) : id(id_), deaths(deaths_) {}
  virtual ~Item() {
    if (deaths) ++*deaths;
  }
  int id;
  std::atomic<int>* deaths;
};

std::vector<int> walk(VList<Item>& list) {
  std::vector<int> ids;
  for (VList<Item>::Iterator it(list); !it.atEnd() && it.currentItem(); it.next())
    ids.push_back(it.currentItem()->id);
  return ids;
}

TEST(VListOrder, PriorityThenNewestFirstAndTailsBehind) {
  Item a(1), b(2), c(3), d(4), t1(10), t2(11), top(12);
  VList<Item> list;
  list.Add(&a, 5);
  list.Add(&b, 3);
  list.Add(&c, 5);
  list.Add(&d, 1);
  EXPECT_EQ(walk(list), (std::vector<int>{4, 2, 3, 1}));
  list.AddTail(&t1);
  list.AddTail(&t2);
  list.Add(&top, 0xFFFFFFFFu);  // goes in front of the tail items
  EXPECT_EQ(walk(list), (std::vector<int>{4, 2, 3, 1, 12, 10, 11}));
  EXPECT_EQ(list.count(), 7);
  list.Update(&d, 6);
  EXPECT_EQ(walk(list), (std::vector<int>{2, 3, 1, 4, 12, 10, 11}));
  EXPECT_EQ(list.count(), 7);
}

TEST(VListRemove, Cases) {
  std::atomic<int> deaths{0};
  Item a(1), b(2), stranger(9);
  Item* left = nullptr;
  {
    VList<Item> list;
    list.Remove(&stranger, false);  // empty list: nothing happens
    list.AddTail(&a);
    EXPECT_EQ(list.count(), 1);
    list.Remove(&a, false);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(walk(list), std::vector<int>{});
    list.Add(&a, 1);  // usable again after the only node went
    list.Add(&b, 2);
    list.Add(&a, 3);
    list.Remove(&stranger, false);
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 1}));
    list.Remove(&a, false);  // front occurrence first
    EXPECT_EQ(walk(list), (std::vector<int>{2, 1}));
    list.Remove(&a, false);
    EXPECT_EQ(walk(list), (std::vector<int>{2}));
    list.Remove(&b, false);
    auto* owned = new Item(5, &deaths);
    list.Add(owned, 0);
    list.Remove(owned, true);
    EXPECT_EQ(deaths, 1);
    list.Add(new Item(6, &deaths), 0);
    list.Add(new Item(7, &deaths), 0);
    list.RemoveAll(true);
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(list.count(), 0);
    left = new Item(8, &deaths);
    list.Add(left, 0);
    list.Add(&b, 1);
  }  // destroying a list that still holds items leaves them alive
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(left->id, 8);
  delete left;
}

TEST(VListIterator, EmptyListIsAtEndAtOnce) {
  VList<Item> list;
  VList<Item>::Iterator it(list);
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(it.currentItem(), nullptr);
  EXPECT_FALSE(it.notEmpty());
  it.next();
  EXPECT_TRUE(it.atEnd());
}

// A handler that removes itself (and deletes itself) during the walk: the walk goes on with the
// next entry, the removed one is never returned again, and the item lives until the walk leaves it.
TEST(VListIterator, EntryRemovingItselfDuringTheWalk) {
  std::atomic<int> deaths{0};
  VList<Item> list;
  auto* self = new Item(2, &deaths);
  Item a(1), c(3);
  list.Add(&a, 1);
  list.Add(self, 2);
  list.Add(&c, 3);
  std::vector<int> seen;
  for (VList<Item>::Iterator it(list); !it.atEnd(); it.next()) {
    Item* item = it.currentItem();
    ASSERT_NE(item, nullptr);
    seen.push_back(item->id);
    if (item == self) {
      list.Remove(self, true);
      EXPECT_EQ(deaths, 0) << "deleted while the walk still stands on it";
      EXPECT_EQ(it.currentItem(), nullptr);
      EXPECT_EQ(self->id, 2);  // still readable by the running call
      // A nested walk in the same call does not see it.
      EXPECT_EQ(walk(list), (std::vector<int>{1, 3}));
      list.AddTail(new Item(4, &deaths));  // adding from inside a call works and is seen
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(list.count(), 3);
  list.Remove(&a, false);
  list.Remove(&c, false);
  list.RemoveAll(true);
  EXPECT_EQ(deaths, 2);
}

// Removal from another thread waits only for a call already running on that entry.
TEST(VListIterator, RemovalFromAnotherThreadWaitsForTheRunningCallOnly) {
  std::atomic<int> deaths{0};
  VList<Item> list;
  auto* busy = new Item(1, &deaths);
  auto* idle = new Item(2, &deaths);
  list.Add(busy, 1);
  list.Add(idle, 2);

  std::promise<void> inCall, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callFinished{false};
  std::vector<int> seen;
  std::thread walker([&] {
    for (VList<Item>::Iterator it(list); !it.atEnd() && it.currentItem(); it.next()) {
      seen.push_back(it.currentItem()->id);
      if (it.currentItem() == busy) {
        inCall.set_value();
        released.wait();
        EXPECT_EQ(busy->id, 1);  // not deleted under the running call
        callFinished = true;
      }
    }
  });
  inCall.get_future().wait();

  // Another entry goes at once, even while the call runs.
  list.Remove(idle, true);
  EXPECT_EQ(deaths, 1);
  EXPECT_FALSE(callFinished);

  auto remover = std::async(std::launch::async, [&] {
    list.Remove(busy, true);
    return callFinished.load();
  });
  EXPECT_EQ(remover.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "removal did not wait for the running call";
  release.set_value();
  EXPECT_TRUE(remover.get());
  walker.join();
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(seen, std::vector<int>{1});  // the removed idle entry was not reached
  EXPECT_EQ(list.count(), 0);
}

// Walkers, adders and removers at once: every walk sees non-decreasing priorities, nothing is
// lost or freed twice, and the count comes out right.
TEST(VListConcurrency, WalksUnderConcurrentAddAndRemove) {
  struct Prio : Item {
    Prio(int id_, uint32_t p_, std::atomic<int>* d) : Item(id_, d), priority(p_) {}
    uint32_t priority;
  };
  std::atomic<int> deaths{0};
  VList<Item> list;
  std::atomic<bool> stop{false};
  std::atomic<int> orderFaults{0};
  std::atomic<long> walks{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      while (!stop) {
        uint32_t last = 0;
        for (VList<Item>::Iterator it(list); !it.atEnd(); it.next()) {
          Item* item = it.currentItem();
          if (item == nullptr) continue;
          const uint32_t p = static_cast<Prio*>(item)->priority;
          if (p < last) ++orderFaults;
          last = p;
        }
        ++walks;
      }
    });
  }
  constexpr int kPerThread = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<Prio*> mine;
      for (int i = 0; i < kPerThread; ++i) {
        auto* item = new Prio(t * kPerThread + i, rng() % 50, &deaths);
        list.Add(item, item->priority);
        mine.push_back(item);
        if (rng() % 3 == 0) {
          const size_t k = rng() % mine.size();
          list.Remove(mine[k], true);
          mine.erase(mine.begin() + static_cast<long>(k));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& w : threads) w.join();
  EXPECT_EQ(orderFaults, 0);
  EXPECT_GT(walks, 0);
  const int removed = deaths;
  EXPECT_EQ(list.count(), 3 * kPerThread - removed);
  list.RemoveAll(true);
  EXPECT_EQ(deaths, 3 * kPerThread);
}

}  // namespace
}  // namespace zel
