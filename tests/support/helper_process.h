// Re-executing the test binary as a helper process with a role: the way tests play a second
// client, the service, or a process that crashes.
//
// A role is a function registered with ZEL_TEST_HELPER(role) in any test source; the shared
// test main runs it instead of the tests when the binary is started with
// "--zel-helper <role> [args...]". The helper inherits the parent's environment, and with it
// the parent's object namespace, hives and scratch folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zel::test {

using HelperMain = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* role, HelperMain main);
};

// Runs the helper named argv[2] if argv asks for one; returns true and sets *exitCode then.
bool runHelperIfAsked(int argc, char** argv, int* exitCode);

class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Kills (SIGKILL) and reaps a helper that is still running.
  ~HelperProcess();

  // Starts the helper; `env` entries are set (name, value) in the child only.
  static HelperProcess start(const std::string& role, const std::vector<std::string>& args = {},
                             const std::vector<std::pair<std::string, std::string>>& env = {});

  // Starts another program (full path) the same way: not a helper role of this binary.
  static HelperProcess startProgram(const std::string& path, const std::vector<std::string>& args = {},
                                    const std::vector<std::pair<std::string, std::string>>& env = {});

  bool started() const { return m_pid > 0; }
  int pid() const { return m_pid; }

  // Waits for the end: the exit code, 128 + signal for a killed helper, -1 on error.
  int wait();
  // The same, but gives up after timeoutMs (the helper is killed then) and returns -2.
  int waitFor(int timeoutMs);
  void kill(int signal = 9);
  // Waits (at most timeoutMs) until the helper has ended, but leaves it unreaped: its pid
  // stays taken (a zombie), as a crashed process whose parent has not looked yet. True when
  // it ended in time.
  bool waitEndedUnreaped(int timeoutMs);

 private:
  int m_pid = -1;
};

// Runs the helper to its end (at most timeoutMs) and returns its exit code.
int runHelper(const std::string& role, const std::vector<std::string>& args = {},
              const std::vector<std::pair<std::string, std::string>>& env = {},
              int timeoutMs = 20000);

}  // namespace zel::test

#define ZEL_TEST_HELPER(role)                                                        \
  static int zelHelper_##role(const std::vector<std::string>& args);                 \
  static ::zel::test::HelperRegistration zelHelperRegistration_##role(#role,         \
                                                                      zelHelper_##role); \
  static int zelHelper_##role([[maybe_unused]] const std::vector<std::string>& args)
