// SPDX-License-Identifier: LGPL-2.1-or-later
// Mouse emulation's process state behind the exports: the navigation thread with its input
// injector, the gesture state, the times read from the settings, and the service handler the
// settings calls share (gpFPServiceHandler).
//
// One lock (the mouse emulation lock) serialises starting and stopping the navigation thread
// and the lazy creation of the service handler, so that racing callers start at most one
// thread and make at most one handler. Stopping joins the thread, however long its listeners
// take. On the navigation thread itself (a listener calling the exports) nothing waits for
// that lock or for the thread: a stop there takes effect after the current report, and the
// service handler is the one the thread was started with.
#pragma once

#include <cstdint>
#include <memory>

#include "navigation/nav_report_processor.h"

namespace zel {

class zelFPServiceHandler;

// Starts the navigation thread unless one runs; on the navigation thread, withdraws a stop
// that thread asked for.
void mouseEmulation_init() noexcept;
// Stops the navigation thread and waits for it; on the navigation thread, asks it to stop
// after the current report.
void mouseEmulation_uninit() noexcept;

// Library shutdown: stops the thread, removes every listener (the library's own included) and
// drops the service handler.
void mouseEmulationShutdown() noexcept;

// True on the navigation thread (inside a listener).
bool isNavigationThread() noexcept;

// The settings calls' service handler, made on first use (traced with the caller's name and
// record pointer). Null when none can be made; a handler that could not reach the service's
// objects is returned for the one call but not kept, so that a service started later is found.
std::shared_ptr<zelFPServiceHandler> mouseServiceHandler(const char* caller, const void* record);

// The times taken from the settings.
nav::MouseTiming& mouseTiming() noexcept;

// For tests: service handlers made so far.
uint32_t mouseServiceHandlersMade() noexcept;

}  // namespace zel
