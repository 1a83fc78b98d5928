// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a child process says that it is ready, as the service tells systemd: datagrams such as
// "READY=1\nSTATUS=serving" on the socket $NOTIFY_SOCKET names. A test puts environment() into
// the child's environment and waits for the notice instead of asking the child until it answers.
#pragma once

#include <string>
#include <utility>

namespace zel::test {

class ReadinessSocket {
 public:
  // A fresh socket in the test's scratch folder.
  ReadinessSocket();
  ~ReadinessSocket();
  ReadinessSocket(const ReadinessSocket&) = delete;
  ReadinessSocket& operator=(const ReadinessSocket&) = delete;

  bool valid() const { return m_fd >= 0; }
  // NOTIFY_SOCKET and the socket's path, for the child's environment.
  std::pair<std::string, std::string> environment() const { return {"NOTIFY_SOCKET", m_path}; }
  // Reads notices until one carries the line `field` (such as "READY=1"): that notice; empty
  // when none came within timeoutMs.
  std::string waitFor(const std::string& field, int timeoutMs = 20000);

 private:
  int m_fd = -1;
  std::string m_path;
};

}  // namespace zel::test
