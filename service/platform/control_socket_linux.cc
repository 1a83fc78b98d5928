// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/platform/control_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/sys_linux.h"

namespace zel::service {
namespace {

// Carries one-line text commands over a Unix stream socket, from both the serving and the sending
// end. start() claims the path, opens a wake pipe and launches a thread in serve(), which accepts
// a client, has answer() check its user, read its line and send the handler's reply, then closes
// it. Clients are taken strictly in turn, so a slow handler holds up those behind it. stop() wakes
// the thread through the pipe and joins it before closing the descriptors it polls.
constexpr size_t kMaxLine = 512;
constexpr int kClientTimeoutMs = 2000;

bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The size test keeps one byte of the zeroed sun_path free, so the copied path stays
  // zero-terminated.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) platform::sys::close(fd);
  fd = -1;
}

// Reads up to the first newline (not included) or end of stream, within `timeoutMs` overall.
bool readLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  // The deadline is fixed once: with 2000 ms allowed and a first piece after 1500, the next poll
  // gets only 500.
  const uint64_t deadline = platform::tickCount64() + static_cast<uint64_t>(timeoutMs);
  char buffer[128];
  for (;;) {
    const uint64_t now = platform::tickCount64();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = platform::sys::poll(&p, 1, static_cast<int>(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = platform::sys::recv(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    // A peer that closes without a newline still delivers its line, unless it sent nothing.
    if (n == 0) return !line->empty();
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') return true;
      // The newline is tested first, so 512 characters plus newline pass and a 513th character
      // fails the read.
      if (line->size() >= kMaxLine) return false;
      line->push_back(buffer[i]);
    }
  }
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = platform::sys::send(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    // send() may take only part of the text; the next round continues after the bytes already
    // sent.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string& path, Handler handler, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (m_listen >= 0) {
    *error = "already started";
    return false;
  }
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) {
    *error = "control socket path is empty or too long: " + path;
    return false;
  }
  struct stat st;
  if (platform::sys::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "control socket path exists and is not a socket: " + path;
      return false;
    }
    // A socket nobody answers on is what an earlier run left behind.
    std::string reply;
    if (sendControlCommand(path, "ping", &reply, 500)) {
      *error = "another service answers on " + path;
      return false;
    }
    // bind() fails on a path that exists, so the stale socket file has to go first.
    platform::sys::unlink(path.c_str());
  }
  m_listen = platform::sys::localSocket();
  if (m_listen < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The mode is set before listen(), because no client can connect until then.
  if (platform::sys::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      platform::sys::chmod(path.c_str(), 0600) != 0 || platform::sys::listen(m_listen, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    closeFd(m_listen);
    return false;
  }
  if (platform::sys::pipe(m_wake) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    closeFd(m_listen);
    platform::sys::unlink(path.c_str());
    return false;
  }
  // Path and handler are stored before the thread starts, since serve() reaches the handler
  // without a lock.
  m_path = path;
  m_handler = std::move(handler);
  m_thread = std::thread([this] { serve(); });
  return true;
}

void ControlServer::stop() {
  if (m_listen < 0) return;
  const char byte = 1;
  platform::sys::write(m_wake[1], &byte, 1);
  // A client being answered is finished first. The handler must not call stop(), as the thread
  // would then join itself.
  if (m_thread.joinable()) m_thread.join();
  closeFd(m_listen);
  closeFd(m_wake[0]);
  closeFd(m_wake[1]);
  platform::sys::unlink(m_path.c_str());
  m_path.clear();
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int r = platform::sys::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listener, so a stop wins over a waiting client.
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int client = platform::sys::accept(m_listen);
    if (client < 0) continue;
    answer(client);
    platform::sys::close(client);
  }
}

void ControlServer::answer(int client) {
  uid_t peer = 0;
  if (platform::sys::peerUid(client, &peer) != 0 || (peer != ::geteuid() && peer != 0)) {
    writeAll(client, "error not allowed\n");
    return;
  }
  std::string line;
  if (!readLine(client, &line, kClientTimeoutMs)) return;
  std::string reply;
  // An exception leaving the thread function would terminate the process, so it becomes an error
  // reply.
  try {
    reply = m_handler ? m_handler(line) : "error no handler";
  } catch (...) {
    reply = "error internal failure";
  }
  writeAll(client, reply + "\n");
}

bool sendControlCommand(const std::string& path, const std::string& line, std::string* reply,
                        uint32_t timeoutMs) {
  std::string ignored;
  if (reply == nullptr) reply = &ignored;
  reply->clear();
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) return false;
  int fd = platform::sys::localSocket();
  if (fd < 0) return false;
  bool ok = false;
  if (platform::sys::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      writeAll(fd, line + "\n"))
    ok = readLine(fd, reply, static_cast<int>(timeoutMs));
  closeFd(fd);
  return ok;
}

std::string defaultControlPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute value counts; a relative one falls through to the fixed path.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/zelFPService.control";
  return "/run/zelFPService/control";
}

}  // namespace zel::service
