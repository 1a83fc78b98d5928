// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/message_window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/named_event.h"
#include "platform/system/session_end_registry.h"

namespace zel::platform {

namespace {

// Carries messages from any thread to the thread that owns a window, through two queues under one
// mutex. Posted messages stay queued until peek hands them out for dispatch; sent ones are run by
// deliverSent, which peek and both forms of waiting call first, while the sender sleeps until its
// entry is done. New work signals both a condition variable and a kernel event, because the owner
// may be sleeping on either. destroy clears the alive flag under the same mutex, which turns away
// later work and releases the senders. Separately, a process-wide table gives numbers to message
// names.
std::mutex gMessageNamesLock;
std::unordered_map<std::string, uint32_t>* gpMessageNames = nullptr;
// The next free number. It ends one past kLastRegisteredMessage, after which new names get 0 while
// known names are still found.
uint32_t gNextMessage = kFirstRegisteredMessage;

using Clock = std::chrono::steady_clock;

// Gives a fixed point in time, so that loops which wait several times do not start the time-out
// afresh on each round.
Clock::time_point deadlineAfter(uint32_t timeoutMs) {
  return timeoutMs == kInfinite ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

uint32_t registerWindowMessage(const std::string& name) noexcept {
  if (name.empty()) return 0;
  try {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> g(gMessageNamesLock);
    // Never freed: numbers stay valid for callers running during process exit.
    if (!gpMessageNames) gpMessageNames = new std::unordered_map<std::string, uint32_t>();
    auto it = gpMessageNames->find(key);
    if (it != gpMessageNames->end()) return it->second;
    if (gNextMessage > kLastRegisteredMessage) return 0;
    const uint32_t number = gNextMessage++;
    gpMessageNames->emplace(std::move(key), number);
    return number;
  } catch (...) {
    return 0;
  }
}

struct MessageWindow::State {
  // Shared by the sender and the owner, so that a sender can give up and return while the owner is
  // still running its message.
  struct Sent {
    WindowMessage message;
    int64_t result = 0;
    bool done = false;
  };

  WindowProcedure procedure = nullptr;
  std::atomic<void*> userData{nullptr};
  std::thread::id owner;
  bool receivesSessionEnd = false;

  // Guards both queues, alive, and the result and done of each Sent. The procedure runs without
  // it.
  mutable std::mutex lock;
  std::condition_variable ownerWake;
  // Shared by all waiting senders, hence notify_all: each one wakes and looks at its own done
  // flag.
  std::condition_variable senderWake;
  std::deque<WindowMessage> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  bool alive = true;
  // Set with every post and send, so that a wait on kernel objects also ends for the queue.
  Event wake;

  int64_t call(MessageWindow& w, const WindowMessage& m) noexcept {
    if (!procedure) return 0;
    try {
      return procedure(w, m.message, m.wParam, m.lParam);
    } catch (...) {
      return 0;
    }
  }

  // Owner thread: runs every queued send. Returns with the lock held, as it was taken.
  void deliverSent(MessageWindow& w, std::unique_lock<std::mutex>& held) noexcept {
    // alive and the queue are read again on each round because the procedure may have destroyed
    // the window or other threads may have sent more.
    while (alive && !sent.empty()) {
      std::shared_ptr<Sent> s = std::move(sent.front());
      // Taken off the queue before the lock is released; otherwise a procedure that itself calls
      // peek would run the same message again.
      sent.pop_front();
      held.unlock();
      const int64_t r = call(w, s->message);
      held.lock();
      s->result = r;
      s->done = true;
      senderWake.notify_all();
    }
  }
};

MessageWindow::MessageWindow(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}

std::shared_ptr<MessageWindow> MessageWindow::create(WindowProcedure procedure, void* userData,
                                                     bool receivesSessionEnd) noexcept {
  try {
    auto state = std::make_unique<State>();
    state->procedure = procedure;
    state->userData = userData;
    state->owner = std::this_thread::get_id();
    state->receivesSessionEnd = receivesSessionEnd;
    if (!isOk(state->wake.createLocal(EventReset::automatic, false))) return nullptr;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<MessageWindow> w(new MessageWindow(std::move(state)));
    if (receivesSessionEnd) detail::addSessionEndWindow(w);
    return w;
  } catch (...) {
    return nullptr;
  }
}

MessageWindow::~MessageWindow() { destroy(); }

bool MessageWindow::isOwnerThread() const noexcept {
  return std::this_thread::get_id() == m_state->owner;
}

bool MessageWindow::isAlive() const noexcept {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->alive;
}

void* MessageWindow::userData() const noexcept { return m_state->userData.load(); }
void MessageWindow::setUserData(void* data) noexcept { m_state->userData.store(data); }

bool MessageWindow::post(uint32_t message, uint64_t wParam, int64_t lParam) noexcept {
  try {
    std::lock_guard<std::mutex> g(m_state->lock);
    if (!m_state->alive) return false;
    m_state->posted.push_back({message, wParam, lParam});
    m_state->ownerWake.notify_all();
    // Set after the message is queued, so an owner woken by the event finds it there.
    m_state->wake.set();
    return true;
  } catch (...) {
    return false;
  }
}

bool MessageWindow::send(uint32_t message, uint64_t wParam, int64_t lParam, int64_t* result,
                         uint32_t timeoutMs) noexcept {
  State& st = *m_state;
  // Queueing here would make the owner wait for itself. The direct call ignores timeoutMs and does
  // not run other threads' queued sends first.
  if (isOwnerThread()) {
    if (!isAlive()) return false;
    const int64_t r = st.call(*this, {message, wParam, lParam});
    if (result) *result = r;
    return true;
  }
  try {
    auto s = std::make_shared<State::Sent>();
    s->message = {message, wParam, lParam};
    std::unique_lock<std::mutex> held(st.lock);
    if (!st.alive) return false;
    st.sent.push_back(s);
    st.ownerWake.notify_all();
    st.wake.set();
    const auto deadline = deadlineAfter(timeoutMs);
    while (!s->done && st.alive) {
      // A result that arrives just as the time runs out still counts as delivered.
      if (st.senderWake.wait_until(held, deadline) == std::cv_status::timeout && !s->done) break;
    }
    if (!s->done) {
      // Not delivered: take it back so the owner never runs a send nobody waits for.
      st.sent.erase(std::remove(st.sent.begin(), st.sent.end(), s), st.sent.end());
      return false;
    }
    if (result) *result = s->result;
    return true;
  } catch (...) {
    return false;
  }
}

bool MessageWindow::peek(WindowMessage& out) noexcept {
  if (!isOwnerThread()) return false;
  State& st = *m_state;
  std::unique_lock<std::mutex> held(st.lock);
  st.deliverSent(*this, held);
  // Tested only after the sends have run, since their procedure calls may post messages or destroy
  // the window.
  if (!st.alive || st.posted.empty()) return false;
  out = st.posted.front();
  st.posted.pop_front();
  return true;
}

int64_t MessageWindow::dispatch(const WindowMessage& message) noexcept {
  if (!isOwnerThread() || !isAlive()) return 0;
  return m_state->call(*this, message);
}

WaitResult MessageWindow::waitWithMessages(const WaitableObject* const* objects, size_t count,
                                           uint32_t timeoutMs) noexcept {
  // One of the kMaxWaitObjects places is kept for the window's own wake event.
  if (!isOwnerThread() || count > kMaxWaitObjects - 1 || (count > 0 && !objects))
    return {WaitStatus::failed, 0};
  State& st = *m_state;
  const auto deadline = deadlineAfter(timeoutMs);
  if (count > 0) return waitWithObjects(objects, count, deadline);
  std::unique_lock<std::mutex> held(st.lock);
  for (;;) {
    st.deliverSent(*this, held);
    if (!st.alive) return {WaitStatus::failed, 0};
    if (!st.posted.empty()) return {WaitStatus::signaled, static_cast<uint32_t>(count)};
    // On time-out the queues are looked at once more, because a message may have arrived while the
    // lock was being taken back.
    if (st.ownerWake.wait_until(held, deadline) == std::cv_status::timeout && st.sent.empty() &&
        st.posted.empty())
      return {WaitStatus::timeout, 0};
  }
}

// The objects and the window's wake event in one wait; a wake-up only sends us back to the
// queue. The wake event is automatic-reset and set after every enqueue, so a message that
// arrives between the queue check and the wait still ends the wait at once.
WaitResult MessageWindow::waitWithObjects(const WaitableObject* const* objects, size_t count,
                                          std::chrono::steady_clock::time_point deadline) noexcept {
  State& st = *m_state;
  const WaitableObject* set[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) set[i] = objects[i];
  // Placed last, so the caller's objects keep their indexes and index == count means the queue.
  set[count] = &st.wake;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(st.lock);
      st.deliverSent(*this, held);
      if (!st.alive) return {WaitStatus::failed, 0};
      if (!st.posted.empty()) return {WaitStatus::signaled, static_cast<uint32_t>(count)};
    }
    uint32_t left = kInfinite;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with zero waits until the
      // deadline. The cap keeps a long finite wait from turning into kInfinite.
      left = now >= deadline ? 0
                             : static_cast<uint32_t>(std::min<int64_t>(
                                   std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                                   kInfinite - 1));
    }
    const WaitResult r = waitAny(set, count + 1, left);
    // The event may be left over from a message that peek already took; that costs one extra round
    // and nothing else.
    if (r.acquired() && r.index == count) continue;  // the queue moved
    return r;
  }
}

void MessageWindow::destroy() noexcept {
  State& st = *m_state;
  {
    std::lock_guard<std::mutex> g(st.lock);
    if (!st.alive) return;
    st.alive = false;
    st.posted.clear();
    // Drops only the queue's share of each entry. The senders hold their own, see done still false
    // and return false.
    st.sent.clear();
    st.senderWake.notify_all();
    st.ownerWake.notify_all();
  }
  // Called after the window's lock is released, so the two locks are not held together here.
  if (st.receivesSessionEnd) detail::removeSessionEndWindow(this);
}

}  // namespace zel::platform
