// SPDX-License-Identifier: LGPL-2.1-or-later
// Session end for message windows: the host process being told to end (SIGTERM: the system
// shuts down; SIGHUP: the user's session or terminal went away) becomes kMessageEndSession,
// sent to every live window made with receivesSessionEnd, after which the process ends as
// the signal would have ended it.
//
// The signals are taken only while their disposition is the default one: a host program that
// handles or ignores them keeps its own behaviour. The signal handler only writes to a pipe;
// a watcher thread does the rest. Each window gets at most kSessionEndSendTimeoutMs to answer.
// In a forked child the hand-off is undone (the watcher thread does not exist there).
#pragma once

#include <cstdint>

namespace zel::platform {

inline constexpr uint32_t kSessionEndSendTimeoutMs = 5000;

// Takes SIGTERM and SIGHUP as described above (idempotent). Called by the first window that
// asks for session end. False when nothing could be installed.
bool installSessionEndSignals() noexcept;

// Undoes installSessionEndSignals for a library being unloaded from a running process: the
// signals get their default meaning back and the watcher thread ends and is waited for, so no
// code of the library runs once it is gone. Never call it during exit().
void removeSessionEndSignals() noexcept;

// Sends kMessageEndSession (wParam 1, lParam 0 or kEndSessionLogoff) to every window that
// receives session end, and returns how many answered; the process goes on. This is what the
// signal path does before ending the process, and the headless way to end a session in tests.
int deliverSessionEnd(bool logoff) noexcept;

}  // namespace zel::platform
