// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/event_handlers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system/desktop.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Offers sensor events to the application's handlers and, when none claims one, shows a built-in
// text through the desktop. An event enters either through defaultEventHandler or through
// GlobalEventListener::forward; both walk the shared handler list with fireEventHandlers, and a
// result with the handled bit ends the walk. The texts, and the groups that tie progress events to
// one window, come from a table indexed by event type. Progress windows outlive the call that
// opened them, so they are kept in globals under gProgressLock until the group's last event or
// closeProgressWindows.
constexpr uint32_t kZs = VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kZsErr = VTRACE_ZELQUARNESENSOR | VTRACE_ERROR;

std::atomic<EventHandlerList*> gpEventHandlers{nullptr};

struct EventText {
  const char* text;  // null: no text
  uint32_t group;    // kNoEventGroup: none
  bool endsGroup;
};

// The position of a row is its event type, so rows may not be moved or dropped; the row with a
// null text at 17 keeps 18 to 20 in place. Rows 0 and 1 each take four int arguments. Rows 4 to 9
// share progress group 0 and rows 15 and 16 group 1, with 9 and 16 closing their windows.
constexpr EventText kEventTexts[] = {
    {"The sensor currently contains version %d.%d firmware.\n\nVersion %d.%d firmware is available.\n\n"
     "Do you want to reprogram the sensor with this version of the firmware ?",
     kNoEventGroup, false},
    {"The sensor contains version %d.%d firmware, the firmware image stored with the installed host "
     "software is version %d.%d firmware.  Do you want to program the sensor with the older version of firmware?",
     kNoEventGroup, false},
    {"The sensor contains version 1.0 of the firmware loader program, which will fail to correctly program "
     "the sensor on some models of computers some of the time.  If programming flash fails, you can unplug "
     "your sensor, plug it back in and try again.  There is no danger that your sensor will become unusable.  "
     "Continue?",
     kNoEventGroup, false},
    {"The version of firmware programmed in the sensor is incompatible with the host software.", kNoEventGroup,
     false},
    {"Booting firmware loader.", 0, false},
    {"Erasing old firmware.", 0, false},
    {"Programming new firmware.", 0, false},
    {"Test booting new firmware.", 0, false},
    {"Marking new firmware as bootable.", 0, false},
    {"Flash programming completed.", 0, true},
    {"Firmware loader programmed failed to boot.", kNoEventGroup, false},
    {"Failed to erase flash.", kNoEventGroup, false},
    {"Failed to program flash.", kNoEventGroup, false},
    {"New firmware failed test boot.", kNoEventGroup, false},
    {"Failed marking firmware as bootable.", kNoEventGroup, false},
    {"Waiting for sensor to finish calibrating.", 1, false},
    {"Sensor is finished calibrating.", 1, true},
    {nullptr, kNoEventGroup, false},
    {"The sensor is not programmed with system firmware.  The sensor will be programmed now.", kNoEventGroup,
     false},
    {"The sensor is not programmed with system firmware and is unusable.", kNoEventGroup, false},
    {"Time-out waiting for sensor to finish calibrating.  Some sensor functions will be unavailable.",
     kNoEventGroup, false},
};
// 21 rows, types 0 to 20. Higher types, such as the suspend and resume events, have neither text
// nor group.
constexpr uint32_t kEventTextCount = sizeof kEventTexts / sizeof kEventTexts[0];

// One progress window per group, kept across calls.
std::mutex gProgressLock;
// Indexed by event group; 0 means that no window is open. gProgressLock guards both arrays.
platform::ProgressWindowId gProgressWindows[2] = {0, 0};
// Holds on to the desktop that made the window, because the window number has to be given back to
// that same object even after another desktop has taken its place.
std::shared_ptr<platform::Desktop> gProgressDesktop[2];

}  // namespace

std::atomic<GlobalEventListener*> gpGlobalEventListener{nullptr};

// The handler is application code, so whatever it throws is stopped here; the event then counts as
// unclaimed and the walk goes on to the next handler.
uint32_t EventHandlerWrapper::fire(uint32_t eventType, int32_t mode) const noexcept {
  if (m_handler == nullptr) return kHandlerNotHandled;
  try {
    return m_handler(eventType, mode);
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelQUARNE_Sensor.DLL EventHandlerWrapper::fire caught exception");
    return kHandlerNotHandled;
  }
}

EventHandlerList* eventHandlerList() noexcept { return gpEventHandlers.load(); }

void createEventHandlerList() {
  if (gpEventHandlers.load() != nullptr) return;
  auto* list = new EventHandlerList;
  EventHandlerList* expected = nullptr;
  // Two threads may both get this far. One installs its list, and the other finds the pointer no
  // longer null and deletes its own, still empty, copy.
  if (!gpEventHandlers.compare_exchange_strong(expected, list)) delete list;
}

void destroyEventHandlerList() noexcept {
  // Taking the pointer out first means later calls find no list, and of two callers just one gets
  // the list to delete.
  EventHandlerList* list = gpEventHandlers.exchange(nullptr);
  if (list == nullptr) return;
  list->RemoveAll(true);
  delete list;
}

uint32_t fireEventHandlers(uint32_t eventType, int32_t mode) noexcept {
  EventHandlerList* list = gpEventHandlers.load();
  if (list == nullptr) return kHandlerNotHandled;
  try {
    for (EventHandlerList::Iterator it(*list); !it.atEnd(); it.next()) {
      EventHandlerWrapper* wrapper = it.currentItem();
      if (wrapper == nullptr) continue;  // removed while we stood on it
      const uint32_t result = wrapper->fire(eventType, mode);
      // A result without the handled bit does not count as a claim, whatever else it holds, and
      // the next handler is asked.
      if ((result & kHandlerHandledBit) != 0) return result;
    }
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "fireEventHandlers caught exception");
  }
  return kHandlerNotHandled;
}

bool GlobalEventListener::forward(uint32_t eventType) noexcept {
  // The return value has the sense of an EventListener: true lets the notifier go on to its next
  // listener, false ends the dispatch. Without a handler list nobody can claim the event, so it
  // goes on.
  if (gpEventHandlers.load() == nullptr) return true;
  const uint32_t result = fireEventHandlers(eventType, ZELQUARNE_EVENT_MODE_PROGRESS);
  return (result & kHandlerHandledBit) == 0;
}

// Type 9 gives group 0 and sets *pEndsGroup to 1; type 11 gives kNoEventGroup and 0. pEndsGroup
// may be null.
uint32_t eventGroup(uint32_t eventType, uint32_t* pEndsGroup) noexcept {
  uint32_t group = kNoEventGroup;
  bool ends = false;
  if (eventType < kEventTextCount) {
    group = kEventTexts[eventType].group;
    ends = kEventTexts[eventType].endsGroup;
  }
  if (pEndsGroup != nullptr) *pEndsGroup = ends ? 1 : 0;
  return group;
}

uint32_t zelGetEventFormatString(uint32_t eventType, char* buffer, uint32_t size) noexcept {
  ZEL_TRACE(kZs, true, "zelQUARNE_Sensor::zelGetEventFormatString --->");
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (eventType >= kEventTextCount || kEventTexts[eventType].text == nullptr) {
    buffer[size - 1] = '\0';
    return 0;
  }
  const char* text = kEventTexts[eventType].text;
  // A text too long for the buffer is cut, and the cut length is returned: with size 8, type 5
  // gives "Erasing" and 7.
  const size_t n = std::min<size_t>(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  buffer[size - 1] = '\0';
  return static_cast<uint32_t>(n);
}

const char* eventCaption() noexcept { return "Kelvarin Sensors, Inc."; }

namespace {

uint32_t showProgress(uint32_t eventType, const std::string& text) {
  uint32_t endsGroup = 0;
  const uint32_t group = eventGroup(eventType, &endsGroup);
  // Besides events without a group, this keeps any group above 1 from indexing past the
  // two-element arrays.
  if (group == kNoEventGroup || group > 1) return kHandlerNotHandled;
  std::lock_guard lock(gProgressLock);
  // The closing event takes the window away, and its own text is not shown. It is acknowledged
  // even when no window was open.
  if (endsGroup != 0) {
    if (gProgressWindows[group] != 0 && gProgressDesktop[group])
      gProgressDesktop[group]->destroyProgressWindow(gProgressWindows[group]);
    gProgressWindows[group] = 0;
    gProgressDesktop[group].reset();
    return kHandlerAcknowledged;
  }
  std::shared_ptr<platform::Desktop> desk = platform::desktop();
  if (gProgressWindows[group] != 0 && gProgressDesktop[group] != desk) {
    // The desktop was replaced: the old window belongs to it.
    if (gProgressDesktop[group]) gProgressDesktop[group]->destroyProgressWindow(gProgressWindows[group]);
    gProgressWindows[group] = 0;
  }
  // Reached with 0 on the first event of a group, after a change of desktop, or after an earlier
  // failure; otherwise the open window just gets a new text.
  if (gProgressWindows[group] == 0) {
    gProgressWindows[group] = desk->createProgressWindow(eventCaption());
    gProgressDesktop[group] = desk;
    if (gProgressWindows[group] == 0) return kHandlerNotHandled;
  }
  if (!desk->setProgressText(gProgressWindows[group], text)) {
    // The number is forgotten, so the next event of the group tries a new window.
    gProgressWindows[group] = 0;
    return kHandlerNotHandled;
  }
  return kHandlerAcknowledged;
}

}  // namespace

uint32_t defaultEventHandler(uint32_t eventType, int32_t mode, va_list args) noexcept {
  uint32_t result = kHandlerNotHandled;
  try {
    ZEL_TRACE(kZs, true, "zelQUARNE_Sensor::zelDefaultEventHandler --->");
    const uint32_t offered = fireEventHandlers(eventType, mode);
    // The handled bit is only a signal between handler and library, so it is stripped before the
    // answer goes back to the caller.
    if ((offered & kHandlerHandledBit) != 0) return offered & ~kHandlerHandledBit;

    char format[1024];
    // Types without a text end here, before args is touched.
    if (zelGetEventFormatString(eventType, format, sizeof format) == 0) return kHandlerNotHandled;
    char text[1024];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and the caller's own list stays usable.
    va_copy(copy, args);
    const int n = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    // After a formatting error the contents of text cannot be relied on, so an empty text is shown
    // instead.
    if (n < 0) text[0] = '\0';
    const std::string caption = eventCaption();

    switch (mode) {
      case ZELQUARNE_EVENT_MODE_QUESTION: {
        const auto answer = platform::desktop()->messageBox(text, caption, platform::MessageBoxButtons::yesNo);
        result = answer == platform::MessageBoxAnswer::yes ? kHandlerYes : kHandlerNo;
        break;
      }
      case ZELQUARNE_EVENT_MODE_MESSAGE:
        platform::desktop()->messageBox(text, caption, platform::MessageBoxButtons::ok);
        result = kHandlerAcknowledged;
        break;
      case ZELQUARNE_EVENT_MODE_PROGRESS:
        result = showProgress(eventType, text);
        break;
      default:
        result = kHandlerNotHandled;
        break;
    }
  } catch (...) {
    ZEL_TRACE(kZsErr, false, "zelDefaultEventHandler caught exception");
  }
  return result;
}

void closeProgressWindows() noexcept {
  // The same lock as in showProgress, so no progress event can open or change a window while these
  // are being closed.
  std::lock_guard lock(gProgressLock);
  for (int group = 0; group < 2; ++group) {
    if (gProgressWindows[group] != 0 && gProgressDesktop[group])
      gProgressDesktop[group]->destroyProgressWindow(gProgressWindows[group]);
    gProgressWindows[group] = 0;
    gProgressDesktop[group].reset();
  }
}

}  // namespace zel
