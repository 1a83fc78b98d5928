// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/platform/readiness_notice.h"

#include <systemd/sd-daemon.h>

namespace zel::service {

// Passes state changes to systemd through sd_notify; the catch keeps a failed message allocation
// from leaving the noexcept function.
void noticeReady(const std::string& status) noexcept {
  try {
    const std::string message = "READY=1\nSTATUS=" + status;
    sd_notify(0, message.c_str());
  } catch (...) {
  }
}

void noticeStopping() noexcept { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace zel::service
