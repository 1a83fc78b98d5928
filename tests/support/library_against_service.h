// SPDX-License-Identifier: LGPL-2.1-or-later
// Fixture of tests that use the library, as an application links it, against the service
// executable. The library reads its object namespace and registry hives when it is loaded,
// before the test main has chosen this process's own: each test runs again in a child process,
// which has them from its start, and that child registers and starts the service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/service_program.h"

namespace zel::test {

class LibraryAgainstService : public ::testing::Test {
 protected:
  // In the test's own process: runs the current test in a child and waits for it (at most
  // timeoutMs; a failure there fails the test here), then true: the test body has nothing left
  // to do (`delegated`). In that child: false, and the test goes on.
  bool runInOwnProcess(int timeoutMs);
  // Registers `executable` as the service and starts it with `args` (default control socket);
  // returns once it serves. A fatal failure when it does not.
  void startService(const std::string& executable, const std::vector<std::string>& args,
                    Output output = Output::inherit);
  // Asks the service to stop and waits for its end (nothing when none was started).
  void stopService();

  bool delegated = false;
  std::unique_ptr<ServiceProgram> service;

 private:
  std::string m_executable;
};

}  // namespace zel::test
