// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/session_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/syscall_faults.h"
#include "platform/system/message_window.h"
#include "support/helper_process.h"
#include "support/test_support.h"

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
  int exit = -1;  // as HelperProcess::wait: the exit code, or 128 + the signal that ended it
};

ChildRun runChild(const char* mode, int signo) {
  zel::test::HelperProcess child = zel::test::HelperProcess::startProgram(
      zel::test::selfExecutable(), {"--gtest_filter=SessionEndChild.PumpUntilEnded"},
      {{"ZEL_SESSION_END_CHILD", mode}}, zel::test::Output::captureStdout);
  ChildRun run;
  EXPECT_TRUE(child.waitForOutput("ready\n")) << child.output();
  child.kill(signo);
  run.exit = child.wait();
  run.output = child.output();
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
    EXPECT_EQ(run.exit, c.killedBy ? 128 + c.killedBy : c.exitCode);
  }
}

bool hasDefaultAction(int signo) {
  struct sigaction current{};
  return ::sigaction(signo, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_DFL;
}

TEST(SessionEndSignals, TakenOnlyWhenTheSystemLetsThemBeAndGivenBackOnRemoval) {
  // The dispositions cannot be read or set: nothing is taken, and that is said.
  injectSyscallFault(Syscall::signal, 1, EINVAL, true);
  EXPECT_FALSE(installSessionEndSignals());
  clearSyscallFaults();
  EXPECT_TRUE(hasDefaultAction(SIGTERM));
  EXPECT_TRUE(hasDefaultAction(SIGHUP));
  removeSessionEndSignals();
  // Once the system lets them, a new install takes both, and removal gives them back.
  ASSERT_TRUE(installSessionEndSignals());
  EXPECT_FALSE(hasDefaultAction(SIGTERM));
  EXPECT_FALSE(hasDefaultAction(SIGHUP));
  removeSessionEndSignals();
  EXPECT_TRUE(hasDefaultAction(SIGTERM));
  EXPECT_TRUE(hasDefaultAction(SIGHUP));
}

}  // namespace
