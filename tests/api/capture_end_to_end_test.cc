// SPDX-License-Identifier: LGPL-2.1-or-later
// Capturing through the shared library, as an application links it, against the service
// executable with the software sensor playing a simulated swipe; and the zelcapture tool on the
// same set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/pgm_file.h"
#include "image/sensor_data.h"
#include "simulator/fidelity.h"
#include "support/helper_process.h"
#include "support/library_against_service.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;

// Kind mask that connect() passes to zelOpenSensor, so that the tests get the software sensor
// whatever other kinds the service offers.
constexpr uint32_t kSoftwareOnly = ZELQUARNE_KIND_SOFTWARE;

// The child's output goes to the test's own output and only its exit code comes back; tests that
// check the text call test::runProgram directly.
int runProgram(const std::string& path, const std::vector<std::string>& args, int timeoutMs = 30000,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return test::runProgram(path, args, env, timeoutMs, test::Output::inherit).exitCode;
}

// What a system tool writes to its standard output.
std::string toolOutput(const std::vector<std::string>& args) {
  // args[0] is the program and the rest its arguments, so the list must not be empty. The exit
  // code is dropped: a tool that fails shows up only as output that does not match.
  return test::runProgram(args[0], {args.begin() + 1, args.end()}, {}, 30000, test::Output::captureStdout).output;
}

ZELQUARNE_FINGERPRINT newRecord(uint32_t version = ZELQUARNE_RECORD_VERSION) {
  // The empty braces zero the whole record, so pFingerprintData starts as null and a test can tell
  // that a refused call stored no print there. Passing 2 as the version makes a record the exports
  // must refuse.
  ZELQUARNE_FINGERPRINT r{};
  r.m_version = version;
  return r;
}

// Fixture shared by the library tests and the zelcapture tests. SetUp makes a swipe file, points
// the software sensor at it, starts the service and initialises the library; library tests then
// call connect() for a handle, while the tool makes its own connection. Each test body starts by
// checking delegated, because in that case SetUp stopped early and neither the scratch files nor
// the service exist.
class CaptureThroughService : public test::LibraryAgainstService {
 protected:
  void SetUp() override {
    // When this returns true, nothing below may run in this process: there is no scratch
    // directory, no service and no initialised library, which is why TearDown also leaves at once
    // for a delegated test.
    if (runInOwnProcess(110000)) return;
    scratch = test::scratchDir();
    swipeFile = scratch + "/swipe.zel";
    truthFile = scratch + "/truth.pgm";
    // One run writes both the swipe and the picture it was made from, so the two belong together
    // and DeliversTheSwipedPrint can compare the captured print with the true one.
    ASSERT_EQ(runProgram(ZEL_SWIPE_TOOL, {"--synth", "11", "-o", swipeFile, "--truth", truthFile}), 0);
    // Set before the service starts and before any tool runs, since a child takes its environment
    // when it is started. Tests that need another swipe file override the variable for one child
    // only.
    setenv("ZEL_SOFTWARE_SENSOR_FILE", swipeFile.c_str(), 1);

    startService(ZEL_SERVICE_EXECUTABLE, {});
    // An ASSERT inside startService returns from that function only, so the failure has to be
    // looked for here before the library is initialised against a service that did not start.
    if (HasFatalFailure()) return;
    uint32_t sensors = 0;
    ASSERT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_OK);
    // Set only after zelInitialize succeeded, so that TearDown does not uninitialise a library
    // that never came up.
    initialised = true;
  }

  void TearDown() override {
    if (delegated) return;
    // Teardown runs in the reverse order of the set-up: the handle is closed while the library is
    // still initialised, and the library is shut down while the service it talks to still runs.
    if (handle != nullptr) zelCloseSensor(handle);
    if (initialised) zelUninitialize();
    stopService();
  }

  void connect() {
    ASSERT_EQ(zelOpenSensor(kSoftwareOnly, 1, 0, &handle), ZELQUARNE_SENSOR_OK);
    ASSERT_NE(handle, nullptr);
  }

  // Polls until the capture leaves 104 (bounded so that a broken scan fails instead of hanging).
  int32_t pollWhilePending(ZELQUARNE_FINGERPRINT* record, int32_t status) {
    // The caller passes in the status of the call that started the capture, so a scan that
    // finished or failed at once is returned without a poll. At most 400 rounds of 25 ms give
    // about 10 s; after that the pending status itself is returned and the caller's check for
    // printReady fails.
    for (int i = 0; i < 400 && status == ZELQUARNE_SENSOR_printPending; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      status = zelCaptureStatus(handle, record);
    }
    return status;
  }

  std::string scratch, swipeFile, truthFile;
  bool initialised = false;
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
};

TEST_F(CaptureThroughService, DeliversTheSwipedPrint) {
  if (delegated) return;
  connect();
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(pollWhilePending(&record, zelCapture(handle, &record)), ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
  EXPECT_EQ(record.columns, 240u);
  EXPECT_EQ(record.DPI, 500u);
  EXPECT_GT(record.YAxisDPI, 0u);
  EXPECT_EQ(record.qualityFlags & 0x80000000u, 0u);
  ASSERT_NE(record.pFingerprintData, nullptr);

  GrayPicture truthPicture;
  std::string error;
  ASSERT_TRUE(readPgm(truthFile, &truthPicture, &error)) << error;
  ASSERT_EQ(truthPicture.width, 240);
  // The print may be at most 60 rows shorter than the truth and never longer: for a truth of 400
  // rows, 340 to 400 pass. The 60 is added to the record's side below because the values are
  // unsigned, and subtracting it from a small height would wrap round.
  EXPECT_LE(record.rows, static_cast<uint32_t>(truthPicture.height));
  EXPECT_GE(record.rows + 60, static_cast<uint32_t>(truthPicture.height));
  sim::GroundTruth truth;
  truth.expectedRows = truthPicture.height;
  truth.image = truthPicture.pixels;
  truth.mask.resize(truth.image.size());
  // Pure white, 255, counts as background and is masked out; any darker value, 254 included, takes
  // part in the comparison. The image has to be assigned first, since the mask takes its size from
  // it.
  for (size_t i = 0; i < truth.image.size(); ++i) truth.mask[i] = truth.image[i] != 255;
  const sim::Fidelity f = sim::measureFidelity(static_cast<const uint8_t*>(record.pFingerprintData),
                                               static_cast<int>(record.rows), truth, 60);
  EXPECT_GT(f.ncc, 0.7) << "shift " << f.shift;

  // The scan is over: a further poll has nothing to deliver.
  ZELQUARNE_FINGERPRINT again = newRecord();
  EXPECT_EQ(zelCaptureStatus(handle, &again), ZELQUARNE_SENSOR_notAcquiring);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  // Freeing must also clear the pointer in the caller's own record, so that no dangling address
  // stays behind; the stopped-capture test goes on to use its freed record for another capture.
  EXPECT_EQ(record.pFingerprintData, nullptr);
}

TEST_F(CaptureThroughService, RawCaptureDeliversTheChannels) {
  if (delegated) return;
  connect();
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(pollWhilePending(&record, zelRawCapture(handle, &record)), ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_RAW);
  EXPECT_EQ(record.columns, 240u);
  EXPECT_GT(record.rows, 400u);
  EXPECT_EQ(record.DPI, 500u);
  EXPECT_EQ(record.YAxisDPI, 250u);
  void* image = nullptr;
  uint32_t rows = 0, perRow = 0;
  // The channel comes back through its own pointer and is released with zelFreeFingerprintData,
  // apart from the record, which still needs its own free call afterwards.
  ASSERT_EQ(zelGetFingerprintData(&record, ZELQUARNE_CHANNEL_IMAGE, &image, &rows, &perRow),
            ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(rows, record.rows);
  EXPECT_EQ(perRow, 240u);
  zelFreeFingerprintData(image);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
}

TEST_F(CaptureThroughService, StoppedCaptureDeliversNothingAndTheNextOneWorks) {
  if (delegated) return;
  connect();
  ZELQUARNE_FINGERPRINT record = newRecord();
  // The capture must still be pending here, otherwise the stop below would come after the end of
  // the scan and test nothing.
  ASSERT_EQ(zelCapture(handle, &record), ZELQUARNE_SENSOR_printPending);
  EXPECT_EQ(zelStopCapture(handle), ZELQUARNE_SENSOR_OK);
  const int32_t after = zelCaptureStatus(handle, &record);
  // The exact status after a stop is left open; what matters is that it offers no print and does
  // not tell the caller to keep polling.
  EXPECT_NE(after, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(after, ZELQUARNE_SENSOR_printPending);
  // Freeing must succeed on a record that never received a print, so callers can free without
  // first asking how the capture ended.
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(record.pFingerprintData, nullptr);

  // The same handle and record are used again without reopening the sensor, which shows that a
  // stop leaves both usable.
  ASSERT_EQ(pollWhilePending(&record, zelCapture(handle, &record)), ZELQUARNE_SENSOR_printReady);
  EXPECT_GT(record.rows, 0u);
  zelFreeCapturedFingerprint(&record);
}

// Capture mode 0 waits for the whole scan inside zelCapture; its print is delivered there,
// since afterwards nothing is left to poll.
TEST_F(CaptureThroughService, CaptureModeZeroDeliversWhenTheScanEnds) {
  if (delegated) return;
  connect();
  ASSERT_EQ(zelSetCaptureMode(handle, 0), ZELQUARNE_SENSOR_OK);
  ZELQUARNE_FINGERPRINT record = newRecord();
  // The status of the call itself is checked, without pollWhilePending: a pending result would
  // already be wrong in this mode.
  ASSERT_EQ(zelCapture(handle, &record), ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
  EXPECT_EQ(record.columns, 240u);
  EXPECT_GT(record.rows, 300u);
  EXPECT_NE(record.pFingerprintData, nullptr);
  EXPECT_EQ(zelCaptureStatus(handle, &record), ZELQUARNE_SENSOR_notAcquiring);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
}

// What the capture callback saw.
struct Events {
  // Guards the fields below while a capture runs, because the callback and a thread inside
  // waitPending() may touch them at the same time. The tests read the vectors without it only
  // after the capture call has returned and any helper thread has been joined.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> seen;
  // Filled in step with seen: the argument at an index belongs to the event at the same index.
  std::vector<intptr_t> arguments;
  uint32_t refuse = 0xFFFFFFFFu;  // event answered with 0
  bool pending = false;

  // True once the capture has said it is pending (bounded).
  bool waitPending() {
    std::unique_lock held(lock);
    // The condition is tested before sleeping, so an event that came before this call is not
    // missed. After 20 s without one the result is false. Nothing resets pending, so each capture
    // needs a fresh Events.
    return changed.wait_for(held, std::chrono::seconds(20), [&] { return pending; });
  }
};
// The callback receives only an event and an argument, with no pointer of the caller's, so it
// finds its Events through this global. It must be set before a capture that uses recordEvent
// starts, and the object must outlive that capture, as the callback does not check for null.
Events* gEvents = nullptr;

// Both vectors grow under one lock, so they stay the same length for any reader that holds it. The
// answer steers the waiting loop: 0 for the event named in refuse cancels the capture, 1 lets it
// go on.
int32_t recordEvent(uint32_t event, intptr_t argument) {
  std::lock_guard<std::mutex> guard(gEvents->lock);
  gEvents->seen.push_back(event);
  gEvents->arguments.push_back(argument);
  if (event == ZELQUARNE_CAPTURE_EVENT_PENDING) {
    gEvents->pending = true;
    gEvents->changed.notify_all();
  }
  return event == gEvents->refuse ? 0 : 1;
}

// Runs the waiting loop once per table row and checks the order of its events: "stopped" comes
// last and exactly once, and the event before it tells the outcome.
TEST_F(CaptureThroughService, WaitingLoopEndsAsItsCallbackAndTimeOutSay) {
  if (delegated) return;
  connect();
  struct Case {
    const char* what;
    uint32_t timeout;
    uint32_t refuse;
    int32_t expected;
    uint32_t finalEvent;  // the event before "stopped"
    // The default of 1 lets the rows leave this out; only the synchronous row gives 0.
    uint32_t captureMode = 1;
  };
  // Used for the time-out row, where the last event before "stopped" depends on timing and cannot
  // be fixed in the table.
  constexpr uint32_t kAnyEvent = 0xFFFFFFFFu;  // a finger event, whichever came last
  const Case cases[] = {
      {"print delivered", 20000, 0xFFFFFFFFu, ZELQUARNE_SENSOR_printReady, ZELQUARNE_CAPTURE_EVENT_READY},
      {"callback cancels while pending", 20000, ZELQUARNE_CAPTURE_EVENT_PENDING,
       ZELQUARNE_SENSOR_operationCancelled, ZELQUARNE_CAPTURE_EVENT_PENDING},
      // The software sensor needs half a second for its print; 1 ms ends the wait first.
      {"time-out", 1, 0xFFFFFFFFu, ZELQUARNE_SENSOR_printPending, kAnyEvent},
      // Capture mode 0 scans to the end inside the first call, which delivers the print.
      {"synchronous scan delivered", 20000, 0xFFFFFFFFu, ZELQUARNE_SENSOR_printReady,
       ZELQUARNE_CAPTURE_EVENT_READY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each row because all rows share one handle, and a row must not depend on the mode
    // the previous one chose.
    ASSERT_EQ(zelSetCaptureMode(handle, c.captureMode), ZELQUARNE_SENSOR_OK);
    Events events;
    events.refuse = c.refuse;
    gEvents = &events;
    ZELQUARNE_FINGERPRINT record = newRecord();
    // This is an EXPECT so that a wrong status does not leave the loop before gEvents is cleared,
    // which would leave it pointing at an Events that no longer exists.
    EXPECT_EQ(zelGetFingerprintFromSensor(handle, &record, c.timeout, recordEvent), c.expected);
    gEvents = nullptr;
    // The checks below index size() - 2, which would wrap to a huge index with fewer than two
    // events.
    ASSERT_GE(events.seen.size(), 2u);
    EXPECT_EQ(events.seen.back(), ZELQUARNE_CAPTURE_EVENT_STOPPED);
    EXPECT_EQ(events.arguments.back(), ZELQUARNE_SENSOR_OK);
    if (c.finalEvent != kAnyEvent) {
      EXPECT_EQ(events.seen[events.seen.size() - 2], c.finalEvent);
    }
    // Walks all events but the last. With pending, ready, stopped it looks at indexes 0 and 1, so
    // a second "stopped" or an outcome that contradicts the returned status is caught wherever it
    // appears.
    for (size_t i = 0; i + 1 < events.seen.size(); ++i) {
      EXPECT_NE(events.seen[i], ZELQUARNE_CAPTURE_EVENT_STOPPED);
      if (c.expected != ZELQUARNE_SENSOR_printReady) {
        EXPECT_NE(events.seen[i], ZELQUARNE_CAPTURE_EVENT_READY);
      } else {
        EXPECT_NE(events.seen[i], ZELQUARNE_CAPTURE_EVENT_FAILED);
      }
    }
    if (c.expected == ZELQUARNE_SENSOR_printReady) {
      // The "ready" event carries the address of the caller's own record, so a callback can reach
      // the print before the waiting call returns.
      EXPECT_EQ(events.arguments[events.seen.size() - 2], reinterpret_cast<intptr_t>(&record));
      EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
      EXPECT_GT(record.rows, 0u);
    }
    EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  }
}

TEST_F(CaptureThroughService, StopFromAnotherThreadEndsTheWait) {
  if (delegated) return;
  connect();
  Events events;
  gEvents = &events;
  ZELQUARNE_FINGERPRINT record = newRecord();
  std::thread stopper([&] {
    // Waiting for the pending event makes sure the stop hits a running capture and not one that
    // has yet to start. If the event never comes, the stop is still sent after 20 s, so the main
    // thread is not left in its wait.
    EXPECT_TRUE(events.waitPending()) << "the capture never said it was pending";
    zelStopCapture(handle);
  });
  const int32_t status = zelGetFingerprintFromSensor(handle, &record, 0, recordEvent);
  // The helper thread uses events by reference, so it must have ended before the vectors are read
  // and before events goes out of scope.
  stopper.join();
  gEvents = nullptr;
  EXPECT_NE(status, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(status, ZELQUARNE_SENSOR_printPending);
  ASSERT_GE(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[events.seen.size() - 2], ZELQUARNE_CAPTURE_EVENT_FAILED);
  // The "failed" event carries the same status that the waiting call returns, so callback and
  // caller learn the same reason.
  EXPECT_EQ(events.arguments[events.seen.size() - 2], status);
  EXPECT_EQ(events.seen.back(), ZELQUARNE_CAPTURE_EVENT_STOPPED);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  // Nothing is in progress for zelGetFingerprint to cancel.
  EXPECT_EQ(zelCancelGetFingerprint(), ZELQUARNE_SENSOR_notAcquiring);
}

TEST_F(CaptureThroughService, ExportsRefuseBadArgumentsWithTheirCodes) {
  if (delegated) return;
  connect();
  ZELQUARNE_SENSOR_HANDLE stale = nullptr;
  // Another set of kinds makes another handle for the same sensor.
  ASSERT_EQ(zelOpenSensor(0xFFFFFFFFu, 1, 1, &stale), ZELQUARNE_SENSOR_OK);
  // If both opens gave the same handle, closing the stale one would also close the handle that the
  // valid rows below depend on.
  ASSERT_NE(stale, handle);
  ASSERT_EQ(zelCloseSensor(stale), ZELQUARNE_SENSOR_OK);

  ZELQUARNE_FINGERPRINT record = newRecord();
  ZELQUARNE_FINGERPRINT version2 = newRecord(2);
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = ZELQUARNE_RECORD_VERSION;
  ZELQUARNE_FINGER_POSITION position2{};
  position2.m_version = 2;
  uint32_t level = 0;

  struct Case {
    const char* what;
    // One common signature lets exports with different parameters share a table; each lambda
    // ignores what its export does not take. The lambdas must capture nothing, since only then do
    // they convert to a plain function pointer.
    int32_t (*call)(void* h, ZELQUARNE_FINGERPRINT* r, ZELQUARNE_FINGER_POSITION* p, uint32_t* l);
    void* handle;
    ZELQUARNE_FINGERPRINT* record;
    ZELQUARNE_FINGER_POSITION* position;
    int32_t expected;
  };
  using R = ZELQUARNE_FINGERPRINT*;
  using P = ZELQUARNE_FINGER_POSITION*;
  auto capture = [](void* h, R r, P, uint32_t*) { return zelCapture(h, r); };
  auto rawCapture = [](void* h, R r, P, uint32_t*) { return zelRawCapture(h, r); };
  auto status = [](void* h, R r, P, uint32_t*) { return zelCaptureStatus(h, r); };
  auto stop = [](void* h, R, P, uint32_t*) { return zelStopCapture(h); };
  auto wait = [](void* h, R r, P, uint32_t*) { return zelGetFingerprintFromSensor(h, r, 100, nullptr); };
  auto mode1 = [](void* h, R, P, uint32_t*) { return zelSetCaptureMode(h, 1); };
  auto mode2 = [](void* h, R, P, uint32_t*) { return zelSetCaptureMode(h, 2); };
  auto fingerAt = [](void* h, R, P p, uint32_t*) { return zelGetFingerPosition(h, p); };
  auto getLevel = [](void*, R, P, uint32_t* l) { return zelGetSecurityLevel(l); };
  const int32_t bad = ZELQUARNE_SENSOR_invalidParameter;
  // For a closed handle the codes differ between exports: zelSetCaptureMode and
  // zelGetFingerPosition answer failed, while the capture, status, stop and wait calls answer
  // invalidParameter. A null handle is invalidParameter throughout the table.
  const int32_t failed = ZELQUARNE_SENSOR_failed;
  const Case cases[] = {
      {"zelCapture null handle", capture, nullptr, &record, nullptr, bad},
      {"zelCapture stale handle", capture, stale, &record, nullptr, bad},
      {"zelCapture null record", capture, handle, nullptr, nullptr, bad},
      {"zelCapture version 2", capture, handle, &version2, nullptr, bad},
      {"zelRawCapture null record", rawCapture, handle, nullptr, nullptr, bad},
      {"zelRawCapture stale handle", rawCapture, stale, &record, nullptr, bad},
      {"zelCaptureStatus null handle", status, nullptr, &record, nullptr, bad},
      {"zelCaptureStatus stale handle", status, stale, &record, nullptr, bad},
      {"zelCaptureStatus nothing running", status, handle, &record, nullptr, ZELQUARNE_SENSOR_notAcquiring},
      {"zelStopCapture null handle", stop, nullptr, nullptr, nullptr, bad},
      {"zelStopCapture stale handle", stop, stale, nullptr, nullptr, bad},
      {"zelGetFingerprintFromSensor stale handle", wait, stale, &record, nullptr, bad},
      {"zelGetFingerprintFromSensor version 2", wait, handle, &version2, nullptr, bad},
      {"zelSetCaptureMode null handle", mode1, nullptr, nullptr, nullptr, bad},
      {"zelSetCaptureMode stale handle", mode1, stale, nullptr, nullptr, failed},
      {"zelSetCaptureMode mode 2", mode2, handle, nullptr, nullptr, bad},
      {"zelGetFingerPosition null handle", fingerAt, nullptr, nullptr, &position, bad},
      {"zelGetFingerPosition version 2", fingerAt, handle, nullptr, &position2, bad},
      {"zelGetFingerPosition null block", fingerAt, handle, nullptr, nullptr, bad},
      {"zelGetFingerPosition stale handle", fingerAt, stale, nullptr, &position, failed},
      {"zelGetSecurityLevel null", getLevel, nullptr, nullptr, nullptr, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The level pointer is null for all rows; only getLevel passes it on, so this is the bad
    // argument of the last row. The valid call follows after the loop.
    EXPECT_EQ(c.call(c.handle, c.record, c.position, nullptr), c.expected);
  }
  EXPECT_EQ(zelGetSecurityLevel(&level), ZELQUARNE_SENSOR_OK);
  // Valid calls after all the refusals show that the open handle still works.
  EXPECT_EQ(zelGetFingerPosition(handle, &position), ZELQUARNE_SENSOR_OK);
  EXPECT_TRUE(position.fingerPresent == ZELQUARNE_SENSOR_yes || position.fingerPresent == ZELQUARNE_SENSOR_no);
  EXPECT_EQ(zelCancelGetFingerprint(), ZELQUARNE_SENSOR_notAcquiring);
  EXPECT_EQ(record.pFingerprintData, nullptr);
  // zelGetFingerprint uses the service's own sensors only, and this service has none: it
  // fails to connect, and leaves nothing behind to cancel.
  const int32_t noSensor = zelGetFingerprint(&record, 100, nullptr);
  EXPECT_NE(noSensor, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(noSensor, ZELQUARNE_SENSOR_printPending);
  EXPECT_EQ(zelCancelGetFingerprint(), ZELQUARNE_SENSOR_notAcquiring);
  // With no sensor to connect to, a version 2 record gets the same code as a good one: here the
  // failed connection decides the answer, not the record's version.
  EXPECT_EQ(zelGetFingerprint(&version2, 100, nullptr), noSensor);
}

// ---- zelcapture ----

TEST_F(CaptureThroughService, ZelcaptureWritesPicturesAnOutsideReaderOpens) {
  if (delegated) return;
  const std::string stem = scratch + "/finger";
  ASSERT_EQ(runProgram(ZEL_CAPTURE_TOOL, {"--software", "-q", "-o", stem}), 0);
  for (const char* ext : {".bmp", ".png"}) EXPECT_TRUE(fs::is_regular_file(stem + ext)) << ext;
  // Checked only after the files were found to exist, so a machine without ImageMagick still tests
  // that the tool writes both pictures.
  if (!test::programsOnPath({"convert", "identify"})) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string bmpSize = toolOutput({"identify", "-format", "%w %h", stem + ".bmp"});
  const std::string pngSize = toolOutput({"identify", "-format", "%w %h", stem + ".png"});
  // Searching backwards from position 0 can match only at the start, so this means "begins with":
  // "240 380" passes and "1240 380" does not.
  EXPECT_EQ(bmpSize.rfind("240 ", 0), 0u) << bmpSize;
  EXPECT_EQ(bmpSize, pngSize);
  // The pictures carry the true, square resolution, not the record's nominal 250 along the swipe.
  for (const char* ext : {".bmp", ".png"})
    EXPECT_EQ(toolOutput({"identify", "-units", "PixelsPerInch", "-format",
                          "%[fx:round(resolution.x)] %[fx:round(resolution.y)]", stem + ext}),
              "500 500")
        << ext;
  // Both files hold the same picture, the right way up.
  const std::string bmpPixels = toolOutput({"convert", stem + ".bmp", "-depth", "8", "gray:-"});
  const std::string pngPixels = toolOutput({"convert", stem + ".png", "-depth", "8", "gray:-"});
  // Two failed conversions would both give empty output and compare as equal, so emptiness is
  // ruled out first. The comparison below is a plain true or false, which keeps the raw pixel
  // bytes out of a failure message.
  EXPECT_FALSE(bmpPixels.empty());
  EXPECT_TRUE(bmpPixels == pngPixels);
}

// A missing file gives a marker text and not an empty string, so a settings file that was created
// or deleted between two reads counts as a change too.
std::string fileBytes(const std::string& path) {
  std::string bytes;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "(absent)";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  return bytes;
}

// The seven channels a raw result carries, in their text form; empty for an unreadable file.
std::string channelsOfFile(const std::string& path) {
  SensorData capture;
  FileSensorDataInputStream stream(path);
  // Opening must succeed before anything is read, and the short circuit keeps a failed stream from
  // being read.
  if (stream.open() != kStreamOK || stream.read(capture, 0xFFFFFFFFu, nullptr) != kStreamOK) return "";
  std::string text;
  // The casts give the braced list a single element type, the common base. The fixed order of
  // channels makes the joined texts of two files comparable.
  for (const VArray* channel :
       {static_cast<const VArray*>(&capture.AdcOffsetData()), static_cast<const VArray*>(&capture.ImageData()),
        static_cast<const VArray*>(&capture.ImageGainData()), static_cast<const VArray*>(&capture.RateDataChannel()),
        static_cast<const VArray*>(&capture.RateGainData()), static_cast<const VArray*>(&capture.S0S1Data()),
        static_cast<const VArray*>(&capture.TimeStampData())})
    channel->AppendText(text);
  return text;
}

// Checks a raw capture in two runs: one that ends normally and one killed midway. In both, the
// user's settings file must be byte for byte what it was before, which the killed run can meet
// only if the tool leaves nothing there to be put back at its end.
TEST_F(CaptureThroughService, ZelcaptureRawKeepsTheChannelsAndLeavesTheUserSettingsAlone) {
  if (delegated) return;
  const std::string userHive = std::getenv("ZEL_REGISTRY_USER");
  // Taken before either run and compared after each. ZEL_REGISTRY_USER must be set by then, since
  // a string cannot be built from a null pointer.
  const std::string settingsBefore = fileBytes(userHive);

  // The raw channels of one swipe become a capture file holding the swiped channels.
  const std::string raw = scratch + "/raw";
  ASSERT_EQ(runProgram(ZEL_CAPTURE_TOOL, {"--software", "--raw", "-q", "-o", raw}), 0);
  EXPECT_FALSE(fs::exists(raw + ".bmp"));
  // Masking with perms::all leaves the permission bits alone to compare: exactly 0600, read and
  // write for the owner and nothing for others.
  EXPECT_EQ(fs::status(raw + ".zel").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(channelsOfFile(raw + ".zel"), channelsOfFile(swipeFile));
  EXPECT_EQ(fileBytes(userHive), settingsBefore) << "a raw capture changed the user's settings";

  // Killed in the middle of the capture: the software sensor asks a desktop file chooser for
  // its swipe, and the stand-in chooser here tells the test it was asked, then waits; the tool
  // is inside zelRawCapture when it dies.
  const std::string bin = scratch + "/bin", asked = scratch + "/asked";
  fs::create_directories(bin);
  // A named pipe serves as the signal: opening it for reading blocks until the chooser script
  // opens it for writing, so no polling is needed.
  ASSERT_EQ(mkfifo(asked.c_str(), 0600), 0);
  {
    // The inner block closes the script before the tool starts, so its text is written out and the
    // file is no longer open for writing when it is executed.
    std::unique_ptr<FILE, int (*)(FILE*)> script(std::fopen((bin + "/zenity").c_str(), "w"), &std::fclose);
    ASSERT_TRUE(script);
    // The script reports its own process id and then uses exec, so sleep keeps that same id.
    // Without exec, killing the reported process would end only the shell and leave sleep running
    // for its 600 s.
    std::fprintf(script.get(), "#!/bin/sh\necho $$ > '%s'\nexec sleep 600\n", asked.c_str());
  }
  fs::permissions(bin + "/zenity", fs::perms::owner_all);
  // The scratch directory goes in front of the inherited PATH, so the tool finds this zenity
  // before an installed one, while the script still finds sleep.
  HelperProcess tool = HelperProcess::startProgram(
      ZEL_CAPTURE_TOOL, {"--software", "--raw", "-q", "-t", "0", "-o", scratch + "/killed"},
      {{"ZEL_SOFTWARE_SENSOR_FILE", ""}, {"DISPLAY", ":99"},
       {"PATH", bin + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(tool.started());
  // Opening the pipe blocks, so it happens on another thread and the test can limit its wait. The
  // result is -1 when the pipe cannot be opened or holds no number.
  std::future<long> chooser = std::async(std::launch::async, [&] {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(asked.c_str(), "r"), &std::fclose);
    long pid = -1;
    if (in && std::fscanf(in.get(), "%ld", &pid) != 1) pid = -1;
    return pid;
  });
  if (chooser.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The tool never asked for its swipe: let the blocked open go, then fail.
    close(open(asked.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "zelcapture never asked for its swipe";
  }
  const long chooserPid = chooser.get();
  // The tool is killed first, while its chooser still waits; the other order could let it see the
  // chooser end and finish its capture in an orderly way. SIGKILL cannot be caught, so the tool
  // gets no chance to clean up.
  tool.kill(SIGKILL);
  // A death by signal is reported as 128 plus the signal number, so 128 + 9 = 137 here.
  EXPECT_EQ(tool.wait(), 128 + SIGKILL);
  // The test for a positive id matters: kill with -1 would signal every process this user may
  // signal, and 0 the test's whole process group.
  if (chooserPid > 0) kill(static_cast<pid_t>(chooserPid), SIGKILL);
  ASSERT_GT(chooserPid, 0);
  EXPECT_EQ(fileBytes(userHive), settingsBefore) << "a killed raw capture changed the user's settings";
}

TEST_F(CaptureThroughService, ZelcaptureExitCodesSayWhatWentWrong) {
  if (delegated) return;
  // Written and closed inside the block below, so the text is on disk before the tool reads it.
  const std::string notACapture = scratch + "/not-a-capture.zel";
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(notACapture.c_str(), "w"), &std::fclose);
    ASSERT_TRUE(file);
    std::fputs("a text file, not a capture\n", file.get());
  }
  fs::create_directories(scratch + "/no-service-objects");
  // The same service registered under an account it does not run as.
  const std::string otherAccount = scratch + "/other-account.reg";
  // The registration goes into a registry file of its own through the child's environment, so the
  // one the running service was set up with stays as it is.
  ASSERT_EQ(runProgram(ZEL_SERVICE_EXECUTABLE, {"register", "--account", "4000000"}, 30000,
                       {{"ZEL_REGISTRY_MACHINE", otherAccount}}),
            0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int expected;
    // Compared as a prefix, so a row may leave out the rest of a line.
    std::string firstLine;  // what the first line of the output begins with
  };
  // The exit codes group the causes: 0 for success, 1 for a bad command line, 2 for a service that
  // cannot be used, 3 for a sensor that cannot be connected, 5 for a bad swipe file. Each row
  // changes the environment of its own child only, so the rows do not affect one another.
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "Usage: zelcapture"},
      {"unknown option", {"--frobnicate"}, {}, 1, "zelcapture: unknown option --frobnicate"},
      {"time-out without a number", {"--timeout", "soon"}, {}, 1, "zelcapture: not a time-out in seconds"},
      // A machine registry without the service's registration: nothing trusted to talk to.
      {"no service", {"-q"}, {{"ZEL_REGISTRY_MACHINE", scratch + "/empty.reg"}}, 2,
       "zelcapture: zelFPService is not registered (status -5): register the installed service"},
      // Its process and objects are not the registered account's.
      {"registered under another account", {"-q"}, {{"ZEL_REGISTRY_MACHINE", otherAccount}}, 2,
       "zelcapture: the zelFPService that runs is not the registered program under its registered account"},
      {"signed by a key not trusted", {"-q"}, {{"ZEL_TRUSTED_KEY", scratch + "/no-such-key.pem"}}, 2,
       "zelcapture: zelFPService is not signed by the key this library trusts"},
      {"trusted", {"--list", "--software"}, {}, 0, "1 sensor found:"},
      // Registered and trusted, but nothing publishes its state where this client looks.
      {"service not running", {"-q"}, {{"ZEL_SERVICE_OBJECT_DIR", scratch + "/no-service-objects"}}, 2,
       "zelcapture: zelFPService is not running"},
      {"no such sensor", {"--software", "--sensor", "5", "-q"}, {}, 3, "zelcapture: cannot connect to sensor 5"},
      {"missing swipe file", {"--software", "-q", "-o", scratch + "/x"},
       {{"ZEL_SOFTWARE_SENSOR_FILE", scratch + "/no-such.zel"}}, 5,
       "zelcapture: the software sensor's file (ZEL_SOFTWARE_SENSOR_FILE) " + scratch + "/no-such.zel does not exist"},
      {"swipe file that is no capture", {"--software", "-q", "-o", scratch + "/x"},
       {{"ZEL_SOFTWARE_SENSOR_FILE", notACapture}}, 5,
       "zelcapture: the software sensor's file (ZEL_SOFTWARE_SENSOR_FILE) " + notACapture +
           " is not a raw capture file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A service that does not run is waited for 30 s before the tool says so.
    const test::ProgramRun run = test::runProgram(ZEL_CAPTURE_TOOL, c.args, c.env, 60000);
    EXPECT_EQ(run.exitCode, c.expected) << run.output;
    // Cuts the output at the first newline, or takes it whole when there is none, and then asks
    // whether it begins with the expected text.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')).rfind(c.firstLine, 0), 0u) << run.output;
  }
  // Both swipe file rows write to the same stem, so one check after the loop covers them.
  EXPECT_FALSE(fs::exists(scratch + "/x.bmp")) << "a refused swipe file still gave a picture";
}

TEST_F(CaptureThroughService, ZelcaptureWritesPrivatePicturesAndPlainLinesIntoAPipe) {
  if (delegated) return;
  const std::string stem = scratch + "/piped";
  const test::ProgramRun run = test::runProgram(ZEL_CAPTURE_TOOL, {"--software", "-o", stem}, {}, 30000);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Output into a pipe: whole lines, never a line that rewrites itself.
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
  // The newline belongs to the searched text, so the message has to end its line there.
  EXPECT_NE(run.output.find("wrote " + stem + ".png\n"), std::string::npos) << run.output;
  for (const char* ext : {".bmp", ".png"})
    EXPECT_EQ(fs::status(stem + ext).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << ext;

  // The software sensor next to a service that has sensors of its own: --list says that the
  // default sensor is no longer it, and how to choose it.
  ASSERT_EQ(runProgram(ZEL_SERVICE_EXECUTABLE, {"ctl", "insert", "1"}), 0);
  // One inserted sensor takes number 1 in the list, which moves the software sensor to 2; that is
  // where the number in the expected hint comes from.
  const test::ProgramRun list = test::runProgram(ZEL_CAPTURE_TOOL, {"--list"}, {}, 30000);
  EXPECT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("The software sensor comes after zelFPService's sensors: choose it with --software "
                             "(or --sensor 2)"),
            std::string::npos)
      << list.output;
  const test::ProgramRun alone = test::runProgram(ZEL_CAPTURE_TOOL, {"--list", "--software"}, {}, 30000);
  EXPECT_NE(alone.output.find("Software"), std::string::npos) << alone.output;
  // With only the software sensor asked for, there are no service sensors ahead of it and the hint
  // about the order must not appear.
  EXPECT_EQ(alone.output.find("comes after"), std::string::npos) << alone.output;
}

}  // namespace
}  // namespace zel
