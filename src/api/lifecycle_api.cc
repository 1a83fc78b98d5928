// SPDX-License-Identifier: LGPL-2.1-or-later
// zelInitialize, zelInitializeConnection, zelUninitialize and the process's global objects.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "api/call_frame.h"
#include "api/lifecycle.h"
#include "api/security_level.h"
#include "platform/service_status.h"
#include "platform/system/code_signature.h"
#include "platform/system/session_end.h"
#include "protocol/status_codes.h"
#include "sensor/event_handlers.h"
#include "sensor/event_notifier.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "sensor/service_presence.h"
#include "sensor/suspend_readiness.h"
#include "utility/library_lifetime.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {

void detachUninitialize() noexcept;

namespace {

constexpr uint32_t kZs = VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kZsErr = VTRACE_ZELQUARNESENSOR | VTRACE_ERROR;

// Registration and the first map read have 2 s time-outs each.
constexpr uint32_t kNotifierStartWaitMs = 10000;

constexpr const char* kCommLabel = "zelCommUSB20.DLL";
constexpr const char* kSensorLabel = "Kelvarin Sensor";
constexpr const char* kSensorLabelKx7 = "Kelvarin KX7 Fingerprint Sensor";

std::atomic<bool> gInitialized{false};
thread_local int tTearDownRefused = 0;
std::atomic<uint32_t> gServiceStartWaitMs{30000};
std::atomic<bool> gUninitFault{false};
std::atomic<const MouseEmulationHooks*> gMouseHooks{nullptr};

bool onNavigationThread() noexcept {
  const MouseEmulationHooks* hooks = gMouseHooks.load();
  return hooks != nullptr && hooks->onOwnThread != nullptr && hooks->onOwnThread();
}

void stopMouseEmulation() noexcept {
  if (const MouseEmulationHooks* hooks = gMouseHooks.load(); hooks && hooks->stop) hooks->stop();
}

// Each handle hears events through a listener of its own on the notifier.
class HandleEventListener final : public EventListener {
 public:
  explicit HandleEventListener(_SENSOR_HANDLE* handle) noexcept : EventListener(handle), m_handle(handle) {}
  bool suspendEvent() override { return m_handle->suspendEvent(); }
  bool resumedEvent() override { return m_handle->resumedEvent(); }
  bool removedEvent(uint32_t unit) override { return m_handle->removedEvent(unit); }
  bool insertedEvent(uint32_t unit) override { return m_handle->insertedEvent(unit); }

 private:
  _SENSOR_HANDLE* m_handle;
};

std::mutex gHandleListenersLock;
std::unordered_map<_SENSOR_HANDLE*, HandleEventListener*> gHandleListeners;

void addHandleListener(_SENSOR_HANDLE* handle, uint32_t priority) {
  if (handle == nullptr) return;
  auto* listener = new HandleEventListener(handle);
  {
    std::lock_guard lock(gHandleListenersLock);
    if (!gHandleListeners.emplace(handle, listener).second) {
      delete listener;
      return;
    }
  }
  addEventListener(listener, priority);
}

void removeHandleListener(_SENSOR_HANDLE* handle) {
  HandleEventListener* listener = nullptr;
  {
    std::lock_guard lock(gHandleListenersLock);
    auto it = gHandleListeners.find(handle);
    if (it == gHandleListeners.end()) return;
    listener = it->second;
    gHandleListeners.erase(it);
  }
  // The list deletes the listener once no walk stands on it: a handle closed from inside its
  // own event call must not have its listener freed under that call.
  if (EventNotifier* notifier = currentEventNotifier()) {
    notifier->Remove(listener, true);
  } else {
    delete listener;
  }
}

constexpr _SENSOR_HANDLE::ListenerHooks kHandleListenerHooks{&addHandleListener, &removeHandleListener};

// Holds a binary semaphore for a scope, so that no path (an exception included) leaves it taken.
class SemaphoreHolder {
 public:
  explicit SemaphoreHolder(VSemaphore* semaphore) : m_semaphore(semaphore) {
    m_held = m_semaphore != nullptr && m_semaphore->acquire(0xFFFFFFFFu);
  }
  ~SemaphoreHolder() {
    if (m_held) m_semaphore->release();
  }
  SemaphoreHolder(const SemaphoreHolder&) = delete;
  SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;
  bool held() const { return m_held; }

 private:
  VSemaphore* m_semaphore;
  bool m_held = false;
};

void init_zelQUARNE_Sensor() {
  try {
    VTrace::createTraceObject();
    // Arm the exit detection now that the program runs: exit() must never tear us down.
    watchForProcessExit();
    setDetachHandler(&detachUninitialize);

    createReadinessObjects();

    reloadSecurityLevel();
    securityLevel();

    _SENSOR_HANDLE::setListenerHooks(&kHandleListenerHooks);
    createSensorHandleList();
    setHandleValidator(&isListedSensorHandle);
    setFrameGlobalPresent(kNeedHandleSemaphore | kNeedHandleList,
                          gpSensorHandlesSemaphore.load() != nullptr && gpSensorHandles.load() != nullptr);

    if (gpSensorGroup.load() == nullptr) {
      auto* group = new SensorGroup(0);
      group->addRef();
      gpSensorGroup.store(group);
    }
    setFrameGlobalPresent(kNeedGroup, true);

    EventNotifier* notifier = __zelGetEventNotifier();
    // Once we return, every later insertion or removal is reported: the notifier must hold the
    // service's current map as its baseline first.
    if (!notifier->waitUntilRunning(kNotifierStartWaitMs))
      ZEL_TRACE(kZsErr, false, "init_zelQUARNE_Sensor - event notifier not running yet");

    if (gpGlobalEventListener.load() == nullptr) {
      auto* global = new GlobalEventListener;
      gpGlobalEventListener.store(global);
      notifier->addListener(global, kGlobalListenerPriority);
    }

    createEventHandlerList();

    if (const MouseEmulationHooks* hooks = gMouseHooks.load(); hooks && hooks->reset) hooks->reset();
  } catch (...) {
    // What was made stays; the frame's readiness test reports what is missing.
    ZEL_TRACE(kZsErr, false, "init_zelQUARNE_Sensor caught exception");
  }
}

void uninit_zelQUARNE_Sensor() {
  try {
    stopMouseEmulation();

    {
      // TTA listeners are stopped once the semaphore is free: a stop waits for the listener's
      // callback, which may be connecting a sensor (declared before the holder, so destroyed
      // after it lets go).
      std::vector<std::unique_ptr<SensorHandleAttachment>> listeners;
      SemaphoreHolder hold(gpSensorHandlesSemaphore.load());
      if (gUninitFault.load()) throw std::runtime_error("uninit fault");
      if (VList<_SENSOR_HANDLE>* handles = gpSensorHandles.load()) listeners = removeAllSensorHandles(*handles);
    }
    ZEL_TRACE(kZs, true, "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - sensors killed");

    if (EventNotifier* notifier = currentEventNotifier()) {
      if (GlobalEventListener* global = gpGlobalEventListener.load()) notifier->removeListener(global);
      ZEL_TRACE(kZs, true, "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - listener removed");
      destroyEventNotifier();
    }
    delete gpGlobalEventListener.exchange(nullptr);

    if (SensorGroup* group = gpSensorGroup.load()) {
      setFrameGlobalPresent(kNeedGroup, false);
      gpSensorGroup.store(nullptr);
      group->release(nullptr);
      ZEL_TRACE(kZs, true, "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - listener released");
      delete group;
    }

    destroyEventHandlerList();
    closeProgressWindows();

    setFrameGlobalPresent(kNeedHandleSemaphore | kNeedHandleList, false);
    destroySensorHandleList();
    ZEL_TRACE(kZs, true, "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - event handlers list cleared");

    destroyReadinessObjects();
    VTrace::destroyTraceObject();
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "uninit_zelQUARNE_Sensor caught exception");
  }
}

}  // namespace

// The unload hook's work (dlclose from a running process only; never during exit()).
void detachUninitialize() noexcept {
  try {
    if (gInitialized.load()) {
      if (WaitForResume("zelInitialize")) {
        ZEL_TRACE(kZsErr, false, "DLLMain - in suspend");
      } else {
        uninit_zelQUARNE_Sensor();
        gInitialized.store(false);
      }
    } else {
      // Mouse emulation and a notifier made on demand (without initialisation) have threads too.
      stopMouseEmulation();
      destroyEventNotifier();
    }
  } catch (...) {
  }
  // The library's code is about to go away: its session-end watcher thread must not outlive it.
  platform::removeSessionEndSignals();
}

bool libraryInitialized() noexcept { return gInitialized.load(); }

TearDownRefusedScope::TearDownRefusedScope() noexcept { ++tTearDownRefused; }
TearDownRefusedScope::~TearDownRefusedScope() { --tTearDownRefused; }

void setMouseEmulationHooks(const MouseEmulationHooks* hooks) noexcept { gMouseHooks.store(hooks); }
void setServiceStartWaitMs(uint32_t ms) noexcept { gServiceStartWaitMs.store(ms); }
void setUninitFaultForTests(bool fault) noexcept { gUninitFault.store(fault); }

}  // namespace zel

namespace {

zel::VCriticalSection* initLock() noexcept {
  // Linked statically (tests, tools), the load hook may not have run.
  if (zel::gpInitLock == nullptr) zel::libraryAttach();
  return zel::gpInitLock;
}

void storeCount(uint32_t* out, uint32_t value) noexcept {
  if (out != nullptr) *out = value;
}

}  // namespace

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelInitializeConnection(const char* commLabel,
                                                                      const char* sensorLabel,
                                                                      void* reserved, uint32_t flags,
                                                                      uint32_t* pNumberOfSensorsConnected) {
  using namespace zel;
  (void)reserved;
  int32_t status = status::invalidParameter;
  ZEL_TRACE(kZs, true, "zelInitializeConnection --->");
  VCriticalSection* lock = initLock();
  // An event handler asking again while the library is up must not wait for the lock: a
  // zelUninitialize holding it waits for this very thread. Nothing it touches goes away before
  // this thread has ended, and nothing is created on this path.
  const bool fromEventThread = gInitialized.load() && (isEventNotifierThread() || onNavigationThread());
  VSingleLock guard(lock, lock != nullptr && !fromEventThread);
  try {
    ZEL_TRACE(kZs, true, "zelInitializeConnection - passed the lock");
    if (checkService(kServiceName) != 0) {
      ZEL_TRACE(kZsErr, false, "zelInitializeConnection - failed to verify zelFPService");
      return status::signatureFailed;
    }
    if (!waitForServiceStart(kServiceName, gServiceStartWaitMs.load())) {
      status = status::notInitialized;
      ZEL_TRACE(kZsErr, false, "zelInitializeConnection - zelFPService not started");
    } else {
      if (!gInitialized.load()) init_zelQUARNE_Sensor();
      if (haveServiceShutdownCounter() && serviceShutdownValue() < 1) {
        uint32_t stored = 0;
        if (passSuspendResumeGate() && pNumberOfSensorsConnected != nullptr) {
          bool set = false;
          if (WaitForResume("zelInitializeConnection")) {
            ZEL_TRACE(kZsErr, false, "zelInitializeConnection - in suspend");
            stored = 0;
            status = status::OK;
            set = true;
          } else if (SensorGroup* group = gpSensorGroup.load()) {
            const uint32_t n = group->unitsAvailable(commLabel ? commLabel : "", sensorLabel ? sensorLabel : "");
            // The caller hears whether there is a sensor, not how many.
            stored = n >= 1 ? 1 : 0;
            status = status::OK;
            set = true;
          } else {
            set = true;
          }
          if (set) {
            storeCount(pNumberOfSensorsConnected, stored);
            gInitialized.store(true);
          }
        }
        ZEL_TRACE(kZs, false, "zelInitialize( 0x%08lx ): status=%ld, *pNumberOfSensorsConnected=%d",
                  static_cast<unsigned long>(flags), static_cast<long>(status),
                  pNumberOfSensorsConnected ? static_cast<int>(*pNumberOfSensorsConnected) : 0);
      } else {
        status = status::notInitialized;
        ZEL_TRACE(kZsErr, false, "zelInitializeConnection - zelInitialize not called");
      }
    }
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelInitialize caught exception");
  }
  guard.Unlock();
  ZEL_TRACE(kZs, true, "<--- zelInitialize returns %ld", static_cast<long>(status));
  return status;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelInitialize(uint32_t flags, uint32_t* pNumberOfSensorsConnected) {
  using namespace zel;
  int32_t status = status::failed;
  try {
    if (checkService(kServiceName) != 0) {
      ZEL_TRACE(kZsErr, false, "zelInitialize - failed to verify zelFPService");
      return status::signatureFailed;
    }
    uint32_t count = 0;
    status = zelInitializeConnection(kCommLabel, kSensorLabel, nullptr, flags, &count);
    if (status == status::OK && count != 0) {
      storeCount(pNumberOfSensorsConnected, count);
      return status::OK;
    }
    if (status == status::OK) {
      uint32_t count2 = 0;
      status = zelInitializeConnection(kCommLabel, kSensorLabelKx7, nullptr, flags, &count2);
      storeCount(pNumberOfSensorsConnected, count2);
      return status;
    }
    storeCount(pNumberOfSensorsConnected, count);
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelInitialize - CAUGHT EXCEPTION");
  }
  return status;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCheckService(uint32_t* pResult) {
  using namespace zel;
  if (pResult == nullptr) {
    ZEL_TRACE(kZsErr, false, "zelCheckService( %p ) FAILED, BAD PARAMS, status=%ld",
              static_cast<void*>(pResult), static_cast<long>(status::invalidParameter));
    return status::invalidParameter;
  }
  try {
    const uint32_t result = checkService(kServiceName);
    switch (result) {
      case platform::kTrustSuccess: *pResult = ZELQUARNE_SERVICE_trusted; break;
      case platform::kServiceNotRegistered: *pResult = ZELQUARNE_SERVICE_notRegistered; break;
      case platform::kServiceNoMemory:
        ZEL_TRACE(kZsErr, false, "zelCheckService: out of memory");
        return status::failed;
      case platform::kTrustUntrustedRoot:
      case platform::kTrustNoTrustedRoot: *pResult = ZELQUARNE_SERVICE_untrustedKey; break;
      case platform::kTrustGenericFailure: *pResult = ZELQUARNE_SERVICE_notTheService; break;
      default: *pResult = ZELQUARNE_SERVICE_badSignature; break;
    }
    ZEL_TRACE(kZs, false, "zelCheckService: 0x%08lx (%s), result=%lu", static_cast<unsigned long>(result),
              trustResultMessage(result), static_cast<unsigned long>(*pResult));
    return status::OK;
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelCheckService caught exception");
    return status::failed;
  }
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelUninitialize(void) {
  using namespace zel;
  int32_t status = status::failed;
  ZEL_TRACE(kZs, true, "zelUninitialize --->");
  if (isEventNotifierThread()) {
    // Tearing down waits for the notifier thread, which is this one.
    ZEL_TRACE(kZsErr, false, "zelUninitialize - refused on the event notifier thread (from an event handler)");
    ZEL_TRACE(kZs, true, "<--- zelUninitialize returns %ld", static_cast<long>(status));
    return status;
  }
  if (tTearDownRefused > 0) {
    // The tear-down waits for the call this callback runs in.
    ZEL_TRACE(kZsErr, false, "zelUninitialize - refused inside the file chooser callback");
    ZEL_TRACE(kZs, true, "<--- zelUninitialize returns %ld", static_cast<long>(status));
    return status;
  }
  if (onNavigationThread()) {
    // The same for the navigation thread (a mouse emulation listener).
    ZEL_TRACE(kZsErr, false, "zelUninitialize - refused on the navigation thread (from a mouse emulation listener)");
    ZEL_TRACE(kZs, true, "<--- zelUninitialize returns %ld", static_cast<long>(status));
    return status;
  }
  VCriticalSection* lock = initLock();
  VSingleLock guard(lock, lock != nullptr);
  try {
    ZEL_TRACE(kZs, true, "zelUninitialize - passed the lock");
    const bool gatePassed = !haveSuspendResumeGate() || passSuspendResumeGate();
    if (gatePassed && gInitialized.load()) {
      if (WaitForResume("zelUninitialize")) {
        ZEL_TRACE(kZsErr, false, "zelUninitialize - in suspend");
        status = status::suspended;
      } else {
        uninit_zelQUARNE_Sensor();
        status = status::OK;
        gInitialized.store(false);
      }
    }
    ZEL_TRACE(kZs, true, "zelUninitialize: status=%ld", static_cast<long>(status));
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelUninitialize caught exception");
  }
  guard.Unlock();
  ZEL_TRACE(kZs, true, "<--- zelUninitialize returns %ld", static_cast<long>(status));
  return status;
}
