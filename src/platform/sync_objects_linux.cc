// SPDX-License-Identifier: LGPL-2.1-or-later
// Mutexes, events, semaphores and waits of the Linux backend.
//
// Each object's state is a small record in its object file (named) or on the heap
// (unnamed); the same code serves both. Waiters sleep on futex words in that record:
//   - event, automatic reset: the state word (1 = set); a waiter takes it by 1 -> 0.
//   - event, manual reset: the generation word, raised by every set(); a waiter that sees
//     the generation move since its wait began is released, whatever the state is now.
//   - semaphore: the count word.
//   - mutex: a robust process-shared pthread mutex (the kernel marks it when its owner dies)
//     plus the owner/recursion count at the object and a release counter for waitAny.
// Signalling wakes every sleeper of the word; each re-checks and at most the right number
// succeed, so no wake-up can be lost to a waiter that timed out.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#include <pthread.h>
#include <unistd.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/object_file_linux.h"
#include "platform/process.h"
#include "platform/sys_linux.h"

namespace zel::platform {

namespace detail {

namespace {

uint32_t* word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

struct MutexState {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> owner;     // thread id of the owner, 0 = none
  std::atomic<uint32_t> count;     // recursion depth of the owner
  std::atomic<uint32_t> releases;  // raised by every final unlock (futex word)
  std::atomic<uint32_t> waiters;   // threads asleep in waitAny on `releases`
  std::atomic<uint32_t> ownerProcess;  // process of the owning thread, 0 = none
};

struct EventState {
  std::atomic<uint32_t> manual;      // 1 manual reset, 0 automatic; fixed at creation
  std::atomic<uint32_t> state;       // 1 set, 0 reset (futex word of automatic events)
  std::atomic<uint32_t> generation;  // raised by every set (futex word of manual events)
  std::atomic<uint32_t> waiters;
};

struct SemaphoreState {
  std::atomic<uint32_t> count;  // futex word
  uint32_t maximum;             // fixed at creation
  std::atomic<uint32_t> waiters;
};

union SyncState {
  MutexState mutex;
  EventState event;
  SemaphoreState semaphore;
};

struct Params {
  uint32_t a = 0;
  uint32_t b = 0;
};

void initMutex(void* payload, size_t, const void*) {
  auto* m = new (payload) MutexState;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  m->owner = 0;
  m->count = 0;
  m->releases = 0;
  m->waiters = 0;
  m->ownerProcess = 0;
}

void initEvent(void* payload, size_t, const void* context) {
  const auto* p = static_cast<const Params*>(context);
  auto* e = new (payload) EventState;
  e->manual = p->a;
  e->state = p->b;
  e->generation = 0;
  e->waiters = 0;
}

void initSemaphore(void* payload, size_t, const void* context) {
  const auto* p = static_cast<const Params*>(context);
  auto* s = new (payload) SemaphoreState;
  s->count = p->a;
  s->maximum = p->b;
  s->waiters = 0;
}

}  // namespace

// Memory of mutexes closed while held: kept reachable for the life of the process.
void keepForever(const std::shared_ptr<ObjectFile>& file, void* localState) {
  struct Kept {
    std::mutex lock;
    std::vector<std::shared_ptr<ObjectFile>> files;
    std::vector<void*> states;
  };
  static Kept* kept = new Kept;  // never destroyed
  try {
    std::lock_guard<std::mutex> guard(kept->lock);
    if (file) kept->files.push_back(file);
    if (localState) kept->states.push_back(localState);
  } catch (...) {
    if (file) new std::shared_ptr<ObjectFile>(file);  // out of memory: lose track, stay safe
  }
}

// One object as seen by this process; shared by every handle to it.
class SyncNode {
 public:
  ObjectKind kind;
  std::string name;
  std::shared_ptr<ObjectFile> file;  // named objects
  SyncState* state = nullptr;
  bool local = false;

  ~SyncNode() {
    // A robust mutex that a thread of this process still owns stays linked in that thread's
    // robust list, which the kernel and the C library walk: its memory must outlive the
    // thread. Closing a held mutex is a caller error; keep the memory rather than crash, so
    // the owner's death is still reported to the other holders.
    if (kind == ObjectKind::mutex && state != nullptr && state->mutex.count.load() > 0 &&
        state->mutex.ownerProcess.load() == processId()) {
      keepForever(local ? nullptr : file, local ? state : nullptr);
      return;
    }
    if (local) {
      if (kind == ObjectKind::mutex) pthread_mutex_destroy(&state->mutex.mutex);
      std::free(state);
    }
  }

  // Result of one attempt to acquire without sleeping.
  enum class Try { no, signaled, abandoned, failed };

  Try tryAcquire(uint32_t startGeneration, bool generationOnly) {
    switch (kind) {
      case ObjectKind::mutex: return lockMutex(nullptr, true);
      case ObjectKind::event: {
        EventState& e = state->event;
        if (e.manual.load()) {
          return ((!generationOnly && e.state.load() == 1) || e.generation.load() != startGeneration)
                     ? Try::signaled
                                                                                   : Try::no;
        }
        uint32_t one = 1;
        return e.state.compare_exchange_strong(one, 0) ? Try::signaled : Try::no;
      }
      case ObjectKind::semaphore: {
        SemaphoreState& s = state->semaphore;
        uint32_t c = s.count.load();
        while (c > 0)
          if (s.count.compare_exchange_weak(c, c - 1)) return Try::signaled;
        return Try::no;
      }
      default: return Try::failed;
    }
  }

  uint32_t startGeneration() const {
    return kind == ObjectKind::event ? state->event.generation.load() : 0;
  }

  // The futex word to sleep on and the value it has while nothing changed.
  void sleepWord(uint32_t startGeneration, const uint32_t** w, uint32_t* expected,
                 std::atomic<uint32_t>** waiters) {
    switch (kind) {
      case ObjectKind::mutex:
        *w = word(&state->mutex.releases);
        *expected = state->mutex.releases.load();
        *waiters = &state->mutex.waiters;
        break;
      case ObjectKind::event:
        if (state->event.manual.load()) {
          *w = word(&state->event.generation);
          *expected = startGeneration;
        } else {
          *w = word(&state->event.state);
          *expected = 0;
        }
        *waiters = &state->event.waiters;
        break;
      default:
        *w = word(&state->semaphore.count);
        *expected = 0;
        *waiters = &state->semaphore.waiters;
        break;
    }
  }

  // Mutex acquisition: sleeps in the robust lock for an unlimited deadline, else only tries.
  Try lockMutex(const sys::Deadline* deadline, bool tryOnly) {
    MutexState& m = state->mutex;
    const uint32_t self = threadId();
    // The process too: a thread id of a dead owner elsewhere may since belong to us.
    if (m.owner.load() == self && m.count.load() > 0 &&
        m.ownerProcess.load() == processId()) {
      m.count.fetch_add(1);
      return Try::signaled;
    }
    int r;
    if (tryOnly || deadline == nullptr || !deadline->infinite)
      r = pthread_mutex_trylock(&m.mutex);
    else
      r = pthread_mutex_lock(&m.mutex);
    Try result = Try::signaled;
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent(&m.mutex);
      result = Try::abandoned;
    } else if (r == EBUSY || r == ETIMEDOUT) {
      return Try::no;
    } else if (r != 0) {
      sys::fail("mutex lock", name, r);
      return Try::failed;
    }
    m.owner.store(self);
    m.ownerProcess.store(processId());
    m.count.store(1);
    return result;
  }
};

}  // namespace detail

using detail::ObjectFile;
using detail::ObjectKind;
using detail::OpenMode;
using detail::SyncNode;

namespace {

Status makeNode(const std::string& name, ObjectKind kind, OpenMode mode,
                ObjectFile::Initialiser init, const detail::Params& params,
                std::shared_ptr<SyncNode>* out, bool* existed) {
  auto node = std::make_shared<SyncNode>();
  node->kind = kind;
  node->name = name;
  if (name.empty()) {
    void* p = std::aligned_alloc(64, (sizeof(detail::SyncState) + 63) / 64 * 64);
    if (p == nullptr) return Status::noMemory;
    std::memset(p, 0, sizeof(detail::SyncState));
    init(p, sizeof(detail::SyncState), &params);
    node->state = static_cast<detail::SyncState*>(p);
    node->local = true;
    if (existed) *existed = false;
  } else {
    Status s = ObjectFile::acquire(name, kind, sizeof(detail::SyncState), mode, init, &params,
                                   &node->file, existed);
    if (s != Status::ok) return s;
    node->state = static_cast<detail::SyncState*>(node->file->payload());
  }
  *out = std::move(node);
  return Status::ok;
}

void wakeAll(std::atomic<uint32_t>* w, const std::atomic<uint32_t>& waiters) {
  if (waiters.load() != 0) sys::futexWake(reinterpret_cast<uint32_t*>(w), INT_MAX);
}

// How long a waiter watches its words before it goes to sleep. A request and its answer
// change hands in a few microseconds; a thread asleep on an idle processor takes tens of
// microseconds to run again (the processor must first leave its idle state, under a
// hypervisor the virtual processor must be scheduled again), and its signaller pays a system
// call to wake it. Short enough that a waiter with nothing coming soon loses little.
constexpr long kWatchNs = 30000;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool anyMoved(const uint32_t* const* words, const uint32_t* expected, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (reinterpret_cast<const std::atomic<uint32_t>*>(words[i])->load() != expected[i]) return true;
  return false;
}

// Watches the words for at most kWatchNs (never past the deadline); true once one moved. It
// gives up the processor between looks, so that a signaller waiting for it on the same
// processor runs; on a machine with a single processor it does not watch at all.
bool watchBriefly(const uint32_t* const* words, const uint32_t* expected, size_t count,
                  const sys::Deadline& deadline) {
  static const bool severalProcessors = std::thread::hardware_concurrency() > 1;
  if (!severalProcessors) return false;
  timespec start;
  sys::clockTime(CLOCK_MONOTONIC, &start);
  for (;;) {
    for (int spin = 0; spin < 4; ++spin) {
      if (anyMoved(words, expected, count)) return true;
      cpuRelax();
    }
    timespec now;
    sys::clockTime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
    if (spent >= kWatchNs || deadline.passed()) return anyMoved(words, expected, count);
    sys::yield();
  }
}

WaitResult waitNodes(SyncNode* const* nodes, size_t count, uint32_t timeoutMs,
                     const uint32_t* since = nullptr) {
  const sys::Deadline deadline = sys::Deadline::after(timeoutMs);
  // A lone mutex without a time-out sleeps in the kernel's robust lock, which also reports a
  // dead owner; timed waits use the loop below (the timed robust lock is not seen by the
  // thread sanitizer, and the loop serves waitAny anyway).
  if (since == nullptr && count == 1 && nodes[0]->kind == ObjectKind::mutex && (timeoutMs == 0 || deadline.infinite)) {
    SyncNode::Try t = nodes[0]->lockMutex(timeoutMs == 0 ? nullptr : &deadline, timeoutMs == 0);
    if (t == SyncNode::Try::signaled) return {WaitStatus::signaled, 0};
    if (t == SyncNode::Try::abandoned) return {WaitStatus::abandoned, 0};
    if (t == SyncNode::Try::no) return {WaitStatus::timeout, 0};
    return {WaitStatus::failed, 0};
  }
  uint32_t start[kMaxWaitObjects];
  bool anyMutex = false;
  for (size_t i = 0; i < count; ++i) {
    start[i] = since != nullptr ? since[i] : nodes[i]->startGeneration();
    anyMutex |= nodes[i]->kind == ObjectKind::mutex;
  }
  const uint32_t* words[kMaxWaitObjects];
  uint32_t expected[kMaxWaitObjects];
  std::atomic<uint32_t>* waiters[kMaxWaitObjects];
  bool watched = false;
  for (;;) {
    // The words are read before the attempt, so a change right after it still ends the sleep.
    for (size_t i = 0; i < count; ++i)
      nodes[i]->sleepWord(start[i], &words[i], &expected[i], &waiters[i]);
    for (size_t i = 0; i < count; ++i) {
      switch (nodes[i]->tryAcquire(start[i], since != nullptr)) {
        case SyncNode::Try::signaled: return {WaitStatus::signaled, static_cast<uint32_t>(i)};
        case SyncNode::Try::abandoned: return {WaitStatus::abandoned, static_cast<uint32_t>(i)};
        case SyncNode::Try::failed: return {WaitStatus::failed, static_cast<uint32_t>(i)};
        case SyncNode::Try::no: break;
      }
    }
    if (timeoutMs == 0 || deadline.passed()) return {WaitStatus::timeout, 0};
    // Once per wait, before the first sleep: most answers come sooner than a wake-up would.
    if (!watched) {
      watched = true;
      if (watchBriefly(words, expected, count, deadline)) continue;
    }
    // A dead mutex owner wakes nobody, and neither does a kernel without futex_waitv:
    // then look again now and then.
    sys::Deadline until = deadline;
    auto capAt = [&](uint32_t ms) {
      sys::Deadline slice = sys::Deadline::after(ms);
      if (until.infinite || slice.at.tv_sec < until.at.tv_sec ||
          (slice.at.tv_sec == until.at.tv_sec && slice.at.tv_nsec < until.at.tv_nsec))
        until = slice;
    };
    if (anyMutex) capAt(50);
    static std::atomic<bool> noWaitv{false};
    if (count > 1 && noWaitv.load(std::memory_order_relaxed)) capAt(2);
    for (size_t i = 0; i < count; ++i) waiters[i]->fetch_add(1);
    // A word that moved since it was read needs no trip into the kernel to find out (the
    // signaller may well have seen no waiter yet and woken nobody).
    bool moved = false;
    for (size_t i = 0; i < count && !moved; ++i)
      moved = reinterpret_cast<const std::atomic<uint32_t>*>(words[i])->load() != expected[i];
    int r = moved ? EAGAIN
            : (count == 1 || noWaitv.load(std::memory_order_relaxed))
                ? sys::futexWait(words[0], expected[0], until)
                : sys::futexWaitAny(words, expected, count, until);
    for (size_t i = 0; i < count; ++i) waiters[i]->fetch_sub(1);
    if (r == ENOSYS && count > 1) {
      noWaitv.store(true);
      continue;
    }
    if (r != 0 && r != EAGAIN && r != ETIMEDOUT && r != EINTR) {
      sys::fail("wait", nodes[0]->name, r);
      return {WaitStatus::failed, 0};
    }
  }
}

}  // namespace

// ---- WaitableObject ---------------------------------------------------------------------

WaitableObject::WaitableObject() noexcept = default;
WaitableObject::WaitableObject(WaitableObject&& other) noexcept = default;
WaitableObject& WaitableObject::operator=(WaitableObject&& other) noexcept = default;
WaitableObject::~WaitableObject() = default;

const std::string& WaitableObject::name() const noexcept {
  static const std::string empty;
  return m_node ? m_node->name : empty;
}

void WaitableObject::close() noexcept { m_node.reset(); }

WaitResult WaitableObject::wait(uint32_t timeoutMs) noexcept {
  const WaitableObject* self = this;
  return waitAny(&self, 1, timeoutMs);
}

WaitResult waitAny(const WaitableObject* const* objects, size_t count, uint32_t timeoutMs) noexcept {
  if (objects == nullptr || count == 0 || count > kMaxWaitObjects) {
    sys::fail(Status::invalidArgument, "wait", "", "no objects or too many");
    return {WaitStatus::failed, 0};
  }
  SyncNode* nodes[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr || !objects[i]->m_node) {
      sys::fail(Status::invalidArgument, "wait", "", "invalid handle");
      return {WaitStatus::failed, static_cast<uint32_t>(i)};
    }
    nodes[i] = objects[i]->m_node.get();
  }
  return waitNodes(nodes, count, timeoutMs);
}

WaitResult waitAny(std::initializer_list<const WaitableObject*> objects, uint32_t timeoutMs) noexcept {
  return waitAny(objects.begin(), objects.size(), timeoutMs);
}

WaitResult waitAnyNewer(const WaitableObject* const* objects, const uint32_t* since, size_t count,
                        uint32_t timeoutMs) noexcept {
  if (objects == nullptr || since == nullptr || count == 0 || count > kMaxWaitObjects) {
    sys::fail(Status::invalidArgument, "wait", "", "no objects or too many");
    return {WaitStatus::failed, 0};
  }
  SyncNode* nodes[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr || !objects[i]->m_node) {
      sys::fail(Status::invalidArgument, "wait", "", "invalid handle");
      return {WaitStatus::failed, static_cast<uint32_t>(i)};
    }
    nodes[i] = objects[i]->m_node.get();
  }
  return waitNodes(nodes, count, timeoutMs, since);
}

// ---- Mutex ------------------------------------------------------------------------------

Status Mutex::create(const std::string& name, bool* existed) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "mutex create", name, "empty name");
  close();
  return makeNode(name, ObjectKind::mutex, OpenMode::createOrOpen, detail::initMutex, {}, &m_node,
                  existed);
}

Status Mutex::open(const std::string& name) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "mutex open", name, "empty name");
  close();
  return makeNode(name, ObjectKind::mutex, OpenMode::openOnly, detail::initMutex, {}, &m_node,
                  nullptr);
}

Status Mutex::createLocal() noexcept {
  close();
  return makeNode("", ObjectKind::mutex, OpenMode::createOrOpen, detail::initMutex, {}, &m_node,
                  nullptr);
}

bool Mutex::unlock() noexcept {
  if (!m_node) return false;
  detail::MutexState& m = m_node->state->mutex;
  if (m.owner.load() != threadId() || m.count.load() == 0 ||
      m.ownerProcess.load() != processId())
    return false;
  if (m.count.fetch_sub(1) > 1) return true;
  m.owner.store(0);
  m.ownerProcess.store(0);
  pthread_mutex_unlock(&m.mutex);
  m.releases.fetch_add(1);
  wakeAll(&m.releases, m.waiters);
  return true;
}

uint32_t Mutex::lockCount() const noexcept {
  if (!m_node) return 0;
  const detail::MutexState& m = m_node->state->mutex;
  return m.owner.load() == threadId() && m.ownerProcess.load() == processId()
             ? m.count.load()
             : 0;
}

uint32_t Mutex::ownerThread() const noexcept {
  if (!m_node) return 0;
  const detail::MutexState& m = m_node->state->mutex;
  return m.count.load() > 0 ? m.owner.load() : 0;
}

// ---- Event ------------------------------------------------------------------------------

Status Event::create(const std::string& name, EventReset reset, bool initialState,
                     bool* existed) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "event create", name, "empty name");
  close();
  detail::Params p{reset == EventReset::manual ? 1u : 0u, initialState ? 1u : 0u};
  return makeNode(name, ObjectKind::event, OpenMode::createOrOpen, detail::initEvent, p, &m_node,
                  existed);
}

Status Event::open(const std::string& name) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "event open", name, "empty name");
  close();
  return makeNode(name, ObjectKind::event, OpenMode::openOnly, detail::initEvent, {}, &m_node,
                  nullptr);
}

Status Event::createLocal(EventReset reset, bool initialState) noexcept {
  close();
  detail::Params p{reset == EventReset::manual ? 1u : 0u, initialState ? 1u : 0u};
  return makeNode("", ObjectKind::event, OpenMode::createOrOpen, detail::initEvent, p, &m_node,
                  nullptr);
}

Status Event::set() noexcept {
  if (!m_node) return Status::invalidArgument;
  detail::EventState& e = m_node->state->event;
  e.state.store(1);
  if (e.manual.load()) {
    e.generation.fetch_add(1);
    wakeAll(&e.generation, e.waiters);
  } else {
    wakeAll(&e.state, e.waiters);
  }
  return Status::ok;
}

Status Event::reset() noexcept {
  if (!m_node) return Status::invalidArgument;
  m_node->state->event.state.store(0);
  return Status::ok;
}

bool Event::isSet() const noexcept { return m_node && m_node->state->event.state.load() == 1; }

uint32_t Event::generation() const noexcept {
  if (!m_node || m_node->state->event.manual.load() == 0) return 0;
  return m_node->state->event.generation.load();
}

// ---- Semaphore --------------------------------------------------------------------------

Status Semaphore::create(const std::string& name, int32_t initial, int32_t maximum,
                         bool* existed) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "semaphore create", name, "empty name");
  if (maximum <= 0 || initial < 0 || initial > maximum)
    return sys::fail(Status::invalidArgument, "semaphore create", name, "bad counts");
  close();
  detail::Params p{static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum)};
  return makeNode(name, ObjectKind::semaphore, OpenMode::createOrOpen, detail::initSemaphore, p,
                  &m_node, existed);
}

Status Semaphore::open(const std::string& name) noexcept {
  if (name.empty()) return sys::fail(Status::invalidArgument, "semaphore open", name, "empty name");
  close();
  return makeNode(name, ObjectKind::semaphore, OpenMode::openOnly, detail::initSemaphore, {},
                  &m_node, nullptr);
}

Status Semaphore::createLocal(int32_t initial, int32_t maximum) noexcept {
  if (maximum <= 0 || initial < 0 || initial > maximum)
    return sys::fail(Status::invalidArgument, "semaphore create", "", "bad counts");
  close();
  detail::Params p{static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum)};
  return makeNode("", ObjectKind::semaphore, OpenMode::createOrOpen, detail::initSemaphore, p,
                  &m_node, nullptr);
}

Status Semaphore::release(int32_t count, int32_t* previous) noexcept {
  if (!m_node) return Status::invalidArgument;
  if (count <= 0) return sys::fail(Status::invalidArgument, "semaphore release", name(), "count below 1");
  detail::SemaphoreState& s = m_node->state->semaphore;
  uint32_t c = s.count.load();
  do {
    if (static_cast<uint64_t>(c) + static_cast<uint32_t>(count) > s.maximum)
      return sys::fail(Status::limitExceeded, "semaphore release", name(), "past the maximum count");
  } while (!s.count.compare_exchange_weak(c, c + static_cast<uint32_t>(count)));
  if (previous) *previous = static_cast<int32_t>(c);
  wakeAll(&s.count, s.waiters);
  return Status::ok;
}

int32_t Semaphore::count() const noexcept {
  return m_node ? static_cast<int32_t>(m_node->state->semaphore.count.load()) : 0;
}

}  // namespace zel::platform
