// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zel::test {

namespace {

std::map<std::string, HelperMain>& roles() {
  static auto* r = new std::map<std::string, HelperMain>;
  return *r;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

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

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : m_pid(other.m_pid), m_output(other.m_output), m_captured(std::move(other.m_captured)) {
  other.m_pid = -1;
  other.m_output = -1;
}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    if (m_pid > 0) {
      kill();
      wait();
    }
    closeOutput();
    m_pid = other.m_pid;
    m_output = other.m_output;
    m_captured = std::move(other.m_captured);
    other.m_pid = -1;
    other.m_output = -1;
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  if (m_pid > 0) {
    kill();
    wait();
  }
  closeOutput();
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
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (output != Output::inherit && pipe2(pipeEnds, O_CLOEXEC) != 0) return HelperProcess();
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
    _exit(127);
  }
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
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

const std::string& HelperProcess::output() {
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
    if (m_captured.find(text) != std::string::npos) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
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
      m_pid = -1;
      output();
      return decode(status);
    }
    if (r < 0 && errno != EINTR) {
      m_pid = -1;
      return -1;
    }
    readOutput(20);
  }
  pid_t r;
  do {
    r = waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  m_pid = -1;
  return r < 0 ? -1 : decode(status);
}

int HelperProcess::waitFor(int timeoutMs) {
  if (m_pid <= 0) return -1;
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      output();
      return decode(status);
    }
    if (r < 0 && errno != EINTR) {
      m_pid = -1;
      return -1;
    }
    if (waited >= timeoutMs) {
      kill();
      wait();
      return -2;
    }
    if (m_output >= 0) {
      readOutput(5);  // waits for output or 5 ms
    } else {
      timespec ts{0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

bool HelperProcess::waitEndedUnreaped(int timeoutMs) {
  if (m_pid <= 0) return false;
  for (int waited = 0;; waited += 2) {
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == m_pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (waited >= timeoutMs) return false;
    timespec ts{0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

void HelperProcess::kill(int signal) {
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
  run.output = p.output();
  return run;
}

bool programsOnPath(const std::vector<std::string>& names) {
  const char* pathEnv = std::getenv("PATH");
  const std::string path = pathEnv != nullptr ? pathEnv : "";
  for (const std::string& name : names) {
    bool found = false;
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
