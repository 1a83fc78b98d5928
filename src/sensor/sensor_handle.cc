// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/sensor_handle.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "image/sensor_data.h"
#include "protocol/status_codes.h"
#include "sensor/gpio_command.h"
#include "sensor/sensor_group.h"
#include "sensor/service_presence.h"
#include "protocol/service_protocol.h"
#include "sensor/spi_flash.h"
#include "utility/vlocker.h"
#include "utility/vtrace.h"

namespace zel {

// Gives callers a handle that makes its sensors on demand inside a group it owns, drives two GPIO
// lines that can each blink on a thread of their own, and is tracked in a process-wide list.
// getSensor and insertedEvent build sensors under one handle-class lock, and kill takes the same
// lock to close and delete them after it has stopped the blink threads. The destructor ends with a
// final kill before it gives up the group. Exports reach a listed handle through SensorHandlePin,
// so the list must be created before the first pin and emptied before it is deleted.
std::atomic<VList<_SENSOR_HANDLE>*> gpSensorHandles{nullptr};
std::atomic<VSemaphore*> gpSensorHandlesSemaphore{nullptr};

namespace {

std::atomic<const _SENSOR_HANDLE::ListenerHooks*> gListenerHooks{nullptr};

// Serialises sensor creation and destruction across all handles. Recursive: a sensor's
// destruction may come back through the group while the lock is held.
std::recursive_mutex& handleClassLock() {
  // A function-local static is constructed once, on the first call, even when several threads
  // arrive together, so the lock does not depend on the order in which globals are initialised.
  static std::recursive_mutex lock;
  return lock;
}

// Runs inside setGPOut with the GPIO mutex held, often on a blink thread. getSensor may have to
// make the sensor and then takes the handle-class lock, so the GPIO mutex comes before that lock;
// code that holds the class lock must not wait for the GPIO mutex or for a blink thread.
int32_t sensorGPOutWriter(_SENSOR_HANDLE* handle, uint32_t line, uint8_t value) {
  Sensor* sensor = handle->getSensor();
  if (sensor == nullptr) return handle->getSensorError();
  return sendGPIOCommand(*sensor, line, {value ? protocol::kGPIOSetHigh : protocol::kGPIOSetLow}, nullptr);
}

std::atomic<_SENSOR_HANDLE::GPOutWriter> gGPOutWriter{&sensorGPOutWriter};
std::mutex gFlashLock;

const char* labelOrEmpty(const char* label) { return label != nullptr ? label : ""; }

// Folds only A to Z, whatever the locale. The terminator is tested after the comparison, so
// strings of unequal length differ at the end of the shorter one: "Com" against "com1" matches
// three letters, then compares 0 with '1' and returns false.
bool equalIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char ca = static_cast<unsigned char>(*a);
    const unsigned char cb = static_cast<unsigned char>(*b);
    const unsigned char la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
    const unsigned char lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
    if (la != lb) return false;
    if (ca == 0) return true;
  }
}

}  // namespace

void _SENSOR_HANDLE::setListenerHooks(const ListenerHooks* hooks) noexcept { gListenerHooks.store(hooks); }
void _SENSOR_HANDLE::setGPOutWriter(GPOutWriter writer) noexcept {
  // Null is replaced here, so the stored pointer is never null and setGPOut can call it without a
  // test.
  gGPOutWriter.store(writer != nullptr ? writer : &sensorGPOutWriter);
}

// The position time starts one full cache period in the past. The first getFingerPosition then
// sees an age of at least 21 ms, which is not below kFingerPositionCacheMs, and reads the sensor
// instead of returning the empty cache.
_SENSOR_HANDLE::_SENSOR_HANDLE(const char* commLabel, const char* sensorLabel, uint64_t reserved,
                               uint32_t kinds, int32_t sensorIndex, uint8_t disableFlashUpdate)
    : m_sensorIndex(sensorIndex),
      m_disableFlashUpdate(disableFlashUpdate),
      m_kinds(kinds),
      m_commLabel(labelOrEmpty(commLabel)),
      m_sensorLabel(labelOrEmpty(sensorLabel)),
      m_reserved(reserved),
      m_lastPositionTime(Sensor::tick() - kFingerPositionCacheMs),
      m_gpioMutex(std::make_unique<VMutex>(protocol::kInitSegmentPrefix, "GPIOMutex", true)) {
  for (uint32_t i = 0; i < 2; ++i) {
    m_gpio[i].line = i;
    m_gpio[i].handle = this;
  }
  // When this allocation fails the handle still exists with a null group, which is why the methods
  // below test m_group before they use it. The reference taken here is the one the destructor
  // releases.
  m_group = new (std::nothrow) SensorGroup(1);
  if (m_group == nullptr)
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "_SENSOR_HANDLE::_SENSOR_HANDLE: failed to create SensorGroup");
  else
    m_group->addRef();
  // Registration comes last because events may arrive on the notifier thread as soon as the handle
  // is added, and they need the group and the mutexes. m_registered records that add really ran,
  // so the destructor does not remove a handle that was never added.
  if (const ListenerHooks* hooks = gListenerHooks.load(); hooks != nullptr && hooks->add != nullptr) {
    hooks->add(this, 0);
    m_registered = true;
  }
}

_SENSOR_HANDLE::~_SENSOR_HANDLE() {
  checkGuards("_SENSOR_HANDLE::~_SENSOR_HANDLE");
  // The handle leaves the notifier before its sensors and group go, since insertedEvent works on
  // both.
  if (m_registered) {
    if (const ListenerHooks* hooks = gListenerHooks.load(); hooks != nullptr && hooks->remove != nullptr)
      hooks->remove(this);
  }
  m_ttaListener.reset();
  {
    std::lock_guard lock(gFlashLock);
    m_spiFlash.reset();
  }
  // Must come before the group is released, because kill finds the sensors to delete through the
  // group. With nonRevivable no later getSensor or insertedEvent makes another one.
  kill(nonRevivable);
  if (m_group != nullptr) m_group->release(&m_group);
  m_guard1 = kGuard1Freed;
  m_guard2 = kGuard2Freed;
  ZEL_TRACE(VTRACE_SENSOR, true, "_SENSOR_HANDLE::~_SENSOR_HANDLE(), m_tickSkipped=%lu",
            static_cast<unsigned long>(m_tickSkipped));
}

// A freed value in either guard word is enough to report a freed handle; any other mismatch is
// reported as corruption. The result is traced and returned, and it is up to the caller whether to
// go on.
bool _SENSOR_HANDLE::checkGuards(const char* method) const {
  if (m_guard1 == kGuard1 && m_guard2 == kGuard2) return true;
  if (m_guard1 == kGuard1Freed || m_guard2 == kGuard2Freed)
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "%s - _SENSOR_HANDLE: use of freed _SENSORHANDLE %p",
              method, static_cast<const void*>(this));
  else
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "%s - _SENSOR_HANDLE: use of corrupt _SENSORHANDLE %p",
              method, static_cast<const void*>(this));
  return false;
}

// ---- Events ----

bool _SENSOR_HANDLE::suspendEvent() {
  checkGuards("_SENSOR_HANDLE::suspendEvent");
  return true;
}

bool _SENSOR_HANDLE::resumedEvent() {
  checkGuards("_SENSOR_HANDLE::resumedEvent");
  return true;
}

bool _SENSOR_HANDLE::removedEvent(uint32_t) {
  checkGuards("_SENSOR_HANDLE::removedEvent");
  return true;
}

bool _SENSOR_HANDLE::insertedEvent(uint32_t unit) {
  checkGuards("_SENSOR_HANDLE::insertedEvent");
  // A handle for one fixed index leaves creation to getSensor, which knows its index. Every path
  // of this method returns true, also when no sensor could be made; the reason is then in
  // m_getSensorError.
  if (m_sensorIndex != -1) return true;
  std::lock_guard lock(handleClassLock());
  // A handle on its way out (killed for good) must not grow new sensors.
  if (m_killState.load() != revivable || m_group == nullptr) return true;
  if (m_group->findSensor(unit) != nullptr) return true;
  // The event names a map slot; the factory counts usable entries. Translate by counting the
  // usable entries in front of the slot.
  auto map = std::make_unique<protocol::SensorMap>();
  // The bound keeps the loop below inside the map, since it reads each entry in front of the slot.
  if (unit >= protocol::kMaxUnits || m_group->getSensorMap(map.get()) != status::OK) return true;
  uint32_t skip = 0;
  // Entries holding kEmptyUnit or 8 are not counted. For unit 3 with unit numbers 0, kEmptyUnit
  // and 8 in slots 0 to 2, skip ends as 1, so the factory is asked for the usable entry at index
  // 1.
  for (uint32_t slot = 0; slot < unit; ++slot) {
    const uint32_t u = map->entries[slot].unitNumber;
    if (u != protocol::kEmptyUnit && u != 8) ++skip;
  }
  int32_t error = status::printError;
  Sensor* made = Sensor::factory(m_group, &error, m_commLabel.c_str(), m_sensorLabel.c_str(),
                                 m_reserved, skip, static_cast<uint8_t>(m_kinds),
                                 m_disableFlashUpdate != 0, false);
  m_getSensorError.store(error);
  ZEL_TRACE(VTRACE_SENSOR, true,
            "_SENSOR_HANDLE.insertedEvent(): unitNumber=%lu, created pSensor=%p, m_getSensorError=%lu",
            static_cast<unsigned long>(unit), static_cast<void*>(made), static_cast<unsigned long>(error));
  // A handle whose sensors were all gone takes the new one as its own, so that the next
  // getSensor does not make a second sensor for the same unit.
  if (made != nullptr && m_sensor.load() == nullptr) m_sensor.store(made);
  return true;
}

// ---- Sensors ----

void _SENSOR_HANDLE::traceMade(const char* where, uint32_t index, Sensor* made) {
  (void)where;
  ZEL_TRACE(VTRACE_SENSOR, true,
            "_SENSOR_HANDLE.getSensor(): m_sensorIndex=%lu, created pSensor=%p, m_getSensorError=%lu",
            static_cast<unsigned long>(index), static_cast<void*>(made),
            static_cast<unsigned long>(m_getSensorError.load()));
}

Sensor* _SENSOR_HANDLE::getSensor() {
  checkGuards("_SENSOR_HANDLE::getSensor");
  Sensor* sensor = m_sensor.load();
  // Quick way out without the lock: an existing sensor is returned as it is, and a handle that is
  // no longer revivable gives whatever it has, which is null once kill has finished.
  if (sensor != nullptr || m_killState.load() != revivable) {
    ZEL_TRACE(VTRACE_SENSOR, false, "_SENSOR_HANDLE.getSensor( %lu ): NONE CREATED, m_killState=%d",
              static_cast<unsigned long>(m_sensorIndex), static_cast<int>(m_killState.load()));
    return sensor;
  }
  std::lock_guard lock(handleClassLock());
  // Tested again under the lock, because another thread may have made the sensor or killed the
  // handle while this one waited. Without the second test two threads could each make a sensor for
  // the same unit.
  if (m_sensor.load() != nullptr || m_group == nullptr || m_killState.load() != revivable)
    return m_sensor.load();
  const uint8_t kinds = static_cast<uint8_t>(m_kinds);
  if (m_sensorIndex >= 0) {
    int32_t error = status::printError;
    Sensor* made = Sensor::factory(m_group, &error, m_commLabel.c_str(), m_sensorLabel.c_str(),
                                   m_reserved, static_cast<uint32_t>(m_sensorIndex), kinds,
                                   m_disableFlashUpdate != 0, false);
    m_getSensorError.store(error);
    traceMade("getSensor", static_cast<uint32_t>(m_sensorIndex), made);
    // A null result is stored too, so the next call finds no sensor and tries the factory again.
    // That is how a handle picks up a device that was absent before.
    m_sensor.store(made);
  } else {
    // The service's count is bounded by the map's slots.
    const uint32_t n =
        std::min(m_group->unitsAvailable(m_commLabel.c_str(), m_sensorLabel.c_str()), protocol::kMaxUnits);
    // No units because the service is gone, not because none is plugged in.
    if (n == 0 && serviceReadsStopped()) m_getSensorError.store(status::serviceStopped);
    // Every available unit gets a sensor in the group, and the first one made becomes the handle's
    // own. The error is overwritten on each pass and ends as the result of the last unit, so it
    // explains a failure only when getSensor returns null.
    for (uint32_t i = 0; i < n; ++i) {
      int32_t error = status::printError;
      Sensor* made = Sensor::factory(m_group, &error, m_commLabel.c_str(), m_sensorLabel.c_str(),
                                     m_reserved, i, kinds, m_disableFlashUpdate != 0, false);
      m_getSensorError.store(error);
      traceMade("getSensor", i, made);
      if (made != nullptr && m_sensor.load() == nullptr) m_sensor.store(made);
    }
  }
  return m_sensor.load();
}

void _SENSOR_HANDLE::setKillState(uint32_t killState) {
  m_killState.store(killState);
  ZEL_TRACE(VTRACE_SENSOR, false, "_SENSOR_HANDLE::setKillState( %p, %s )", static_cast<void*>(this),
            killState == revivable ? "revivable" : "nonRevivable");
}

void _SENSOR_HANDLE::kill(uint32_t killState) {
  checkGuards("_SENSOR_HANDLE::kill");
  // The blink threads are stopped before the handle-class lock is taken. A blink thread may be
  // inside getSensor waiting for that lock, and waiting for the thread while holding the lock
  // would deadlock.
  killGPIOThread(0);
  killGPIOThread(1);
  {
    std::lock_guard lock(gFlashLock);
    m_spiFlash.reset();
  }
  // Set before the lock is taken. A creation already under way finishes first and its sensor is
  // deleted below; one that gets the lock later sees the new state and, for nonRevivable, makes
  // nothing.
  setKillState(killState);
  std::lock_guard lock(handleClassLock());
  // Sensors made by insertion live in the group even while the handle has none of its own.
  if (m_sensor.load() == nullptr && (m_group == nullptr || m_group->count() == 0)) return;
  if (m_group != nullptr) {
    // A running acquisition is aborted before the sensors it works on are closed and deleted.
    m_group->abortPrintAcquisition();
    // Asks the group for its first sensor afresh each time, so nothing points at a deleted one.
    // The loop ends because deleting a sensor takes it out of the group.
    while (Sensor* sensor = m_group->first()) {
      sensor->close();
      ZEL_TRACE(VTRACE_SENSOR, true, "_SENSOR_HANDLE::kill( %p ), deleting sensor=%p index %u",
                static_cast<void*>(this), static_cast<void*>(sensor),
                static_cast<unsigned>(sensor->unitNumber()));
      delete sensor;
    }
  }
  m_sensor.store(nullptr);
}

int32_t _SENSOR_HANDLE::beginPrintAcquisition(const std::shared_ptr<SensorData>& data,
                                              uint32_t maxScanLines, uint32_t a, uint32_t b,
                                              uint32_t timeout) {
  checkGuards("_SENSOR_HANDLE::beginPrintAcquisition");
  if (m_group == nullptr) return status::sensorDisconnected;
  // Read once, so that both arguments derived from it agree even if the caller changes the mode
  // meanwhile: mode 1 passes true and 0, any other mode passes false and 1.
  const uint32_t mode = m_captureMode.load();
  return m_group->beginPrintAcquisition(data, mode == 1, maxScanLines, a, mode != 1 ? 1u : 0u, b,
                                        timeout, m_imageDataBitDepth.load());
}

int32_t _SENSOR_HANDLE::printAcquisitionStatus() {
  checkGuards("_SENSOR_HANDLE::printAcquisitionStatus");
  return m_group == nullptr ? status::sensorDisconnected : m_group->printAcquisitionStatus();
}

int32_t _SENSOR_HANDLE::abortPrintAcquisition() {
  checkGuards("_SENSOR_HANDLE::abortPrintAcquisition");
  if (m_group == nullptr) return status::sensorDisconnected;
  m_group->abortPrintAcquisition();
  return status::OK;
}

int32_t _SENSOR_HANDLE::isSensorAvailable() {
  checkGuards("_SENSOR_HANDLE::isSensorAvailable");
  return m_group == nullptr ? status::no : m_group->isSensorAvailable();
}

bool _SENSOR_HANDLE::getFingerPosition(FingerPosition* out) {
  checkGuards("_SENSOR_HANDLE::getFingerPosition");
  std::lock_guard lock(m_positionMutex);
  bool result;
  if (m_sensor.load() == nullptr || m_group == nullptr) {
    // Without a sensor the cache is emptied, so the caller gets a cleared position and not the
    // last one of a device that has gone.
    m_fingerPosition.clear();
    result = false;
  } else {
    const uint32_t now = Sensor::tick();
    // Unsigned subtraction gives the right age when the tick counter wraps: last 0xFFFFFFF0 and
    // now 0x00000004 give 20, which is below 21, so the cached position is used.
    if (now - m_lastPositionTime < kFingerPositionCacheMs) {
      ++m_tickSkipped;
      result = true;
    } else {
      // The time is taken before the read, so the cache period includes the read itself.
      m_lastPositionTime = now;
      result = m_group->getFingerPosition(&m_fingerPosition);
    }
  }
  if (out != nullptr) *out = m_fingerPosition;
  return result;
}

// Compares all the values the handle was constructed with. Labels ignore ASCII case, and a null
// label matches an empty one, as in the constructor.
bool _SENSOR_HANDLE::matches(const char* commLabel, const char* sensorLabel, uint64_t reserved,
                             uint32_t kinds, int32_t sensorIndex) const {
  return sensorIndex == m_sensorIndex && kinds == m_kinds && reserved == m_reserved &&
         equalIgnoringCase(labelOrEmpty(commLabel), m_commLabel.c_str()) &&
         equalIgnoringCase(labelOrEmpty(sensorLabel), m_sensorLabel.c_str());
}

// Uses the sensor the handle already has and does not call getSensor, so it never makes one. A
// null result is not remembered and the next call tries again. The returned pointer stays owned by
// the handle and is valid until kill or the destructor drops the flash object.
SPIFlash* _SENSOR_HANDLE::getSPIFlash() {
  std::lock_guard lock(gFlashLock);
  if (!m_spiFlash) m_spiFlash = SPIFlash::make(m_sensor.load());
  return m_spiFlash.get();
}

void _SENSOR_HANDLE::setTTAListener(std::unique_ptr<SensorHandleAttachment> listener) {
  m_ttaListener = std::move(listener);
}

// ---- GPIO ----

void _SENSOR_HANDLE::gpioThreadMain(GPIOLine* state) {
  _SENSOR_HANDLE* handle = state->handle;
  if (!state->isInput) {
    // Toggles keep to a time line of whole periods from the start, so the time each command
    // takes does not add up from one toggle to the next.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // The period may be changed while the line blinks; like the output, it is read under the
      // GPIO mutex.
      handle->gpioMutex().acquire();
      // A period set to 0 while the thread runs counts as 1, which is 100 ms, so the loop cannot
      // spin without a pause.
      const uint32_t period = std::max<uint32_t>(state->period, 1);
      handle->gpioMutex().release();
      const auto now = std::chrono::steady_clock::now();
      next += std::chrono::milliseconds(period * 100ull);
      // A toggle that runs 30 ms late does not shift the next: with period 5 the marks stay at
      // 500, 1000 and 1500 ms. Only when the next mark has itself passed does the time line
      // restart from now, which avoids a burst of catch-up toggles.
      if (next < now) next = now + std::chrono::milliseconds(period * 100ull);  // fell behind
      {
        std::unique_lock lock(state->eventLock);
        // The predicate is checked before sleeping, so a stop signalled earlier is not missed.
        // True means stop; false means the period has run out and the line toggles.
        if (state->eventSignal.wait_until(lock, next, [state] { return state->stop; })) break;
      }
      handle->gpioMutex().acquire();
      const uint8_t value = state->output ? 0 : 1;
      handle->gpioMutex().release();
      // setGPOut stores the new output only when the command succeeded, so a failed toggle is
      // tried again with the same value one period later.
      handle->setGPOut(state->line, value);
    }
  }
  std::lock_guard lock(state->eventLock);
  state->done = true;
  state->eventSignal.notify_all();
}

void _SENSOR_HANDLE::startGPIOThread(uint32_t line) {
  if (line > 1) return;
  ZEL_TRACE(VTRACE_SENSOR, true, "_SENSOR_HANDLE::startGPIOThread( %p, %d )", static_cast<void*>(this),
            static_cast<int>(line));
  // An old thread must be gone first: assigning to a std::thread that is still joinable terminates
  // the process. It is called before the mutex is taken, because the old thread may need the mutex
  // to finish.
  killGPIOThread(line);
  GPIOLine& state = m_gpio[line];
  VLocker locker(*m_gpioMutex);
  if (!locker.lock()) return;
  if (state.isInput) return;
  {
    std::lock_guard lock(state.eventLock);
    // Both flags are left true by an earlier stop. A stale stop would end the new thread at once,
    // and a stale done would let killGPIOThread go on to the join without waiting for the signal.
    state.stop = false;
    state.done = false;
  }
  state.hasEvents = true;
  try {
    // std::thread throws when the system cannot start one. The failure is only traced: the line
    // keeps the level it was configured with and does not blink.
    state.thread = std::thread(gpioThreadMain, &state);
  } catch (...) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "_SENSOR_HANDLE::startGPIOThread( %p, %d ) - failed to create thread",
              static_cast<void*>(this), static_cast<int>(line));
    state.hasEvents = false;
  }
}

// Must not be called with the GPIO mutex held, nor from the blink thread itself, which would wait
// for its own end.
void _SENSOR_HANDLE::killGPIOThread(uint32_t line) {
  if (line > 1) return;
  ZEL_TRACE(VTRACE_SENSOR, true, "_SENSOR_HANDLE::killGPIOThread( %p, %d )", static_cast<void*>(this),
            static_cast<int>(line));
  GPIOLine& state = m_gpio[line];
  m_gpioMutex->acquire();
  if (state.isInput || !state.thread.joinable() || !state.hasEvents) {
    m_gpioMutex->release();
    return;
  }
  {
    std::lock_guard lock(state.eventLock);
    state.stop = true;
    state.eventSignal.notify_all();
  }
  // Moved out while the mutex is held, so a second caller finds no joinable thread and returns,
  // and the thread is joined only once.
  std::thread thread = std::move(state.thread);
  state.hasEvents = false;
  // The blink thread takes the mutex itself to set the line: let go before waiting for it.
  m_gpioMutex->release();
  {
    std::unique_lock lock(state.eventLock);
    state.eventSignal.wait(lock, [&state] { return state.done; });
  }
  thread.join();
}

// Turns false as soon as killGPIOThread has moved the thread out, even if that thread is still
// finishing its last toggle.
bool _SENSOR_HANDLE::gpioThreadRunning(uint32_t line) {
  if (line > 1) return false;
  VLocker locker(*m_gpioMutex);
  locker.lock();
  return m_gpio[line].thread.joinable();
}

int32_t _SENSOR_HANDLE::setGPOut(uint32_t line, uint8_t value) {
  if (line > 1) return status::invalidParameter;
  VLocker locker(*m_gpioMutex);
  if (!locker.lock()) return status::mutexFailed;
  // The mutex stays held across the command, so the stored output and the level on the sensor
  // change together.
  const int32_t result = gGPOutWriter.load()(this, line, value);
  if (result == status::OK) m_gpio[line].output = value;
  return result;
}

int32_t _SENSOR_HANDLE::configureGPIn(uint32_t line, uint32_t active) {
  if (line > 1) return status::invalidParameter;
  Sensor* sensor = getSensor();
  if (sensor == nullptr) return getSensorError();
  // An output that becomes an input stops blinking first (the thread takes the mutex).
  killGPIOThread(line);
  VLocker locker(*m_gpioMutex);
  if (!locker.lock()) return status::mutexFailed;
  const int32_t result = sendGPIOCommand(
      *sensor, line,
      {protocol::kGPIOConfigureInput, active ? protocol::kGPIOInputActive : protocol::kGPIOInputInactive},
      nullptr);
  if (result == status::OK) {
    GPIOLine& state = m_gpio[line];
    // Set only after the blink thread has been stopped: killGPIOThread returns early for an input
    // line and would leave the thread running.
    state.isInput = 1;
    state.period = active & 0xFFu;
    state.lastInput = 0;
  }
  return result;
}

int32_t _SENSOR_HANDLE::getGPIn(uint32_t line, bool* value) {
  // Cleared first, so the caller reads false on every error path.
  if (value != nullptr) *value = false;
  if (line > 1) return status::invalidParameter;
  Sensor* sensor = getSensor();
  if (sensor == nullptr) return getSensorError();
  VLocker locker(*m_gpioMutex);
  if (!locker.lock()) return status::mutexFailed;
  uint8_t levels = 0;
  const int32_t result = sendGPIOCommand(*sensor, line, {}, &levels);
  if (result == status::OK) {
    const bool high = (levels & protocol::gpioLineMask(line)) != 0;
    m_gpio[line].lastInput = high ? 1 : 0;
    if (value != nullptr) *value = high;
  }
  return result;
}

int32_t _SENSOR_HANDLE::configureGPOut(uint32_t line, uint32_t period, uint8_t value) {
  if (line > 1) return status::invalidParameter;
  Sensor* sensor = getSensor();
  if (sensor == nullptr) return getSensorError();
  // Before the mutex: the blink thread may be waiting for it in setGPOut, and a release of
  // this (recursive) mutex while we hold it would not let it through.
  killGPIOThread(line);
  int32_t result = status::mutexFailed;
  {
    VLocker locker(*m_gpioMutex);
    if (!locker.lock()) return status::mutexFailed;
    result = sendGPIOCommand(
        *sensor, line,
        {protocol::kGPIOConfigureOutput, value ? protocol::kGPIOOutputInitialHigh : protocol::kGPIOOutputInitialLow},
        nullptr);
    if (result == status::OK) {
      GPIOLine& state = m_gpio[line];
      state.isInput = 0;
      // The stored level matches the initial level just sent, and the blink thread's first toggle
      // is its opposite. With value 1 and period 5 the line is high for about 500 ms and then goes
      // low.
      state.output = value ? 1 : 0;
      state.period = period;
    }
  }
  // Started after the inner scope has let go of the mutex, because startGPIOThread first calls
  // killGPIOThread, which may have to wait for a thread that needs it.
  if (result == status::OK && period != 0) startGPIOThread(line);
  return result;
}

// ---- The handle list ----

bool createSensorHandleList() noexcept {
  try {
    // What already exists is kept, so a repeated call is harmless, and a call after a failed one
    // makes only the part still lacking.
    if (gpSensorHandlesSemaphore.load() == nullptr) gpSensorHandlesSemaphore.store(new VSemaphore());
    if (gpSensorHandles.load() == nullptr) gpSensorHandles.store(new VList<_SENSOR_HANDLE>());
  } catch (...) {
    traceCaughtException("createSensorHandleList");
  }
  return gpSensorHandlesSemaphore.load() != nullptr && gpSensorHandles.load() != nullptr;
}

std::vector<std::unique_ptr<SensorHandleAttachment>> removeAllSensorHandles(VList<_SENSOR_HANDLE>& list) {
  std::vector<std::unique_ptr<SensorHandleAttachment>> listeners;
  for (;;) {
    _SENSOR_HANDLE* handle = nullptr;
    {
      // The iterator lives in its own scope because it keeps its item from being removed, which is
      // what SensorHandlePin relies on. Still alive at Remove, it would make this thread wait for
      // itself.
      VList<_SENSOR_HANDLE>::Iterator it(list);
      handle = it.currentItem();
    }
    if (handle == nullptr) break;
    list.Remove(handle, false);
    // No export holds the handle any more, so none attaches or takes its listener now.
    listeners.push_back(handle->takeTTAListener());
    delete handle;
  }
  return listeners;
}

void killAllSensorHandles() noexcept {
  try {
    VList<_SENSOR_HANDLE>* list = gpSensorHandles.load();
    VSemaphore* semaphore = gpSensorHandlesSemaphore.load();
    if (list == nullptr) return;
    // Declared before the locker, so the listeners stop after it lets go.
    std::vector<std::unique_ptr<SensorHandleAttachment>> listeners;
    VLocker locker(semaphore);
    if (semaphore != nullptr && !locker.lock()) return;
    listeners = removeAllSensorHandles(*list);
  } catch (...) {
    traceCaughtException("killAllSensorHandles");
  }
}

void destroySensorHandleList() noexcept {
  killAllSensorHandles();
  // The pointer becomes null before the list is deleted, so a later lookup sees no list and finds
  // no handle. List and semaphore go in the reverse order of their creation.
  delete gpSensorHandles.exchange(nullptr);
  delete gpSensorHandlesSemaphore.exchange(nullptr);
}

int32_t xzelGetFlashInfo(_SENSOR_HANDLE* handle, uint32_t* size) noexcept {
  if (handle == nullptr || size == nullptr) return status::invalidParameter;
  *size = 0;
  try {
    SPIFlash* flash = handle->getSPIFlash();
    if (flash == nullptr) return status::failed;
    *size = flash->totalSize();
    return status::OK;
  } catch (...) {
    traceCaughtException("xzelGetFlashInfo");
    return status::failed;
  }
}

// Holds nothing: the handle may be closed right after the answer. Code that goes on to use the
// handle needs a SensorHandlePin.
bool isListedSensorHandle(const void* handle) noexcept {
  VList<_SENSOR_HANDLE>* list = gpSensorHandles.load();
  return handle != nullptr && list != nullptr &&
         list->contains(static_cast<const _SENSOR_HANDLE*>(handle));
}

namespace {
// One entry per pin, not per handle: nested calls on one thread may pin the same handle twice.
// Being per thread, it needs no lock.
thread_local std::vector<const void*> tPinnedHandles;
}  // namespace

bool pinnedByThisThread(const void* handle) noexcept {
  for (const void* p : tPinnedHandles)
    if (p == handle) return true;
  return false;
}

// Compares addresses only, so an unknown pointer is never dereferenced. On a match the iterator is
// kept in m_it, and that is what holds the handle for the life of the pin; on a miss it is dropped
// at once.
SensorHandlePin::SensorHandlePin(const void* handle) {
  VList<_SENSOR_HANDLE>* list = gpSensorHandles.load();
  if (handle == nullptr || list == nullptr) return;
  m_it = std::make_unique<VList<_SENSOR_HANDLE>::Iterator>(*list);
  for (; !m_it->atEnd(); m_it->next()) {
    _SENSOR_HANDLE* item = m_it->currentItem();
    if (item == handle) {
      m_handle = item;
      tPinnedHandles.push_back(item);
      return;
    }
  }
  m_it.reset();
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
            "sensor handle %p is not open (closed, or never given out)", handle);
}

// Must run on the thread that made the pin, since the entry is in that thread's vector. It erases
// the newest entry for the handle, so with A, B, A pinned, ending the inner A leaves A, B and the
// handle still counts as pinned. m_it is destroyed after this body, so the handle is held until
// the entry is gone.
SensorHandlePin::~SensorHandlePin() {
  if (m_handle == nullptr) return;
  for (auto it = tPinnedHandles.end(); it != tPinnedHandles.begin();) {
    --it;
    if (*it == m_handle) {
      tPinnedHandles.erase(it);
      break;
    }
  }
}

}  // namespace zel
