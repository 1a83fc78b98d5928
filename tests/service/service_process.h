// The zelFPService executable as a child process of a test, started with the test's
// environment (and so its object namespace, hives and runtime folder), and its control socket.
#pragma once

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "service/platform/control_socket.h"

extern char** environ;

namespace zel::test {

class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args) {
    args.insert(args.begin(), ZEL_SERVICE_EXECUTABLE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~ServiceProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return m_pid > 0; }
  int pid() const { return m_pid; }
  void signal(int sig) { ::kill(m_pid, sig); }
  // Exit code, or -1 when it did not end within timeoutMs.
  int waitExit(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int st = 0;
      if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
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
