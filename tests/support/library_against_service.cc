// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/library_against_service.h"

#include <cstdlib>

#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

// Runs the current test again in a child process and, in there, registers, starts and stops the
// service executable. The environment variable named here is set for the child alone and tells the
// two processes apart; without it the child would start yet another child. startService keeps the
// executable's path because stopService runs the same file with its stop command.
constexpr char kChildMark[] = "ZEL_LIBRARY_TEST_CHILD";

}  // namespace

bool LibraryAgainstService::runInOwnProcess(int timeoutMs) {
  if (std::getenv(kChildMark) != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  HelperProcess child = HelperProcess::startProgram(
      selfExecutable(), {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      {{kChildMark, "1"}});
  EXPECT_TRUE(child.started());
  if (child.started()) {
    EXPECT_EQ(child.waitFor(timeoutMs), 0) << "the test failed in its own process (see above)";
  }
  // Set even when the child could not be started: the body must not go on in this process.
  delegated = true;
  return true;
}

void LibraryAgainstService::startService(const std::string& executable, const std::vector<std::string>& args,
                                         Output output) {
  m_executable = executable;
  ASSERT_EQ(runProgram(executable, {"register"}, {}, 30000, Output::inherit).exitCode, 0);
  service = std::make_unique<ServiceProgram>(executable, args, std::vector<std::pair<std::string, std::string>>{}, output);
  ASSERT_TRUE(service->started());
  ASSERT_TRUE(service->waitServing()) << "the service did not come up";
}

void LibraryAgainstService::stopService() {
  if (!service || !service->started()) return;
  runProgram(m_executable, {"ctl", "stop"}, {}, 30000, Output::inherit);
  // A service that ignores the stop is killed after ten seconds.
  service->waitExit(10000);
}

}  // namespace zel::test
