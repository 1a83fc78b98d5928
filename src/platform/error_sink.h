// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the platform layer's error lines go.
//
// The layer sits below tracing, so it cannot call it; tracing installs itself here instead.
// Each failing call emits exactly one line such as
//   "platform: shm open(Global\serviceMutex) failed: errno 13 (Permission denied)".
// Without a sink the lines are dropped. Thread-safe; the sink may be called from any thread
// and must not call back into the platform layer's named objects.
#pragma once

namespace zel::platform {

using ErrorSink = void (*)(const char* line) noexcept;

// Installs the sink (nullptr: drop lines) and returns the previous one.
ErrorSink setErrorSink(ErrorSink sink) noexcept;

// Sends one line to the current sink (used by the layer; callers rarely need it).
void reportError(const char* line) noexcept;

}  // namespace zel::platform
