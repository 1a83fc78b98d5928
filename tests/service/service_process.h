// SPDX-License-Identifier: LGPL-2.1-or-later
// The zelFPService executable of this build as a child process of a test (see
// support/service_program.h), and its control socket.
#pragma once

#include <string>
#include <vector>

#include "service/platform/control_socket.h"
#include "support/service_program.h"

namespace zel::test {

class ServiceProcess : public ServiceProgram {
 public:
  explicit ServiceProcess(const std::vector<std::string>& args) : ServiceProgram(ZEL_SERVICE_EXECUTABLE, args) {}
};

inline std::string control(const std::string& path, const std::string& line, uint32_t timeoutMs = 5000) {
  std::string reply;
  if (!service::sendControlCommand(path, line, &reply, timeoutMs)) return "no answer";
  return reply;
}

}  // namespace zel::test
