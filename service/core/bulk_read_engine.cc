// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/bulk_read_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/process.h"
#include "protocol/status_codes.h"
#include "service/core/service_unit.h"

namespace zel::service {
namespace {

using protocol::BulkReadHeader;
using protocol::kBulkDataMax;
using protocol::kBulkHeaderSize;

// Serves bulk reads for one slot through a shared mailbox, where a reply replaces the request
// header and line data follows it. Feeder calls queue swipe bytes under m_lock and wake the engine
// thread, which takes requests in handleRequest() and copies bytes into the mailbox in
// pumpLocked(). finishLocked() ends a running read and either answers the waiting client or keeps
// the outcome for a later collect request. m_data tells whether the data area is free, holds an
// uncollected result or is being copied out, and staging for the next read goes ahead only while
// it is free.
constexpr uint32_t kStartRead = protocol::kBulkStartRead;
constexpr uint32_t kCollectRead = protocol::kBulkCollectRead;
// Filler behind the real data when the overlong fault announces more than was read.
constexpr uint8_t kOverlongFiller = 0xEE;

}  // namespace

int32_t BulkReadEngine::statusOf(ReadState state) {
  switch (state) {
    case ReadState::running: return status::printPending;
    case ReadState::done: return status::printReady;
    case ReadState::timedOut: return status::printErrorTimeout;
    case ReadState::aborted: return status::operationCancelled;
    case ReadState::removed: break;
  }
  return status::sensorDisconnected;
}

BulkReadEngine::BulkReadEngine(uint32_t slot, UnitObjects& objects, platform::Mutex& serviceMutex)
    : m_slot(slot), m_objects(objects), m_serviceMutex(serviceMutex) {}

BulkReadEngine::~BulkReadEngine() { stop(); }

// Calling it again while the thread is joinable changes nothing and returns true. On false no
// thread was started.
bool BulkReadEngine::start() {
  if (m_thread.joinable()) return true;
  if (!m_objects.bulkMailbox || !m_objects.bulkMailbox->isValid() || !m_objects.bulkRead.isValid() ||
      !m_objects.bulkReadAvailable.isValid())
    return false;
  // The stop event is manual-reset so it stays visible however late the loop looks. The wake event
  // resets itself, and several wakes may merge into one because a single pass looks at the whole
  // state.
  if (!platform::isOk(m_stop.createLocal(platform::EventReset::manual, false)) ||
      !platform::isOk(m_wake.createLocal(platform::EventReset::automatic, false)))
    return false;
  m_mailbox = m_objects.bulkMailbox.get();
  m_thread = std::thread([this] { run(); });
  return true;
}

void BulkReadEngine::stop() {
  if (!m_thread.joinable()) return;
  m_stop.set();
  // Joined before m_lock is taken: the engine thread needs that lock to finish its pass, so
  // joining while holding it would deadlock.
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_lock);
  m_mailbox = nullptr;
  m_stop.close();
  m_wake.close();
  // A read still running here is dropped without an answer, so the unit has to be told separately
  // that it is over.
  if (m_read && m_read->state == ReadState::running && m_unit) m_unit->setBulkReadActive(false);
  m_read.reset();
  m_data = DataState::free;
  m_staged = 0;
  m_wakePending = false;
  m_settled.notify_all();
}

void BulkReadEngine::attach(std::shared_ptr<ServiceUnit> unit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_unit = std::move(unit);
  wakeLocked();
}

void BulkReadEngine::detach() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Must come before m_unit is released, because finishLocked() tells the unit. A
  // return-immediately read stays in m_read as removed until its owner collects that status.
  if (m_read && m_read->state == ReadState::running) finishLocked(ReadState::removed);
  if (m_unit) m_unit->setBulkReadActive(false);
  m_unit.reset();
  // The feeder may still be sending lines of the last swipe. The flag makes appendSwipe() ignore
  // them until endSwipe() or the next beginSwipe().
  if (!m_swipes.empty() && !m_swipes.back().ended) m_dropOpen = true;
  m_swipes.clear();
  m_staged = 0;
  m_finger = false;
  wakeLocked();
}

void BulkReadEngine::queueSwipe(std::vector<uint8_t> lines) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_swipes.push_back(Swipe{std::move(lines), true});
  wakeLocked();
}

void BulkReadEngine::beginSwipe() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_dropOpen = false;
  m_swipes.push_back(Swipe{});
  wakeLocked();
}

void BulkReadEngine::appendSwipe(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_dropOpen || m_swipes.empty() || m_swipes.back().ended || bytes == nullptr) return;
  std::vector<uint8_t>& to = m_swipes.back().bytes;
  to.insert(to.end(), bytes, bytes + length);
  wakeLocked();
}

void BulkReadEngine::endSwipe() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The swipe being ended has already left the queue, so the flag is cleared and no queued swipe
  // is touched.
  if (m_dropOpen) {
    m_dropOpen = false;
    return;
  }
  if (!m_swipes.empty()) m_swipes.back().ended = true;
  wakeLocked();
}

void BulkReadEngine::setFinger(bool on) {
  std::lock_guard<std::mutex> lock(m_lock);
  // No wake is needed: the flag is read when a short read asks for idle lines, so the next such
  // read sees it.
  m_finger = on;
}

bool BulkReadEngine::fingerOn() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_finger;
}

size_t BulkReadEngine::queuedSwipes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_swipes.size();
}

int32_t BulkReadEngine::abort(uint32_t token) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_read) return status::OK;
  // A foreign token can't stop a running read, but it gets OK when that read has ended, and the
  // result stays collectable.
  if (m_read->token != token) return m_read->state == ReadState::running ? status::printErrorBusy : status::OK;
  if (m_read->state == ReadState::running) {
    // What is left of the swipe it was reading goes with it.
    if (m_read->started && !m_swipes.empty()) {
      // Appends go to the back of the queue, so later lines belong to the front swipe only if it
      // is also the back. With two swipes queued, further lines are the second one's and must get
      // through.
      if (!m_swipes.front().ended) m_dropOpen = m_swipes.size() == 1;
      m_swipes.pop_front();
      m_staged = 0;
    }
    // A synchronous reader gets its cancelled answer here and m_read is already empty afterwards;
    // a return-immediately read is freed by the reset below.
    finishLocked(ReadState::aborted);
  }
  m_read.reset();
  if (m_data == DataState::result) m_data = DataState::free;
  wakeLocked();
  return status::OK;
}

bool BulkReadEngine::active() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_read && m_read->state == ReadState::running;
}

void BulkReadEngine::setFault(Fault fault, uint32_t extraBytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_fault = fault;
  // Zero for the other faults, so finishLocked() can test m_extra alone.
  m_extra = fault == Fault::overlong ? extraBytes : 0;
  wakeLocked();
}

std::string BulkReadEngine::stateLine() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string state = "idle";
  if (m_read) {
    if (m_read->state != ReadState::running)
      state = "done";
    else
      state = m_read->started ? "streaming" : "waiting";
  }
  std::string line = state;
  line += " reads ";
  line += std::to_string(m_readsStarted);
  line += " answers ";
  line += std::to_string(m_answers);
  line += " queued ";
  line += std::to_string(m_swipes.size());
  return line;
}

bool BulkReadEngine::waitSettled(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  // The engine thread notifies at the end of each pass and stop() once more; the predicate is
  // evaluated with m_lock held.
  return m_settled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return settledLocked(); });
}

bool BulkReadEngine::settledLocked() const {
  if (!m_thread.joinable()) return true;
  if (m_wakePending) return false;
  if (m_swipes.empty()) return true;
  const Swipe& front = m_swipes.front();
  const uint32_t available = static_cast<uint32_t>(std::min<size_t>(front.bytes.size(), kBulkDataMax));
  // A running read is settled once it has all it may take of what came: with 500 bytes queued and
  // a limit of 300, 300 delivered is enough.
  if (m_read && m_read->state == ReadState::running) return m_read->delivered >= std::min(available, m_read->limit);
  if (m_data == DataState::delivered) return false;  // waits for the reader to finish its copy
  // An uncollected result occupies the data area, so nothing more can be written until it is
  // collected, aborted or replaced.
  return m_data != DataState::free || m_staged >= available;
}

// Call with m_lock held. The flag keeps waitSettled() from trusting the state before the engine
// has looked at the change; it is set even when the event doesn't exist yet.
void BulkReadEngine::wakeLocked() {
  m_wakePending = true;
  if (m_wake.isValid()) m_wake.set();
}

void BulkReadEngine::run() {
  for (;;) {
    uint32_t timeout;
    bool barrier;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Both values are worked out under m_lock, but the wait itself runs without it so that
      // feeders and abort() aren't held up.
      timeout = waitTimeoutLocked();
      // After a 103 the reader copies out of the block while it holds serviceMutex; once it
      // lets go (or sends anything new) the block is free for the next swipe.
      barrier = m_data == DataState::delivered && !m_swipes.empty();
    }
    const platform::WaitableObject* objects[] = {&m_stop, &m_objects.bulkRead, &m_wake, &m_serviceMutex};
    // The service mutex is last in the list and is waited on only when a swipe needs the space, so
    // the engine doesn't otherwise compete with clients for it.
    const platform::WaitResult r = platform::waitAny(objects, barrier ? 4 : 3, timeout);
    if (r.status == platform::WaitStatus::failed) return;
    if (r.acquired() && r.index == 0) return;
    if (r.acquired() && r.index == 3) {
      // Getting the mutex is merely the sign that the reader has let go, so it is given back at
      // once.
      m_serviceMutex.unlock();
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_data == DataState::delivered) m_data = DataState::free;
    }
    if (r.acquired() && r.index == 1) {
      // Reset before the mailbox is read: a request signalled during handling then sets the event
      // again, where a later reset would lose it.
      m_objects.bulkRead.reset();
      handleRequest();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared under the same lock hold as the pump, so anything fed afterwards raises it again.
    // This part also runs after a plain timeout, which is how an expired deadline gets noticed.
    m_wakePending = false;
    pumpLocked();
    m_settled.notify_all();
  }
}

uint32_t BulkReadEngine::waitTimeoutLocked() const {
  if (!m_read || m_read->state != ReadState::running || m_read->deadline == 0) return platform::kInfinite;
  const uint64_t now = platform::tickCount64();
  if (now >= m_read->deadline) return 0;
  // Cutting a very long wait is harmless: the early wake finds the deadline not reached and the
  // loop waits for the rest.
  return static_cast<uint32_t>(std::min<uint64_t>(m_read->deadline - now, 0x7FFFFFFFu));
}

void BulkReadEngine::handleRequest() {
  BulkReadHeader request{};
  m_mailbox->Lock();
  m_mailbox->Read(&request, kBulkHeaderSize, nullptr, 0);
  m_mailbox->Unlock();

  std::lock_guard<std::mutex> lock(m_lock);
  // A new request means whoever copied the last answer out is done with it.
  if (m_data == DataState::delivered) m_data = DataState::free;
  if (request.unitNumber != m_slot) {
    answer(request, status::invalidParameter, 0, request.readToken, false);
    return;
  }
  if (request.kind == kCollectRead) {
    if (!m_read || request.readToken != m_read->token) {
      answer(request, status::operationCancelled, 0, request.readToken, false);
      return;
    }
    Read& read = *m_read;
    if (read.state == ReadState::running) {
      answer(request, status::printPending, 0, read.token, false);
      return;
    }
    const int32_t st = statusOf(read.state);
    answer(request, st, st == status::printReady ? read.delivered + read.announced : 0, read.token, false);
    if (st == status::printReady) m_data = DataState::delivered;
    // A finished read can be collected once; a second request with the same token gets
    // operationCancelled.
    m_read.reset();
    return;
  }
  if (request.kind != kStartRead) {
    answer(request, status::invalidParameter, 0, request.readToken, false);
    return;
  }
  if (m_read && m_read->state == ReadState::running) {
    // The start time is checked along with the process ID, since the system may give a dead
    // client's ID to a new process.
    if (platform::processRuns(m_read->ownerPid, m_read->ownerStart)) {
      answer(request, status::printErrorBusy, 0, 0, false);
      return;
    }
    // Nobody is left to collect it: a client that died mid-read must not keep the unit busy.
    if (m_read->started && !m_swipes.empty()) {
      if (!m_swipes.front().ended) m_dropOpen = m_swipes.size() == 1;
      m_swipes.pop_front();
    }
    m_staged = 0;
    finishLocked(ReadState::aborted);
  }
  if (!m_unit) {
    answer(request, status::noSensor, 0, 0, false);
    return;
  }

  // An earlier read left uncollected is replaced: its token now names nothing.
  m_read.reset();
  m_data = DataState::free;
  ++m_readsStarted;
  // Zero is skipped on wrap-around (0xFFFFFFFF is followed by 1), because replies that name no
  // read carry token 0.
  if (++m_nextToken == 0) ++m_nextToken;
  uint64_t limit = std::min(request.bufferLength, kBulkDataMax);
  // Multiplied in 64 bits, since a large line count times the line size could wrap in 32 bits and
  // yield a limit that is far too small.
  if (request.maxScanLines > 0) limit = std::min<uint64_t>(limit, uint64_t{request.maxScanLines} * kLineBytes);

  if (request.maxScanLines > 0 && request.maxScanLines <= kShortReadLines) {
    // The lines are in the mailbox before the answer signals the client. No Read is created, so
    // the token in this answer can't be collected later.
    const uint32_t bytes = idleLinesLocked(request.maxScanLines, static_cast<uint32_t>(limit));
    answer(request, status::printReady, bytes, m_nextToken, false);
    m_data = DataState::delivered;
    return;
  }

  auto read = std::make_unique<Read>();
  read->token = m_nextToken;
  read->limit = static_cast<uint32_t>(limit);
  read->synchronous = request.returnImmediately == 0;
  read->request = request;
  read->ownerPid = request.processID;
  if (!platform::processStartTime(request.processID, &read->ownerStart)) read->ownerStart = 0;
  if (request.timeoutMs != 0) read->deadline = platform::tickCount64() + request.timeoutMs;
  m_read = std::move(read);
  m_unit->setBulkReadActive(true);
  // The client gets its token before any data is looked at. If a complete swipe is already staged,
  // the pump below may end the read at once and the first collect finds it done.
  if (!m_read->synchronous) answer(request, status::printPending, 0, m_read->token, false);
  pumpLocked();
}

// Call with m_lock held. First feeds the running read and checks its deadline, then, if no read
// runs, stages the front swipe for the next one. Repeating it without new input copies nothing
// twice, as read.delivered and m_staged record what is in place.
void BulkReadEngine::pumpLocked() {
  if (m_mailbox == nullptr) return;
  if (m_read && m_read->state == ReadState::running) {
    Read& read = *m_read;
    if (!m_swipes.empty()) {
      Swipe& swipe = m_swipes.front();
      const uint32_t available = static_cast<uint32_t>(std::min<size_t>(swipe.bytes.size(), read.limit));
      if (available > 0) read.started = true;
      // Bytes staged while no read ran are already in place.
      if (m_staged > read.delivered) read.delivered = std::min(m_staged, available);
      if (available > read.delivered) {
        writeData(read.delivered, swipe.bytes.data() + read.delivered, available - read.delivered);
        read.delivered = available;
      }
      m_staged = std::max(m_staged, read.delivered);
      const bool full = read.delivered >= read.limit;
      // An ended swipe without bytes also passes this test and finishes the read as done with zero
      // bytes.
      if (full || (swipe.ended && read.delivered >= swipe.bytes.size())) {
        // A swipe is read once: what did not fit is dropped, as a sensor's full line store.
        if (!swipe.ended) m_dropOpen = m_swipes.size() == 1;
        m_swipes.pop_front();
        m_staged = 0;
        finishLocked(ReadState::done);
      }
    }
    // m_read is tested afresh because finishLocked() above frees a synchronous read, after which
    // the reference taken earlier must not be used.
    if (m_read && m_read->state == ReadState::running && m_read->deadline != 0 &&
        platform::tickCount64() >= m_read->deadline) {
      if (m_read->started) {
        if (!m_swipes.empty()) {
          if (!m_swipes.front().ended) m_dropOpen = m_swipes.size() == 1;
          m_swipes.pop_front();
        }
        m_staged = 0;
        finishLocked(ReadState::done);
      } else {
        finishLocked(ReadState::timedOut);
      }
    }
  }
  // A read that has just finished with data leaves m_data at result or delivered, so this pass
  // doesn't write the next swipe over it.
  if ((!m_read || m_read->state != ReadState::running) && m_data == DataState::free && !m_swipes.empty()) {
    const Swipe& swipe = m_swipes.front();
    const uint32_t available = static_cast<uint32_t>(std::min<size_t>(swipe.bytes.size(), kBulkDataMax));
    if (available > m_staged) {
      writeData(m_staged, swipe.bytes.data() + m_staged, available - m_staged);
      m_staged = available;
    }
  }
}

// Needs m_lock and a non-null m_read. A synchronous read is answered and freed here, so callers
// must drop their references; a return-immediately read stays with its final state.
void BulkReadEngine::finishLocked(ReadState state) {
  Read& read = *m_read;
  read.state = state;
  if (m_unit) m_unit->setBulkReadActive(false);
  if (state == ReadState::done && m_extra > 0) {
    // The overlong fault: filler behind the data, announced as read.
    const uint32_t room = kBulkDataMax - std::min(read.delivered, kBulkDataMax);
    const uint32_t extra = std::min(m_extra, room);
    std::vector<uint8_t> filler(extra, kOverlongFiller);
    writeData(read.delivered, filler.data(), extra);
    // The full extra is announced even where less filler fits. With a data area of 2920000 bytes,
    // 2919000 delivered and 5000 extra, 1000 filler bytes are written but 2924000 are reported.
    read.announced = m_extra;
  }
  if (!read.synchronous) {
    if (state == ReadState::done) m_data = DataState::result;
    return;
  }
  const int32_t st = statusOf(state);
  answer(read.request, st, st == status::printReady ? read.delivered + read.announced : 0, read.token, true);
  if (st == status::printReady) m_data = DataState::delivered;
  m_read.reset();
}

// Callers hold m_lock, which guards the counter and the fault; the mailbox lock is taken inside
// it. Without onlyIfCurrent the header is overwritten unconditionally.
void BulkReadEngine::answer(const BulkReadHeader& request, int32_t st, uint32_t bytesRead, uint32_t token,
                            bool onlyIfCurrent) {
  if (m_fault == Fault::mute || m_mailbox == nullptr) return;
  BulkReadHeader reply = request;  // unit, process and thread echo the requester
  reply.status = st;
  reply.bytesRead = bytesRead;
  reply.readToken = token;
  if (m_fault == Fault::foreign) reply.threadID ^= 0x5A5Au;
  if (m_fault == Fault::pending && request.returnImmediately == 0) {
    reply.status = status::printPending;
    reply.bytesRead = 0;
  }
  m_mailbox->Lock();
  bool current = true;
  if (onlyIfCurrent) {
    // A late answer must not overwrite a request that came after the reader gave up.
    BulkReadHeader now{};
    m_mailbox->Read(&now, kBulkHeaderSize, nullptr, 0);
    // A synchronous read got no earlier reply, so the mailbox still holds its exact request unless
    // a newer header replaced it.
    current = std::memcmp(&now, &request, kBulkHeaderSize) == 0;
  }
  if (current) m_mailbox->Write(&reply, kBulkHeaderSize, nullptr, 0);
  m_mailbox->Unlock();
  if (current) {
    ++m_answers;
    // Signalled after the header is written and the mailbox unlocked, so the woken client finds
    // the reply complete.
    m_objects.bulkReadAvailable.set();
  }
}

void BulkReadEngine::writeData(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  // Besides skipping empty writes, this keeps the subtraction below from wrapping. A write that
  // starts inside the area but runs past its end is cut short.
  if (length == 0 || offset >= kBulkDataMax) return;
  m_mailbox->Lock();
  m_mailbox->Write(bytes, std::min(length, kBulkDataMax - offset), nullptr, kBulkHeaderSize + offset);
  m_mailbox->Unlock();
}

// Needs m_unit set, which handleRequest() checks first. Returns the byte count to announce, which
// under the overlong fault can exceed what was written.
uint32_t BulkReadEngine::idleLinesLocked(uint32_t lines, uint32_t limit) {
  const uint32_t extra = m_fault == Fault::overlong ? m_extra : 0;
  const uint32_t written = std::min(limit + extra, kBulkDataMax);
  // Rounded up to whole lines so the buffer covers every byte written: for 2 lines asked and 3
  // lines plus 1 byte to write, 4 lines are generated.
  const uint32_t count = std::max(lines, (written + kLineBytes - 1) / kLineBytes);
  std::vector<uint8_t> data(size_t{count} * kLineBytes);
  m_unit->idleLines(m_finger, count, data.data());
  writeData(0, data.data(), written);
  // Whatever was staged is overwritten.
  m_staged = 0;
  return limit + extra;
}

}  // namespace zel::service
