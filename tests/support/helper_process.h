// SPDX-License-Identifier: LGPL-2.1-or-later
// Child processes of a test: the test binary re-executed as a helper process with a role (the
// way tests play a second client, the service, or a process that crashes), or a program such as
// a built tool or a system one. This is the one way tests start processes; the output of a child
// can be captured (stdout and stderr together).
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

enum class Output {
  inherit,        // the child writes to the test's own stdout and stderr
  capture,        // stdout and stderr go into the child's output(), read while it runs
  captureStdout,  // stdout only (data a program writes there); stderr is the test's
};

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
                             const std::vector<std::pair<std::string, std::string>>& env = {},
                             Output output = Output::inherit);

  // Starts another program the same way: not a helper role of this binary. A path without a
  // slash is looked up in PATH.
  static HelperProcess startProgram(const std::string& path, const std::vector<std::string>& args = {},
                                    const std::vector<std::pair<std::string, std::string>>& env = {},
                                    Output output = Output::inherit);

  bool started() const { return m_pid > 0; }
  int pid() const { return m_pid; }

  // What a capturing child has written so far (all of it once it has been waited for).
  const std::string& output();
  // Reads the child's output until `text` appears in it (true), the child closes it, or
  // timeoutMs pass.
  bool waitForOutput(const std::string& text, int timeoutMs = 20000);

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
  // Reads what the child has written, waiting at most timeoutMs for some; false at its end.
  bool readOutput(int timeoutMs);
  void closeOutput();
  // Sleeps until the child ends or writes (read then), at most timeoutMs (-1: no limit).
  void awaitEndOrOutput(int timeoutMs);
  // The child is reaped: its pid and pidfd are no longer ours.
  void forget();

  int m_pid = -1;
  int m_pidfd = -1;   // readable once the child has ended
  int m_output = -1;  // read end of the capturing pipe
  std::string m_captured;
};

// The end of a program run to its end: exit code (as HelperProcess::wait, -2 for a time-out)
// and everything it wrote to stdout and stderr.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// Runs a program (full path, or a name looked up in PATH) to its end, at most timeoutMs.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args = {},
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      int timeoutMs = 30000, Output output = Output::capture);

// True when every name is an executable in PATH (for tests that use system tools).
bool programsOnPath(const std::vector<std::string>& names);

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
