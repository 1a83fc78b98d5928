// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/service_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/object_folder.h"
#include "platform/object_name.h"
#include "platform/system/code_signature.h"
#include "elf_layout.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zel::platform;
using zel::test::HelperProcess;
using zel::test::Output;

namespace {

// Checks how services are registered, report their status and have their program verified, on the
// Linux manager and on the headless one that keeps all in memory. The fixture cases register kName
// first and read through the fixture's manager, while the publishing is done by a second manager
// or a helper process. Environment variables and the scratch directory are shared by the whole
// process, so SetUp sets them up and TearDown clears the variables. The last two tests need no
// fixture.
constexpr char kName[] = "zelTestService";

// A second process that publishes the service as running, says so on its output, and lives
// until it is killed.
ZEL_TEST_HELPER(publish_running) {
  // Exit code 2 means no service name was passed, 3 that publishing was refused. In both cases
  // "running" is never printed, so a test waiting for that line fails.
  if (args.empty()) return 2;
  auto manager = createLinuxServiceManager();  // the block lives as long as its publisher
  if (manager->publishStatus(args[0], ServiceState::running, 0, 0) != 0) return 3;
  std::puts("running");
  std::fflush(stdout);
  // Bounds the helper's life: if the test never kills it, it ends by itself after 30 seconds.
  sleepMs(30000);
  return 0;
}

// Gives each test a Linux manager that works with a scratch copy of the development key.
class ServiceManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::path(zel::test::scratchDir()) / "sm";
    fs::create_directories(dir);
    key = (dir / "trusted.pem").string();
    fs::copy_file(ZEL_DEV_TRUSTED_KEY, key, fs::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0644);
    // Set before the manager is created, so the key is in place however early it is read.
    setenv("ZEL_TRUSTED_KEY", key.c_str(), 1);
    manager = createLinuxServiceManager();
  }
  void TearDown() override {
    unsetenv("ZEL_TRUSTED_KEY");
    // Only one test sets this, but a value left behind would outrank the account given at
    // registration in later tests of the same process.
    unsetenv("ZEL_SERVICE_ACCOUNT");
  }

  // A signed copy of the fixture program (another inode than the original).
  std::string signedCopy(const std::string& name) {
    const std::string exe = (dir / name).string();
    fs::copy_file(ZEL_SYSTEM_FIXTURE, exe, fs::copy_options::overwrite_existing);
    // The signature is a separate file beside the program, named after it with ".sig", so both
    // must be copied. Callers that need a broken case remove the signature or alter the program
    // afterwards.
    fs::copy_file(std::string(ZEL_SYSTEM_FIXTURE) + ".sig", exe + ".sig",
                  fs::copy_options::overwrite_existing);
    return exe;
  }

  // Starts from a running state and a made-up process id, so a query that succeeds without filling
  // in the fields cannot pass for "stopped, process 0".
  ServiceStatus status() {
    ServiceStatus s;
    s.state = ServiceState::running;
    s.processId = 12345;
    EXPECT_EQ(manager->queryStatus(kName, &s), 0u);
    return s;
  }

  fs::path dir;
  std::string key;
  // The reading side; publishing goes through another manager or another process.
  std::unique_ptr<ServiceManager> manager;
};

TEST_F(ServiceManagerTest, RegistrationLivesInTheMachineHive) {
  const std::string exe = "/opt/zel/sbin/zelFPService";
  ASSERT_EQ(manager->registerService(kName, exe, "zelfp"), 0u);

  // The registration is read back twice: through the registry interface here, and as plain text
  // from the hive file below.
  RegistryKey k;
  ASSERT_EQ(Registry::Default().openKey(RegistryRoot::localMachine,
                                        "SYSTEM\\CurrentControlSet\\Services\\zelTestService", &k),
            Status::ok);
  std::string value;
  ASSERT_EQ(k.readString("ImagePath", &value), Status::ok);
  EXPECT_EQ(value, exe);
  ASSERT_EQ(k.readString("ObjectName", &value), Status::ok);
  EXPECT_EQ(value, "zelfp");
  std::ifstream hive(std::getenv("ZEL_REGISTRY_MACHINE"));
  std::stringstream text;
  text << hive.rdbuf();
  // The match spans the key's header and the next line, so ImagePath must also be the first value
  // written under the key.
  EXPECT_NE(text.str().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelTestService]\n"
                            "\"ImagePath\"=\"/opt/zel/sbin/zelFPService\""),
            std::string::npos)
      << text.str();

  // The path comes back whole or not at all.
  char buffer[64];
  // The path has 26 characters, so 27 bytes are just enough with the terminating zero. With 26 the
  // call is refused and the buffer keeps its 'x' bytes.
  ASSERT_EQ(manager->queryExecutablePath(kName, buffer, exe.size() + 1), 0u);
  EXPECT_EQ(std::string(buffer), exe);
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(manager->queryExecutablePath(kName, buffer, exe.size()), kServiceBufferTooSmall);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(manager->queryExecutablePath(kName, nullptr, 0), kServiceBufferTooSmall);

  ServiceStatus s;
  EXPECT_EQ(manager->queryExecutablePath("noSuchService", buffer, sizeof buffer), kServiceNotRegistered);
  EXPECT_EQ(manager->queryStatus("noSuchService", &s), kServiceNotRegistered);
  EXPECT_EQ(manager->verifyService("noSuchService"), kServiceNotRegistered);
  // A relative path is refused, and so is a name containing the registry's path separator. The
  // query for "other" then shows that a refused registration leaves no entry behind.
  EXPECT_EQ(manager->registerService("other", "relative/path"), kServiceNotRegistered);
  EXPECT_EQ(manager->registerService("a\\b", exe), kServiceNotRegistered);
  EXPECT_EQ(manager->queryExecutablePath("other", buffer, sizeof buffer), kServiceNotRegistered);
}

TEST_F(ServiceManagerTest, StatusFollowsWhatTheServicePublishes) {
  ASSERT_EQ(manager->registerService(kName, "/opt/zel/sbin/zelFPService"), 0u);
  ServiceStatus s = status();
  EXPECT_EQ(s.state, ServiceState::stopped);
  EXPECT_EQ(s.processId, 0u);

  // The service process publishes with its own manager; the library reads with another.
  auto service = createLinuxServiceManager();
  // Each step must replace the previous one in full: the change to running has to bring both
  // numbers back to 0.
  const struct {
    ServiceState state;
    uint32_t checkPoint, waitHint;
  } steps[] = {{ServiceState::startPending, 1, 3000},
               {ServiceState::startPending, 2, 500},
               {ServiceState::running, 0, 0},
               {ServiceState::stopPending, 1, 2000}};
  for (const auto& step : steps) {
    ASSERT_EQ(service->publishStatus(kName, step.state, step.checkPoint, step.waitHint), 0u);
    s = status();
    EXPECT_EQ(s.state, step.state);
    EXPECT_EQ(s.checkPoint, step.checkPoint);
    EXPECT_EQ(s.waitHint, step.waitHint);
    // The publishing manager lives in this test process, so its own pid is the one reported.
    EXPECT_EQ(s.processId, static_cast<uint32_t>(getpid()));
  }
  // Unpublishing removes only the status. The registration stays, so the query still succeeds and
  // answers stopped.
  service->unpublishStatus(kName);
  s = status();
  EXPECT_EQ(s.state, ServiceState::stopped);
  EXPECT_EQ(s.processId, 0u);
  // The value 9 is none of the states, and it is refused although the name is registered.
  EXPECT_EQ(service->publishStatus(kName, static_cast<ServiceState>(9), 0, 0), kServiceNotRegistered);

  // A block that others may read or write is not the service's word.
  ASSERT_EQ(service->publishStatus(kName, ServiceState::running, 0, 0), 0u);
  // Finds the file behind the shared block by mapping its object name the way the platform layer
  // does, so that its mode can be changed from outside.
  std::string os;
  ASSERT_EQ(mapObjectName("Global\\zelTestService_ServiceStatus", &os), Status::ok);
  const std::string block = objectFolderFor("Global\\zelTestService_ServiceStatus") + "/" + os;
  // Mode 0606 adds read and write for others. The query then reports an error instead of falling
  // back to stopped.
  ASSERT_EQ(::chmod(block.c_str(), 0606), 0);
  EXPECT_EQ(manager->queryStatus(kName, &s), kTrustGenericFailure);
  EXPECT_EQ(manager->verifyService(kName), kTrustGenericFailure);
  service->unpublishStatus(kName);
}

TEST_F(ServiceManagerTest, DeadServiceReadsAsStoppedAndCanBeReplaced) {
  ASSERT_EQ(manager->registerService(kName, "/opt/zel/sbin/zelFPService"), 0u);
  HelperProcess service = HelperProcess::start("publish_running", {kName}, {}, Output::captureStdout);
  // The helper prints this line only after publishing, so the status read next cannot come too
  // early.
  ASSERT_TRUE(service.waitForOutput("running\n"));
  ServiceStatus s = status();
  ASSERT_EQ(s.state, ServiceState::running);
  EXPECT_EQ(s.processId, static_cast<uint32_t>(service.pid()));

  // While it lives, nobody else may publish the same service.
  auto second = createLinuxServiceManager();
  EXPECT_EQ(second->publishStatus(kName, ServiceState::startPending, 1, 100), kServiceNotRegistered);

  // Signal 9 cannot be caught, so the helper has no chance to unpublish and the reader must notice
  // the death by itself.
  service.kill(9);
  // Not reaped yet: the pid still exists as a zombie and must not pass for the service.
  ASSERT_TRUE(service.waitEndedUnreaped(10000));
  s = status();
  EXPECT_EQ(s.state, ServiceState::stopped);
  EXPECT_EQ(s.processId, 0u);
  // Reaping removes the zombie, so the same answer must now come without any process behind the
  // pid.
  service.wait();
  EXPECT_EQ(status().state, ServiceState::stopped);

  // The manager refused above succeeds now, because the earlier publisher is dead.
  EXPECT_EQ(second->publishStatus(kName, ServiceState::running, 0, 0), 0u);
  EXPECT_EQ(status().state, ServiceState::running);
}

TEST_F(ServiceManagerTest, ServiceStartingInAnotherProcessShowsRisingCheckPoints) {
  ASSERT_EQ(manager->registerService(kName, ZEL_SYSTEM_FIXTURE), 0u);
  // Four check points 30 ms apart, about 120 ms of starting, then 20 seconds of running.
  HelperProcess service =
      HelperProcess::startProgram(ZEL_SYSTEM_FIXTURE, {"serve", kName, "4", "30", "20000"});
  uint32_t highest = 0;
  bool sawStart = false;
  ServiceStatus s;
  // Gives up after 4000 rounds of at least 2 ms, roughly 8 seconds, so a helper that never gets to
  // running cannot hang the test.
  for (int i = 0; i < 4000 && s.state != ServiceState::running; ++i) {
    ASSERT_EQ(manager->queryStatus(kName, &s), 0u);
    if (s.state == ServiceState::startPending) {
      sawStart = true;
      // Equal values are allowed because polling every 2 ms sees the same 30 ms step several
      // times.
      EXPECT_GE(s.checkPoint, highest);
      // The fixture program publishes twice its step time as the hint: 2 * 30 = 60.
      EXPECT_EQ(s.waitHint, 60u);
      highest = s.checkPoint;
    }
    sleepMs(2);
  }
  EXPECT_TRUE(sawStart);
  EXPECT_EQ(highest, 4u);
  ASSERT_EQ(s.state, ServiceState::running);
  EXPECT_EQ(s.processId, static_cast<uint32_t>(service.pid()));
}

TEST_F(ServiceManagerTest, StoppedServiceIsCheckedOnItsRegisteredFile) {
  const std::string good = signedCopy("good");
  const std::string unsignedExe = signedCopy("unsigned");
  fs::remove(unsignedExe + ".sig");
  const std::string altered = signedCopy("altered");
  {
    // One byte of the code the loader would map.
    const zel::test::ElfLayout layout = zel::test::readElfLayout(altered);
    std::fstream f(altered, std::ios::in | std::ios::out | std::ios::binary);
    // Aims at the middle of the code: with an offset of 4096 and a size of 1000, the byte at 4596.
    f.seekg(static_cast<std::streamoff>(layout.codeOffset + layout.codeSize / 2));
    char c = 0;
    f.get(c);
    // Reading moved the position one byte on, and a file stream needs a seek between a read and a
    // write anyway.
    f.seekp(static_cast<std::streamoff>(layout.codeOffset + layout.codeSize / 2));
    // Flipping one bit changes the byte whatever its value was; writing a fixed value might not.
    f.put(static_cast<char>(c ^ 0x01));
  }
  // Nothing publishes a status here, so the check falls on the registered path.
  const struct {
    std::string exe;
    uint32_t expected;
  } cases[] = {{good, kTrustSuccess},
               {unsignedExe, kTrustNoSignature},
               {altered, kTrustBadDigest},
               {(dir / "missing").string(), kTrustFileError}};
  for (const auto& c : cases) {
    ASSERT_EQ(manager->registerService(kName, c.exe), 0u);
    std::string verified;
    EXPECT_EQ(manager->verifyService(kName, &verified), c.expected) << c.exe;
    // The checked path is handed back on failure too, even for a file that does not exist.
    EXPECT_EQ(verified, c.exe);
  }
}

TEST_F(ServiceManagerTest, RunningServiceIsCheckedOnTheProgramThatRuns) {
  ASSERT_EQ(manager->registerService(kName, ZEL_SYSTEM_FIXTURE), 0u);
  // Zero steps skip the start phase, so the program publishes running at once.
  HelperProcess service = HelperProcess::startProgram(ZEL_SYSTEM_FIXTURE, {"serve", kName, "0", "0", "20000"}, {},
                                                      Output::captureStdout);
  ASSERT_TRUE(service.waitForOutput("running\n"));
  ASSERT_EQ(status().state, ServiceState::running);

  std::string verified;
  EXPECT_EQ(manager->verifyService(kName, &verified), kTrustSuccess);
  // The file checked is the one the process executes, reached through its /proc link, not the
  // registered path.
  EXPECT_EQ(verified, "/proc/" + std::to_string(service.pid()) + "/exe");

  // A validly signed file is registered, but another program runs as the service.
  const std::string copy = signedCopy("registered");
  ASSERT_EQ(manager->registerService(kName, copy), 0u);
  // Shows that the copy passes on its own, so the failure below comes from the registered and the
  // running file being different files, although their content is the same.
  EXPECT_EQ(verifyFileSignature(copy), kTrustSuccess);
  EXPECT_EQ(manager->verifyService(kName), kTrustGenericFailure);

  // The right program, but not running as the service account (from the setting, or from
  // the registration when there is no setting).
  const std::string me = std::to_string(geteuid());
  // Differs from the user id the helper runs under, which is that of this test.
  const std::string other = std::to_string(geteuid() + 4242);
  ASSERT_EQ(manager->registerService(kName, ZEL_SYSTEM_FIXTURE, other), 0u);
  EXPECT_EQ(manager->verifyService(kName), kTrustGenericFailure);
  ASSERT_EQ(manager->registerService(kName, ZEL_SYSTEM_FIXTURE, me), 0u);
  EXPECT_EQ(manager->verifyService(kName), kTrustSuccess);
  // The registration still names the matching account, so the failure shows that the setting takes
  // precedence.
  setenv("ZEL_SERVICE_ACCOUNT", other.c_str(), 1);
  EXPECT_EQ(manager->verifyService(kName), kTrustGenericFailure);
}

TEST(HeadlessServiceManager, KeepsRegistrationAndStatusInMemory) {
  auto m = createHeadlessServiceManager();
  ServiceStatus s;
  char buffer[32];
  EXPECT_EQ(m->queryStatus(kName, &s), kServiceNotRegistered);
  ASSERT_EQ(m->registerService(kName, "/usr/sbin/zelFPService"), 0u);
  EXPECT_EQ(m->queryExecutablePath(kName, buffer, 4), kServiceBufferTooSmall);
  ASSERT_EQ(m->queryExecutablePath(kName, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "/usr/sbin/zelFPService");
  ASSERT_EQ(m->queryStatus(kName, &s), 0u);
  EXPECT_EQ(s.state, ServiceState::stopped);
  // Published and read through one manager, since this kind keeps the status in memory.
  ASSERT_EQ(m->publishStatus(kName, ServiceState::startPending, 7, 250), 0u);
  ASSERT_EQ(m->queryStatus(kName, &s), 0u);
  EXPECT_EQ(s.state, ServiceState::startPending);
  EXPECT_EQ(s.checkPoint, 7u);
  EXPECT_EQ(s.waitHint, 250u);
  EXPECT_EQ(s.processId, static_cast<uint32_t>(getpid()));
  m->unpublishStatus(kName);
  ASSERT_EQ(m->queryStatus(kName, &s), 0u);
  EXPECT_EQ(s.state, ServiceState::stopped);
  EXPECT_EQ(m->verifyService(kName), kTrustFileError);  // the registered file does not exist
}

TEST(ServiceManagerSelection, ReplacementServesUntilRestored) {
  std::shared_ptr<ServiceManager> headless = createHeadlessServiceManager();
  setServiceManager(headless);
  EXPECT_EQ(serviceManager(), headless);
  // Null drops the replacement, so that later tests do not run against the headless manager.
  setServiceManager(nullptr);
  EXPECT_NE(serviceManager(), headless);
  EXPECT_NE(serviceManager(), nullptr);
}

}  // namespace
