// SPDX-License-Identifier: LGPL-2.1-or-later
// The zelFPService executable as a child process: start, serve, control socket, SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/lifecycle.h"
#include "platform/system/service_manager.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service/platform/control_socket.h"
#include "service_process.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

TEST(ServiceExecutable, ServesControlsAndStopsOnSigterm) {
  const std::string socket = scratchDir() + "/control";
  ASSERT_EQ(ServiceProcess({"register"}).waitExit(10000), 0);
  ServiceProcess service({"--control", socket, "--units", "2"});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitServing()) << "the service never said it serves";
  ASSERT_EQ(control(socket, "ping"), "ok pong");

  // It reports running (with its own PID) once it serves, and its build carries a signature
  // of the development key.
  platform::ServiceStatus state;
  ASSERT_EQ(platform::serviceManager()->queryStatus("zelFPService", &state), 0u);
  EXPECT_EQ(state.state, platform::ServiceState::running);
  EXPECT_EQ(state.processId, static_cast<uint32_t>(service.pid()));
  setenv("ZEL_TRUSTED_KEY", ZEL_DEV_TRUSTED_KEY, 1);
  std::string verified;
  EXPECT_EQ(platform::serviceManager()->verifyService("zelFPService", &verified), 0u) << verified;

  // A second instance must not serve the same objects.
  ServiceProcess second({"--control", socket + "2"});
  EXPECT_EQ(second.waitExit(10000), 1);
  // The control socket answers only after every served object exists.
  ASSERT_TRUE(createReadinessObjects());
  zelFPServiceHandler handler(2, false);
  ASSERT_TRUE(handler.isLinked());
  EXPECT_EQ(handler.unitsAvailable("child"), 1u);
  EXPECT_EQ(handler.openUnit(2, 0, 0, false), ZELQUARNE_SENSOR_printReady);

  platform::Event changes;
  uint64_t token = 0;
  ASSERT_EQ(handler.registerNotificationHandle(&changes, &token), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(control(socket, "insert 5"), "ok");
  EXPECT_EQ(control(socket, "insert 5"), "error slot occupied");
  EXPECT_EQ(control(socket, "insert 8"), "error unit numbers are 0 to 7");
  EXPECT_TRUE(changes.wait(5000).acquired());
  EXPECT_EQ(handler.unitsAvailable("child"), 2u);

  EXPECT_EQ(control(socket, "suspend"), "ok");
  EXPECT_GT(inSuspendValue(), 0);
  EXPECT_TRUE(IsInSuspend());
  EXPECT_EQ(control(socket, "resume"), "ok");
  EXPECT_EQ(inSuspendValue(), 0);
  EXPECT_FALSE(IsInSuspend());

  EXPECT_EQ(control(socket, "hold"), "ok");
  int32_t status = 0;
  uint8_t command[4] = {};
  EXPECT_EQ(handler.sendCommandReceiveReply(&status, 2, command, 4, nullptr, 0, 50), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_serviceStopped);
  EXPECT_EQ(control(socket, "release"), "ok");
  EXPECT_TRUE(handler.checkUnit(5));
  EXPECT_EQ(control(socket, "status").rfind("ok running units 2,5 suspended 0 clients 1", 0), 0u);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(10000), 0) << "SIGTERM ends the service cleanly";
  EXPECT_EQ(serviceShutdownValue(), 1);
  EXPECT_TRUE(IsInSuspend()) << "a stopped service reads as not ready";
  EXPECT_EQ(handler.closeUnit(2), ZELQUARNE_SENSOR_failed) << "nothing is sent to a stopped service";
  EXPECT_EQ(control(socket, "ping"), "no answer");
  ASSERT_EQ(platform::serviceManager()->queryStatus("zelFPService", &state), 0u);
  EXPECT_EQ(state.state, platform::ServiceState::stopped);
  destroyReadinessObjects();
}

// Under systemd (Type=notify) the service says it is ready only once it serves, and that it
// stops when it begins to: datagrams on the socket $NOTIFY_SOCKET names.
TEST(ServiceExecutable, TellsTheInitSystemWhenReadyAndWhenStopping) {
  const std::string socket = scratchDir() + "/control-notify";
  ASSERT_EQ(ServiceProcess({"register"}).waitExit(10000), 0);
  ServiceProcess service({"--control", socket, "--units", "1"});
  ASSERT_TRUE(service.started());
  const std::string ready = service.waitNotice("READY=1");
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=serving"), std::string::npos) << ready;
  // Ready means served: the control socket answers at once.
  EXPECT_EQ(control(socket, "ping"), "ok pong");
  service.signal(SIGTERM);
  const std::string stopping = service.waitNotice("STOPPING=1");
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_EQ(service.waitExit(10000), 0);
}

TEST(ServiceExecutable, ControlClientAndStopCommand) {
  const std::string socket = scratchDir() + "/control2";
  ServiceProcess service({"--control", socket});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitServing());
  ASSERT_EQ(control(socket, "ping"), "ok pong");
  EXPECT_EQ(control(socket, "frobnicate"), "error unknown command");
  EXPECT_EQ(control(socket, "remove 3"), "error slot empty");
  EXPECT_EQ(control(socket, "resume"), "error not suspended");

  // The executable is its own control client.
  ServiceProcess client({"ctl", "--control", socket, "insert", "6"});
  EXPECT_EQ(client.waitExit(10000), 0);
  EXPECT_EQ(control(socket, "status").rfind("ok running units 6 ", 0), 0u);
  EXPECT_EQ(control(socket, "tta 6"), "error nobody listens on that unit");
  ServiceProcess refused({"ctl", "--control", socket, "insert", "6"});
  EXPECT_EQ(refused.waitExit(10000), 1);

  EXPECT_EQ(control(socket, "stop"), "ok stopping");
  EXPECT_EQ(service.waitExit(10000), 0);
}

TEST(ServiceExecutable, LibraryInitialisesAgainstIt) {
  const std::string socket = scratchDir() + "/control3";
  setenv("ZEL_TRUSTED_KEY", ZEL_DEV_TRUSTED_KEY, 1);
  ASSERT_EQ(ServiceProcess({"register"}).waitExit(10000), 0);
  ServiceProcess service({"--control", socket, "--units", "1"});
  ASSERT_TRUE(service.started());
  // zelInitialize itself waits for the service to report running.
  uint32_t sensors = 99;
  ASSERT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(sensors, 1u);
  EXPECT_EQ(control(socket, "remove 1"), "ok");
  EXPECT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(sensors, 0u);
  EXPECT_EQ(zelUninitialize(), ZELQUARNE_SENSOR_OK);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(10000), 0);
  setServiceStartWaitMs(100);  // no need to wait the full 30 s for a service that is gone
  EXPECT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_notInitialized) << "a stopped service";
  setServiceStartWaitMs(30000);
}

}  // namespace
}  // namespace zel::test
