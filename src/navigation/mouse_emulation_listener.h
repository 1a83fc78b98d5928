// SPDX-License-Identifier: LGPL-2.1-or-later
// Mouse emulation listeners: the application's callbacks that see every navigation event before
// the library turns it into clicks and wheel input, and may suppress that by answering 0.
//
// The process has one list (mouseEmulationListeners()), created by the first application
// listener: its first entry is the library's own listener (priority 0), which re-reads the
// settings on a settings notice; application listeners follow with priority 0x7FFFFFFF, the
// newest first. Listeners run on the navigation thread. Walks hold no lock while a listener
// runs (VList), so a listener may add or remove listeners, itself included; a removal from
// another thread waits for a call of that listener that is running.
#pragma once

#include <cstdint>
#include <mutex>

#include "utility/vlist.h"
#include "zelQUARNE_Sensor.h"

namespace zel::nav {

class MouseEmulationListener {
 public:
  MouseEmulationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback, void* customData) noexcept
      : m_callback(callback), m_customData(customData) {}
  virtual ~MouseEmulationListener() = default;
  MouseEmulationListener(const MouseEmulationListener&) = delete;
  MouseEmulationListener& operator=(const MouseEmulationListener&) = delete;

  // Stores this listener's custom data in the record and returns the callback's answer; 0
  // without a callback or a record.
  virtual int32_t fireEvent(ZELQUARNE_MOUSE_EVENT* event);

  ZELQUARNE_MOUSE_EMULATION_CALLBACK callback() const noexcept { return m_callback; }

 private:
  ZELQUARNE_MOUSE_EMULATION_CALLBACK m_callback;
  void* m_customData;
};

inline constexpr uint32_t kOwnListenerPriority = 0;
inline constexpr uint32_t kApplicationListenerPriority = 0x7FFFFFFFu;

class MouseEmulationListenerList : public VList<MouseEmulationListener> {
 public:
  // What the library's own listener does on a settings notice (type 8).
  using SettingsReader = void (*)() noexcept;

  // Creates the list on first use (the library's own listener first), then adds the listener.
  void addApplicationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback, void* customData);
  // Removes and deletes the first application listener with this callback: false when the list
  // does not exist, is empty or has none.
  bool removeApplicationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback);
  // Removes every listener, the library's own included; the list counts as not created again.
  void destroy();
  bool created() const;

  // Calls every listener with its own copy of the record; true unless a listener answered 0
  // (also without listeners). `running` false (the navigation thread is stopping): no listener
  // is called.
  bool fire(const ZELQUARNE_MOUSE_EVENT& event, bool running);

 private:
  mutable std::mutex m_createLock;
  bool m_created = false;
};

// The process's list (never destroyed: a late call during teardown finds it empty).
MouseEmulationListenerList& mouseEmulationListeners() noexcept;
// Installs what the library's own listener calls on a settings notice (the exports do).
void setSettingsReader(MouseEmulationListenerList::SettingsReader reader) noexcept;

}  // namespace zel::nav
