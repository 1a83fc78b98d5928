#include "platform/system/session_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/system/message_window.h"
#include "support/test_support.h"

extern char** environ;

using namespace zel::platform;

namespace {

int64_t reportingProc(MessageWindow&, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (message == kMessageEndSession) {
    std::printf("endsession %llu 0x%llx\n", static_cast<unsigned long long>(wParam),
                static_cast<unsigned long long>(lParam));
    std::fflush(stdout);
  }
  return 0;
}

void onOwnHandler(int) {
  const char text[] = "own handler\n";
  [[maybe_unused]] ssize_t n = ::write(1, text, sizeof text - 1);
  ::_exit(7);
}

// Runs only when re-executed by SessionEnd tests: a host program with a notifier-like window.
TEST(SessionEndChild, PumpUntilEnded) {
  const char* mode = std::getenv("ZEL_SESSION_END_CHILD");
  if (!mode) GTEST_SKIP() << "helper process of the SessionEnd tests";
  if (std::strcmp(mode, "own-handler") == 0) std::signal(SIGTERM, onOwnHandler);
  auto w = MessageWindow::create(reportingProc, nullptr, true);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    w->waitWithMessages(nullptr, 0, 1000);
    WindowMessage m;
    while (w->peek(m)) w->dispatch(m);
  }
}

struct ChildRun {
  std::string output;
  int status = 0;
};

ChildRun runChild(const char* mode, int signo) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string self = zel::test::selfExecutable();
  std::string filter = "--gtest_filter=SessionEndChild.PumpUntilEnded";
  std::string env = std::string("ZEL_SESSION_END_CHILD=") + mode;
  std::vector<char*> envp;
  envp.push_back(env.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  ChildRun run;
  char buf[256];
  ssize_t n;
  while (run.output.find("ready\n") == std::string::npos &&
         (n = ::read(out[0], buf, sizeof buf)) > 0)
    run.output.append(buf, static_cast<size_t>(n));
  ::kill(pid, signo);
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(SessionEnd, SignalsOfTheHostBecomeSessionEndThenTheProcessEnds) {
  struct Case {
    const char* mode;
    int signo;
    const char* expectedLine;  // nullptr: no session end seen
    int killedBy;              // 0: exits with exitCode
    int exitCode;
  };
  const Case cases[] = {
      {"default", SIGTERM, "endsession 1 0x0\n", SIGTERM, 0},
      {"default", SIGHUP, "endsession 1 0x80000000\n", SIGHUP, 0},
      // A host that handles the signal itself keeps its behaviour.
      {"own-handler", SIGTERM, nullptr, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signo));
    const ChildRun run = runChild(c.mode, c.signo);
    if (c.expectedLine)
      EXPECT_NE(run.output.find(c.expectedLine), std::string::npos) << run.output;
    else
      EXPECT_EQ(run.output.find("endsession"), std::string::npos) << run.output;
    if (c.killedBy) {
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
      EXPECT_EQ(WTERMSIG(run.status), c.killedBy);
    } else {
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      EXPECT_EQ(WEXITSTATUS(run.status), c.exitCode);
    }
  }
}

}  // namespace
