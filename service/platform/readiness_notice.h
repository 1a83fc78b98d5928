// SPDX-License-Identifier: LGPL-2.1-or-later
// Tells the init system that started the service how it is doing (systemd's notification
// socket, $NOTIFY_SOCKET): ready once it serves, stopping when it begins to shut down, with a
// status line. Nothing happens for a service that was not started that way. Beside, not in
// place of, the state the service publishes for the library. Never throws; thread-safe.
#pragma once

#include <string>

namespace zel::service {

void noticeReady(const std::string& status) noexcept;
void noticeStopping() noexcept;

}  // namespace zel::service
