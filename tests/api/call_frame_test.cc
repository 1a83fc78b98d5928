// SPDX-License-Identifier: LGPL-2.1-or-later
// The call frame of the exports: readiness, suspend shortcuts, the gate, WaitForResume,
// handle checks and exception containment, row by row against the real service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "platform/named_mutex.h"
#include "service_fixture.h"
#include "support/sleeping_thread.h"
#include "trace_capture.h"

namespace zel {
namespace {

// Runs the frame rows of the exports through runFramed with a tiny body that sets kWorked, so the
// status shows whether the frame or the body answered. The first test needs the state before
// initialisation; the FramedExports fixture starts the in-process service, marks the frame's
// globals as present, and lets tests suspend it, stop it or hold its gate. Trace lines are checked
// beside the status, because two shortcuts can return the same code and differ only in what they
// log.
constexpr int32_t kWorked = 4242;
constexpr uint32_t kAllNeeds = kNeedHandleSemaphore | kNeedGroup | kNeedHandleList;

struct Outcome {
  int32_t status;
  bool worked;
};

// The flag is needed as well as the status: a shortcut returns its code without calling the body,
// and only the flag proves that the body did not run.
Outcome run(const FrameRow& row) {
  bool worked = false;
  const int32_t status = runFramed(row, FrameArg::none(), [&](int32_t& s) {
    worked = true;
    s = kWorked;
  });
  return {status, worked};
}

// Rows use one of two trace styles, so the expected text is built from the row: ':' gives "name:
// text", anything else "name - text".
std::string separator(const FrameRow& row) { return row.separator == ':' ? ": " : " - "; }

TEST(CallFrame, EveryFramedExportRefusesBeforeInitialisation) {
  test::TraceCapture trace;
  for (const FrameRow* row : kAllFrameRows) {
    const Outcome o = run(*row);
    EXPECT_EQ(o.status, -4) << row->name;
    EXPECT_FALSE(o.worked) << row->name;
    EXPECT_TRUE(trace.contains(std::string(row->name) + separator(*row) + "zelInitialize not called")) << row->name;
  }
  EXPECT_TRUE(trace.contains("zelStopCapture - zelInitialize not called"));
  EXPECT_TRUE(trace.contains("zelGetSensorDeviceInfo: zelInitialize not called"));
}

class FramedExports : public test::InProcessService {
 protected:
  // The service comes up first, then the globals are marked present. The 1 ms step keeps waits for
  // a resume short; TearDown puts back 200 ms and clears the globals before the service goes.
  void SetUp() override {
    InProcessService::SetUp();
    setFrameGlobalPresent(kAllNeeds, true);
    setWaitForResumeStepMs(1);
  }
  void TearDown() override {
    setWaitForResumeStepMs(200);
    setFrameGlobalPresent(kAllNeeds, false);
    InProcessService::TearDown();
  }
};

// Expected codes of every export while the machine is suspended and once the service stops.
// kWorked: the export does its work (it has no suspend step).
struct ShortcutRow {
  const FrameRow* row;
  int32_t suspended;
  int32_t shutDown;
};

// Where both columns hold the same code, as with 104 for zelCaptureStatus, the shortcut answers in
// either state. zelConnectToSensor shows the other pattern: 138 while suspended, but -4 once the
// service has stopped.
const ShortcutRow kShortcuts[] = {
    {&kFrameZelConnectToSensor, 138, -4},
    {&kFrameZelCloseSensorWorker, 100, 100},
    {&kFrameZelGetSensorInfoWorker, 138, -4},
    {&kFrameZelIsSensorAvailable, kWorked, -4},
    {&kFrameZelGetSensorDeviceInfo, 138, -4},
    {&kFrameZelGetSensorConfiguration, 138, -4},
    {&kFrameZelCaptureWorker, 139, 139},
    {&kFrameZelCaptureStatus, 104, 104},
    {&kFrameZelStopCapture, 139, 139},
    {&kFrameZelCancelGetFingerprint, 138, -4},
    {&kFrameZelGetFingerprint, 138, -4},
    {&kFrameZelGetFingerprintFromSensor, 138, -4},
    {&kFrameZelSetCaptureMode, kWorked, -4},
    {&kFrameZelGetSecurityLevel, kWorked, -4},
    {&kFrameZelSetSecurityLevel, kWorked, -4},
    {&kFrameXzelGetImageDataBitDepth, 138, -4},
    {&kFrameZelGetFingerPosition, 100, 100},
    {&kFrameZelRegisterTTAHandler, 138, -4},
    {&kFrameZelUnregisterTTAHandler, 138, -4},
    {&kFrameZelConfigureGPIn, 138, -4},
    {&kFrameZelConfigureGPOut, 138, -4},
    {&kFrameZelGetGPIn, 138, -4},
    {&kFrameZelSetGPOut, 138, -4},
};
// An export added to kAllFrameRows without a row here stops the build instead of going untested.
static_assert(std::size(kShortcuts) == std::size(kAllFrameRows), "one expectation per framed export");

TEST_F(FramedExports, ShortcutTableWhileSuspended) {
  // The awake pass comes first, so a code seen after suspend() is due to the suspend and not to a
  // missing global.
  for (const ShortcutRow& r : kShortcuts) EXPECT_EQ(run(*r.row).status, kWorked) << r.row->name << " (awake)";
  ASSERT_TRUE(core->suspend());
  test::TraceCapture trace;
  for (const ShortcutRow& r : kShortcuts) {
    const Outcome o = run(*r.row);
    EXPECT_EQ(o.status, r.suspended) << r.row->name;
    // The body may run exactly where the table expects kWorked.
    EXPECT_EQ(o.worked, r.suspended == kWorked) << r.row->name;
  }
  EXPECT_TRUE(trace.contains(
      "zelStopCapture: in suspend - shortcut return ZELQUARNE_SENSOR_operationCancelled outside of mutex check"));
  EXPECT_TRUE(trace.contains("zelGetSensorDeviceInfo: in suspend"));
}

TEST_F(FramedExports, ShortcutTableOnceTheServiceStopped) {
  core->stop();
  test::TraceCapture trace;
  for (const ShortcutRow& r : kShortcuts) {
    const Outcome o = run(*r.row);
    EXPECT_EQ(o.status, r.shutDown) << r.row->name;
    // After the stop no body runs, not even for rows that work through a suspend, such as
    // zelIsSensorAvailable.
    EXPECT_FALSE(o.worked) << r.row->name;
  }
  EXPECT_TRUE(trace.contains("zelCaptureStatus: in suspend - shortcut return ZELQUARNE_SENSOR_printPending outside of mutex check"));
  EXPECT_TRUE(trace.contains("zelConnectToSensor - zelInitialize not called"));
}

TEST_F(FramedExports, SuspendThatStartsDuringTheGateTakesTheSecondShortcut) {
  // Opens the mutex under the service's own name, so holding it here looks to the caller like a
  // transition in progress.
  platform::Mutex gate;
  ASSERT_TRUE(platform::isOk(gate.open(std::string(protocol::kGlobalPrefix) + protocol::kInitSegmentPrefix +
                                       protocol::kSuspendResumeMutexName)));
  ASSERT_TRUE(gate.lock().acquired());  // the service's transition begins
  std::atomic<int32_t> status{0};
  std::atomic<int> callerId{0};
  test::TraceCapture trace;
  std::thread caller([&] {
    callerId = test::threadId();
    status = run(kFrameZelCaptureStatus).status;
  });
  // Once the caller, having seen no suspend, waits at the gate, the service raises the count
  // before it ends its transition.
  while (callerId.load() == 0) std::this_thread::yield();
  // A caller asleep in its wait has passed the first suspend check. Raising the count sooner would
  // send it through the shortcut outside the mutex, which the last trace check rules out.
  EXPECT_TRUE(test::waitUntilSleepingInWait(callerId.load()));
  // openOnly attaches to the counter the service already made; a fresh one would not be seen by
  // the frame.
  SharedCounter inSuspend(protocol::kInSuspendCountName, 0, ObjectAccess::openOnly);
  inSuspend.exchange(1);
  gate.unlock();
  caller.join();
  EXPECT_EQ(status.load(), 104);
  EXPECT_TRUE(trace.contains("zelCaptureStatus: in suspend - shortcut return for ZELQUARNE_SENSOR_printPending"));
  EXPECT_FALSE(trace.contains("outside of mutex check"));
  // The count goes back to 0 before TearDown, so the service is not left looking suspended.
  inSuspend.exchange(0);
}

TEST_F(FramedExports, FingerPositionAnswersThroughItsOwnSuspendHandler) {
  ASSERT_TRUE(core->suspend());
  int suspendedCalls = 0;
  const int32_t status = runFramed(
      kFrameZelGetFingerPosition, FrameArg::none(), [](int32_t& s) { s = kWorked; },
      [&](int32_t& s) {
        ++suspendedCalls;
        s = 100;
      });
  EXPECT_EQ(status, 100);
  EXPECT_EQ(suspendedCalls, 1);
}

TEST_F(FramedExports, ExceptionsAreCaughtAndTheStatusKeptAsItStood) {
  test::TraceCapture trace;
  // The body stores 105 before it throws, and that value must come back rather than a generic
  // error code.
  const int32_t status = runFramed(kFrameZelStopCapture, FrameArg::pointer(nullptr), [](int32_t& s) {
    s = 105;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(status, 105);
  EXPECT_TRUE(trace.contains("zelStopCapture caught exception"));

  // An int is thrown to show that types outside std::exception are caught too.
  runFramed(kFrameZelCancelGetFingerprint, FrameArg::none(), [](int32_t&) { throw 1; });
  EXPECT_TRUE(trace.contains("VTRACE_ZELQUARNESENSOR, zelCancelGetFingerprint caught exception"));

  // The result is the 7 set before the throw, not the -2 passed in.
  EXPECT_EQ(runGuarded("zelOpenSensor", "zelOpenSensor caught exception (API)", -2,
                       [](int32_t& s) {
                         s = 7;
                         throw std::bad_alloc();
                       }),
            7);
  EXPECT_TRUE(trace.contains("zelOpenSensor caught exception (API)"));
}

TEST_F(FramedExports, UnknownHandlesDoNoWork) {
  // Works on a copy, so turning on the handle check does not change the shared row.
  FrameRow row = kFrameZelStopCapture;
  row.checksHandle = true;
  // Static, so the validator lambda can name it without a capture.
  static int known;
  setHandleValidator([](const void* h) noexcept { return h == &known; });
  bool worked = false;
  int stranger = 0;
  EXPECT_EQ(runFramed(row, FrameArg::pointer(&stranger), [&](int32_t&) { worked = true; }), -2);
  EXPECT_FALSE(worked);
  EXPECT_EQ(runFramed(row, FrameArg::pointer(nullptr), [&](int32_t&) { worked = true; }), -2);
  EXPECT_FALSE(worked);
  // With the flag set, the row's own -1 replaces the -2 seen above for an unknown handle.
  row.unknownHandleSet = true;
  row.unknownHandleStatus = -1;
  EXPECT_EQ(runFramed(row, FrameArg::pointer(&stranger), [&](int32_t&) { worked = true; }), -1);
  EXPECT_EQ(runFramed(row, FrameArg::pointer(&known), [&](int32_t& s) { worked = true; s = 0; }), 0);
  EXPECT_TRUE(worked);
  // The validator outlives the test unless it is cleared, and it would then judge the handles of
  // later tests.
  setHandleValidator(nullptr);
}

}  // namespace
}  // namespace zel
