// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal: the windows that receive session end.
//
// Implemented in session_end.cc.
#pragma once

#include <memory>

namespace zel::platform {
class MessageWindow;
}

namespace zel::platform::detail {

void addSessionEndWindow(const std::shared_ptr<MessageWindow>& window);
void removeSessionEndWindow(const MessageWindow* window) noexcept;

}  // namespace zel::platform::detail
