// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/readiness_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/test_support.h"

namespace zel::test {

// Binds a datagram socket at a path unique within this process and reads notices from it until one
// carries the wanted line. Other notices are dropped on the way, so waits must follow the order in
// which the child sends. If binding fails, m_fd stays -1 and waitFor returns empty at once.
ReadinessSocket::ReadinessSocket() {
  static std::atomic<int> made{0};
  m_path = scratchDir() + "/ready-" + std::to_string(made++);
  sockaddr_un address{};
  // The terminating null must fit as well, hence >= and the + 1 in the copy.
  if (m_path.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
  ::unlink(m_path.c_str());
  m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

ReadinessSocket::~ReadinessSocket() {
  if (m_fd < 0) return;
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

std::string ReadinessSocket::waitFor(const std::string& field, int timeoutMs) {
  if (m_fd < 0) return "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    // Clamped because poll takes a negative timeout as "wait for ever".
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    // Newlines around both sides make the match cover whole lines: "READY=1" is found in
    // "READY=1\nSTATUS=serving" but not in "READY=10".
    const std::string notice(buffer, static_cast<size_t>(n));
    // One assignment a line.
    if (("\n" + notice + "\n").find("\n" + field + "\n") != std::string::npos) return notice;
  }
}

}  // namespace zel::test
