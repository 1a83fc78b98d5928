// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/helper_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zel::test {

namespace {

// Starts child processes for tests, collects their output and waits for their end. A helper is the
// test binary itself with a role in its arguments: runHelperIfAsked finds that role in this map,
// which the HelperRegistration constructors fill. Those run during static initialisation, in no
// fixed order across source files, so the map is created on first use and never destroyed. Both
// kinds of child go through startProgram, and a HelperProcess owns the pid, pidfd and pipe end
// until forget and closeOutput give them up.
std::map<std::string, HelperMain>& roles() {
  static auto* r = new std::map<std::string, HelperMain>;
  return *r;
}

// An exit with 3 gives 3 and a death by SIGKILL (9) gives 137. A program that itself exits with
// 137 looks the same.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// A role registered twice keeps the function registered last.
HelperRegistration::HelperRegistration(const char* role, HelperMain main) { roles()[role] = main; }

bool runHelperIfAsked(int argc, char** argv, int* exitCode) {
  if (argc < 3 || std::strcmp(argv[1], "--zel-helper") != 0) return false;
  auto it = roles().find(argv[2]);
  if (it == roles().end()) {
    std::fprintf(stderr, "no helper role %s\n", argv[2]);
    *exitCode = 99;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exitCode = it->second(args);
  return true;
}

// The source is emptied so that its destructor neither kills the child nor closes descriptors that
// now belong here.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : m_pid(other.m_pid), m_pidfd(other.m_pidfd), m_output(other.m_output), m_captured(std::move(other.m_captured)) {
  other.m_pid = -1;
  other.m_pidfd = -1;
  other.m_output = -1;
}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended and reaped before its pid is overwritten; afterwards
    // nothing could reach it.
    if (m_pid > 0) {
      kill();
      wait();
    }
    closeOutput();
    forget();
    m_pid = other.m_pid;
    m_pidfd = other.m_pidfd;
    m_output = other.m_output;
    m_captured = std::move(other.m_captured);
    other.m_pid = -1;
    other.m_pidfd = -1;
    other.m_output = -1;
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  // The kill comes first because wait has no time limit.
  if (m_pid > 0) {
    kill();
    wait();
  }
  closeOutput();
  forget();
}

HelperProcess HelperProcess::start(const std::string& role, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   Output output) {
  std::vector<std::string> all = {"--zel-helper", role};
  all.insert(all.end(), args.begin(), args.end());
  return startProgram(selfExecutable(), all, env, output);
}

HelperProcess HelperProcess::startProgram(const std::string& path, const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env,
                                          Output output) {
  const std::string exe = path;
  std::vector<std::string> argvStrings = {exe};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must not change or go away before the exec.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of other programs the test starts. The copies dup2 makes on 1
  // and 2 do not carry the flag and survive the exec.
  if (output != Output::inherit && pipe2(pipeEnds, O_CLOEXEC) != 0) return HelperProcess();
  // Puts what the test has printed so far ahead of anything the child writes.
  std::fflush(nullptr);
  HelperProcess p;
  p.m_pid = fork();
  if (p.m_pid == 0) {
    if (pipeEnds[1] >= 0) {
      dup2(pipeEnds[1], 1);
      if (output == Output::capture) dup2(pipeEnds[1], 2);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execvp(exe.c_str(), argv.data());
    // Reached only when the exec failed. The parent still sees a started child, and the failure
    // shows up as exit code 127. _exit skips the exit handlers copied from the test.
    _exit(127);
  }
  // While the parent held a write end, reading would never reach the end of the pipe.
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  // Without a pidfd (an old kernel) the waits below look at the child every few milliseconds.
  if (p.m_pid > 0) p.m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.m_pid, 0));
  if (p.m_pid < 0 && pipeEnds[0] >= 0) {
    close(pipeEnds[0]);
  } else {
    p.m_output = pipeEnds[0];
  }
  return p;
}

bool HelperProcess::readOutput(int timeoutMs) {
  if (m_output < 0) return false;
  pollfd fd{m_output, POLLIN, 0};
  const int ready = poll(&fd, 1, timeoutMs);
  // True means "not at the end yet", so an interruption or a time-out lets the caller go on.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = read(m_output, buffer, sizeof buffer);
  if (n > 0) {
    m_captured.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  closeOutput();
  return false;
}

void HelperProcess::closeOutput() {
  if (m_output >= 0) close(m_output);
  m_output = -1;
}

void HelperProcess::forget() {
  if (m_pidfd >= 0) close(m_pidfd);
  m_pidfd = -1;
  m_pid = -1;
}

void HelperProcess::awaitEndOrOutput(int timeoutMs) {
  // Nothing wakes poll at the child's end here, so the sleep is cut to 5 ms: -1 and 1000 both
  // become 5, while 3 stays 3.
  if (m_pidfd < 0) timeoutMs = timeoutMs < 0 || timeoutMs > 5 ? 5 : timeoutMs;
  pollfd fds[2] = {{m_pidfd, POLLIN, 0}, {m_output, POLLIN, 0}};
  // A negative descriptor is left out by poll.
  if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) readOutput(0);
}

const std::string& HelperProcess::output() {
  // Takes what is in the pipe now and never waits for more, so a grandchild that keeps the pipe
  // open cannot hold up the caller.
  while (m_output >= 0) {
    pollfd fd{m_output, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || !readOutput(0)) break;
  }
  return m_captured;
}

bool HelperProcess::waitForOutput(const std::string& text, int timeoutMs) {
  const timespec start = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  for (;;) {
    // Searches everything captured so far, so text that arrived earlier, or split over two reads,
    // is found.
    if (m_captured.find(text) != std::string::npos) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs || !readOutput(static_cast<int>(timeoutMs - elapsed))) {
      return m_captured.find(text) != std::string::npos;
    }
  }
}

int HelperProcess::wait() {
  if (m_pid <= 0) return -1;
  int status = 0;
  // A capturing child may fill the pipe before it ends: read while waiting. (Not to the pipe's
  // end: a process the child started may hold it open.)
  while (m_output >= 0) {
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      forget();
      // Collects what the child wrote between the last read and its end.
      output();
      return decode(status);
    }
    if (r < 0 && errno != EINTR) {
      forget();
      return -1;
    }
    awaitEndOrOutput(-1);
  }
  // Reached when there is no pipe, or when the child has closed it but may still be running.
  pid_t r;
  do {
    r = waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  forget();
  return r < 0 ? -1 : decode(status);
}

int HelperProcess::waitFor(int timeoutMs) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      forget();
      output();
      return decode(status);
    }
    if (r < 0 && errno != EINTR) {
      forget();
      return -1;
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Only reached after waitpid has looked once, so a child that has already ended is reported
      // even with a timeout of 0.
      kill();
      wait();
      return -2;
    }
    awaitEndOrOutput(static_cast<int>(left.count()));
  }
}

bool HelperProcess::waitEndedUnreaped(int timeoutMs) {
  if (m_pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie for a later wait. With WNOHANG the call also returns 0 while the
    // child runs, and then only si_pid, still 0, tells the difference.
    const int r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == m_pid) return true;
    if (r < 0 && errno != EINTR) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Output is not read here: the pidfd alone (or a short pause without one).
    pollfd fd{m_pidfd, POLLIN, 0};
    poll(&fd, 1, m_pidfd >= 0 ? static_cast<int>(left.count()) : 2);
  }
}

void HelperProcess::kill(int signal) {
  // The guard matters: kill with pid -1 would signal every process the test may signal, and 0 its
  // own process group.
  if (m_pid > 0) ::kill(m_pid, signal);
}

int runHelper(const std::string& role, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env, int timeoutMs) {
  HelperProcess p = HelperProcess::start(role, args, env);
  return p.waitFor(timeoutMs);
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env, int timeoutMs,
                      Output output) {
  HelperProcess p = HelperProcess::startProgram(path, args, env, output);
  ProgramRun run;
  run.exitCode = p.waitFor(timeoutMs);
  // Read after the wait, when the final output has been collected.
  run.output = p.output();
  return run;
}

bool programsOnPath(const std::vector<std::string>& names) {
  const char* pathEnv = std::getenv("PATH");
  const std::string path = pathEnv != nullptr ? pathEnv : "";
  for (const std::string& name : names) {
    bool found = false;
    // An empty PATH entry means the current directory. Using <= lets a trailing colon, or an empty
    // PATH, count as such an entry.
    for (size_t start = 0; !found && start <= path.size();) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = end > start ? path.substr(start, end - start) : ".";
      found = access((dir + "/" + name).c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace zel::test
