// SPDX-License-Identifier: LGPL-2.1-or-later
// The zelFPService executable as a child process of a test, started with the test's environment
// (and so its object namespace, hives and runtime folder) and a readiness socket of its own: the
// test knows that it serves from the notice it gives then, as it tells systemd, not by asking
// it until it answers.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/helper_process.h"
#include "support/readiness_socket.h"

namespace zel::test {

class ServiceProgram {
 public:
  ServiceProgram(const std::string& executable, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 Output output = Output::inherit);

  bool started() const { return m_process.started(); }
  int pid() const { return m_process.pid(); }
  void signal(int sig) { m_process.kill(sig); }
  // Exit code, or -1 when it did not end within timeoutMs (it is killed then).
  int waitExit(int timeoutMs);
  // True once it says it serves (every served object and the control socket are there), false
  // when it has not said so within timeoutMs.
  bool waitServing(int timeoutMs = 20000);
  // The next notice that carries `field` ("STOPPING=1"); empty when none came in time.
  std::string waitNotice(const std::string& field, int timeoutMs = 10000);
  // Started with Output::capture: what it has said so far, and a wait for a text in it.
  const std::string& output() { return m_process.output(); }
  bool waitForOutput(const std::string& text, int timeoutMs) { return m_process.waitForOutput(text, timeoutMs); }

 private:
  std::unique_ptr<ReadinessSocket> m_ready;  // before the process: it outlives its end
  HelperProcess m_process;                   // killed and reaped if still running at the end
};

}  // namespace zel::test
