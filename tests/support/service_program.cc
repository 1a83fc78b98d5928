// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/service_program.h"

namespace zel::test {

// Starts a program with a readiness socket in its environment and turns the notices it sends into
// waits. The socket is bound before the program starts, so an early notice queues until someone
// waits for it.
ServiceProgram::ServiceProgram(const std::string& executable, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env, Output output)
    : m_ready(std::make_unique<ReadinessSocket>()) {
  std::vector<std::pair<std::string, std::string>> all = env;
  if (m_ready->valid()) all.push_back(m_ready->environment());
  m_process = HelperProcess::startProgram(executable, args, all, output);
}

int ServiceProgram::waitExit(int timeoutMs) {
  const int exit = m_process.waitFor(timeoutMs);
  // A time-out and a failed wait both come out as -1.
  return exit == -2 ? -1 : exit;
}

bool ServiceProgram::waitServing(int timeoutMs) { return !waitNotice("READY=1", timeoutMs).empty(); }

std::string ServiceProgram::waitNotice(const std::string& field, int timeoutMs) {
  return m_process.started() ? m_ready->waitFor(field, timeoutMs) : std::string();
}

}  // namespace zel::test
