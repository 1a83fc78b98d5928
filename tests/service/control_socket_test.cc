// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's control socket: one line in, one line out, and its system calls failing.
#include "service/platform/control_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/syscall_faults.h"
#include "support/test_support.h"

namespace zel::service {
namespace {

using platform::Syscall;

// Runs a ControlServer and its client in one process over a socket in the scratch directory. Each
// test gets a new server that is not yet started; start() gives it a handler that echoes the line,
// so a reply shows that the command made the whole round trip.
class ControlSocket : public ::testing::Test {
 protected:
  // Faults go first, so that one still armed cannot hit stop() or the next test.
  void TearDown() override {
    platform::clearSyscallFaults();
    server.stop();
  }
  bool start() {
    return server.start(path, [](const std::string& line) { return "echo " + line; }, &error);
  }

  std::string path = test::scratchDir() + "/control";
  std::string error;
  ControlServer server;
};

TEST_F(ControlSocket, AnswersOneLinePerClientAndRefusesAnotherKindOfFile) {
  ASSERT_TRUE(start()) << error;
  std::string reply;
  ASSERT_TRUE(sendControlCommand(path, "ping", &reply));
  EXPECT_EQ(reply, "echo ping");
  server.stop();
  EXPECT_FALSE(sendControlCommand(path, "ping", &reply, 200));

  // The temporary stream closes at the end of the statement, so the regular file is complete
  // before start() meets it.
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(start());
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
}

TEST_F(ControlSocket, FailingCallsFailTheStartOrTheCommandAndLoseNoClient) {
  platform::injectSyscallFault(Syscall::socket, 1, EMFILE);
  EXPECT_FALSE(start());
  EXPECT_NE(error.find("socket"), std::string::npos) << error;
  platform::injectSyscallFault(Syscall::pipe, 1, EMFILE);
  EXPECT_FALSE(start());
  EXPECT_NE(error.find("pipe"), std::string::npos) << error;

  // The same object must start after two failures, so a failed start may leave nothing behind that
  // blocks it.
  ASSERT_TRUE(start()) << error;
  std::string reply;
  // The server already has its socket, so these faults meet the client's own calls.
  for (Syscall call : {Syscall::socket, Syscall::connect}) {
    platform::injectSyscallFault(call, 1, ECONNREFUSED);
    EXPECT_FALSE(sendControlCommand(path, "ping", &reply, 2000)) << static_cast<int>(call);
  }
  // A failed accept leaves the client queued: the next round answers it.
  platform::injectSyscallFault(Syscall::accept, 1, ECONNABORTED);
  ASSERT_TRUE(sendControlCommand(path, "again", &reply));
  EXPECT_EQ(reply, "echo again");
}

}  // namespace
}  // namespace zel::service
