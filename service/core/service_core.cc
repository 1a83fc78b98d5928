// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/service_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "protocol/status_codes.h"
#include "service/core/kx7_unit.h"

namespace zel::service {
namespace {

using namespace protocol;

// Requests 3-8, 13-15 and 18 address a unit that must be present.
std::shared_ptr<ServiceUnit> unitFor(UnitTable& units, ServiceRequest& r) {
  // The shared pointer keeps the unit alive for the whole request, even if another thread removes
  // it from the table meanwhile. On null the status is already set, so handlers just return.
  auto unit = units.get(r.in.unitNumber);
  if (!unit) r.out.status = status::noSensor;
  return unit;
}

// Copies the record byte for byte, so T must be trivially copyable and fit in rPayload. lengthOut
// matters as much as the bytes: serveOne copies only that many to the client.
template <class T>
void replyRecord(ServiceRequest& r, const T& record) {
  std::memcpy(r.out.rPayload, &record, sizeof record);
  r.out.lengthOut = sizeof record;
}

}  // namespace

ServiceCore::ServiceCore()
    : m_in(std::make_unique<CommandBlock>()), m_out(std::make_unique<CommandBlock>()) {
  m_mouse.supported = 1;
  m_mouse.tapInterval = 200;
  m_mouse.doubleClickInterval = 500;
  m_mouse.autoRepeatRate = 100;
  m_units.registerKind(Kx7Unit::kKindName, [](uint32_t unit) { return std::make_shared<Kx7Unit>(unit); });
  m_units.registerKind("flex", [](uint32_t unit) { return std::make_shared<Kx7Unit>(unit, flexKx7Geometry()); });
  for (uint32_t u = 0; u < kMaxUnits; ++u)
    m_bulk[u] = std::make_unique<BulkReadEngine>(u, m_objects.units[u], m_objects.serviceMutex);
  // A sensor scanning a swipe makes no navigation reports.
  m_navigation.setReadProbe([this](uint32_t unit) { return bulkReadActive(unit); });
  installHandlers();
  // Started last, because the thread uses the unit table and the bulk-read engines set up above.
  // It lives as long as the core and is not tied to start() and stop().
  m_replugThread = std::thread([this] { replugThread(); });
}

ServiceCore::~ServiceCore() {
  stop();
  {
    // The flag is set under the lock so that the replug thread cannot miss it between testing it
    // and going to sleep. The join must come before the members the thread uses are destroyed.
    std::lock_guard<std::mutex> lock(m_replugLock);
    m_replugStop = true;
  }
  m_replugWake.notify_all();
  if (m_replugThread.joinable()) m_replugThread.join();
}

bool ServiceCore::start(std::string* error) {
  std::lock_guard<std::mutex> lock(m_lifecycleLock);
  if (m_running.load()) return true;
  std::string why;
  if (!m_objects.create(&why)) {
    if (error) *error = why;
    m_objects.close();
    return false;
  }
  NavigationProducer::prepareQueue(*m_objects.navMailbox);
  // Objects may survive an earlier run in clients that still hold them: a stop left the
  // counters raised and the send event set (the thread then serves whatever the block holds,
  // which no client waits for). Clients may send again once the shutdown counter drops, so
  // that goes last; a request sent before the thread runs keeps the event set and is served.
  m_objects.inSuspendCount->exchange(0);
  m_suspended.store(false);
  m_stopping.store(false);
  for (uint32_t u = 0; u < kMaxUnits; ++u) {
    if (!m_bulk[u]->start()) {
      for (auto& engine : m_bulk) engine->stop();
      if (error) {
        *error = "cannot start the bulk reads of unit ";
        error->append(1, static_cast<char>('0' + u));
      }
      m_objects.close();
      return false;
    }
    // Connects units that were inserted while the service was stopped. The unit must learn of its
    // engine before attach(), since the move leaves the local pointer empty. For an empty slot
    // attach() gets null.
    auto unit = m_units.get(u);
    if (unit) unit->setBulkReads(m_bulk[u].get());
    m_bulk[u]->attach(std::move(unit));
  }
  m_running.store(true);
  m_simulations.start();
  m_thread = std::thread([this] { commandThread(); });
  m_objects.serviceShutdown->exchange(0);
  return true;
}

void ServiceCore::stop() {
  std::lock_guard<std::mutex> lock(m_lifecycleLock);
  // The exchange lets one stop do the work; a further call, such as the destructor's after an
  // explicit stop, returns here.
  if (!m_running.exchange(false)) return;
  // Clients stop sending first; a request already waiting gets no answer and times out.
  m_objects.serviceShutdown->exchange(1);
  // The command thread waits on the send event alone (the cheapest wake-up); a stop wakes it
  // through that event.
  m_stopping.store(true);
  m_objects.sendCommand.set();
  // The command thread waits on and reads from m_objects, so it must have ended before close()
  // below.
  if (m_thread.joinable()) m_thread.join();
  // A swipe still being made would queue on a stopped engine.
  m_simulations.stop();
  for (auto& engine : m_bulk) engine->stop();
  // Calls signalAll() directly: m_running is already false, so notifyChange() would do nothing.
  // Clients must be woken before clear() drops their events.
  m_notifications.signalAll();
  m_notifications.clear();
  m_objects.close();
}

bool ServiceCore::insertUnit(uint32_t unit, const std::string& kind) {
  if (!m_units.insert(unit, kind)) return false;
  if (auto u = m_units.get(unit)) {
    u->setBulkReads(m_bulk[unit].get());
    m_bulk[unit]->attach(std::move(u));
  }
  // The counter goes up before the clients are woken, so one that asks for the sensor map on its
  // event finds the new count.
  m_updateCounter.fetch_add(1);
  notifyChange();
  return true;
}

bool ServiceCore::removeUnit(uint32_t unit) {
  // Taken before the removal, because the table no longer hands the unit out afterwards and its
  // engine pointer still has to be cleared.
  auto gone = m_units.get(unit);
  if (!m_units.remove(unit)) return false;
  // A read that runs on it ends with 126.
  m_bulk[unit]->detach();
  if (gone) gone->setBulkReads(nullptr);
  m_updateCounter.fetch_add(1);
  notifyChange();
  return true;
}

// Takes the unit out now and hands the same object to the replug thread, so it comes back with the
// state it holds. The list entry owns it meanwhile. A delay of 300 at tick 10000 makes it due at
// 10300.
bool ServiceCore::replugUnit(uint32_t unit, uint32_t delayMs) {
  std::shared_ptr<ServiceUnit> gone = m_units.get(unit);
  if (!gone || !removeUnit(unit)) return false;
  {
    std::lock_guard<std::mutex> lock(m_replugLock);
    m_replugs.emplace_back(platform::tickCount64() + delayMs, std::move(gone));
  }
  m_replugWake.notify_all();
  return true;
}

void ServiceCore::replugThread() {
  std::unique_lock<std::mutex> lock(m_replugLock);
  while (!m_replugStop) {
    if (m_replugs.empty()) {
      m_replugWake.wait(lock);
      continue;
    }
    const uint64_t now = platform::tickCount64();
    // Delays differ, so the entry added first need not be due first. If the earliest is due at
    // 10300 and it is 10100 now, the thread sleeps 200 ms; an early wake-up, by a new entry or a
    // spurious one, just runs the search again.
    auto due = std::min_element(m_replugs.begin(), m_replugs.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
    if (due->first > now) {
      m_replugWake.wait_for(lock, std::chrono::milliseconds(due->first - now));
      continue;
    }
    std::shared_ptr<ServiceUnit> unit = std::move(due->second);
    m_replugs.erase(due);
    // The unit is moved out and its entry erased before the lock is dropped, since other threads
    // may then grow the list and invalidate the iterator. If put() refuses the unit, it is not
    // tried again.
    lock.unlock();
    if (m_units.put(unit)) {
      const uint32_t slot = unit->unitNumber() % kMaxUnits;
      unit->setBulkReads(m_bulk[slot].get());
      m_bulk[slot]->attach(unit);
      m_updateCounter.fetch_add(1);
      notifyChange();
    }
    lock.lock();
  }
}

// Works only on a running service that is not yet suspended, so a repeated call changes no
// counter. The shared count rises under the gate, and clients are told only after the gate is
// released.
bool ServiceCore::suspend() {
  std::lock_guard<std::mutex> lock(m_lifecycleLock);
  if (!m_running.load() || m_suspended.load()) return false;
  if (!m_objects.gate.lock(platform::kInfinite).acquired()) return false;
  m_objects.inSuspendCount->increment();
  m_suspendCounter.fetch_add(1);
  m_suspended.store(true);
  m_objects.gate.unlock();
  notifyChange();
  return true;
}

bool ServiceCore::resume() {
  std::lock_guard<std::mutex> lock(m_lifecycleLock);
  if (!m_running.load() || !m_suspended.load()) return false;
  if (!m_objects.gate.lock(platform::kInfinite).acquired()) return false;
  // Sets the count to zero rather than lowering it by one, so resuming clears it whatever value it
  // had reached.
  m_objects.inSuspendCount->exchange(0);
  m_objects.suspendResumeCount->increment();
  m_resumeCounter.fetch_add(1);
  m_suspended.store(false);
  m_objects.gate.unlock();
  notifyChange();
  return true;
}

bool ServiceCore::reportTTA(uint32_t unit) {
  // Holding the lifecycle lock keeps stop() from closing the event between the running check and
  // the set().
  std::lock_guard<std::mutex> lock(m_lifecycleLock);
  auto u = m_units.get(unit);
  if (!m_running.load() || !u || !u->ttaListening()) return false;
  m_objects.units[unit].tta.set();
  return true;
}

bool ServiceCore::bulkReadActive(uint32_t unit) const noexcept {
  // The range test comes first and guards the array index, so an unknown unit number simply counts
  // as not reading.
  return unit < kMaxUnits && m_bulk[unit]->active();
}

MouseEmulationSettings ServiceCore::mouseSettings() const {
  std::lock_guard<std::mutex> lock(m_mouseLock);
  return m_mouse;
}

// With units 0 and 2 present, one registered client and 12 answered requests this gives "running
// units 0,2 suspended 0 clients 1 requests 12". Without units the list is "-".
std::string ServiceCore::statusLine() const {
  std::string units;
  for (uint32_t u = 0; u < kMaxUnits; ++u) {
    if (!m_units.get(u)) continue;
    if (!units.empty()) units += ',';
    units += static_cast<char>('0' + u);
  }
  return std::string(m_running.load() ? "running" : "stopped") + " units " + (units.empty() ? "-" : units) +
         " suspended " + (m_suspended.load() ? "1" : "0") + " clients " +
         std::to_string(m_notifications.size()) + " requests " + std::to_string(m_served.load());
}

void ServiceCore::fillMap(SensorMap* map) const {
  m_units.fillMap(map);
  map->suspendCounter = m_suspendCounter.load();
  map->resumeCounter = m_resumeCounter.load();
  map->sensorUpdateCounter = m_updateCounter.load();
}

void ServiceCore::notifyChange() {
  if (m_running.load()) m_notifications.signalAll();
}

// The handlers run on the command thread, called from serveOne through the dispatcher, and leave
// their answer in r.out. They capture this, so they must not outlive the core.
void ServiceCore::installHandlers() {
  CommandDispatcher& d = m_dispatcher;
  d.set(kSendCommand, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) u->command(r);
  });
  d.set(kSendIOCTL, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) u->ioctl(r);
  });
  d.set(kEnumerateUnits, [this](ServiceRequest& r) {
    r.out.unitNumber = m_units.count();
    r.out.status = status::OK;
  });
  d.set(kCheckUnit, [this](ServiceRequest& r) {
    if (unitFor(m_units, r)) r.out.status = status::printReady;
  });
  d.set(kOpenUnit, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      // Bytes the client did not send count as 0: a payload of one byte sets disable and leaves
      // openB at 0.
      const uint8_t disable = r.in.lengthIn > 0 ? r.in.payload[0] : 0;
      const uint8_t openB = r.in.lengthIn > 1 ? r.in.payload[1] : 0;
      r.out.status = u->open(disable, openB);
    }
  });
  d.set(kCloseUnit, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) r.out.status = u->close();
  });
  d.set(kResetUnit, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      r.out.status = u->reset();
      // Only a successful reset of a unit that asks for a delay takes it off the table. The local
      // pointer keeps it valid here, and the client still gets the OK.
      if (r.out.status == status::OK && u->replugAfterResetMs() > 0)
        replugUnit(r.in.unitNumber, u->replugAfterResetMs());
    }
  });
  d.set(kBulkReadAbort, [this](ServiceRequest& r) {
    if (unitFor(m_units, r)) r.out.status = m_bulk[r.in.unitNumber]->abort(r.in.readToken);
  });
  d.set(kGetSensorInfo, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      if (!u->sensorInfoAvailable()) {
        r.out.status = status::versionReadFailed;
        return;
      }
      SensorInfoRecord info;
      u->sensorInfo(&info);
      replyRecord(r, info);
      r.out.status = status::OK;
    }
  });
  d.set(kAddNotificationClient, [this](ServiceRequest& r) {
    NotificationParams params{};
    std::string name;
    // The registration is tied to the process ID in the request, and add() refuses an owner that
    // does not run.
    if (!m_notifications.add(r.in.processID, &params.opaqueHandle, &name)) {
      r.out.status = status::failed;
      return;
    }
    std::snprintf(params.eventName, sizeof params.eventName, "%s", name.c_str());
    replyRecord(r, params);
    r.out.status = status::OK;
  });
  d.set(kRemoveNotificationClient, [this](ServiceRequest& r) {
    NotificationParams params{};
    // A payload that is too short leaves the handle at 0. Tokens start at 1, so remove() finds
    // nothing and the client gets invalidParameter.
    if (r.in.lengthIn >= sizeof params) std::memcpy(&params, r.in.payload, sizeof params);
    r.out.status =
        m_notifications.remove(params.opaqueHandle) ? status::OK : status::invalidParameter;
  });
  d.set(kGetSensorMap, [this](ServiceRequest& r) {
    SensorMap map;
    fillMap(&map);
    replyRecord(r, map);
    r.out.status = status::OK;
  });
  d.set(kAddTTAListener, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      u->addTTAListener();
      r.out.status = status::OK;
    }
  });
  d.set(kRmvTTAListener, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      u->removeTTAListener();
      r.out.status = status::OK;
    }
  });
  d.set(kGetSensorBaselines, [this](ServiceRequest& r) {
    if (auto u = unitFor(m_units, r)) {
      SensorBaselines b;
      u->baselines(&b);
      replyRecord(r, b);
      r.out.status = status::OK;
    }
  });
  d.set(kSetMouseEmulationSettings, [this](ServiceRequest& r) {
    MouseEmulationSettings in{};
    // Tested before the copy, so a short request leaves the current settings untouched.
    if (r.in.lengthIn < sizeof in) {
      r.out.status = status::invalidParameter;
      return;
    }
    std::memcpy(&in, r.in.payload, sizeof in);
    std::lock_guard<std::mutex> lock(m_mouseLock);
    // `supported` and the service's own words stay the service's.
    m_mouse.emulating = in.emulating && m_mouse.supported ? 1 : 0;
    m_mouse.tapInterval = in.tapInterval;
    m_mouse.doubleClickInterval = in.doubleClickInterval;
    m_mouse.autoRepeatRate = in.autoRepeatRate;
    r.out.status = status::OK;
  });
  d.set(kGetMouseEmulationSettings, [this](ServiceRequest& r) {
    replyRecord(r, mouseSettings());
    r.out.status = status::OK;
  });
  d.set(kBulkReadOK, [this](ServiceRequest& r) {
    if (unitFor(m_units, r))
      r.out.status = m_suspended.load() ? status::operationCancelled : status::OK;
  });
}

void ServiceCore::commandThread() {
  for (;;) {
    const platform::WaitResult r = m_objects.sendCommand.wait(platform::kInfinite);
    if (m_stopping.load() || r.status != platform::WaitStatus::signaled) return;
    // Reset before serving, not after: a request that arrives while this one is served sets the
    // event again and gets its own pass. A reset afterwards would wipe out that signal.
    m_objects.sendCommand.reset();
    serveOne();
  }
}

// Works on private copies of the request and the reply, so the shared block is unlocked while a
// handler runs, however long that takes.
void ServiceCore::serveOne() {
  CommandBlock& in = *m_in;
  CommandBlock& out = *m_out;
  VSharedMemory& block = m_objects.commandReply;
  block.Lock();
  block.Read(&in, kCommandHeadSize, nullptr, 0);
  // The length comes from the client and is cut to the size of the payload before it is used for
  // the read. The cut value is stored back, so handlers see a length that matches the buffer.
  const uint32_t lengthIn = in.lengthIn < kPayloadSize ? in.lengthIn : kPayloadSize;
  in.lengthIn = lengthIn;
  if (lengthIn > 0) block.Read(in.payload, lengthIn, nullptr, kCommandHeadSize);
  block.Unlock();
  // The request has been taken in but is dropped here: no handler runs, no reply is written and
  // the served count stays as it is.
  if (m_holdReplies.load()) return;

  m_dispatcher.dispatch(in, out, platform::tickCount());

  block.Lock();
  // A client that timed out may already have put its next request in: a late reply must not
  // overwrite it.
  CommandHead now{};
  block.Read(&now, kCommandHeadSize, nullptr, 0);
  // Sequence number, process and thread together identify the request. If the block now holds
  // sequence 8 while 7 was served, the reply to 7 is discarded, not counted and not signalled.
  const bool current = now.sequenceNumberIn == in.sequenceNumberIn && now.processID == in.processID &&
                       now.threadID == in.threadID;
  if (current) {
    block.Write(&out, kCommandHeadSize, nullptr, 0);
    // Only the used part of each payload is written, so bytes beyond the lengths in the head are
    // leftovers and must not be read as reply data.
    if (out.lengthIn > 0) block.Write(out.payload, out.lengthIn, nullptr, kCommandHeadSize);
    if (out.lengthOut > 0) block.Write(out.rPayload, out.lengthOut, nullptr, offsetof(CommandBlock, rPayload));
  }
  block.Unlock();
  if (current) {
    m_served.fetch_add(1);
    // Set after the whole reply is in the block and the lock is released, so a client that wakes
    // finds it complete.
    m_objects.receiveReply.set();
  }
}

}  // namespace zel::service
