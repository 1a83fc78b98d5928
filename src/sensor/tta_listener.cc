// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/tta_listener.h"

#include <cstdio>
#include <mutex>

#include "platform/wait.h"
#include "protocol/service_protocol.h"
#include "protocol/status_codes.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/named_event.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Starts of all listeners of the process are serialised.
std::mutex& ttaStartLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

TTA_Listener::TTA_Listener(Callback callback, uint32_t unit, void* context)
    : m_unit(unit), m_shared(std::make_shared<Shared>()) {
  m_shared->callback = callback;
  m_shared->context = context;
  m_shared->unit = unit;
  if (!start()) stop();
}

TTA_Listener::~TTA_Listener() { stop(); }

bool TTA_Listener::isListenerThread() const {
  return m_shared != nullptr && m_shared->threadId.load() == std::this_thread::get_id();
}

bool TTA_Listener::start() {
  std::lock_guard lock(ttaStartLock());
  {
    zelFPServiceHandler service(m_unit, false);
    if (service.registerTTAListener() != status::OK) return false;
  }
  m_state.store(1);
  char name[300];
  std::snprintf(name, sizeof name, "%s_%d", protocol::kTTAListenerEventPrefix, static_cast<int>(m_unit));
  if (!openNamedEvent(m_shared->tta, name)) return false;
  if (m_shared->die.createLocal(platform::EventReset::manual, false) != platform::Status::ok) return false;
  m_state.store(2);
  try {
    // What the listener has seen is fixed before the caller hears that it listens: every set
    // from then on gives a call.
    m_thread = std::thread(&TTA_Listener::threadProc, m_shared, m_shared->tta.generation(),
                           m_shared->die.generation());
  } catch (...) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_EVENTNOTIFIER, false, "TTA_Listener::start: no thread for unit %d",
              static_cast<int>(m_unit));
    return false;
  }
  m_state.store(3);
  return true;
}

void TTA_Listener::threadProc(std::shared_ptr<Shared> shared, uint32_t seen, uint32_t dieSeen) {
  shared->threadId.store(std::this_thread::get_id());
  ZEL_TRACE(VTRACE_EVENTNOTIFIER, true, "TTA_Listener::TTAListenerThreadProc starting for unit - %d",
            static_cast<int>(shared->unit));
  try {
    const platform::WaitableObject* objects[2] = {&shared->die, &shared->tta};
    for (;;) {
      const uint32_t since[2] = {dieSeen, seen};
      const platform::WaitResult r = platform::waitAnyNewer(objects, since, 2, platform::kInfinite);
      if (r.status != platform::WaitStatus::signaled || r.index != 1) break;
      // Taken before the call: the sets during it make one more call.
      seen = shared->tta.generation();
      if (shared->callback != nullptr) shared->callback(shared->context);
    }
  } catch (...) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_EVENTNOTIFIER, false, "TTA_Listener::TTAListenerThreadProc caught an exception");
  }
  ZEL_TRACE(VTRACE_EVENTNOTIFIER, true, "TTA_Listener::TTAListenerThreadProc ending");
}

void TTA_Listener::stop() {
  if (m_state.load() != 0) {
    zelFPServiceHandler service(m_unit, false);
    service.unregisterTTAListener();
  }
  if (m_thread.joinable()) {
    m_shared->die.set();
    if (isListenerThread())
      m_thread.detach();  // ends once its callback returns; it holds its own share
    else
      m_thread.join();
  }
  // A detached thread still waits on the events: only the listener's share goes.
  m_shared = std::make_shared<Shared>();
  m_state.store(0);
}

}  // namespace zel
