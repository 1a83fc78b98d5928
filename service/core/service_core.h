// SPDX-License-Identifier: LGPL-2.1-or-later
// ServiceCore: zelFPService without its process shell. It creates the served objects, runs
// the command thread (wait for a request, dispatch it by type, reply), keeps the unit table,
// the notification clients and the mouse settings, and carries out the control actions
// (insert/remove a unit, suspend, resume, stop). Tests run it in-process on its own thread;
// the executable wraps it with signals and a control socket.
//
// Map of the command thread: wait (send event; a stop sets it too) -> reset -> copy the request out under
// the block mutex -> dispatch -> write the reply back only if the block still holds that
// request -> set the reply event.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/bulk_read_engine.h"
#include "service/core/command_dispatcher.h"
#include "service/core/navigation_producer.h"
#include "service/core/notification_registry.h"
#include "service/core/service_objects.h"
#include "service/core/swipe_simulations.h"
#include "service/core/unit_table.h"

namespace zel::service {

class ServiceCore {
 public:
  ServiceCore();
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // Creates every served object and starts the command thread; true once it serves.
  bool start(std::string* error = nullptr);
  // Raises the shutdown counter, stops the thread, closes the objects. Idempotent.
  void stop();
  bool isRunning() const noexcept { return m_running.load(); }

  // `kind` names a registered unit kind ("plain", "kx7"); empty is the table's default.
  bool insertUnit(uint32_t unit, const std::string& kind = std::string());
  bool removeUnit(uint32_t unit);
  // Takes the unit out of its slot now and puts the same unit back after `delayMs` (a reset
  // unit goes off the bus and comes back), telling the clients each time.
  bool replugUnit(uint32_t unit, uint32_t delayMs);
  // Holds the gate for the transition, moves the counters, tells the notification clients.
  bool suspend();
  bool resume();
  bool isSuspended() const noexcept { return m_suspended.load(); }

  // Drops the notification registrations of client processes that have ended (the shell calls
  // this every second; telling the clients of a change does it too). Returns how many went.
  size_t dropDeadClients() { return m_notifications.dropDeparted(); }

  // The sensor in `unit` reports a TTA event: sets the unit's TTA event when a client listens.
  bool reportTTA(uint32_t unit);

  // While held, requests are taken but never answered (a hung service, for tests and demos).
  void holdReplies(bool hold) noexcept { m_holdReplies.store(hold); }

  // A control client asked the process to stop; the shell watches for this.
  void requestStop() noexcept { m_stopRequested.store(true); }
  bool stopRequested() const noexcept { return m_stopRequested.load(); }

  // The bulk-read engine of slot `unit` (0 to 7): queue swipes on it, ask whether a read runs.
  BulkReadEngine& bulkReads(uint32_t unit) noexcept { return *m_bulk[unit % protocol::kMaxUnits]; }
  // True while a bulk read runs on `unit` (no navigation reports then).
  bool bulkReadActive(uint32_t unit) const noexcept;

  // Swipes simulated off the control thread (`swipe N --profile P --synth S --background`);
  // runs while the core serves.
  SwipeSimulations& swipeSimulations() noexcept { return m_simulations; }

  CommandDispatcher& dispatcher() noexcept { return m_dispatcher; }
  UnitTable& units() noexcept { return m_units; }
  NotificationRegistry& notifications() noexcept { return m_notifications; }
  // The served objects (per-unit bulk-read mailboxes and events, navigation mailbox) for the
  // parts that plug in later; valid while running.
  ServiceObjects& objects() noexcept { return m_objects; }
  // The navigation reports a finger on a unit makes (queued into the navigation mailbox).
  NavigationProducer& navigation() noexcept { return m_navigation; }
  uint64_t requestsServed() const noexcept { return m_served.load(); }
  protocol::MouseEmulationSettings mouseSettings() const;

  // One line: "running units 0,3 suspended 0 clients 1 requests 12".
  std::string statusLine() const;

 private:
  void installHandlers();
  void commandThread();
  void serveOne();
  void fillMap(protocol::SensorMap* map) const;
  void notifyChange();
  void replugThread();

  ServiceObjects m_objects;
  CommandDispatcher m_dispatcher;
  UnitTable m_units;
  NotificationRegistry m_notifications;
  std::array<std::unique_ptr<BulkReadEngine>, protocol::kMaxUnits> m_bulk;
  SwipeSimulations m_simulations;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_suspended{false};
  std::atomic<bool> m_holdReplies{false};
  std::atomic<uint64_t> m_served{0};
  std::atomic<uint32_t> m_suspendCounter{0};
  std::atomic<uint32_t> m_resumeCounter{0};
  std::atomic<uint32_t> m_updateCounter{0};
  // Start, stop and the transitions. Never taken by the command thread: stop() holds it while
  // it joins that thread.
  std::mutex m_lifecycleLock;
  mutable std::mutex m_mouseLock;
  protocol::MouseEmulationSettings m_mouse{};
  NavigationProducer m_navigation{[this] { return mouseSettings(); }};
  std::atomic<bool> m_stopRequested{false};
  // Units waiting to be put back after a reset, with the tick at which they return.
  std::mutex m_replugLock;
  std::condition_variable m_replugWake;
  std::vector<std::pair<uint64_t, std::shared_ptr<ServiceUnit>>> m_replugs;
  bool m_replugStop = false;
  std::thread m_replugThread;
  std::unique_ptr<protocol::CommandBlock> m_in;
  std::unique_ptr<protocol::CommandBlock> m_out;
};

}  // namespace zel::service
