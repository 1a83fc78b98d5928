// SPDX-License-Identifier: LGPL-2.1-or-later
#include "navigation/mouse_emulation_listener.h"

#include <atomic>
#include <new>

#include "utility/vtrace.h"

namespace zel::nav {
namespace {

std::atomic<MouseEmulationListenerList::SettingsReader> gSettingsReader{nullptr};

// The library's own listener: a settings notice from the service makes it read the settings
// again, so that changes made elsewhere reach this process's tap and repeat times.
class OwnListener final : public MouseEmulationListener {
 public:
  OwnListener() noexcept : MouseEmulationListener(nullptr, nullptr) {}
  int32_t fireEvent(ZELQUARNE_MOUSE_EVENT* event) override {
    if (event != nullptr && event->type == ZELQUARNE_MOUSE_EVENT_NOTICE_A) {
      if (auto reader = gSettingsReader.load()) reader();
    }
    return 1;
  }
};

}  // namespace

int32_t MouseEmulationListener::fireEvent(ZELQUARNE_MOUSE_EVENT* event) {
  if (m_callback == nullptr || event == nullptr) return 0;
  event->customData = m_customData;
  ZEL_TRACE(VTRACE_MOUSEEMULATION, true, "MouseEmulationListener::fireEvent( %p ), type %d dX %ld dY %ld customData %p",
            static_cast<void*>(this), static_cast<int>(event->type), static_cast<long>(event->dXdY.dX),
            static_cast<long>(event->dXdY.dY), event->customData);
  return m_callback(event);
}

void MouseEmulationListenerList::addApplicationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback,
                                                        void* customData) {
  auto* listener = new MouseEmulationListener(callback, customData);
  std::lock_guard lock(m_createLock);
  if (!m_created) {
    try {
      Add(new OwnListener, kOwnListenerPriority);
    } catch (...) {
      delete listener;
      throw;
    }
    m_created = true;
  }
  Add(listener, kApplicationListenerPriority);
}

bool MouseEmulationListenerList::removeApplicationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback) {
  {
    std::lock_guard lock(m_createLock);
    if (!m_created) return false;
  }
  if (count() == 0) return false;
  bool found = false;
  Iterator it(*this);
  for (; !it.atEnd(); it.next()) {
    MouseEmulationListener* listener = it.currentItem();
    if (listener != nullptr && listener->callback() == callback && callback != nullptr) {
      // Freed once no walk stands on it (this one included); a call running on another thread
      // ends first.
      Remove(listener, true);
      found = true;
      break;
    }
  }
  return found;
}

void MouseEmulationListenerList::destroy() {
  {
    std::lock_guard lock(m_createLock);
    m_created = false;
  }
  // Not under the creation lock: the removal waits for a listener call running on another
  // thread, and that call may be adding a listener.
  RemoveAll(true);
}

bool MouseEmulationListenerList::created() const {
  std::lock_guard lock(m_createLock);
  return m_created;
}

bool MouseEmulationListenerList::fire(const ZELQUARNE_MOUSE_EVENT& event, bool running) {
  if (!running) return true;
  ZEL_TRACE(VTRACE_MOUSEEMULATION, true,
            "zelQUARNE_Sensor::MouseEmulationSignaledThread: fire event %lu dx=%lu dx=%lu flags 0x%08lx to %d listeners",
            static_cast<unsigned long>(event.type), static_cast<unsigned long>(static_cast<uint32_t>(event.dXdY.dX)),
            static_cast<unsigned long>(static_cast<uint32_t>(event.dXdY.dY)), static_cast<unsigned long>(event.flags),
            static_cast<int>(count()));
  bool response = true;
  for (Iterator it(*this); !it.atEnd(); it.next()) {
    MouseEmulationListener* listener = it.currentItem();
    if (listener == nullptr) continue;
    // A copy each: what one listener writes into its record is not what the next one sees.
    ZELQUARNE_MOUSE_EVENT copy = event;
    if (listener->fireEvent(&copy) == 0) response = false;
  }
  return response;
}

MouseEmulationListenerList& mouseEmulationListeners() noexcept {
  static MouseEmulationListenerList* list = new MouseEmulationListenerList;
  return *list;
}

void setSettingsReader(MouseEmulationListenerList::SettingsReader reader) noexcept { gSettingsReader.store(reader); }

}  // namespace zel::nav
