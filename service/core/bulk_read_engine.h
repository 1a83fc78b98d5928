// SPDX-License-Identifier: LGPL-2.1-or-later
// BulkReadEngine: the service's end of one unit slot's bulk-read channel. ServiceCore owns one
// per slot (slot n serves "Global\KelvarinBulkReadEvent_n" and its mailbox, whichever unit sits
// there); a unit is attached while it is in the slot.
//
// What a client sees (header fields as the library writes them):
// - kind 0 starts a read. maxScanLines 1 to 21 (baselines, finger position, single lines) is
//   answered at once (103) with the unit's current idle lines. Longer reads, and 0 ("as many as
//   come"), wait for a queued swipe: a synchronous read is answered when it ends, a
//   return-immediately read at once with 104 and goes on in the background. A read delivers at
//   most bufferLength bytes (never more than 2920000) and at most maxScanLines lines; it ends
//   with the swipe, or when that much has come. timeoutMs (0 = no limit) bounds the wait: with
//   no line yet the read ends with 106, otherwise with 103 and what came.
// - kind 1 collects the read named by readToken, at once: 104 while it runs, 103 with the data
//   when done, 106 when no swipe came; 139 after an abort, or for a token that names no read.
// - A start while a read runs answers 107, unless the process that started that read has ended
//   (its read is dropped then); no unit in the slot answers 114; a removed unit ends its running
//   read with 126. Every answer echoes the requester's unit, process and thread.
//
// Feeding it (any thread):
//   engine.queueSwipe(lines);                      // a whole swipe of raw lines
//   engine.beginSwipe(); engine.appendSwipe(p, n); ... engine.endSwipe();  // lines as they come
//   engine.setFinger(true);                        // idle lines show a resting finger
// Queued swipes wait (in order) for the reads that take them; one read takes one swipe and
// drops what of it does not fit. While no read runs, the next swipe is already written into
// the mailbox, so a read of a finished swipe costs one copy, the client's.
//
// Used by the command thread: abort(token) for request 7, active() for the unit's
// bulkReadActive() (no navigation reports while a read runs). Tests: setFault(mute) stops all
// answers; setFault(overlong, n) announces n bytes more than a read may deliver;
// setFault(foreign) answers as if to another thread; setFault(pending) answers a read told to
// wait as if it still ran (104, no bytes).
//
// Thread-safe. start() after the served objects exist, stop() before they close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "protocol/service_protocol.h"
#include "protocol/vshared_memory.h"
#include "service/core/service_objects.h"

namespace zel::service {

class ServiceUnit;

class BulkReadEngine {
 public:
  // Reads of at most this many lines are answered at once with idle lines.
  static constexpr uint32_t kShortReadLines = 21;
  static constexpr uint32_t kLineBytes = protocol::kBulkLineSize;

  enum class Fault { none, mute, overlong, foreign, pending };

  // `objects` and `serviceMutex` are the slot's served objects; they must exist at start().
  BulkReadEngine(uint32_t slot, UnitObjects& objects, platform::Mutex& serviceMutex);
  ~BulkReadEngine();
  BulkReadEngine(const BulkReadEngine&) = delete;
  BulkReadEngine& operator=(const BulkReadEngine&) = delete;

  bool start();
  void stop();

  // The unit now in the slot, or none (a running read then ends with 126 and the queued swipes
  // and the finger go with the unit).
  void attach(std::shared_ptr<ServiceUnit> unit);
  void detach();

  void queueSwipe(std::vector<uint8_t> lines);
  void beginSwipe();
  void appendSwipe(const uint8_t* bytes, size_t length);
  void endSwipe();
  void setFinger(bool on);
  bool fingerOn() const;
  size_t queuedSwipes() const;

  // Request 7: 100 when the read named by `token` is aborted or no read is left; 107 when
  // another reader's read runs.
  int32_t abort(uint32_t token);

  // A read is running (waiting for or streaming a swipe).
  bool active() const;

  void setFault(Fault fault, uint32_t extraBytes = 0);

  // For the control command: "idle", "waiting", "streaming" or "done", then "reads N" (reads
  // started), "answers N" (headers answered) and "queued N" (swipes waiting).
  std::string stateLine() const;

  // Until the engine has written everything queued so far into the mailbox that it may write
  // now (benchmarks and tests wait on this instead of sleeping); false after timeoutMs.
  bool waitSettled(uint32_t timeoutMs) const;

 private:
  enum class ReadState { running, done, timedOut, aborted, removed };
  enum class DataState { free, result, delivered };

  struct Swipe {
    std::vector<uint8_t> bytes;
    bool ended = false;
  };

  struct Read {
    uint32_t token = 0;
    uint32_t limit = 0;        // bytes it may deliver (the overlong fault adds to it)
    uint32_t announced = 0;    // extra bytes announced beyond what was written (overlong)
    uint32_t delivered = 0;    // bytes written behind the header
    uint64_t deadline = 0;     // tickCount64; 0 = none
    bool started = false;      // a swipe's first line came
    bool synchronous = false;  // the answer waits for the end
    uint32_t ownerPid = 0;     // the process that started it, and when that process started
    uint64_t ownerStart = 0;
    ReadState state = ReadState::running;
    protocol::BulkReadHeader request{};  // as the client wrote it (for the late answer)
  };

  static int32_t statusOf(ReadState state);
  void run();
  bool settledLocked() const;
  void wakeLocked();
  void handleRequest();
  void pumpLocked();
  void finishLocked(ReadState state);
  void answer(const protocol::BulkReadHeader& request, int32_t status, uint32_t bytesRead,
              uint32_t token, bool onlyIfCurrent);
  void writeData(uint32_t offset, const uint8_t* bytes, uint32_t length);
  uint32_t idleLinesLocked(uint32_t lines, uint32_t limit);
  uint32_t waitTimeoutLocked() const;

  const uint32_t m_slot;
  UnitObjects& m_objects;
  VSharedMemory* m_mailbox = nullptr;  // the slot's, while started
  platform::Mutex& m_serviceMutex;
  platform::Event m_stop;
  platform::Event m_wake;
  std::thread m_thread;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_settled;
  std::shared_ptr<ServiceUnit> m_unit;
  std::deque<Swipe> m_swipes;
  uint32_t m_staged = 0;  // bytes of the front swipe already behind the header
  bool m_finger = false;
  std::unique_ptr<Read> m_read;
  DataState m_data = DataState::free;
  Fault m_fault = Fault::none;
  uint32_t m_extra = 0;
  uint32_t m_nextToken = 0;
  uint64_t m_readsStarted = 0;
  uint64_t m_answers = 0;
  bool m_wakePending = false;  // fed or changed since the engine thread last looked
  bool m_dropOpen = false;     // the open swipe was dropped: its further lines go too
};

}  // namespace zel::service
