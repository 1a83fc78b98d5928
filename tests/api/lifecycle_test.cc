// SPDX-License-Identifier: LGPL-2.1-or-later
// zelInitialize / zelUninitialize against the in-process service, with this (signed) test
// binary registered and running as zelFPService; application handlers hearing the service's
// changes; the tear-down's refusals and the exit path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/lifecycle.h"
#include "platform/object_name.h"
#include "platform/registry.h"
#include "platform/system/code_signature.h"
#include "platform/system/service_manager.h"
#include "sensor/event_listener.h"
#include "sensor/sensor_handle.h"
#include "sensor/service_presence.h"
#include "sensor/suspend_readiness.h"
#include "service/core/service_core.h"
#include "service/platform/control_socket.h"
#include "support/helper_process.h"
#include "support/service_program.h"
#include "support/sleeping_thread.h"
#include "support/test_support.h"
#include "trace_capture.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

using platform::ServiceState;

void trustDevelopmentKey() { setenv("ZEL_TRUSTED_KEY", ZEL_DEV_TRUSTED_KEY, 1); }

bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() || in.eof() ? static_cast<bool>(out) : false;
}

// The running service: the real core on its own thread, published by this process.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    trustDevelopmentKey();
    setServiceStartWaitMs(30000);
    setWaitForResumeStepMs(20);  // a "5 s" suspend wait takes half a second here
    core = std::make_unique<service::ServiceCore>();
    std::string error;
    ASSERT_TRUE(core->start(&error)) << error;
    manager = platform::serviceManager();
    ASSERT_EQ(manager->registerService(kServiceName, selfExecutable()), 0u);
    ASSERT_EQ(manager->publishStatus(kServiceName, ServiceState::running, 0, 0), 0u);
  }
  void TearDown() override {
    setUninitFaultForTests(false);
    zelUninitialize();
    manager->unpublishStatus(kServiceName);
    if (core) core->stop();
    setWaitForResumeStepMs(200);
  }

  // A copy of this binary (optionally with its signature) registered as the service.
  std::string registerCopy(const char* name, bool withSignature, bool alter) {
    const std::string copy = scratchDir() + "/" + name;
    EXPECT_TRUE(copyFile(selfExecutable(), copy));
    if (withSignature) {
      EXPECT_TRUE(copyFile(platform::signaturePathFor(selfExecutable()), platform::signaturePathFor(copy)));
    } else {
      std::remove(platform::signaturePathFor(copy).c_str());
    }
    if (alter) {
      std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(4096);
      f.put('\x5a');
    }
    EXPECT_EQ(manager->registerService(kServiceName, copy), 0u);
    return copy;
  }

  std::unique_ptr<service::ServiceCore> core;
  std::shared_ptr<platform::ServiceManager> manager;
};

TEST_F(Lifecycle, ReportsWhetherTheServiceSeesASensor) {
  struct Case {
    std::vector<uint32_t> units;
    uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{{{}, 0}, {{4}, 1}, {{0, 1, 5}, 1}}) {
    SCOPED_TRACE(testing::Message() << c.units.size() << " units");
    for (uint32_t u : c.units) ASSERT_TRUE(core->insertUnit(u));
    uint32_t count = 77;
    EXPECT_EQ(zelInitialize(0, &count), 100);
    EXPECT_EQ(count, c.expected);
    EXPECT_TRUE(libraryInitialized());
    EXPECT_EQ(zelUninitialize(), 100);
    for (uint32_t u : c.units) ASSERT_TRUE(core->removeUnit(u));
  }
}

TEST_F(Lifecycle, UninitialiseOnlyAfterInitialise) {
  EXPECT_EQ(zelUninitialize(), -1);
  uint32_t count = 0;
  ASSERT_EQ(zelInitialize(0, &count), 100);
  // A second call while initialised only asks again.
  ASSERT_TRUE(core->insertUnit(2));
  EXPECT_EQ(zelInitialize(0, &count), 100);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(zelUninitialize(), 100);
  EXPECT_EQ(zelUninitialize(), -1);
  EXPECT_FALSE(libraryInitialized());
  // And up again after that.
  EXPECT_EQ(zelInitialize(0, nullptr), 100);
  EXPECT_EQ(zelUninitialize(), 100);
}

TEST_F(Lifecycle, UntrustedServiceIsRefused) {
  struct Case {
    const char* name;
    bool signature;
    bool alter;
    bool running;  // this process publishes the service as running
    uint32_t cause;  // what zelCheckService says
  };
  const std::vector<Case> cases = {
      {"unsigned", false, false, false, ZELQUARNE_SERVICE_badSignature},
      {"altered after signing", true, true, false, ZELQUARNE_SERVICE_badSignature},
      // A genuine signed file is registered, but the program that runs is another one.
      {"running program is not the registered one", true, false, true, ZELQUARNE_SERVICE_notTheService},
  };
  uint32_t cause = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.running) manager->unpublishStatus(kServiceName);
    registerCopy("zelFPService-copy", c.signature, c.alter);
    uint32_t count = 5;
    EXPECT_EQ(zelInitialize(0, &count), -5);
    EXPECT_EQ(zelInitializeConnection("a", "b", nullptr, 0, &count), -5);
    EXPECT_EQ(zelCheckService(&cause), 100);
    EXPECT_EQ(cause, c.cause);
    EXPECT_FALSE(libraryInitialized());
    EXPECT_EQ(zelUninitialize(), -1);
    ASSERT_EQ(manager->registerService(kServiceName, selfExecutable()), 0u);
    ASSERT_EQ(manager->publishStatus(kServiceName, ServiceState::running, 0, 0), 0u);
  }
  // The genuine program, but not running as the service's account: the one it is registered
  // under, or the one the setting names.
  ASSERT_EQ(manager->registerService(kServiceName, selfExecutable(), std::to_string(getuid() + 1)), 0u);
  EXPECT_EQ(zelInitialize(0, nullptr), -5);
  EXPECT_EQ(zelCheckService(&cause), 100);
  EXPECT_EQ(cause, ZELQUARNE_SERVICE_notTheService);
  ASSERT_EQ(manager->registerService(kServiceName, selfExecutable()), 0u);
  setenv("ZEL_SERVICE_ACCOUNT", std::to_string(getuid() + 1).c_str(), 1);
  EXPECT_EQ(zelInitialize(0, nullptr), -5);
  EXPECT_EQ(zelCheckService(&cause), 100);
  EXPECT_EQ(cause, ZELQUARNE_SERVICE_notTheService);
  unsetenv("ZEL_SERVICE_ACCOUNT");
  // The trusted key matters too: the same genuine service against another key is refused.
  const std::string otherPublic = scratchDir() + "/other_key.pem";
  std::string error;
  ASSERT_TRUE(platform::generateSigningKey(scratchDir() + "/other_private.pem", otherPublic, &error)) << error;
  setenv("ZEL_TRUSTED_KEY", otherPublic.c_str(), 1);
  EXPECT_EQ(zelInitialize(0, nullptr), -5);
  EXPECT_EQ(zelCheckService(&cause), 100);
  EXPECT_EQ(cause, ZELQUARNE_SERVICE_untrustedKey);
  trustDevelopmentKey();
  EXPECT_EQ(zelCheckService(&cause), 100);
  EXPECT_EQ(cause, ZELQUARNE_SERVICE_trusted);
  EXPECT_EQ(zelInitialize(0, nullptr), 100);
  EXPECT_EQ(zelCheckService(nullptr), -2);

  // No registration at all.
  platform::RegistryKey key;
  ASSERT_TRUE(platform::isOk(platform::Registry::Default().openKey(
      platform::RegistryRoot::localMachine, platform::serviceRegistryPath(kServiceName), &key)));
  ASSERT_TRUE(platform::isOk(key.deleteValue("ImagePath")));
  EXPECT_EQ(zelCheckService(&cause), 100);
  EXPECT_EQ(cause, ZELQUARNE_SERVICE_notRegistered);
  ASSERT_EQ(manager->registerService(kServiceName, selfExecutable()), 0u);
}

TEST_F(Lifecycle, ServiceThatDoesNotRunInTimeGivesNotInitialised) {
  manager->unpublishStatus(kServiceName);
  setServiceStartWaitMs(150);
  uint32_t count = 9;
  EXPECT_EQ(zelInitialize(0, &count), -4);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(libraryInitialized());

  // One that is still starting is waited for: it runs only once zelInitialize has seen it
  // starting and sleeps to look again. (That a rising check point outlasts the time-out is
  // shown against scripted states, without depending on this machine's speed.)
  setServiceStartWaitMs(20000);
  ASSERT_EQ(manager->publishStatus(kServiceName, ServiceState::startPending, 1, 40), 0u);
  const int initialiser = threadId();
  std::thread starter([&] {
    waitUntilSleepingInTimedSleep(initialiser);
    manager->publishStatus(kServiceName, ServiceState::running, 0, 0);
  });
  EXPECT_EQ(zelInitialize(0, &count), 100);
  starter.join();
}

// A service that died answers nothing, though its objects are still there and it never raised
// its shutdown counter; only its published state tells. Calls that need it say 140 at once
// instead of running out their time-outs with codes that blame the caller or the sensor.
TEST_F(Lifecycle, CallsNeedingADeadServiceSayItStoppedAtOnce) {
  ASSERT_TRUE(core->insertUnit(0));
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  core->holdReplies(true);  // requests are taken and never answered
  manager->unpublishStatus(kServiceName);

  constexpr uint32_t kService = ZELQUARNE_KIND_SERVICE;
  char text[64];
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  const struct {
    const char* what;
    std::function<int32_t()> call;
  } cases[] = {
      {"zelGetSensorInfo", [&] { return zelGetSensorInfo(kService, 0, text, sizeof text); }},
      {"zelOpenSensor, all units", [&] { return zelOpenSensor(kService, 0, 0, &h); }},
      {"zelOpenSensor, first unit", [&] { return zelOpenSensor(kService, 1, 0, &h); }},
      {"zelConnectToSensor", [&] { return zelConnectToSensor("a", "b", 0, kService, 1, 0, &h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), 140);
    // The time-outs these calls used to run out are 4 s and more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(h, nullptr);
  }

  // zelInitialize still waits for a service that is starting (and runs once it has looked).
  core->holdReplies(false);
  ASSERT_EQ(manager->publishStatus(kServiceName, ServiceState::startPending, 1, 40), 0u);
  const int initialiser = threadId();
  std::thread starter([&] {
    waitUntilSleepingInTimedSleep(initialiser);
    manager->publishStatus(kServiceName, ServiceState::running, 0, 0);
  });
  uint32_t count = 0;
  EXPECT_EQ(zelInitialize(0, &count), 100);
  starter.join();
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(zelOpenSensor(kService, 1, 0, &h), 100);
  EXPECT_EQ(zelCloseSensor(h), 100);
}

TEST_F(Lifecycle, UninitialiseWhileSuspendedLeavesEverythingInPlace) {
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  ASSERT_TRUE(core->suspend());
  EXPECT_EQ(zelUninitialize(), 138);
  EXPECT_TRUE(libraryInitialized());
  // Initialising while suspended succeeds with no sensor.
  ASSERT_TRUE(core->insertUnit(1));
  uint32_t count = 7;
  EXPECT_EQ(zelInitializeConnection("c", "s", nullptr, 0, &count), 100);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(core->resume());
  EXPECT_EQ(zelUninitialize(), 100);
  EXPECT_FALSE(libraryInitialized());
}

TEST_F(Lifecycle, FaultInTearDownLeavesTheHandleSemaphoreFree) {
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  setUninitFaultForTests(true);
  EXPECT_EQ(zelUninitialize(), 100);
  setUninitFaultForTests(false);
  VSemaphore* semaphore = gpSensorHandlesSemaphore.load();
  ASSERT_NE(semaphore, nullptr) << "the rest of the tear-down is skipped, so the semaphore is still there";
  ASSERT_TRUE(semaphore->acquire(0)) << "left taken by the failed tear-down";
  semaphore->release();
  // What survived is reused, and connecting (which takes the semaphore) works.
  ASSERT_TRUE(core->insertUnit(0));
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
  EXPECT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 0, 0, &handle), 100);
  EXPECT_EQ(zelCloseSensor(handle), 100);
  EXPECT_EQ(zelUninitialize(), 100);
}

TEST_F(Lifecycle, BringUpAndTearDownTraceTheirStepsInOrder) {
  // Every line, routine ones included, also to the recording debug output.
  platform::RegistryKey key;
  ASSERT_TRUE(platform::isOk(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine,
                                                                     "SOFTWARE\\Kelvarin\\VTrace", &key)));
  ASSERT_TRUE(platform::isOk(key.writeDword("enabled", 1)));
  ASSERT_TRUE(platform::isOk(key.writeDword("verbose", 1)));
  ASSERT_TRUE(platform::isOk(key.writeDword("echoDebugOutput", 1)));
  TraceCapture trace;
  ASSERT_EQ(zelInitialize(0x12, nullptr), 100);
  EXPECT_EQ(zelUninitialize(), 100);
  EXPECT_EQ(zelUninitialize(), -1);
  EXPECT_TRUE(trace.contains("EventNotifier::_createAndDestroyWindowThreadProc ending"));
  // No sensor: the connection is tried with both labels. (Routine lines before the trace
  // object exists follow the default verbosity, so the first call's entry line is not here.)
  const std::vector<std::string> expected = {
      "EventNotifier::_createAndDestroyWindowThreadProc starting",
      "zelInitialize( 0x00000012 ): status=100, *pNumberOfSensorsConnected=0",
      "<--- zelInitialize returns 100",
      "zelInitializeConnection --->",
      "zelInitializeConnection - passed the lock",
      "zelInitialize( 0x00000012 ): status=100, *pNumberOfSensorsConnected=0",
      "<--- zelInitialize returns 100",
      "zelUninitialize --->",
      "zelUninitialize - passed the lock",
      "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - sensors killed",
      "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - listener removed",
      "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - listener released",
      "zelQUARNE_Sensor - uninit_zelQUARNE_Sensor - event handlers list cleared",
      "zelUninitialize: status=100",
      "<--- zelUninitialize returns 100",
      "zelUninitialize --->",
      "zelUninitialize: status=-1",
  };
  const std::string all = trace.all();
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = all.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found + line.size();
  }
}

// ---- Application handlers hearing the service ----

std::mutex gLogLock;
std::condition_variable gLogChanged;
std::vector<std::string> gLog;
std::atomic<uint32_t> gBResult{ZELQUARNE_EVENT_NOT_HANDLED};
std::atomic<int32_t> gUninitFromHandler{0};

void logEvent(const char* who, uint32_t type, int32_t mode) {
  std::lock_guard lock(gLogLock);
  gLog.push_back(std::string(who) + std::to_string(type) + "/" + std::to_string(mode));
  gLogChanged.notify_all();
}
bool waitForLog(size_t n) {
  std::unique_lock lock(gLogLock);
  return gLogChanged.wait_for(lock, std::chrono::seconds(20), [&] { return gLog.size() >= n; });
}
std::vector<std::string> takeLog() {
  std::lock_guard lock(gLogLock);
  std::vector<std::string> out;
  out.swap(gLog);
  return out;
}

uint32_t handlerA(uint32_t type, int32_t mode, ...) {
  logEvent("A", type, mode);
  return ZELQUARNE_EVENT_ACKNOWLEDGED;
}
uint32_t handlerB(uint32_t type, int32_t mode, ...) {
  const uint32_t result = gBResult.load();  // before the test can see the call and change it
  logEvent("B", type, mode);
  return result;
}
uint32_t uninitialisingHandler(uint32_t type, int32_t mode, ...) {
  gUninitFromHandler = zelUninitialize();
  logEvent("U", type, mode);
  return ZELQUARNE_EVENT_NOT_HANDLED;
}

TEST_F(Lifecycle, HandlersHearInsertionsRemovalsSuspendAndResumeNewestFirst) {
  takeLog();
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&handlerA);
  zelAddEventHandler(&handlerB);
  gBResult = ZELQUARNE_EVENT_NOT_HANDLED;

  ASSERT_TRUE(core->insertUnit(2));
  ASSERT_TRUE(waitForLog(2));
  ASSERT_TRUE(core->removeUnit(2));
  ASSERT_TRUE(waitForLog(4));
  ASSERT_TRUE(core->suspend());
  ASSERT_TRUE(waitForLog(6));
  ASSERT_TRUE(core->resume());
  ASSERT_TRUE(waitForLog(8));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"B24/2", "A24/2", "B23/2", "A23/2", "B21/2", "A21/2", "B22/2",
                                                 "A22/2"}));

  // B claims the next event: A never hears it.
  gBResult = 0x08000001u;
  ASSERT_TRUE(core->insertUnit(3));
  ASSERT_TRUE(waitForLog(1));
  gBResult = ZELQUARNE_EVENT_NOT_HANDLED;
  zelRemoveEventHandler(&handlerB);
  ASSERT_TRUE(core->removeUnit(3));
  ASSERT_TRUE(waitForLog(2));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"B24/2", "A23/2"}));
  zelRemoveEventHandler(&handlerA);
}

TEST_F(Lifecycle, EachRegistrationOfAHandlerIsCalledAndRemovedOnItsOwn) {
  takeLog();
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&handlerA);
  zelAddEventHandler(&handlerA);
  zelAddEventHandler(nullptr);
  zelRemoveEventHandler(&handlerB);  // never added: changes nothing
  ASSERT_TRUE(core->insertUnit(6));
  ASSERT_TRUE(waitForLog(2));
  zelRemoveEventHandler(&handlerA);
  ASSERT_TRUE(core->removeUnit(6));
  ASSERT_TRUE(waitForLog(3));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"A24/2", "A24/2", "A23/2"}));
  zelRemoveEventHandler(&handlerA);
}

uint32_t selfRemovingHandler(uint32_t type, int32_t mode, ...) {
  logEvent("S", type, mode);
  zelRemoveEventHandler(&selfRemovingHandler);
  zelAddEventHandler(&handlerA);
  return ZELQUARNE_EVENT_NOT_HANDLED;
}

bool waitForEntry(const std::string& entry) {
  std::unique_lock lock(gLogLock);
  return gLogChanged.wait_for(lock, std::chrono::seconds(20),
                              [&] { return std::find(gLog.begin(), gLog.end(), entry) != gLog.end(); });
}

// The walk over the handlers must survive a handler that removes itself (its entry is freed
// once the walk leaves it) and one added from inside the call.
TEST_F(Lifecycle, HandlerMayRemoveItselfAndAddAnotherFromInsideItsCall) {
  takeLog();
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&selfRemovingHandler);
  ASSERT_TRUE(core->insertUnit(2));
  ASSERT_TRUE(waitForEntry("S24/2"));
  ASSERT_TRUE(core->removeUnit(2));
  ASSERT_TRUE(waitForEntry("A23/2"));
  const auto log = takeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "S24/2"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e[0] == 'S'; }), 1)
      << "a removed handler is never called again";
  EXPECT_EQ(log.back(), "A23/2");
  zelRemoveEventHandler(&handlerA);
}

TEST_F(Lifecycle, HandlerCannotTearTheLibraryDownFromTheEventThread) {
  takeLog();
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&uninitialisingHandler);
  ASSERT_TRUE(core->insertUnit(1));
  ASSERT_TRUE(waitForLog(1));
  EXPECT_EQ(gUninitFromHandler.load(), -1);
  EXPECT_TRUE(libraryInitialized());
  // Still working: the next change is heard, and the application's own thread can tear down.
  ASSERT_TRUE(core->removeUnit(1));
  ASSERT_TRUE(waitForLog(2));
  EXPECT_EQ(zelUninitialize(), 100);
}

// The software sensor asks the application's chooser from inside the capture, which holds its
// handle: a tear-down from there would wait for that very call.
std::atomic<int32_t> gUninitFromChooser{0};
int32_t uninitialisingChooser(const char*, char*, uint32_t, void*) {
  gUninitFromChooser = zelUninitialize();
  return 0;  // cancelled
}

TEST_F(Lifecycle, FileChooserCannotTearTheLibraryDownFromInsideACapture) {
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  ::unsetenv("ZEL_SOFTWARE_SENSOR_FILE");
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
  ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 1, 0, &handle), 100);
  ASSERT_EQ(zelSetFileChooser(&uninitialisingChooser, nullptr), 100);
  ZELQUARNE_FINGERPRINT record{};
  record.m_version = 1;
  gUninitFromChooser = 0;
  EXPECT_EQ(zelCapture(handle, &record), 106);
  EXPECT_EQ(gUninitFromChooser.load(), -1);
  EXPECT_TRUE(libraryInitialized());
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), 100);
  EXPECT_EQ(zelSetFileChooser(nullptr, nullptr), 100);
  // Outside the callback the same thread tears down as usual.
  EXPECT_EQ(zelUninitialize(), 100);
}

// zelInitialize from a handler while the application's thread is tearing the library down.
std::binary_semaphore gHandlerEntered{0};
std::atomic<int> gTearingDownThread{0};  // the tearing-down thread's id, once it begins
std::atomic<int32_t> gInitFromHandler{0};
uint32_t initialisingHandler(uint32_t type, int32_t mode, ...) {
  gHandlerEntered.release();
  gTearingDownThread.wait(0);
  // The tear-down has taken its lock and waits for this thread to end its dispatch.
  EXPECT_TRUE(test::waitUntilSleepingInAnyWait(gTearingDownThread.load()));
  gInitFromHandler = zelInitialize(0, nullptr);
  logEvent("I", type, mode);
  return ZELQUARNE_EVENT_NOT_HANDLED;
}

TEST_F(Lifecycle, HandlerAskingToInitialiseDuringATearDownDoesNotDeadlock) {
  takeLog();
  gTearingDownThread = 0;
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&initialisingHandler);
  ASSERT_TRUE(core->insertUnit(4));  // the handler runs and waits for the tear-down to begin
  ASSERT_TRUE(gHandlerEntered.try_acquire_for(std::chrono::seconds(20)));
  gTearingDownThread = test::threadId();
  gTearingDownThread.notify_all();
  EXPECT_EQ(zelUninitialize(), 100);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"I24/2"});
  EXPECT_EQ(gInitFromHandler.load(), 100);
  EXPECT_FALSE(libraryInitialized());
}

// zelCloseSensor from a handler on the event thread while another thread, inside a connect,
// holds the handle semaphore and registers a listener: neither may wait for the other.
std::atomic<void*> gHandleToClose{nullptr};
std::atomic<int32_t> gCloseStatus{0};
uint32_t closingHandler(uint32_t type, int32_t mode, ...) {
  if (void* h = gHandleToClose.exchange(nullptr)) gCloseStatus = zelCloseSensor(h);
  logEvent("C", type, mode);
  return ZELQUARNE_EVENT_NOT_HANDLED;
}

class NullListener final : public EventListener {
 public:
  bool suspendEvent() override { return true; }
  bool resumedEvent() override { return true; }
  bool removedEvent(uint32_t) override { return true; }
  bool insertedEvent(uint32_t) override { return true; }
};

TEST_F(Lifecycle, CloseFromAHandlerAndAConnectInProgressDoNotDeadlock) {
  takeLog();
  ASSERT_TRUE(core->insertUnit(0));
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
  ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 0, 0, &handle), 100);
  gHandleToClose = handle;
  zelAddEventHandler(&closingHandler);

  VSemaphore* semaphore = gpSensorHandlesSemaphore.load();
  ASSERT_NE(semaphore, nullptr);
  ASSERT_TRUE(semaphore->acquire(0xFFFFFFFFu));  // as a connect does for its whole run
  ASSERT_TRUE(core->insertUnit(5));               // the handler now runs and waits to close
  NullListener sensorListener;
  EXPECT_EQ(zelAddEventListener(toExported(&sensorListener), 0), 0);
  EXPECT_EQ(zelRemoveEventListener(toExported(&sensorListener)), 0);
  semaphore->release();
  ASSERT_TRUE(waitForLog(1));
  EXPECT_EQ(gCloseStatus.load(), 100);
  zelRemoveEventHandler(&closingHandler);
  EXPECT_EQ(zelUninitialize(), 100);
}

// ---- Against the service executable ----

// zelFPService as its own process, registered and signed by the build, publishing its state.
class ServiceExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    trustDevelopmentKey();
    setServiceStartWaitMs(30000);
    manager = platform::serviceManager();
    ASSERT_EQ(manager->registerService(kServiceName, ZEL_SERVICE_EXECUTABLE), 0u);
    socket = scratchDir() + "/control";
  }
  void TearDown() override {
    zelUninitialize();
    if (child && child->started()) {
      control("stop");
      child->waitExit(10000);
    }
  }
  std::string control(const std::string& line) {
    std::string reply;
    return service::sendControlCommand(socket, line, &reply, 5000) ? reply : "no answer";
  }
  std::shared_ptr<platform::ServiceManager> manager;
  std::string socket;
  // The service: it says when it serves.
  std::unique_ptr<ServiceProgram> child;
  void startChild(const std::vector<std::string>& args) {
    child = std::make_unique<ServiceProgram>(ZEL_SERVICE_EXECUTABLE, args);
  }
};

TEST_F(ServiceExecutable, InitialisesOnceItRunsAndHearsItsChanges) {
  takeLog();
  startChild({"--control", socket, "--units", "0,2,5"});
  ASSERT_TRUE(child->started());
  // Straight away: the service may still be starting, and is waited for.
  uint32_t count = 0;
  ASSERT_EQ(zelInitialize(0, &count), 100);
  EXPECT_EQ(count, 1u);
  zelAddEventHandler(&handlerA);
  ASSERT_TRUE(child->waitServing());
  ASSERT_EQ(control("ping"), "ok pong");
  // One change at a time: the library compares the service's map before and after, so an
  // insertion undone before it looks would show no difference.
  size_t heard = 0;
  for (const char* command : {"insert 3", "remove 3", "suspend", "resume"}) {
    ASSERT_EQ(control(command).compare(0, 2, "ok"), 0) << command;
    ASSERT_TRUE(waitForLog(++heard)) << command;
  }
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"A24/2", "A23/2", "A21/2", "A22/2"}));
  zelRemoveEventHandler(&handlerA);
  EXPECT_EQ(zelUninitialize(), 100);
}

// The service crashes (or is replaced by an upgrade) under a running application: the
// application hears the old service's sensors go and the new one's arrive, and keeps hearing
// the new service's changes, without initialising again.
TEST_F(ServiceExecutable, ApplicationOutlivesARestartOfTheService) {
  takeLog();
  startChild({"--control", socket, "--units", "0,2"});
  ASSERT_TRUE(child->started());
  ASSERT_EQ(zelInitialize(0, nullptr), 100);
  zelAddEventHandler(&handlerA);
  child->signal(SIGKILL);
  child->waitExit(10000);

  socket = scratchDir() + "/control-after-restart";
  startChild({"--control", socket, "--units", "2,5"});
  ASSERT_TRUE(child->started());
  ASSERT_TRUE(waitForLog(4));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"A23/2", "A23/2", "A24/2", "A24/2"}));
  ASSERT_TRUE(child->waitServing());
  ASSERT_EQ(control("insert 3").compare(0, 2, "ok"), 0);
  ASSERT_TRUE(waitForLog(1));
  EXPECT_EQ(takeLog(), std::vector<std::string>{"A24/2"});
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  EXPECT_EQ(zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, &h), 100) << "the new service's unit opens";
  EXPECT_EQ(zelCloseSensor(h), 100);
  zelRemoveEventHandler(&handlerA);
  EXPECT_EQ(zelUninitialize(), 100);
}

// The clients' object folder is open to every account (as /dev/shm is); the service's objects
// live in a folder of its own. Names of the service's objects planted in the clients' folder
// keep it from nothing; its own folder must be one that nobody else can create in.
TEST_F(ServiceExecutable, ServedObjectsLiveWhereOnlyTheServiceCreates) {
  namespace fs = std::filesystem;
  const std::string shared = scratchDir() + "/shared-objects";
  const std::string served = scratchDir() + "/served-objects";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  setenv("ZEL_OBJECT_DIR", shared.c_str(), 1);
  auto osName = [](const std::string& name) {
    std::string os;
    EXPECT_TRUE(platform::isOk(platform::mapObjectName(name, &os)));
    return os;
  };
  const std::string planted[] = {osName("Global\\KelvarinCommandReply_zelSharedMemory"),
                                 osName("Global\\KelvarinSendCommandEvent"),
                                 osName("Global\\zelFPService_ServiceStatus")};
  for (const std::string& name : planted) std::ofstream(shared + "/" + name) << "planted by another account\n";

  // Folders the service must refuse to serve from, and then the one it serves from.
  struct Case {
    const char* what;
    std::function<bool()> make;
    bool serves;
  };
  const Case cases[] = {
      {"open to all", [&] {
         fs::create_directories(served);
         fs::permissions(served, fs::perms::all);
         return true;
       }, false},
      {"a link to the clients' folder", [&] {
         fs::remove_all(served);
         fs::create_directory_symlink(shared, served);
         return true;
       }, false},
      {"another account's", [&] {
         fs::remove_all(served);
         fs::create_directories(served);
         return ::geteuid() == 0 && ::chown(served.c_str(), 4000000, 4000000) == 0;
       }, false},
      {"the service's own", [&] {
         fs::remove_all(served);
         fs::create_directories(served);
         fs::permissions(served, fs::perms::owner_all);
         return true;
       }, true},
  };
  setenv("ZEL_SERVICE_OBJECT_DIR", served.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) {
      std::printf("not made here (needs root): %s\n", c.what);
      continue;
    }
    startChild({"--control", socket, "--units", "1"});
    ASSERT_TRUE(child->started());
    if (!c.serves) {
      EXPECT_EQ(child->waitExit(20000), 1) << "the service must not start";
      continue;
    }
    uint32_t count = 0;
    ASSERT_EQ(zelInitialize(0, &count), 100);
    EXPECT_EQ(count, 1u);
    ZELQUARNE_SENSOR_HANDLE h = nullptr;
    ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, &h), 100);
    EXPECT_EQ(zelCloseSensor(h), 100);
    // The service's objects are in its folder; what clients make for themselves is in theirs.
    EXPECT_TRUE(fs::exists(served + "/" + osName("Global\\KelvarinCommandReply_zelSharedMemory")));
    EXPECT_TRUE(fs::exists(served + "/" + osName("Global\\zelFPService_ServiceStatus")));
    EXPECT_TRUE(fs::exists(shared + "/" + osName("Global\\Kelvarin_init_segEventNotifierLock")));
    EXPECT_TRUE(fs::exists(shared + "/" + osName("Global\\Kelvarin Sensors,Inc. SystemWideLONG:VTraceLastTick")));
    for (const std::string& name : planted) {
      std::ifstream in(shared + "/" + name);
      std::string line;
      EXPECT_TRUE(std::getline(in, line) && line == "planted by another account") << name;
    }
    EXPECT_EQ(zelUninitialize(), 100);
  }
}

// A client that initialises and then waits until it is killed.
ZEL_TEST_HELPER(initialise_and_wait) {
  if (zelInitialize(0, nullptr) != 100) return 10;
  std::this_thread::sleep_for(std::chrono::seconds(60));  // kept alive for the kill
  return 0;
}

// Crashed applications never unregister: the service notices that their processes have gone
// (reaped or still a zombie) and drops what they held, so it does not grow with every crash.
TEST_F(ServiceExecutable, ForgetsClientsThatDieWithoutUninitialising) {
  startChild({"--control", socket});
  ASSERT_TRUE(child->started());
  ASSERT_TRUE(child->waitServing());
  // The service drops dead clients on its own round (every second): a bounded wait for the
  // count it reports.
  auto waitForStatus = [&](const std::string& part) {
    std::string status;
    for (int i = 0; i < 2000; ++i) {
      status = control("status");
      if (status.find(part) != std::string::npos) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  };
  ASSERT_NE(control("status").find("clients 0"), std::string::npos);
  HelperProcess reaped = HelperProcess::start("initialise_and_wait");
  HelperProcess zombie = HelperProcess::start("initialise_and_wait");
  ASSERT_NE(waitForStatus("clients 2").find("clients 2"), std::string::npos);
  reaped.kill();
  reaped.wait();
  EXPECT_NE(waitForStatus("clients 1").find("clients 1"), std::string::npos);
  zombie.kill();
  ASSERT_TRUE(zombie.waitEndedUnreaped(10000));
  EXPECT_NE(waitForStatus("clients 0").find("clients 0"), std::string::npos);
}

TEST_F(ServiceExecutable, AlteredExecutableIsRefused) {
  const std::string copy = scratchDir() + "/zelFPService";
  ASSERT_TRUE(copyFile(ZEL_SERVICE_EXECUTABLE, copy));
  ASSERT_TRUE(copyFile(platform::signaturePathFor(ZEL_SERVICE_EXECUTABLE), platform::signaturePathFor(copy)));
  {
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(1000);
    f.put('\x01');
  }
  ASSERT_EQ(manager->registerService(kServiceName, copy), 0u);
  EXPECT_EQ(zelInitialize(0, nullptr), -5);
  // The untouched copy with its signature is trusted (and, not running, gives -4 quickly).
  ASSERT_TRUE(copyFile(ZEL_SERVICE_EXECUTABLE, copy));
  setServiceStartWaitMs(100);
  EXPECT_EQ(zelInitialize(0, nullptr), -4);
}

// ---- The exit path ----

using InitializeFn = int32_t (*)(uint32_t, uint32_t*);
using UninitializeFn = int32_t (*)();

ZEL_TEST_HELPER(init_then_exit) {
  // The shared library, as an application loads it; args[0]: "exit" or "dlclose".
  void* library = dlopen(ZEL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 10;
  auto initialize = reinterpret_cast<InitializeFn>(dlsym(library, "zelInitialize"));
  if (initialize == nullptr) return 11;
  uint32_t count = 0;
  if (initialize(0, &count) != 100) return 12;
  if (!args.empty() && args[0] == "dlclose") {
    // Unloading from a running process tears the library down (notifier thread included) and
    // gives the stop signals back their default meaning: none of its code may run afterwards.
    dlclose(library);
    std::raise(SIGTERM);
    return 0;
  }
  // exit() with the notifier thread running: the library must neither join it nor wait.
  std::exit(0);
}

TEST_F(Lifecycle, TearDownRunsAtUnloadButNeverDuringExit) {
  // The notifier's registration with the service shows whether the tear-down ran: it is the
  // tear-down that gives it back.
  struct Case {
    const char* how;
    const char* clients;
    int exitCode;
  };
  for (const Case& c : {Case{"exit", "clients 1", 0}, Case{"dlclose", "clients 0", 128 + SIGTERM}}) {
    SCOPED_TRACE(c.how);
#if defined(__SANITIZE_THREAD__)
    // The thread checker calls a library's exit hooks at exit even after the library was unloaded.
    if (std::string(c.how) == "dlclose") continue;
#endif
    // Nothing is freed during exit(), on purpose: the leak checker would only report that.
    EXPECT_EQ(runHelper("init_then_exit", {c.how}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, 20000), c.exitCode);
    EXPECT_NE(core->statusLine().find(c.clients), std::string::npos) << core->statusLine();
    core->stop();
    core = std::make_unique<service::ServiceCore>();
    ASSERT_TRUE(core->start());
  }
}

}  // namespace
}  // namespace zel::test
