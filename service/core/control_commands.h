// The control language of the running service, one line per command:
//   insert N | remove N    put a simulated unit into slot N (0-7) or take it out
//   tta N                  the sensor in slot N reports a TTA event
//   suspend | resume       play a machine suspend or resume
//   hold | release         stop or restart answering requests (a hung service)
//   status | ping | stop
// Each command answers one line starting with "ok" or "error".
#pragma once

#include <string>

namespace zel::service {

class ServiceCore;

std::string runControlCommand(ServiceCore& core, const std::string& line);

}  // namespace zel::service
