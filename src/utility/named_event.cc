// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/named_event.h"

#include "utility/trace_format.h"
#include "utility/vtrace.h"

namespace zel {

// Creates or opens named events and traces every outcome, so a null result or false has always
// left an error line. The formatted overload builds the name and hands it to the plain one; the
// pointer-returning open allocates an event and hands it to the open that fills a caller's event.
// The status is printed as a number.
std::unique_ptr<platform::Event> createNamedEvent(const char* name) {
  if (name == nullptr || *name == '\0') {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "createNamedEvent: ***** failed to create %s event, error %lu",
              "(null)", static_cast<unsigned long>(platform::Status::invalidArgument));
    return nullptr;
  }
  auto event = std::make_unique<platform::Event>();
  bool existed = false;
  const platform::Status status = event->create(name, platform::EventReset::manual, false, &existed);
  if (!platform::isOk(status)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "createNamedEvent: ***** failed to create %s event, error %lu",
              name, static_cast<unsigned long>(status));
    return nullptr;
  }
  // Both cases are successes; the flag only selects the trace text. The "handle" printed is the
  // address of the platform::Event object.
  if (existed) {
    ZEL_TRACE(VTRACE_NAMEDOBJECTS, true, "createNamedEvent: CreateEvent( %s ) returned handle %p to existing object",
              name, static_cast<void*>(event.get()));
  } else {
    ZEL_TRACE(VTRACE_NAMEDOBJECTS, true, "createNamedEvent: CreateEvent( %s ) actually *created* the event with handle %p",
              name, static_cast<void*>(event.get()));
  }
  return event;
}

std::unique_ptr<platform::Event> createNamedEvent(const char* format, uint32_t number) {
  // A null format skips formatting but still takes the one-argument path, which logs the error and
  // returns null.
  if (format == nullptr) return createNamedEvent(static_cast<const char*>(nullptr));
  char name[280];
  trace_format::formatC(name, sizeof name, format, static_cast<unsigned long>(number));
  return createNamedEvent(static_cast<const char*>(name));
}

bool openNamedEvent(platform::Event& event, const char* name) {
  // A null name never reaches open; it becomes invalidArgument and shares the failure path below.
  const platform::Status status = name ? event.open(name) : platform::Status::invalidArgument;
  if (!platform::isOk(status)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "openNamedEvent: ***** failed to open %s event, error %lu",
              name ? name : "(null)", static_cast<unsigned long>(status));
    return false;
  }
  ZEL_TRACE(VTRACE_NAMEDOBJECTS, true, "openNamedEvent: OpenEvent( %s ) returned handle %p", name,
            static_cast<void*>(&event));
  return true;
}

std::unique_ptr<platform::Event> openNamedEvent(const char* name) {
  auto event = std::make_unique<platform::Event>();
  // On failure the fresh event is destroyed here, and the error line has already been written.
  if (!openNamedEvent(*event, name)) return nullptr;
  return event;
}

}  // namespace zel
