// SPDX-License-Identifier: LGPL-2.1-or-later
// VList<itemclass>: the library's thread-safe list of item pointers, kept in ascending order of
// a 32-bit priority (among equal priorities the item added last comes first). The list owns its
// nodes, never its items unless a removal is told to delete one.
//
// Walks hold no list lock while the caller uses an item: the Iterator pins the node it stands
// on, so listeners and handlers may add or remove entries (themselves included) from inside a
// call, and another thread may do so at the same time, without a lock-order cycle.
//  - A removed entry is marked dead at once: no walk returns it again.
//  - Its node is unlinked and freed (and its item deleted, if asked) when the last iterator
//    leaves it.
//  - A removal from a thread whose own iterator is not on the entry waits until the iterators
//    of other threads standing on it have moved on (a call already running on that entry ends
//    before the item can be deleted); a thread that removes the entry it is walking does not
//    wait for itself.
// Every operation is safe from any thread. Entries added behind the walk's position are seen by
// that walk; entries added in front of it are not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utility/vtrace.h"

namespace zel {

template <class itemclass>
class VList {
  struct Node;  // defined below; an Iterator stands on one

 public:
  class Iterator;

  VList() = default;
  VList(const VList&) = delete;
  VList& operator=(const VList&) = delete;

  // Removes every node without deleting items. No iterator may outlive the list.
  virtual ~VList() {
    std::unique_lock lock(m_mutex);
    ZELASSERT(m_iterators == nullptr);
    Node* node = m_first;
    while (node != nullptr) {
      Node* next = node->m_pNext;
      delete node;
      node = next;
    }
    m_first = m_last = nullptr;
    m_count = 0;
  }

  // Inserts before the first entry whose priority is p or more.
  virtual void Add(itemclass* item, uint32_t priority) {
    Node* node = new Node{item, priority};
    std::lock_guard lock(m_mutex);
    Node* at = m_first;
    while (at != nullptr && priority > at->m_priority) at = at->m_pNext;
    if (at == nullptr) {
      linkAfter(node, m_last);
    } else {
      node->m_pNext = at;
      node->m_pPrev = at->m_pPrev;
      if (at->m_pPrev != nullptr) at->m_pPrev->m_pNext = node; else m_first = node;
      at->m_pPrev = node;
    }
    ++m_count;
    checkCount();
  }

  // Appends with the highest priority, behind everything already there.
  virtual void AddTail(itemclass* item) {
    Node* node = new Node{item, 0xFFFFFFFFu};
    std::lock_guard lock(m_mutex);
    linkAfter(node, m_last);
    ++m_count;
    checkCount();
  }

  // Moves the item (if present) to its new priority; adds it when absent.
  virtual void Update(itemclass* item, uint32_t priority) {
    Remove(item, false);
    Add(item, priority);
  }

  // Removes the first live entry holding `item`; nothing happens if there is none.
  void Remove(itemclass* item, bool deleteItem) {
    itemclass* doomed = nullptr;
    {
      std::unique_lock lock(m_mutex);
      for (Node* node = m_first; node != nullptr; node = node->m_pNext) {
        if (!node->m_dead && node->m_item == item) {
          doomed = retire(lock, node, deleteItem);
          break;
        }
      }
    }
    delete doomed;  // outside the lock: an item's destructor may use the list
  }

  // Removes entries from the front until none is left.
  void RemoveAll(bool deleteItem) {
    for (;;) {
      itemclass* doomed = nullptr;
      {
        std::unique_lock lock(m_mutex);
        Node* node = firstLive(m_first);
        if (node == nullptr) return;
        doomed = retire(lock, node, deleteItem);
      }
      delete doomed;
    }
  }

  // Number of live entries.
  int32_t count() const {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

  // Whether `item` is a live entry.
  bool contains(const itemclass* item) const {
    std::lock_guard lock(m_mutex);
    for (Node* node = m_first; node != nullptr; node = node->m_pNext)
      if (!node->m_dead && node->m_item == item) return true;
    return false;
  }

  // Walks the live entries in order. The usual walk:
  //   for (VList<T>::Iterator it(list); !it.atEnd() && it.currentItem(); it.next()) use(it.currentItem());
  class Iterator {
   public:
    explicit Iterator(VList& list) : m_pList(&list), m_thread(std::this_thread::get_id()) {
      std::lock_guard lock(m_pList->m_mutex);
      m_pNextIterator = m_pList->m_iterators;
      m_pList->m_iterators = this;
      m_current = m_pList->firstLive(m_pList->m_first);
    }
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    virtual ~Iterator() {
      itemclass* doomed = nullptr;
      {
        std::lock_guard lock(m_pList->m_mutex);
        Iterator** link = &m_pList->m_iterators;
        while (*link != this) link = &(*link)->m_pNextIterator;
        *link = m_pNextIterator;
        Node* from = m_current;
        m_current = nullptr;
        doomed = m_pList->leave(from);
      }
      delete doomed;
    }

    bool notEmpty() const { return m_pList->count() > 0; }
    bool atEnd() const { return m_current == nullptr; }

    // The current entry's item; null at the end or once the entry has been removed.
    itemclass* currentItem() const {
      std::lock_guard lock(m_pList->m_mutex);
      return (m_current == nullptr || m_current->m_dead) ? nullptr : m_current->m_item;
    }

    // Moves to the next live entry (to the first one when at the end).
    void next() {
      itemclass* doomed = nullptr;
      {
        std::lock_guard lock(m_pList->m_mutex);
        Node* from = m_current;
        m_current = m_pList->firstLive(from == nullptr ? m_pList->m_first : from->m_pNext);
        doomed = m_pList->leave(from);
      }
      delete doomed;
    }

   private:
    friend class VList;
    VList* m_pList;
    typename VList::Node* m_current = nullptr;
    std::thread::id m_thread;
    Iterator* m_pNextIterator = nullptr;
  };

 private:
  struct Node {
    itemclass* m_item;
    uint32_t m_priority;
    Node* m_pPrev = nullptr;
    Node* m_pNext = nullptr;
    bool m_dead = false;        // removed: never returned again, freed when no iterator stands on it
    bool m_deleteItem = false;  // delete the item when the node is freed
    int m_waiters = 0;          // removers waiting for other threads' iterators to leave
  };

  void linkAfter(Node* node, Node* after) {
    node->m_pPrev = after;
    node->m_pNext = nullptr;
    if (after != nullptr) after->m_pNext = node; else m_first = node;
    m_last = node;
  }

  Node* firstLive(Node* node) const {
    while (node != nullptr && node->m_dead) node = node->m_pNext;
    return node;
  }

  int pinsOn(const Node* node, bool otherThreadsOnly) const {
    const auto self = std::this_thread::get_id();
    int pins = 0;
    for (const Iterator* it = m_iterators; it != nullptr; it = it->m_pNextIterator)
      if (it->m_current == node && (!otherThreadsOnly || it->m_thread != self)) ++pins;
    return pins;
  }

  // Marks `node` dead and frees it unless an iterator still stands on it (then the last one to
  // leave frees it). Returns the item to delete once the lock is released, or null.
  itemclass* retire(std::unique_lock<std::mutex>& lock, Node* node, bool deleteItem) {
    node->m_dead = true;
    node->m_deleteItem = deleteItem;
    --m_count;
    checkCount();
    // A call running on this entry in another thread ends before the item may go away.
    ++node->m_waiters;
    m_idle.wait(lock, [&] { return pinsOn(node, true) == 0; });
    --node->m_waiters;
    return pinsOn(node, false) == 0 ? free(node) : nullptr;
  }

  // An iterator has left `node` (under the mutex). Returns the item to delete, or null.
  itemclass* leave(Node* node) {
    if (node == nullptr || !node->m_dead) return nullptr;
    if (node->m_waiters > 0) {
      m_idle.notify_all();  // the remover frees it
      return nullptr;
    }
    return pinsOn(node, false) == 0 ? free(node) : nullptr;
  }

  itemclass* free(Node* node) {
    if (node->m_pPrev != nullptr) node->m_pPrev->m_pNext = node->m_pNext; else m_first = node->m_pNext;
    if (node->m_pNext != nullptr) node->m_pNext->m_pPrev = node->m_pPrev; else m_last = node->m_pPrev;
    ZELASSERT(m_first == nullptr ? m_last == nullptr : m_last != nullptr);
    itemclass* doomed = node->m_deleteItem ? node->m_item : nullptr;
    delete node;
    return doomed;
  }

  void checkCount() const { ZELASSERT(m_count >= 0); ZELASSERT(m_first != nullptr || m_count == 0); }

  mutable std::mutex m_mutex;
  std::condition_variable m_idle;  // an iterator left a dead entry
  Node* m_first = nullptr;
  Node* m_last = nullptr;
  int32_t m_count = 0;  // live entries
  Iterator* m_iterators = nullptr;
};

}  // namespace zel
