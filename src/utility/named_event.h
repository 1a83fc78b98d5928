// SPDX-License-Identifier: LGPL-2.1-or-later
// createNamedEvent: the manual-reset, initially clear named events of the library, with the
// trace lines that say whether the event was created or already existed. openNamedEvent is the
// open-only form for events that another party (the service) creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_event.h"

namespace zel {

// Create-or-open `name` as given (callers pass "Global\..." names); null on failure.
std::unique_ptr<platform::Event> createNamedEvent(const char* name);

// The name formatted printf-style with one unsigned number (at most 279 characters).
std::unique_ptr<platform::Event> createNamedEvent(const char* format, uint32_t number);

// Open-only, with the platform's owner check; null (and an error line) when missing or foreign.
std::unique_ptr<platform::Event> openNamedEvent(const char* name);
// The same into an event the caller holds: false (and the error line) when missing or foreign.
bool openNamedEvent(platform::Event& event, const char* name);

}  // namespace zel
