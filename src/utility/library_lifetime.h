// SPDX-License-Identifier: LGPL-2.1-or-later
// The static objects that exist while the library is loaded: the trace lock, the trace
// "enabled" setting, the lower-limit resolution setting, the global security attributes and
// the initialisation lock. The load hook makes them; the unload hook frees them, but only when
// the library is unloaded from a running process: while the process exits other threads may
// still run, so nothing is freed, joined or waited for then.
#pragma once

#include "utility/vcritical_section.h"

namespace zel {

// Serialises initialisation and uninitialisation of the library (null outside load/unload).
extern VCriticalSection* gpInitLock;

// Makes the static objects (once; later calls do nothing). Also reads the "enabled" setting.
void libraryAttach() noexcept;

// Unload. With processExiting set, only the trace file is left to the OS; nothing is freed.
void libraryDetach(bool processExiting) noexcept;

// Work the unload hook does before the static objects go (the library's uninitialisation):
// called only when the library is unloaded from a running process, never during exit.
using DetachHandler = void (*)() noexcept;
void setDetachHandler(DetachHandler handler) noexcept;
DetachHandler detachHandler() noexcept;

// Arms the exit detection. Call after the program has started (from initialisation): the
// marker must be registered after the C runtime's own exit work to run before the unload hook.
void watchForProcessExit() noexcept;

// True once exit() has begun (armed processes only).
bool processIsExiting() noexcept;

}  // namespace zel
