// SPDX-License-Identifier: LGPL-2.1-or-later
// EventNotifier: turns the service's change reports (a sensor plugged in or pulled out, the
// machine suspending or resuming) and the end of the session into calls on the registered
// EventListeners, always on the notifier's own thread and one at a time.
//
// The thread owns a never-shown message window. It waits on its die event and the service's
// notification event together with the window's queue; on a notification it fetches the
// sensor map, compares it with the copy it keeps and sends itself one registered message per
// difference; the window procedure then walks the listeners in priority order. Listeners of
// priority 0 are called newest first; the global listener (priority 0xFFFFFFFF) last.
//
// The registration belongs to one run of the service. The thread also watches the service's
// published state: when the process it registered with is gone (stopped, crashed, replaced),
// the sensors it served are reported removed; when a service runs again, the notifier
// registers with it and reports its sensors inserted, so an application outlives a restart of
// the service (a package upgrade) without restarting itself.
//
// Walks hold no list lock while a listener runs (see VList), so listeners may add or remove
// listeners, and other threads may do so at any time, without a lock-order cycle with the
// locks those threads hold. Window creation and destruction are serialised machine-wide by
// the notifier lock. The destructor waits for the thread; it must not run on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/system/message_window.h"
#include "sensor/event_listener.h"
#include "protocol/service_protocol.h"
#include "utility/vlist.h"

namespace zel {

class zelFPServiceHandler;

// Codes carried in the registered message's wParam; the two device codes carry the map slot
// (the unit number) in lParam.
enum : uint64_t {
  WPARAM_EventNotifier_DEVICEREMOVED = 0x83EC,
  WPARAM_EventNotifier_DEVICEINSERTED = 0x83ED,
  WPARAM_EventNotifier_SUSPENDED = 0x83EE,
  WPARAM_EventNotifier_RESUMED = 0x83EF,
};

inline constexpr const char* kEventNotifierMessageName =
    "KelvarinEventNotifierMessage-{7D3E19A2-4C58-4f0b-9E21-5A6C8B0D3F47}";
inline constexpr const char* kEventNotifierWindowClass =
    "KelvarinSensors_EventNotifier_NotificationWndClass";
inline constexpr const char* kEventNotifierWindowName =
    "KelvarinSensors_EventNotifier_NotificationWnd";

// The process's registered message number (registered on first use).
uint32_t eventNotifierMessage() noexcept;

// The map the notifier starts from when the service cannot be read: every slot empty.
void makeBlankSensorMap(protocol::SensorMap* map) noexcept;

class EventNotifier : public VList<EventListener> {
 public:
  // Starts the thread; the window comes up on it shortly after.
  EventNotifier();
  ~EventNotifier() override;

  void addListener(EventListener* listener, uint32_t priority);
  void removeListener(EventListener* listener);

  void createNotificationWindow();
  // Stops the thread and waits for it. Refused (error line) on the notifier thread itself.
  void destroyNotificationWindow();

  bool isNotifierThread() const noexcept;
  // True once the thread has its window, has registered with the service and holds the map it
  // compares later changes with (or has failed to get them).
  bool waitUntilRunning(uint32_t timeoutMs) noexcept;
  bool hasServiceNotification() const noexcept { return m_serviceNotificationOpen.load(); }

  // Compares `map` with the stored one and dispatches the differences (suspend, resume, then
  // removals and insertions by slot). Runs on the notifier thread; from another thread the
  // messages are sent to it and this call returns once they were dispatched (tests use that
  // while no service notifies).
  void synthesizeNotificationMessages(const protocol::SensorMap& map);

  static int64_t NotificationWndProc(platform::MessageWindow& window, uint32_t message,
                                     uint64_t wParam, int64_t lParam);

 private:
  enum class Dispatch { removed, inserted, suspended, resumed, sessionEnd };

  static void _createAndDestroyWindowThreadProc(EventNotifier* pThis);
  void threadBody();
  void doCreateWindow();
  void doDestroyWindow();
  void sendToWindow(uint64_t code, int64_t lParam);
  // Dispatches removals and insertions slot by slot, whatever the counters say, and keeps map.
  void reportUnitChanges(const protocol::SensorMap& map);
  void registerWithService();
  // Checks which process runs the service now (at most twice a second) and follows a change.
  void followServiceRestart(zelFPServiceHandler* service, protocol::SensorMap* scratch);
  void dispatch(Dispatch kind, uint32_t unitNumber);
  bool lockNotifier();
  void unlockNotifier();

  std::shared_ptr<platform::MessageWindow> m_window;  // owned by the notifier thread
  platform::Event m_terminatedEvent;
  platform::Event m_eventServiceNotification;
  std::atomic<bool> m_serviceNotificationOpen{false};
  uint64_t m_registrationHandle = 0;
  uint32_t m_servicePid = 0;        // the process registered with (0: none known); notifier thread
  uint64_t m_serviceCheckedAt = 0;  // tick of the last look at the service's state
  platform::Event m_eventSignalThreadToDie;
  platform::Event m_runningEvent;  // set once the window is up and registration was tried
  std::unique_ptr<protocol::SensorMap> m_sensorMap;
  std::thread m_creationThreadHandle;
  std::atomic<bool> m_threadRecorded{false};
  std::atomic<bool> m_threadEnded{false};
  std::atomic<std::thread::id> m_threadId{};
  platform::Mutex m_notifierLock;  // this process's handle on the machine-wide notifier lock
};

// The process's notifier, made under a process-local lock on first use.
EventNotifier* __zelGetEventNotifier();
// The notifier if one exists (never makes one).
EventNotifier* currentEventNotifier() noexcept;
// Destroys the process's notifier (waits for its thread). Refused on the notifier thread.
void destroyEventNotifier() noexcept;

}  // namespace zel
