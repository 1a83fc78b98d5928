// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/event_notifier.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/system/session_end.h"
#include "protocol/status_codes.h"
#include "sensor/service_presence.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Runs a thread that turns changes in the service's sensor map into events for registered
// listeners. The thread creates a message window, registers with the service, reads a baseline map
// and then waits on a stop event, the service's event and the window's queue. Each new map is
// compared with the stored one; differences are sent to the window, whose procedure calls dispatch
// to walk the listeners. The thread also watches for a change of service process and registers
// anew. One notifier exists per process, made on first use, and it must be destroyed from another
// thread.
constexpr uint32_t kEn = VTRACE_EVENTNOTIFIER;
constexpr uint32_t kEnErr = VTRACE_EVENTNOTIFIER | VTRACE_ERROR;
constexpr uint32_t kEnEv = VTRACE_EVENTNOTIFIER | VTRACE_EVENTS;

// No unit: the notifier's service handlers only send map and registration requests.
constexpr uint32_t kNoUnit = protocol::kEmptyUnit;

// How often the thread looks at which process runs the service.
constexpr uint64_t kServiceCheckIntervalMs = 500;

// Read without a lock, but changed only while gNotifierCreateLock is held.
std::atomic<EventNotifier*> gpEventNotifier{nullptr};
std::mutex gNotifierCreateLock;

// The trace texts for one kind of event, so that a single loop in dispatch can serve all five
// kinds.
struct DispatchLines {
  uint32_t flags;
  const char* firing;
  const char* stopped;
  const char* doneOne;
  const char* doneAll;
  const char* nullEntry;
};

constexpr DispatchLines kRemovedLines{
    kEn, "WPARAM_EventNotifier_DEVICEREMOVED - firing removed event",
    "WPARAM_EventNotifier_DEVICEREMOVED - stop notifications after firing removed event",
    "WPARAM_EventNotifier_DEVICEREMOVED - done firing removed event",
    "WPARAM_EventNotifier_DEVICEREMOVED - done firing all removed events",
    "WPARAM_EventNotifier_DEVICEREMOVED - NULL sensor in list 2"};
constexpr DispatchLines kInsertedLines{
    kEn, "WPARAM_EventNotifier_DEVICEINSERTED - firing inserted event",
    "WPARAM_EventNotifier_DEVICEINSERTED - stop notification after firing inserted event",
    "WPARAM_EventNotifier_DEVICEINSERTED - done firing inserted event",
    "WPARAM_EventNotifier_DEVICEINSERTED - done firing all inserted events",
    "WPARAM_EventNotifier_DEVICEINSERTED - NULL sensor in list 2"};
constexpr DispatchLines kSuspendedLines{
    kEnEv, "EventNotifier - WPARAM_EventNotifier_SUSPENDED- firing suspend event",
    "EventNotifier - WPARAM_EventNotifier_SUSPENDED - stop notification events after firing suspend event",
    "EventNotifier - WPARAM_EventNotifier_SUSPENDED - done firing suspend event",
    "EventNotifier - WPARAM_EventNotifier_SUSPENDED - done firing all suspend events",
    "EventNotifier - WPARAM_EventNotifier_SUSPENDED - NULL sensor in list"};
constexpr DispatchLines kResumedLines{
    kEnEv, "EventNotifier - WPARAM_EventNotifier_RESUMED - fire resumed event",
    "EventNotifier - WPARAM_EventNotifier_RESUMED - stop notification events after firing resumed event",
    "EventNotifier - WPARAM_EventNotifier_RESUMED - done firing resumed event",
    "EventNotifier - WPARAM_EventNotifier_RESUMED - fired all resumed events",
    "EventNotifier - WPARAM_EventNotifier_RESUMED - NULL sensor in list"};
constexpr DispatchLines kSessionEndLines{
    kEnEv, "EventNotifier - WM_ENDSESSION - firing suspend event",
    "EventNotifier - WM_ENDSESSION - stop notification events after firing suspend event",
    "EventNotifier - WM_ENDSESSION - done firing suspend event",
    "EventNotifier - WM_ENDSESSION - done firing all suspend events",
    "EventNotifier - WM_ENDSESSION - NULL sensor in list"};

}  // namespace

uint32_t eventNotifierMessage() noexcept {
  // Registered once per process; the platform hands out the same number for the same name.
  static const uint32_t message = platform::registerWindowMessage(kEventNotifierMessageName);
  return message;
}

// The entries are marked one by one after the zeroing because reportUnitChanges knows an absent
// unit by kEmptyUnit. The counters stay 0, so a blank map compared with a real one makes every
// present unit an insertion.
void makeBlankSensorMap(protocol::SensorMap* map) noexcept {
  std::memset(map, 0, sizeof *map);
  map->unitCount = protocol::kEmptyUnit;
  for (auto& entry : map->entries) entry.unitNumber = protocol::kEmptyUnit;
}

EventNotifier::EventNotifier() : m_sensorMap(std::make_unique<protocol::SensorMap>()) {
  makeBlankSensorMap(m_sensorMap.get());
  const std::string lockName = std::string(protocol::kGlobalPrefix) +
                               protocol::kInitSegmentPrefix + protocol::kEventNotifierLockName;
  // Failure here is not fatal: with an invalid lock, lockNotifier reports success without locking
  // and unlockNotifier does nothing.
  if (!platform::isOk(m_notifierLock.create(lockName)))
    ZEL_TRACE(kEnErr, false, "EventNotifier(%p)::EventNotifier - notifier lock %s not available",
              static_cast<void*>(this), lockName.c_str());
  // Comes last because the new thread uses the map and the lock at once.
  createNotificationWindow();
}

// Blocks until the thread has ended, so it must not run on that thread; destroyEventNotifier
// checks this beforehand.
EventNotifier::~EventNotifier() {
  destroyNotificationWindow();
  // Listeners belong to their owners; the list only forgets them.
}

// The result tells the caller whether to call unlockNotifier afterwards. The wait has no time
// limit, so the lock must not be held while waiting for something that needs it.
bool EventNotifier::lockNotifier() {
  if (!m_notifierLock.isValid()) return true;  // serialise within the process at least
  return m_notifierLock.lock(platform::kInfinite).acquired();
}

void EventNotifier::unlockNotifier() {
  if (m_notifierLock.isValid()) m_notifierLock.unlock();
}

void EventNotifier::createNotificationWindow() {
  ZEL_TRACE(kEn, true, "EventNotifier(%p)::createNotificationWindow - start", static_cast<void*>(this));
  if (m_threadRecorded.load()) return;
  const bool locked = lockNotifier();
  // Looked at again under the lock, since another caller may have started the thread between the
  // first look and the lock.
  if (!m_threadRecorded.load()) {
    // The events must exist before the thread starts, because it waits on the first and sets the
    // other two. The running event is a manual one, so it stays set and lets every waiter through,
    // early or late.
    m_eventSignalThreadToDie.createLocal(platform::EventReset::automatic, false);
    m_terminatedEvent.createLocal(platform::EventReset::automatic, false);
    m_runningEvent.createLocal(platform::EventReset::manual, false);
    m_threadEnded.store(false);
    m_threadRecorded.store(true);  // before the thread runs, so it knows itself at once
    try {
      m_creationThreadHandle = std::thread(&EventNotifier::_createAndDestroyWindowThreadProc, this);
    } catch (...) {
      // Taken back so that a later call can try again and destroyNotificationWindow does not wait
      // for a thread that never started.
      m_threadRecorded.store(false);
      ZEL_TRACE(kEnErr, false, "EventNotifier(%p)::createNotificationWindow - thread not started",
                static_cast<void*>(this));
    }
  }
  if (locked) unlockNotifier();
}

void EventNotifier::addListener(EventListener* listener, uint32_t priority) {
  ZEL_TRACE(kEn, true, "EventNotifier(%p)::addListener( %p, %lu )", static_cast<void*>(this),
            static_cast<void*>(listener), static_cast<unsigned long>(priority));
  // Null is kept out of the list because dispatch takes a null item in a live entry as the end of
  // its walk.
  if (listener != nullptr) Add(listener, priority);
}

void EventNotifier::removeListener(EventListener* listener) {
  ZEL_TRACE(kEn, true, "EventNotifier(%p)::removeListener( %p )", static_cast<void*>(this),
            static_cast<void*>(listener));
  // The false leaves the listener object to its owner; only the list entry goes.
  if (listener != nullptr) Remove(listener, false);
}

// The flag alone is not enough, as it is set before the thread has stored its id. Until then
// m_threadId is the default id, which equals that of no running thread.
bool EventNotifier::isNotifierThread() const noexcept {
  return m_threadRecorded.load() && m_threadId.load() == std::this_thread::get_id();
}

// True means that the start is over, not that it succeeded: threadBody also sets this event on its
// way out. False means a time-out or an event that is not open.
bool EventNotifier::waitUntilRunning(uint32_t timeoutMs) noexcept {
  if (!m_runningEvent.isValid()) return false;
  return m_runningEvent.wait(timeoutMs).acquired();
}

// Stops the thread in a fixed order: ask it to end, release the lock, wait, join, and only then
// close the events it uses. A second call returns at once, because the recorded flag is cleared
// after the join.
void EventNotifier::destroyNotificationWindow() {
  if (!m_threadRecorded.load()) return;
  if (isNotifierThread()) {
    // Waiting for our own thread would never end.
    ZEL_TRACE(kEnErr, false,
              "EventNotifier(%p)::destroyNotificationWindow() - refused on the notifier thread",
              static_cast<void*>(this));
    return;
  }
  const bool locked = lockNotifier();
  if (m_threadRecorded.load()) {
    // The thread is asked in two ways: the close message ends the loop through the window's queue,
    // and the event does so when there is no window.
    if (auto window = std::atomic_load(&m_window)) window->post(platform::kMessageClose);
    m_eventSignalThreadToDie.set();
  }
  // The thread needs the lock to destroy its window.
  if (locked) unlockNotifier();

  // Skips the wait when the thread has already finished, for instance after an exception. The flag
  // is stored just before the event is set, so the join below is still needed before that event
  // may be closed.
  if (!m_threadEnded.load()) {
    const platform::WaitResult waited = m_terminatedEvent.wait(platform::kInfinite);
    ZEL_TRACE(kEn, true,
              "EventNotifier::destroyNotificationWindow() - dwWaitThread=%ld from waiting for termination event signaled by the thread, err=%lu",
              static_cast<long>(waited.status), 0ul);
  }
  // The thread's last act was to set the event, so this join returns at once.
  if (m_creationThreadHandle.joinable()) m_creationThreadHandle.join();
  ZEL_TRACE(kEn, true,
            "EventNotifier::destroyNotificationWindow() - dwWaitThread=%ld from waiting for thread to finish, err=%lu",
            0l, 0ul);
  m_threadRecorded.store(false);
  // Cleared because the system may give the same id to a later, unrelated thread.
  m_threadId.store(std::thread::id{});
  ZEL_TRACE(kEn, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_creationThreadHandle, err=%lu", 1, 0ul);
  m_terminatedEvent.close();
  ZEL_TRACE(kEn, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_terminatedEvent, err=%lu", 1, 0ul);
  m_eventSignalThreadToDie.close();
  ZEL_TRACE(kEn, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_eventSignalThreadToDie, err=%lu", 1, 0ul);
  // Open only if a registration succeeded. The flag goes down before the event is closed, so it
  // does not announce a closed event.
  if (m_eventServiceNotification.isValid()) {
    m_serviceNotificationOpen.store(false);
    m_eventServiceNotification.close();
    ZEL_TRACE(kEn, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_eventServiceNotification, err=%lu", 1, 0ul);
  }
  m_runningEvent.close();
}

void EventNotifier::_createAndDestroyWindowThreadProc(EventNotifier* pThis) {
  if (pThis == nullptr) {
    ZEL_TRACE(kEn, false, "EventNotifier::_createAndDestroyWindowThreadProc NULL pThis, terminating thread");
    return;
  }
  pThis->threadBody();
}

void EventNotifier::threadBody() {
  // Stored before anything else, so that code called from this thread, listeners included, is
  // recognised by isNotifierThread.
  m_threadId.store(std::this_thread::get_id());
  ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc starting");
  std::unique_ptr<zelFPServiceHandler> service;
  std::unique_ptr<protocol::SensorMap> pSensorMap;
  try {
    // Registering comes before reading the baseline. A change between the two then still signals
    // the event; the other way round it would go unnoticed until the next one.
    doCreateWindow();
    service = std::make_unique<zelFPServiceHandler>(kNoUnit, false);
    // A scratch map for later reads, so that the stored one stays available for comparison.
    // Without it the thread still runs and can be stopped, but service notifications are reset and
    // otherwise ignored.
    pSensorMap.reset(new (std::nothrow) protocol::SensorMap);
    if (pSensorMap == nullptr)
      ZEL_TRACE(kEnErr, false, "EventNotifier::_createAndDestroyWindowThreadProc pSensorMap is NULL");
    else
      makeBlankSensorMap(pSensorMap.get());

    // Read straight into the stored map, with no comparison, so units already present at the start
    // are not reported as inserted.
    const int32_t mapStatus = service ? service->getSensorMap(m_sensorMap.get()) : status::failed;
    if (mapStatus != status::OK) {
      ZEL_TRACE(kEn, false, "EventNotifier::_createAndDestroyWindowThreadProc, pSensor->getSensorMap() error %ld",
                static_cast<long>(mapStatus));
      // Everything present at the next change then counts as inserted.
      makeBlankSensorMap(m_sensorMap.get());
    }
    // Registered and holding the baseline: every later change will be reported.
    m_runningEvent.set();

    // The order matters: index 0 is the stop request and index 1 the service. The array holds the
    // addresses of members, so it stays right when registerWithService opens the service event
    // again.
    const platform::WaitableObject* handles[2] = {&m_eventSignalThreadToDie, &m_eventServiceNotification};
    ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc, nHandles %d, handles[0]=%p, handles[1]=%p",
              m_serviceNotificationOpen.load() ? 2 : 1, static_cast<const void*>(handles[0]),
              m_serviceNotificationOpen.load() ? static_cast<const void*>(handles[1]) : nullptr);

    bool closing = false;
    m_serviceCheckedAt = platform::tickCount64();
    for (;;) {
      // Done at the top of every round, including those that follow a time-out, so a replaced
      // service is noticed even when no event arrives.
      followServiceRestart(service.get(), pSensorMap.get());
      // The registration changes when the service is replaced.
      const bool haveService = m_serviceNotificationOpen.load();
      const size_t nHandles = haveService ? 2 : 1;
      auto window = std::atomic_load(&m_window);
      if (window) {
        platform::WindowMessage msg;
        while (window->peek(msg)) {
          if (msg.message == platform::kMessageClose) {
            ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - WM_CLOSE, exit loop");
            // The rest of the queue is still dispatched before the loop ends.
            closing = true;
            continue;
          }
          window->dispatch(msg);
        }
      }
      if (closing) break;

      // The queue is watched together with the events: a posted message ends the wait, a
      // sent one is delivered during it.
      const platform::WaitResult waited =
          window ? window->waitWithMessages(handles, nHandles, 1000) : platform::waitAny(handles, nHandles, 1000);
      // The one-second limit exists to bring the thread back to followServiceRestart.
      if (waited.status == platform::WaitStatus::timeout) continue;
      // The queue is reported one past the last handle: index 2 with the service event in the
      // list, index 1 without it. That is why the next test also asks for haveService.
      if (waited.acquired() && waited.index == nHandles) continue;  // a posted message is waiting
      if (waited.acquired() && haveService && waited.index == 1) {
        ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - service notification event %p",
                  static_cast<const void*>(&m_eventServiceNotification));
        // Reset before the map is read. A change that arrives during the read sets the event again
        // and causes another round; a reset after the read would wipe that signal out.
        m_eventServiceNotification.reset();
        ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - reset service notification event %p",
                  static_cast<const void*>(&m_eventServiceNotification));
        if (pSensorMap) {
          const int32_t status = service->getSensorMap(pSensorMap.get());
          ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - status is %ld from getSensorMap()",
                    static_cast<long>(status));
          // After a failed read the stored map is left alone, so the next good read still shows
          // the difference. The name before :: is looked up without regard to variables, so the
          // local status does not hide status::OK.
          if (status == status::OK) synthesizeNotificationMessages(*pSensorMap);
        }
        continue;
      }
      if (waited.acquired() && waited.index == 0) {
        ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - thread death signalled on event %p",
                  static_cast<const void*>(&m_eventSignalThreadToDie));
        ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - reset thread death event %p",
                  static_cast<const void*>(&m_eventSignalThreadToDie));
        m_eventSignalThreadToDie.reset();
        break;
      }
      // Any other outcome, such as a failed wait, also ends the loop, since repeating it could
      // spin without pause.
      ZEL_TRACE(kEn, false, "EventNotifier::_createAndDestroyWindowThreadProc - default case, dwWait %lu, fall through",
                static_cast<unsigned long>(waited.status));
      ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc - thread death signalled on event %p",
                static_cast<const void*>(&m_eventSignalThreadToDie));
      break;
    }
  } catch (...) {
    ZEL_TRACE(kEnErr, false, "EventNotifier::_createAndDestroyWindowThreadProc caught an exception");
  }
  // In a try block of its own, so that the window and the registration are given up even when the
  // loop was left by an exception.
  try {
    doDestroyWindow();
  } catch (...) {
    ZEL_TRACE(kEnErr, false, "EventNotifier::_createAndDestroyWindowThreadProc caught an exception");
  }
  ZEL_TRACE(kEn, true, "EventNotifier::_createAndDestroyWindowThreadProc ending");
  // Both are released before the end is announced, as the thread that waits for it goes on to
  // close the events.
  service.reset();
  pSensorMap.reset();
  m_runningEvent.set();  // nobody waits for a start that will not come
  // Flag first, event second: destroyNotificationWindow reads the flag to decide whether to wait
  // at all. Nothing may touch the notifier after the event is set.
  m_threadEnded.store(true);
  m_terminatedEvent.set();
}

// Called on the notifier's thread, which makes that thread the one that reads the window's queue.
// The lock is released by hand on both ways out, and an exception is passed on to threadBody.
void EventNotifier::doCreateWindow() {
  const bool locked = lockNotifier();
  try {
    if (!std::atomic_load(&m_window)) {
      // A result of 0 is traced but not fatal. The window is still created, yet
      // NotificationWndProc refuses message 0, so no device or power event would reach the
      // listeners.
      const uint32_t message = eventNotifierMessage();
      if (message == 0)
        ZEL_TRACE(kEnErr, false, "EventNotifier::EventNotifier - failed to register %s as a message, error %ld",
                  kEventNotifierMessageName, -1l);
      // Top level in the sense that matters here: it is told when the session ends.
      auto window = platform::MessageWindow::create(&EventNotifier::NotificationWndProc, nullptr, true);
      if (!window) {
        ZEL_TRACE(kEnErr, false, "EventNotifier::doCreateWindow - CreateWindow failed, error %08lx", 8ul);
      } else {
        ZEL_TRACE(kEn, true, "EventNotifier::doCreateWindow - CreateWindow OK, hwnd %p",
                  static_cast<void*>(window.get()));
        // Set before the window is published, because NotificationWndProc finds its notifier only
        // through this pointer.
        window->setUserData(this);
        std::atomic_store(&m_window, window);
        registerWithService();
      }
    }
  } catch (...) {
    if (locked) unlockNotifier();
    throw;
  }
  if (locked) unlockNotifier();
}

void EventNotifier::registerWithService() {
  // The process is read first: a service replaced right after this registration then shows
  // as a change at the next look.
  uint32_t pid = 0;
  // 0 stands for no known process; followServiceRestart then treats the first non-zero id it reads
  // as a new service.
  m_servicePid = queryServiceProcess(&pid) ? pid : 0;
  zelFPServiceHandler registration(kNoUnit, false);
  uint64_t handle = 0;
  registration.registerNotificationHandle(&m_eventServiceNotification, &handle);
  m_registrationHandle = handle;
  // Whether the registration worked is judged by the event alone: valid means the loop may wait on
  // it as its second handle.
  m_serviceNotificationOpen.store(m_eventServiceNotification.isValid());
}

// Handles the service going away, appearing, or being replaced between two looks. From process 41
// to 0, the units are reported removed; from 0 to 57, it registers and reports the units found;
// from 41 straight to 57, it does both in one pass.
void EventNotifier::followServiceRestart(zelFPServiceHandler* service, protocol::SensorMap* scratch) {
  const uint64_t now = platform::tickCount64();
  // At most one look per interval: last checked at 10000, a call at 10300 returns and one at 10500
  // goes on.
  if (now - m_serviceCheckedAt < kServiceCheckIntervalMs) return;
  m_serviceCheckedAt = now;
  uint32_t pid = 0;
  // A query that fails says nothing about the service, so the state stays as it was. Without a
  // scratch map there is nothing to compare with, and a restart is not followed.
  if (!queryServiceProcess(&pid) || pid == m_servicePid || scratch == nullptr) return;
  if (m_servicePid != 0) {
    // The registration died with that process, and so did its sensors. Its token means
    // nothing to another service, so nothing is sent to give it back.
    ZEL_TRACE(kEn, false, "EventNotifier - zelFPService process %lu has gone, its sensors with it",
              static_cast<unsigned long>(m_servicePid));
    // The flag goes down before the event is closed, and the loop reads it again after this call,
    // so the wait that follows leaves the closed event out.
    m_serviceNotificationOpen.store(false);
    m_eventServiceNotification.close();
    m_registrationHandle = 0;
    // Comparing an empty map with the stored one reports each known unit as removed. It also
    // leaves the stored map empty, so units found by the next service count as inserted.
    makeBlankSensorMap(scratch);
    reportUnitChanges(*scratch);
    m_servicePid = 0;
  }
  if (pid == 0) return;
  ZEL_TRACE(kEn, false, "EventNotifier - zelFPService runs as process %lu, registering with it",
            static_cast<unsigned long>(pid));
  const bool locked = lockNotifier();
  registerWithService();
  if (locked) unlockNotifier();
  // Goes straight to the unit comparison. The stored counters may be 0 after the blanking, and
  // synthesizeNotificationMessages would take a non-zero suspend or resume counter of the new
  // service for a fresh event.
  if (service != nullptr && service->getSensorMap(scratch) == 100) reportUnitChanges(*scratch);
}

void EventNotifier::doDestroyWindow() {
  const bool locked = lockNotifier();
  auto window = std::atomic_load(&m_window);
  if (window) {
    {
      // The inner block ends the handler's life before the window is destroyed.
      zelFPServiceHandler registration(kNoUnit, false);
      registration.unRegisterNotificationWindow(m_registrationHandle);
    }
    // Cleared first, so a message delivered while the window is being destroyed finds no notifier
    // and dispatches nothing.
    window->setUserData(nullptr);
    // Read before destroy, because it only serves to choose between the two traces below.
    const bool alive = window->isAlive();
    window->destroy();
    if (alive)
      ZEL_TRACE(kEn, true, "EventNotifier::doDestroyWindow, DestroyWindow( %p ) returned %d",
                static_cast<void*>(window.get()), 1);
    else
      ZEL_TRACE(kEn, true, "EventNotifier::doDestroyWindow, window with handle %p found dead, so it's OK DestroyWindow returned %d",
                static_cast<void*>(window.get()), 0);
    // The pointer is swapped atomically because destroyNotificationWindow may load it from another
    // thread.
    std::atomic_store(&m_window, std::shared_ptr<platform::MessageWindow>());
  }
  if (locked) unlockNotifier();
}

// The code travels as wParam and the unit as lParam, as NotificationWndProc expects. The local
// shared pointer keeps the window object alive during the send.
void EventNotifier::sendToWindow(uint64_t code, int64_t lParam) {
  auto window = std::atomic_load(&m_window);
  if (!window) return;  // no window: nothing is dispatched
  window->send(eventNotifierMessage(), code, lParam);
}

// Counters are compared for difference only, so a suspend counter that went from 3 to 5 gives one
// event. When both counters have changed, listeners hear of the suspend before the resume, and of
// unit changes last.
void EventNotifier::synthesizeNotificationMessages(const protocol::SensorMap& map) {
  protocol::SensorMap& stored = *m_sensorMap;
  bool sent = false;
  if (map.suspendCounter != stored.suspendCounter) {
    ZEL_TRACE(kEnEv, true, "EventNotifier::synthesizeNotificationMessages, WPARAM_EventNotifier_SUSPENDED ( %ld )",
              static_cast<long>(map.suspendCounter));
    sendToWindow(WPARAM_EventNotifier_SUSPENDED, 0);
    sent = true;
  }
  if (map.resumeCounter != stored.resumeCounter) {
    ZEL_TRACE(kEnEv, true, "EventNotifier::synthesizeNotificationMessages, WPARAM_EventNotifier_RESUMED ( %ld )",
              static_cast<long>(map.resumeCounter));
    sendToWindow(WPARAM_EventNotifier_RESUMED, 0);
    sent = true;
  }
  if (map.sensorUpdateCounter == stored.sensorUpdateCounter) {
    ZEL_TRACE(kEn, false, "EventNotifier::synthesizeNotificationMessages, sensorUpdateCounter values match, no change");
    if (!sent) {
      ZEL_TRACE(kEn, false, "EventNotifier::synthesizeNotificationMessages, NO CHANGE");
      return;
    }
  } else {
    // reportUnitChanges stores the new map itself, counters included, so there is nothing left to
    // do here.
    reportUnitChanges(map);
    return;
  }
  ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, update sensor map on change");
  // Reached when only the suspend or resume counter changed. Without the copy the same event would
  // be reported again at the next notification.
  std::memcpy(&stored, &map, sizeof stored);
}

// Compares slot by slot, and the slot index is what listeners receive as unit number. With slot 2
// empty in the stored map and filled in the new one, unit 2 is inserted; the reverse is a removal.
// Two different non-empty numbers only leave a trace.
void EventNotifier::reportUnitChanges(const protocol::SensorMap& map) {
  protocol::SensorMap& stored = *m_sensorMap;
  for (uint32_t unit = 0; unit < protocol::kMaxUnits; ++unit) {
    ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, checking unit %ld", static_cast<long>(unit));
    const uint32_t now = map.entries[unit].unitNumber;
    const uint32_t before = stored.entries[unit].unitNumber;
    if (now == before) {
      ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, no change in unit #, unit %lu, pSensorMap %lu, m_sensorMap %lu",
                static_cast<unsigned long>(unit), static_cast<unsigned long>(now), static_cast<unsigned long>(before));
    } else if (now == protocol::kEmptyUnit) {
      ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, WPARAM_EventNotifier_DEVICEREMOVED, unit ( %ld )",
                static_cast<long>(unit));
      sendToWindow(WPARAM_EventNotifier_DEVICEREMOVED, unit);
    } else if (before == protocol::kEmptyUnit) {
      ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, WPARAM_EventNotifier_DEVICEINSERTED, unit ( %ld )",
                static_cast<long>(unit));
      sendToWindow(WPARAM_EventNotifier_DEVICEINSERTED, unit);
    } else {
      ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, neither condition indicates a change in unit status, unit %lu pSensorMap %lu, m_sensorMap %lu",
                static_cast<unsigned long>(unit), static_cast<unsigned long>(now), static_cast<unsigned long>(before));
    }
  }
  ZEL_TRACE(kEn, true, "EventNotifier::synthesizeNotificationMessages, update sensor map on change");
  // Copied after the loop, which needs the old entries to compare with.
  std::memcpy(&stored, &map, sizeof stored);
}

// Calls the listeners one after another until one returns false. The unit number matters only for
// removal and insertion; the other kinds pass 0.
void EventNotifier::dispatch(Dispatch kind, uint32_t unitNumber) {
  const DispatchLines* lines = nullptr;
  switch (kind) {
    case Dispatch::removed: lines = &kRemovedLines; break;
    case Dispatch::inserted: lines = &kInsertedLines; break;
    case Dispatch::suspended: lines = &kSuspendedLines; break;
    case Dispatch::resumed: lines = &kResumedLines; break;
    case Dispatch::sessionEnd: lines = &kSessionEndLines; break;
  }
  for (Iterator it(*this); !it.atEnd(); it.next()) {
    EventListener* listener = it.currentItem();
    if (listener == nullptr) {
      // An entry removed while we stood on it reads as null: skip it. A null item in a live
      // entry (never added by addListener) ends the walk.
      if (!contains(nullptr)) continue;
      ZEL_TRACE(lines->flags | VTRACE_ERROR, false, "%s", lines->nullEntry);
      break;
    }
    ZEL_TRACE(lines->flags, true, "%s", lines->firing);
    bool goOn = true;
    switch (kind) {
      case Dispatch::removed: goOn = listener->removedEvent(unitNumber); break;
      case Dispatch::inserted: goOn = listener->insertedEvent(unitNumber); break;
      case Dispatch::suspended:
      // Listeners are not told the two apart: the end of a session reaches them as a suspend, and
      // only the trace texts differ.
      case Dispatch::sessionEnd: goOn = listener->suspendEvent(); break;
      case Dispatch::resumed: goOn = listener->resumedEvent(); break;
    }
    if (!goOn) {
      ZEL_TRACE(lines->flags, true, "%s", lines->stopped);
      return;
    }
    ZEL_TRACE(lines->flags, true, "%s", lines->doneOne);
  }
  ZEL_TRACE(lines->flags, true, "%s", lines->doneAll);
}

// Returns 1 for the four known codes of the notifier's own message and 0 for everything else.
// Without a notifier behind the window the codes are still answered, but no listener is called.
int64_t EventNotifier::NotificationWndProc(platform::MessageWindow& window, uint32_t message,
                                           uint64_t wParam, int64_t lParam) {
  auto* pEventNotifier = static_cast<EventNotifier*>(window.userData());
  if (pEventNotifier == nullptr)
    ZEL_TRACE(kEn, false, "EventNotifier::NotificationWndProc - message %u arrived with NULL pEventNotifier", message);
  const void* self = pEventNotifier;

  // The test for 0 covers a failed registration, where eventNotifierMessage returns 0 and would
  // otherwise match any message numbered 0.
  if (message != 0 && message == eventNotifierMessage()) {
    ZEL_TRACE(kEn, true, "EventNotifier::NotificationWndProc - event notification message %u arrived, pEventNotifier=%p",
              message, self);
    const uint32_t unit = static_cast<uint32_t>(lParam);
    switch (wParam) {
      case WPARAM_EventNotifier_DEVICEREMOVED:
        ZEL_TRACE(kEn, true, "WPARAM_EventNotifier_DEVICEREMOVED, pEventNotifier=%p, unitNumber=%ld", self,
                  static_cast<long>(lParam));
        if (pEventNotifier) pEventNotifier->dispatch(Dispatch::removed, unit);
        return 1;
      case WPARAM_EventNotifier_DEVICEINSERTED:
        ZEL_TRACE(kEn, true, "WPARAM_EventNotifier_DEVICEINSERTED - pEventNotifier=%p, unitNumber=%ld", self,
                  static_cast<long>(lParam));
        if (pEventNotifier) pEventNotifier->dispatch(Dispatch::inserted, unit);
        return 1;
      case WPARAM_EventNotifier_SUSPENDED:
        ZEL_TRACE(kEnEv, true, "EventNotifier - WPARAM_EventNotifier_SUSPENDED, pEventNotifier=%p", self);
        ZEL_TRACE(kEnEv, true, "EventNotifier - WPARAM_EventNotifier_SUSPENDED - suspend, closing all sensors, pEventNotifier=%p",
                  self);
        if (pEventNotifier) pEventNotifier->dispatch(Dispatch::suspended, 0);
        return 1;
      case WPARAM_EventNotifier_RESUMED:
        ZEL_TRACE(kEnEv, true, "EventNotifier - WM_EventNotifier_RESUMED - resume from suspend, pEventNotifier=%p", self);
        if (pEventNotifier) pEventNotifier->dispatch(Dispatch::resumed, 0);
        return 1;
      default:
        return 0;
    }
  }
  if (message == platform::kMessagePaint) return 0;
  if (message == platform::kMessageEndSession) {
    ZEL_TRACE(kEnEv, true, "EventNotifier - WM_ENDSESSION, wParam=%d, lParam=0x%08lx, pEventNotifier=%p",
              static_cast<int>(wParam), static_cast<unsigned long>(lParam), self);
    // A zero wParam means that the session is not ending after all. Of the real endings, a log-off
    // is only traced; the others are dispatched.
    if (wParam == 0) {
      ZEL_TRACE(kEnEv | VTRACE_ERROR, false, "EventNotifier - WM_ENDSESSION, wParam is FALSE ???");
    } else if ((lParam & platform::kEndSessionLogoff) != 0) {
      ZEL_TRACE(kEnEv, true, "EventNotifier - WM_ENDSESSION - logging off - leave everything alone");
    } else {
      ZEL_TRACE(kEnEv, true, "EventNotifier - WM_ENDSESSION - ending windows sesssion, kill all sensors");
      if (pEventNotifier) pEventNotifier->dispatch(Dispatch::sessionEnd, 0);
      ZEL_TRACE(kEnEv, true, "EventNotifier WM_ENDSESSION ending windows sesssion, done suspending");
    }
    return 0;
  }
  return 0;
}

EventNotifier* __zelGetEventNotifier() {
  EventNotifier* notifier = gpEventNotifier.load();
  if (notifier != nullptr) return notifier;
  std::lock_guard lock(gNotifierCreateLock);
  // Looked at again under the lock, because another thread may have made the notifier meanwhile.
  // The pointer is stored only once the constructor has returned, so if that throws it stays null
  // and the next call tries again.
  notifier = gpEventNotifier.load();
  if (notifier == nullptr) {
    notifier = new EventNotifier;
    gpEventNotifier.store(notifier);
  }
  return notifier;
}

// Unlike __zelGetEventNotifier this never creates one, so removing a listener or asking about the
// thread does not start a thread as a side effect.
EventNotifier* currentEventNotifier() noexcept { return gpEventNotifier.load(); }

void destroyEventNotifier() noexcept {
  std::lock_guard lock(gNotifierCreateLock);
  EventNotifier* notifier = gpEventNotifier.load();
  if (notifier == nullptr) return;
  // On its own thread the destructor could not join, and destroying a std::thread that is still
  // joinable ends the program. The notifier is therefore left in place.
  if (notifier->isNotifierThread()) {
    ZEL_TRACE(kEnErr, false, "EventNotifier(%p) - not destroyed from its own thread", static_cast<void*>(notifier));
    return;
  }
  // Cleared before the delete, so that new calls do not pick up an object that is being destroyed.
  // The create lock is held until the thread has ended, which makes a caller wanting a new
  // notifier wait.
  gpEventNotifier.store(nullptr);
  try {
    delete notifier;
  } catch (...) {
    ZEL_TRACE(kEnErr, false, "EventNotifier(%p) - caught exception while destroying", static_cast<void*>(notifier));
  }
}

void addEventListener(EventListener* listener, uint32_t priority) noexcept {
  if (listener == nullptr) return;
  try {
    // May create the notifier and start its thread. A failure is only traced, so the caller does
    // not learn that the listener was not added.
    __zelGetEventNotifier()->addListener(listener, priority);
  } catch (...) {
    ZEL_TRACE(kEnErr, false, "addEventListener caught exception");
  }
}

void removeEventListener(EventListener* listener) noexcept {
  if (listener == nullptr) return;
  try {
    // Without a notifier there is no list the listener could be in, so nothing is done.
    if (EventNotifier* notifier = currentEventNotifier()) notifier->removeListener(listener);
  } catch (...) {
    ZEL_TRACE(kEnErr, false, "removeEventListener caught exception");
  }
}

// False as well when no notifier exists.
bool isEventNotifierThread() noexcept {
  EventNotifier* notifier = currentEventNotifier();
  return notifier != nullptr && notifier->isNotifierThread();
}

}  // namespace zel
