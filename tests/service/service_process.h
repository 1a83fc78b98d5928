// SPDX-License-Identifier: LGPL-2.1-or-later
// The zelFPService executable as a child process of a test, started with the test's
// environment (and so its object namespace, hives and runtime folder), and its control socket.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/platform/control_socket.h"
#include "support/helper_process.h"

namespace zel::test {

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& args)
      : m_process(HelperProcess::startProgram(ZEL_SERVICE_EXECUTABLE, args)) {}

  bool started() const { return m_process.started(); }
  int pid() const { return m_process.pid(); }
  void signal(int sig) { m_process.kill(sig); }
  // Exit code, or -1 when it did not end within timeoutMs (it is killed then).
  int waitExit(int timeoutMs) {
    const int exit = m_process.waitFor(timeoutMs);
    return exit == -2 ? -1 : exit;
  }

 private:
  HelperProcess m_process;  // killed and reaped if still running at the end
};

inline std::string control(const std::string& path, const std::string& line, uint32_t timeoutMs = 5000) {
  std::string reply;
  if (!service::sendControlCommand(path, line, &reply, timeoutMs)) return "no answer";
  return reply;
}

// Polls the control socket until it answers (the service serves every object by then).
inline bool waitForControl(const std::string& path, int attempts = 1000) {
  for (int i = 0; i < attempts; ++i) {
    if (control(path, "ping") == "ok pong") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zel::test
