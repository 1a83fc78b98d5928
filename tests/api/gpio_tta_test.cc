// SPDX-License-Identifier: LGPL-2.1-or-later
// GPIO lines and TTA callbacks through the shared library's exports, against a Kx7 unit of the
// service executable: what the unit records of its lines is read back with "ctl gpio", its
// inputs are set with "ctl gpin", TTA events are raised with "ctl tta". Second clients are
// helper processes of this binary, which report through named events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "protocol/service_protocol.h"
#include "service/platform/control_socket.h"
#include "support/helper_process.h"
#include "support/library_against_service.h"
#include "support/sleeping_thread.h"
#include "support/test_support.h"
#include "utility/vlocker.h"
#include "utility/vmutex.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::HelperProcess;
using Clock = std::chrono::steady_clock;

// Checks that refused GPIO commands leave the unit as it was and that TTA events reach the
// handlers registered for them. Each test body runs in a child process with a service of its own;
// in the parent, `delegated` makes the body return at once. The GPIO tests compare the status of
// an export with the unit's own report, taken apart by changesOf and lineState. The TTA callbacks
// run on listener threads and share gCalls or gConnecting with the test thread, under the lock
// inside that object. Bounded waits and thread counts show that calls get through and that threads
// end.
constexpr int32_t kOK = ZELQUARNE_SENSOR_OK;

// A failed exchange comes back as "no answer", which equals none of the expected replies. In such
// a text changesOf finds no changes and lineState returns an empty string, so the failure shows up
// in the caller's own check.
std::string ctl(const std::string& line) {
  std::string reply;
  if (!service::sendControlCommand(service::defaultControlPath(), line, &reply, 5000)) return "no answer";
  return reply;
}

// Linux lists one entry per thread of the process here, the main thread included, so tests compare
// differences and not absolute numbers.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits (bounded) until the process runs `n` threads (at most `n` with `orFewer`): an ended
// thread may linger in the task list for a moment after its join.
bool threadCountBecomes(size_t n, bool orFewer = false) {
  // 500 tries with 2 ms between them give a thread at least a second to disappear.
  for (int i = 0; i < 500; ++i) {
    if (threadCount() == n || (orFewer && threadCount() < n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct Change {
  uint64_t timeMs;
  uint32_t line;
  uint32_t level;
};

// "ok lines 0:out:1 1:in:0 changes T:L:V ..." -> the changes of `line`.
std::vector<Change> changesOf(const std::string& report, uint32_t line) {
  std::vector<Change> out;
  const size_t at = report.find(" changes");
  if (at == std::string::npos) return out;
  // The 8 steps over " changes" with its leading blank. A report that ends there yields an empty
  // list.
  std::istringstream in(report.substr(at + 8));
  for (std::string word; in >> word;) {
    Change c{};
    if (std::sscanf(word.c_str(), "%lu:%u:%u", &c.timeMs, &c.line, &c.level) == 3 && c.line == line)
      out.push_back(c);
  }
  return out;
}

std::string lineState(const std::string& report, uint32_t line) {
  const std::string key = " " + std::to_string(line) + ":";
  const size_t at = report.find(key);
  return at == std::string::npos ? "" : report.substr(at + 1, report.find(' ', at + 1) - at - 1);
}

// A test and its helper process build the same name from the same word; that is how the helper
// opens the event its test created.
std::string eventName(const char* what) { return std::string("Global\\gpioTta_") + what; }

// The sensor is opened only if the library initialised; otherwise the open status printed is a
// plain 0. The codes go to stderr because a helper process that fails here reports no more than an
// exit code.
bool openKx7(ZELQUARNE_SENSOR_HANDLE* h) {
  uint32_t sensors = 0;
  const int32_t init = zelInitialize(0, &sensors);
  const int32_t open = init == kOK ? zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, h) : 0;
  if (init != kOK || open != kOK) std::fprintf(stderr, "zelInitialize %d, zelOpenSensor %d\n", init, open);
  return init == kOK && open == kOK;
}

// Holds one service with a Kx7 unit and one open handle to it. A test that ends the handle itself
// must set kx7 to null, and one that uninitialises must clear `initialised`, or TearDown would do
// the same again.
class GpioTtaThroughService : public test::LibraryAgainstService {
 protected:
  void SetUp() override {
    // zelInitialize and zelUninitialize once per process: each test runs in a child.
    if (runInOwnProcess(290000)) return;
    startService(ZEL_SERVICE_EXECUTABLE, {"--units", "0:kx7"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(openKx7(&kx7));
    initialised = true;
  }

  void TearDown() override {
    if (delegated) return;
    // Undone in the reverse order of SetUp: the handle, the library, then the service.
    if (kx7 != nullptr) zelCloseSensor(kx7);
    if (initialised) zelUninitialize();
    stopService();
  }

  bool initialised = false;
  ZELQUARNE_SENSOR_HANDLE kx7 = nullptr;
};

// ---- GPIO ----

TEST_F(GpioTtaThroughService, BlinkPeriodFiveTogglesEveryHalfSecond) {
  if (delegated) return;
  ASSERT_EQ(zelConfigureGPOut(kx7, 0, 5, 1), kOK);
  std::vector<Change> changes;
  // Asks about every 20 ms, for at least 8 s in all. Five changes have four gaps of 500 ms between
  // them, so they need about 2 s.
  for (int i = 0; i < 400 && changes.size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    changes = changesOf(ctl("gpio 0"), 0);
  }
  // Ends the blink before the checks. The changes were copied earlier, so this last switch to 0 is
  // not judged with them.
  ASSERT_EQ(zelConfigureGPOut(kx7, 0, 0, 0), kOK);
  ASSERT_GE(changes.size(), 5u);
  for (size_t i = 0; i < changes.size(); ++i) {
    // The output starts at the configured level 1 and then alternates, so even entries are 1 and
    // odd ones 0.
    EXPECT_EQ(changes[i].level, i % 2 == 0 ? 1u : 0u) << "change " << i;
    if (i == 0) continue;
    // Both times come from the unit's own record, so the polling interval above adds nothing to
    // the gap.
    const uint64_t gap = changes[i].timeMs - changes[i - 1].timeMs;
    EXPECT_GE(gap, 450u) << "change " << i;
    EXPECT_LE(gap, 550u) << "change " << i;
  }
}

TEST_F(GpioTtaThroughService, PeriodZeroIsASteadyOutputWithoutAThread) {
  if (delegated) return;
  const size_t threads = threadCount();
  ASSERT_EQ(zelConfigureGPOut(kx7, 1, 0, 1), kOK);
  EXPECT_EQ(threadCount(), threads);
  const std::string report = ctl("gpio 0");
  EXPECT_EQ(lineState(report, 1), "1:out:1") << report;
  // A single change means that the line went high once and nothing toggled it afterwards.
  EXPECT_EQ(changesOf(report, 1).size(), 1u) << report;
  // A blinking output has its thread, and going steady ends it.
  ASSERT_EQ(zelConfigureGPOut(kx7, 1, 3, 1), kOK);
  // Compared directly, as a new thread is listed once it has been created; an ended one needs the
  // bounded wait below.
  EXPECT_EQ(threadCount(), threads + 1);
  ASSERT_EQ(zelConfigureGPOut(kx7, 1, 0, 0), kOK);
  EXPECT_TRUE(threadCountBecomes(threads));
  EXPECT_EQ(lineState(ctl("gpio 0"), 1), "1:out:0");
}

TEST_F(GpioTtaThroughService, ReconfiguringABlinkingOutputReturnsPromptly) {
  if (delegated) return;
  // A 100 ms blink on both lines; each reconfiguration meets the blink threads at some point of
  // their cycle, also while they wait for the GPIO mutex in a set.
  ASSERT_EQ(zelConfigureGPOut(kx7, 0, 1, 1), kOK);
  ASSERT_EQ(zelConfigureGPOut(kx7, 1, 1, 0), kOK);
  auto reconfigure = std::async(std::launch::async, [this] {
    for (int i = 0; i < 30; ++i) {
      const auto start = Clock::now();
      if (zelConfigureGPOut(kx7, static_cast<uint32_t>(i % 2), 1, static_cast<uint32_t>(i % 3 == 0)) != kOK)
        return std::string("status");
      if (Clock::now() - start > std::chrono::milliseconds(1000)) return std::string("slow");
      // Pauses of 0, 7, 14, 21 and 28 ms in turn shift the calls against the 100 ms blink.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * (i % 5)));
    }
    // The return type is deduced, so each return has to build the same type, std::string.
    return std::string("ok");
  });
  ASSERT_EQ(reconfigure.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlocked";
  EXPECT_EQ(reconfigure.get(), "ok");
  EXPECT_EQ(zelConfigureGPOut(kx7, 0, 0, 0), kOK);
  EXPECT_EQ(zelConfigureGPOut(kx7, 1, 0, 0), kOK);
}

ZEL_TEST_HELPER(gpio_second_client) {
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  if (!openKx7(&h)) return 2;
  const int32_t status = zelConfigureGPOut(h, 1, 0, 1);
  platform::Event done;
  if (!args.empty() && done.open(eventName("done")) == platform::Status::ok) done.set();
  zelCloseSensor(h);
  zelUninitialize();
  return status == kOK ? 0 : 3;
}

TEST_F(GpioTtaThroughService, AFailingReplyChangesNothingAndLetsOthersThrough) {
  if (delegated) return;
  ASSERT_EQ(zelConfigureGPOut(kx7, 0, 0, 1), kOK);
  ASSERT_EQ(zelConfigureGPIn(kx7, 1, 1), kOK);
  ASSERT_EQ(ctl("gpin 0 1 1"), "ok");
  // The whole report is kept, list of changes included, so that a level switched and switched back
  // would still show as a difference.
  const std::string before = ctl("gpio 0");
  ASSERT_EQ(ctl("sensor-fault 0 fail-gpio on"), "ok");
  // 7 is no line level, so it shows whether the refused read wrote to the caller's variable.
  uint32_t value = 7;
  EXPECT_EQ(zelSetGPOut(kx7, 0, 0), ZELQUARNE_SENSOR_sensorInvalidCommand);
  EXPECT_EQ(zelConfigureGPOut(kx7, 0, 5, 0), ZELQUARNE_SENSOR_sensorInvalidCommand);
  EXPECT_EQ(zelConfigureGPIn(kx7, 0, 1), ZELQUARNE_SENSOR_sensorInvalidCommand);
  EXPECT_EQ(zelGetGPIn(kx7, 1, &value), ZELQUARNE_SENSOR_sensorInvalidCommand);
  EXPECT_EQ(value, 7u);
  // The failed blink configuration started no thread.
  EXPECT_EQ(ctl("gpio 0"), before);
  ASSERT_EQ(ctl("sensor-fault 0 fail-gpio off"), "ok");
  // Another process gets the GPIO mutex: the failures let go of it.
  EXPECT_EQ(test::runHelper("gpio_second_client"), 0);
  EXPECT_EQ(lineState(ctl("gpio 0"), 1), "1:out:1");
  EXPECT_EQ(lineState(ctl("gpio 0"), 0), "0:out:1");
}

TEST_F(GpioTtaThroughService, InputsReadWhatTheUnitHolds) {
  if (delegated) return;
  ASSERT_EQ(zelConfigureGPIn(kx7, 0, 1), kOK);
  ASSERT_EQ(zelConfigureGPIn(kx7, 1, 0), kOK);
  const struct {
    const char* set;
    uint32_t line0, line1;
  } cases[] = {{"gpin 0 0 1", 1, 0}, {"gpin 0 1 1", 1, 1}, {"gpin 0 0 0", 0, 1}, {"gpin 0 1 0", 0, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(ctl(c.set), "ok");
    // 9 is neither level, so a read that reports success without writing fails the comparison.
    uint32_t v0 = 9, v1 = 9;
    EXPECT_EQ(zelGetGPIn(kx7, 0, &v0), kOK);
    EXPECT_EQ(zelGetGPIn(kx7, 1, &v1), kOK);
    EXPECT_EQ(v0, c.line0) << c.set;
    EXPECT_EQ(v1, c.line1) << c.set;
  }
  // An output reads its own level.
  ASSERT_EQ(zelConfigureGPOut(kx7, 1, 0, 1), kOK);
  uint32_t v = 9;
  EXPECT_EQ(zelGetGPIn(kx7, 1, &v), kOK);
  EXPECT_EQ(v, 1u);
}

TEST_F(GpioTtaThroughService, BadArgumentsAndTheSoftwareSensor) {
  if (delegated) return;
  int stranger = 0;
  uint32_t v = 5;
  // The calls run while the table is being built, in the order of its rows; the loop below merely
  // compares. An unknown handle gives -1 in three of the exports but -2 in zelSetGPOut.
  const struct {
    const char* what;
    int32_t got, want;
  } cases[] = {
      {"line 2 in", zelConfigureGPIn(kx7, 2, 1), -2},
      {"line 2 out", zelConfigureGPOut(kx7, 2, 0, 1), -2},
      {"line 2 set", zelSetGPOut(kx7, 2, 1), -2},
      {"line 2 get", zelGetGPIn(kx7, 2, &v), -2},
      {"null value", zelGetGPIn(kx7, 0, nullptr), -2},
      {"null handle", zelConfigureGPIn(nullptr, 0, 1), -2},
      {"null handle get", zelGetGPIn(nullptr, 0, &v), -2},
      {"unknown handle in", zelConfigureGPIn(&stranger, 0, 1), -1},
      {"unknown handle out", zelConfigureGPOut(&stranger, 0, 0, 1), -1},
      {"unknown handle get", zelGetGPIn(&stranger, 0, &v), -1},
      {"unknown handle set", zelSetGPOut(&stranger, 0, 1), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(changesOf(ctl("gpio 0"), 0).size(), 0u);
  // The software sensor takes every setting; its lines read low.
  ZELQUARNE_SENSOR_HANDLE software = nullptr;
  ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 1, 0, &software), kOK);
  EXPECT_EQ(zelConfigureGPOut(software, 0, 0, 1), kOK);
  EXPECT_EQ(zelSetGPOut(software, 0, 0), kOK);
  EXPECT_EQ(zelConfigureGPIn(software, 1, 1), kOK);
  EXPECT_EQ(zelGetGPIn(software, 1, &v), kOK);
  // The variable still held 5 before this read, so the 0 was written by it.
  EXPECT_EQ(v, 0u);
  zelCloseSensor(software);
}

TEST_F(GpioTtaThroughService, GPIOCommandsOfProcessesAreSerialised) {
  if (delegated) return;
  platform::Event done;
  // Created before the helper starts, because the helper skips the signal if it cannot open the
  // event. Manual reset keeps it set until the wait below looks.
  ASSERT_EQ(done.create(eventName("done"), platform::EventReset::manual, false), platform::Status::ok);
  HelperProcess other;
  {
    // While this process holds the machine-wide GPIO mutex, the other's command waits.
    VMutex gpio(protocol::kInitSegmentPrefix, "GPIOMutex", true);
    // Declared after the mutex, so it is destroyed first and lets go of a mutex that still exists.
    VLocker held(gpio);
    ASSERT_TRUE(held.lock());
    other = HelperProcess::start("gpio_second_client", {"signal"});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(done.wait(500).status, platform::WaitStatus::timeout);
    EXPECT_EQ(lineState(ctl("gpio 0"), 1), "1:in:0");
  }
  EXPECT_EQ(done.wait(20000).status, platform::WaitStatus::signaled);
  EXPECT_EQ(other.waitFor(20000), 0);
  EXPECT_EQ(lineState(ctl("gpio 0"), 1), "1:out:1");
}

// ---- TTA ----

// What the callbacks of this process saw, per handle.
struct Calls {
  // Guards the fields below. count() expects the caller to hold it, while waitFor() and release()
  // take it themselves.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<void*, Clock::time_point>> calls;
  bool holdFirst = false;  // the first call waits for release()
  bool released = false;
  // 0 means that the callback has not answered yet, so the test can wait for any other value.
  int32_t unregisterFromInside = 0;
  bool tryUnregister = false;
  bool closeFromInside = false;
  // Waited for in the same way, which works for a successful close only because kOK is not 0.
  int32_t closedFromInside = 0;

  size_t count(void* context) {
    size_t n = 0;
    for (const auto& c : calls) n += c.first == context;
    return n;
  }
  // Returns once there are at least n calls, or false after 10 s. Surplus calls go unnoticed here,
  // so a test that needs an exact number checks count() afterwards.
  bool waitFor(void* context, size_t n) {
    std::unique_lock l(lock);
    return changed.wait_for(l, std::chrono::seconds(10), [&] { return count(context) >= n; });
  }
  void release() {
    std::lock_guard l(lock);
    released = true;
    changed.notify_all();
  }
};
// Global because the callback gets nothing but the handle as its context. It starts out fresh in
// each test, as each has its own process.
Calls gCalls;

// Runs on the listener thread. It records the call and reads the flags under the lock, but calls
// the library without it: closing or unregistering may take time, and the test thread needs the
// lock for its waits.
void onTTA(void* context) {
  bool unregister = false;
  {
    std::unique_lock l(gCalls.lock);
    gCalls.calls.emplace_back(context, Clock::now());
    gCalls.changed.notify_all();
    // Holds just the first recorded call. The wait gives up the lock meanwhile, so release() and
    // the test can get in.
    if (gCalls.holdFirst && gCalls.calls.size() == 1)
      gCalls.changed.wait(l, [] { return gCalls.released; });
    unregister = gCalls.tryUnregister;
  }
  bool close = false;
  {
    std::lock_guard l(gCalls.lock);
    close = gCalls.closeFromInside;
  }
  if (close) {
    const int32_t status = zelCloseSensor(context);
    std::lock_guard l(gCalls.lock);
    gCalls.closedFromInside = status;
    gCalls.changed.notify_all();
  }
  if (unregister) {
    const int32_t status = zelUnregisterTTAHandler(context);
    std::lock_guard l(gCalls.lock);
    gCalls.unregisterFromInside = status;
    gCalls.changed.notify_all();
  }
}

TEST_F(GpioTtaThroughService, TheCallbackFollowsTheEventAtOnce) {
  if (delegated) return;
  ASSERT_EQ(ctl("tta 0"), "error nobody listens on that unit");
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  EXPECT_EQ(zelRegisterTTAHandler(kx7, &onTTA), -1) << "a second handler on one handle";
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(ctl("tta 0"), "ok");
    // Taken after the reply, so the callback may already have run. The difference is then negative
    // and still passes the limit.
    const auto setAt = Clock::now();
    ASSERT_TRUE(gCalls.waitFor(kx7, i));
    std::lock_guard l(gCalls.lock);
    EXPECT_LT(gCalls.calls.back().second - setAt, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(zelUnregisterTTAHandler(kx7), kOK);
  EXPECT_EQ(zelUnregisterTTAHandler(kx7), -2);
  int stranger = 0;
  EXPECT_EQ(zelRegisterTTAHandler(&stranger, &onTTA), -2);
  EXPECT_EQ(zelUnregisterTTAHandler(&stranger), -2);
  EXPECT_EQ(zelRegisterTTAHandler(kx7, nullptr), -2);
  // The same answer as before the first registration: the refused ones have left no listener
  // behind.
  EXPECT_EQ(ctl("tta 0"), "error nobody listens on that unit");
}

TEST_F(GpioTtaThroughService, SetsDuringACallbackGiveOneMoreCall) {
  if (delegated) return;
  gCalls.holdFirst = true;
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  ASSERT_EQ(ctl("tta 0"), "ok");
  ASSERT_TRUE(gCalls.waitFor(kx7, 1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ctl("tta 0"), "ok");
  gCalls.release();
  ASSERT_TRUE(gCalls.waitFor(kx7, 2));
  // One more set after the merged call gives one more call: had the three sets been counted,
  // their calls would come first.
  ASSERT_EQ(ctl("tta 0"), "ok");
  ASSERT_TRUE(gCalls.waitFor(kx7, 3));
  // Unregistered before the lock is taken, since a callback still running needs that lock to
  // finish. Afterwards no further call can change the count.
  EXPECT_EQ(zelUnregisterTTAHandler(kx7), kOK);
  std::lock_guard l(gCalls.lock);
  // One held call, one for the three merged sets and one for the last set make 3; with each set
  // counted it would come to 5.
  EXPECT_EQ(gCalls.count(kx7), 3u);
}

// Listens on the unit from a second process until the test sets "quit". Its exit code names the
// step that failed, from 2 for the events to 5 for unregistering.
ZEL_TEST_HELPER(tta_second_client) {
  platform::Event registered, called, quit;
  if (registered.open(eventName("registered")) != platform::Status::ok ||
      called.open(eventName("called")) != platform::Status::ok || quit.open(eventName("quit")) != platform::Status::ok)
    return 2;
  // A lambda has to capture nothing to become a plain function pointer, so it reaches the event
  // through a static. The event itself outlives the handler, which is unregistered before the
  // helper returns.
  static platform::Event* calledEvent = &called;
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  if (!openKx7(&h)) return 3;
  if (zelRegisterTTAHandler(h, [](void*) { calledEvent->set(); }) != kOK) return 4;
  // Set only after the registration succeeded, so that the test does not raise an event before
  // this process listens.
  registered.set();
  quit.wait(platform::kInfinite);
  const int32_t status = zelUnregisterTTAHandler(h);
  zelCloseSensor(h);
  zelUninitialize();
  return status == kOK ? 0 : 5;
}

TEST_F(GpioTtaThroughService, EveryListenerOfAUnitIsCalledUntilItStops) {
  if (delegated) return;
  platform::Event registered, called, quit;
  ASSERT_EQ(registered.create(eventName("registered"), platform::EventReset::manual, false), platform::Status::ok);
  ASSERT_EQ(called.create(eventName("called"), platform::EventReset::manual, false), platform::Status::ok);
  ASSERT_EQ(quit.create(eventName("quit"), platform::EventReset::manual, false), platform::Status::ok);
  ZELQUARNE_SENSOR_HANDLE second = nullptr;
  // Other labels: a handle of its own on the same unit.
  ASSERT_EQ(zelConnectToSensor("second", "second", 0, ZELQUARNE_KIND_SERVICE, 1, 0, &second), kOK);
  ASSERT_NE(second, kx7);
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  ASSERT_EQ(zelRegisterTTAHandler(second, &onTTA), kOK);
  HelperProcess other = HelperProcess::start("tta_second_client");
  ASSERT_TRUE(other.started());
  ASSERT_EQ(registered.wait(20000).status, platform::WaitStatus::signaled);

  uint32_t seenByOther = called.generation();
  // The event is never reset, so a plain wait would succeed at once from the second round on.
  // Waiting for a generation newer than the remembered one, and then remembering the new one,
  // makes each round need a fresh set.
  auto otherCalled = [&] {
    const platform::WaitableObject* objects[1] = {&called};
    const bool got = platform::waitAnyNewer(objects, &seenByOther, 1, 10000).status == platform::WaitStatus::signaled;
    seenByOther = called.generation();
    return got;
  };
  ASSERT_EQ(ctl("tta 0"), "ok");
  EXPECT_TRUE(gCalls.waitFor(kx7, 1));
  EXPECT_TRUE(gCalls.waitFor(second, 1));
  EXPECT_TRUE(otherCalled());

  // The first handle stops: the second and the other process still hear the unit.
  ASSERT_EQ(zelUnregisterTTAHandler(kx7), kOK);
  ASSERT_EQ(ctl("tta 0"), "ok");
  EXPECT_TRUE(gCalls.waitFor(second, 2));
  EXPECT_TRUE(otherCalled());

  // The other process stops too; this process's second handle goes on.
  quit.set();
  // Exit code 0 tells that the helper has unregistered, so the next event finds only this
  // process's second handle.
  EXPECT_EQ(other.waitFor(20000), 0);
  ASSERT_EQ(ctl("tta 0"), "ok");
  EXPECT_TRUE(gCalls.waitFor(second, 3));
  EXPECT_EQ(zelUnregisterTTAHandler(second), kOK);
  EXPECT_EQ(ctl("tta 0"), "error nobody listens on that unit");
  std::lock_guard l(gCalls.lock);
  // Called for the first event alone; the two raised after its handler was taken away did not
  // reach it.
  EXPECT_EQ(gCalls.count(kx7), 1u);
  // Closed while gCalls.lock is held, which cannot block on a callback because this handle's
  // listener has already ended.
  zelCloseSensor(second);
}

TEST_F(GpioTtaThroughService, UnregisteringFromInsideTheCallbackIsRefused) {
  if (delegated) return;
  gCalls.tryUnregister = true;
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  ASSERT_EQ(ctl("tta 0"), "ok");
  {
    std::unique_lock l(gCalls.lock);
    ASSERT_TRUE(gCalls.changed.wait_for(l, std::chrono::seconds(10), [] { return gCalls.unregisterFromInside != 0; }));
    // Unregistering ends the listener thread, and this call comes from that very thread.
    EXPECT_EQ(gCalls.unregisterFromInside, -1);
    // Cleared before the next event, so that the second callback just records its call.
    gCalls.tryUnregister = false;
  }
  // The handler still listens.
  ASSERT_EQ(ctl("tta 0"), "ok");
  EXPECT_TRUE(gCalls.waitFor(kx7, 2));
  EXPECT_EQ(zelUnregisterTTAHandler(kx7), kOK);
}

TEST_F(GpioTtaThroughService, ClosingTheHandleFromItsCallbackEndsTheListener) {
  if (delegated) return;
  gCalls.closeFromInside = true;
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  ASSERT_EQ(ctl("tta 0"), "ok");
  {
    std::unique_lock l(gCalls.lock);
    ASSERT_TRUE(gCalls.changed.wait_for(l, std::chrono::seconds(10), [] { return gCalls.closedFromInside != 0; }));
    EXPECT_EQ(gCalls.closedFromInside, kOK);
  }
  // The callback has closed the handle, so TearDown must not close it again.
  kx7 = nullptr;
  EXPECT_EQ(ctl("tta 0"), "error nobody listens on that unit");
}

// A callback held until the test lets it connect a sensor of its own.
struct ConnectingCallback {
  std::mutex lock;
  std::condition_variable changed;
  // The three flags follow in order: the callback has been entered, the test lets it go on, its
  // connect has returned. The status and the handle are stored under the same lock as `done`, so
  // whoever sees it set can read them.
  bool entered = false;
  bool go = false;
  bool done = false;
  int32_t connected = 0;
  ZELQUARNE_SENSOR_HANDLE opened = nullptr;
};
ConnectingCallback gConnecting;

// Connects with the lock released, so that nothing but the library itself can hold it up against
// the thread ending kx7.
void connectingTTA(void*) {
  {
    std::unique_lock l(gConnecting.lock);
    gConnecting.entered = true;
    gConnecting.changed.notify_all();
    gConnecting.changed.wait(l, [] { return gConnecting.go; });
  }
  ZELQUARNE_SENSOR_HANDLE h = nullptr;
  const int32_t status = zelConnectToSensor("third", "third", 0, ZELQUARNE_KIND_SERVICE, 1, 0, &h);
  std::lock_guard l(gConnecting.lock);
  gConnecting.connected = status;
  gConnecting.opened = h;
  gConnecting.done = true;
  gConnecting.changed.notify_all();
}

// Shares one procedure between two tests, which differ in what ends the handle: closing it or
// uninitialising the library.
class TTAThroughServiceEnding : public GpioTtaThroughService {
 protected:
  // Runs `end` (which ends the handle kx7) on another thread while the listener's callback is
  // held, then lets the callback connect a sensor; both must get through.
  void endWhileTheCallbackConnects(const std::function<int32_t()>& end);
};

// Ending a handle waits for its listener's callback; a callback that connects a sensor
// meanwhile needs what connecting and closing share.
TEST_F(TTAThroughServiceEnding, ClosingAHandleWhoseCallbackConnectsASensorEndsBoth) {
  if (delegated) return;
  endWhileTheCallbackConnects([this] { return zelCloseSensor(kx7); });
  // After a failure the handle may still be open, so kx7 is left for TearDown to close.
  if (HasFailure()) return;
  kx7 = nullptr;
  std::lock_guard l(gConnecting.lock);
  // Null if the connect failed; otherwise the callback's handle belongs to the test, which has to
  // close it.
  if (gConnecting.opened != nullptr) {
    EXPECT_EQ(zelCloseSensor(gConnecting.opened), kOK);
  }
}

TEST_F(TTAThroughServiceEnding, UninitialisingWhileACallbackConnectsASensorEndsBoth) {
  if (delegated) return;
  endWhileTheCallbackConnects([] { return zelUninitialize(); });
  kx7 = nullptr;
  initialised = false;
}

// Forces the overlap in fixed steps: the callback is held, a second thread starts the end and is
// seen asleep in it, and only then may the callback connect. If connecting and ending waited for
// each other, the bounded wait would notice.
void TTAThroughServiceEnding::endWhileTheCallbackConnects(const std::function<int32_t()>& end) {
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &connectingTTA), kOK);
  ASSERT_EQ(ctl("tta 0"), "ok");
  {
    // The callback must be inside before the other thread starts; otherwise the end could meet an
    // idle listener and finish without any overlap.
    std::unique_lock l(gConnecting.lock);
    ASSERT_TRUE(gConnecting.changed.wait_for(l, std::chrono::seconds(10), [] { return gConnecting.entered; }));
  }
  std::promise<int> closerId;
  std::future<int> closerTid = closerId.get_future();
  // Publishes its thread id before calling end(), which blocks. The references to locals stay
  // valid because this function either joins the thread or leaves the process.
  std::packaged_task<int32_t()> close([&end, &closerId] {
    closerId.set_value(test::threadId());
    return end();
  });
  std::future<int32_t> closed = close.get_future();
  std::thread closer(std::move(close));
  // Asleep in a wait on a shared object, the close is past taking the handle semaphore.
  const bool closing = test::waitUntilSleepingInWait(closerTid.get());
  {
    std::lock_guard l(gConnecting.lock);
    gConnecting.go = true;
    gConnecting.changed.notify_all();
  }
  if (closed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the end of the handle and the callback wait for each other";
    // _Exit runs neither TearDown nor destructors nor a flush of the streams, so the service is
    // stopped and the output written out by hand.
    stopService();
    std::fflush(nullptr);
    std::_Exit(1);  // neither thread can be joined
  }
  closer.join();
  // If the thread was never seen waiting, the end and the connect may not have overlapped, and the
  // other checks would prove little.
  EXPECT_TRUE(closing);
  EXPECT_EQ(closed.get(), kOK);
  std::lock_guard l(gConnecting.lock);
  EXPECT_TRUE(gConnecting.done) << "the end returned before the callback had ended";
  EXPECT_EQ(gConnecting.connected, kOK);
}

TEST_F(GpioTtaThroughService, TheListenerThreadEndsWithItsHandler) {
  if (delegated) return;
  const size_t threads = threadCount();
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  EXPECT_EQ(threadCount(), threads + 1);
  ASSERT_EQ(zelUnregisterTTAHandler(kx7), kOK);
  EXPECT_TRUE(threadCountBecomes(threads));
  // Uninitialising ends a listener still registered (and the library's notifier with it).
  ASSERT_EQ(zelRegisterTTAHandler(kx7, &onTTA), kOK);
  // Cleared before the library is uninitialised here, so that TearDown neither closes the handle
  // nor uninitialises again.
  kx7 = nullptr;
  initialised = false;
  EXPECT_EQ(zelUninitialize(), kOK);
  // The first count already included the notifier thread, so the end lies below it: from 3 threads
  // the listener makes 4, and at most 2 may remain.
  EXPECT_TRUE(threadCountBecomes(threads - 1, true));
  EXPECT_EQ(ctl("tta 0"), "error nobody listens on that unit");
}

}  // namespace
}  // namespace zel
