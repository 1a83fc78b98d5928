// SPDX-License-Identifier: LGPL-2.1-or-later
// TTA_Listener: calls an application back each time the service signals a TTA event for a
// sensor unit. It registers the unit with the service, opens the unit's TTA event (the service
// creates it; a missing or foreign event is refused) and runs one thread that waits for the
// event and calls the callback with the context.
//
// The TTA event is shared by every listener of the unit in every process and is never reset
// here: the thread waits for a newer generation of it than it has seen, so each listener sees
// every set and none takes a set from another. Sets that arrive while the callback runs give
// one further call. The stop event is this process's own, so nothing else can end the thread.
//
// States: 0 nothing held, 1 registered with the service, 2 event open, 3 thread running.
// stop() (also the destructor) unregisters, ends the thread and joins it. From the callback
// itself (isListenerThread; a callback that closes its handle) it cannot wait for its own
// thread: it tells the thread to end after the callback and lets it go; what the thread uses
// lives on with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/named_event.h"
#include "sensor/sensor_handle.h"

namespace zel {

class TTA_Listener : public SensorHandleAttachment {
 public:
  using Callback = void (*)(void* context);

  // Starts at once; on failure the listener is stopped again and its state is 0.
  TTA_Listener(Callback callback, uint32_t unit, void* context);
  ~TTA_Listener() override;
  TTA_Listener(const TTA_Listener&) = delete;
  TTA_Listener& operator=(const TTA_Listener&) = delete;

  bool start();
  void stop();
  int32_t state() const { return m_state.load(); }
  uint32_t unit() const { return m_unit; }
  bool isListenerThread() const;

 private:
  // What the thread works with: shared with it, so that it outlives a listener stopped from
  // the thread's own callback.
  struct Shared {
    Callback callback;
    void* context;
    uint32_t unit;
    platform::Event tta;
    platform::Event die;
    std::atomic<std::thread::id> threadId{};
  };
  static void threadProc(std::shared_ptr<Shared> shared, uint32_t seen, uint32_t dieSeen);

  uint32_t m_unit;
  std::atomic<int32_t> m_state{0};
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace zel
