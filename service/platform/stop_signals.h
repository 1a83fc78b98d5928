// SPDX-License-Identifier: LGPL-2.1-or-later
// The signals that stop the service (SIGTERM, SIGINT, SIGHUP). Constructing a StopSignals
// blocks them in the calling thread and so in every thread it starts afterwards; they are then
// only taken by wait(), never delivered asynchronously. Make it first in main().
#pragma once

#include <cstdint>

namespace zel::service {

class StopSignals {
 public:
  StopSignals();
  // Waits up to timeoutMs for a stop signal; its number, or 0 when none came.
  int wait(uint32_t timeoutMs);
  // The name of a signal number ("SIGTERM"), for the log.
  static const char* name(int signal);
};

}  // namespace zel::service
