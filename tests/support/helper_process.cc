#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

HelperProcess::HelperProcess(HelperProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    if (m_pid > 0) {
      kill();
      wait();
    }
    m_pid = other.m_pid;
    other.m_pid = -1;
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  if (m_pid > 0) {
    kill();
    wait();
  }
}

HelperProcess HelperProcess::start(const std::string& role, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> all = {"--zel-helper", role};
  all.insert(all.end(), args.begin(), args.end());
  return startProgram(selfExecutable(), all, env);
}

HelperProcess HelperProcess::startProgram(const std::string& path, const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string exe = path;
  std::vector<std::string> argvStrings = {exe};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  HelperProcess p;
  p.m_pid = fork();
  if (p.m_pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return p;
}

int HelperProcess::wait() {
  if (m_pid <= 0) return -1;
  int status = 0;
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
    timespec ts{0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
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

}  // namespace zel::test
