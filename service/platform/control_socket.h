// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's control socket: a local stream socket on which a client sends one command line
// and reads one reply line. Only the service's own user (or root) may talk to it: the socket
// file is 0600 and every peer's credentials are checked on accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zel::service {

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (a stale socket left there is replaced; any other file is refused) and starts
  // the thread that answers clients one at a time through `handler`.
  bool start(const std::string& path, Handler handler, std::string* error);
  // Stops the thread and removes the socket file. Idempotent.
  void stop();

 private:
  void serve();
  void answer(int client);

  std::string m_path;
  Handler m_handler;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

// Sends one command line and waits up to timeoutMs for the reply line (without its newline).
// False when the service cannot be reached or does not answer in time.
bool sendControlCommand(const std::string& path, const std::string& line, std::string* reply,
                        uint32_t timeoutMs = 5000);

// The default socket path: $XDG_RUNTIME_DIR/zelFPService.control when that is set, otherwise
// /run/zelFPService/control (the unit file's runtime directory).
std::string defaultControlPath();

}  // namespace zel::service
