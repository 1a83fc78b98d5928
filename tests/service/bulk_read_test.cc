// SPDX-License-Identifier: LGPL-2.1-or-later
// Bulk reads end to end: the library's four operations in this process against the zelFPService
// executable as a child process, one unit (1) and its mailbox. One row per behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "protocol/status_codes.h"
#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service_process.h"
#include "simulator/capture_file.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"
#include "support/helper_process.h"
#include "support/test_support.h"
#include "trace_capture.h"

namespace zel::test {
namespace {

constexpr uint32_t kUnit = 1;
constexpr uint32_t kLine = protocol::kBulkLineSize;
constexpr uint32_t kMax = protocol::kBulkDataMax;

// A second process on the same unit: "read" makes a synchronous read, "start" starts one in the
// background and leaves, "request" sends one command request. The exit code is the status (255
// when it does not fit).
ZEL_TEST_HELPER(bulk_client) {
  // 254 keeps a failed setup apart from 255, which stands for a status that does not fit.
  if (!createReadinessObjects()) return 254;
  int32_t st = -1;
  {
    // The inner block ends the handler's life before the readiness objects are destroyed below.
    zelFPServiceHandler handler(kUnit, false);
    if (!args.empty() && args[0] == "start") {
      // A read in the background that this process never collects: it ends with the read running.
      static std::vector<uint8_t> buffer(100 * kLine);
      handler.bulkRead(kUnit, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 1, &st, 0, 0, 0, 0,
                       0, 0, 0);
    } else if (!args.empty() && args[0] == "read") {
      std::vector<uint8_t> buffer(100 * kLine);
      handler.bulkRead(kUnit, buffer.data(), static_cast<uint32_t>(buffer.size()), 500, 0, 0, &st, 0, 0, 1, 0,
                       0, 0, 0);
    } else {
      // The settings are thrown away; the call is made for its status, as one ordinary command
      // request that needs no preparation.
      protocol::MouseEmulationSettings settings{};
      st = handler.getMouseEmulationSettings(&settings);
    }
  }
  destroyReadinessObjects();
  // An exit code has 8 bits, so a negative status or one above 254 cannot be passed on and becomes
  // 255.
  return st >= 0 && st < 255 ? st : 255;
}

// Raw bytes that no two lines share, so a shifted or repeated line shows.
std::vector<uint8_t> patternLines(uint32_t lines) {
  // Widened to size_t before multiplying, so that the product is not computed in 32 bits.
  std::vector<uint8_t> bytes(size_t{lines} * kLine);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / kLine) & 0xFF);
  return bytes;
}

// The rows below reach into it: every member is theirs.
class BulkReadExchange : public ::testing::Test {
 public:
  // The order matters: the service must be serving before the handler links to it, and the
  // readiness objects must exist in this process before the handler is made. A failed ASSERT here
  // keeps the row from running.
  void SetUp() override {
    socket = scratchDir() + "/control";
    // Registered, the service publishes its state, which a read waiting without limit watches.
    ASSERT_EQ(ServiceProcess({"register"}).waitExit(10000), 0);
    service = std::make_unique<ServiceProcess>(std::vector<std::string>{"--control", socket, "--units", "1"});
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(service->waitServing()) << "the service never said it serves";
    ASSERT_TRUE(createReadinessObjects());
    handler = std::make_unique<zelFPServiceHandler>(kUnit, false);
    ASSERT_TRUE(handler->isLinked());
    ASSERT_EQ(handler->openUnit(kUnit, 0, 0, false), status::printReady);
  }

  // Takes things down in the reverse of SetUp: the handler goes while its readiness objects still
  // exist, and the service process goes last.
  void TearDown() override {
    handler.reset();
    destroyReadinessObjects();
    service.reset();
  }

  std::string ctl(const std::string& line, uint32_t timeoutMs = 5000) { return control(socket, line, timeoutMs); }

  // Queues `bytes` as one swipe on the unit through a scratch file.
  void queueRaw(const std::vector<uint8_t>& bytes) {
    // The counter gives each swipe of a test its own file, so a later one does not overwrite the
    // file of an earlier one.
    const std::string path = scratchDir() + "/swipe" + std::to_string(++files) + ".raw";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // service is told to read the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(ctl("swipe 1 --raw " + path).rfind("ok queued", 0), 0u);
  }

  // A shorthand for bulkRead on the one unit. Zero lines sets no line limit, so that the buffer
  // sets it, and a time-out of 0 waits without limit. The return value is the number of bytes
  // placed in the buffer.
  uint32_t read(void* buffer, uint32_t length, uint32_t lines, uint32_t timeoutMs, bool returnImmediately,
                int32_t* st) {
    // returnImmediately drives two arguments in opposite directions: true sends 1 and 0, false
    // sends 0 and 1.
    return handler->bulkRead(kUnit, buffer, length, timeoutMs, 0, returnImmediately ? 1 : 0, st, lines, 0,
                             returnImmediately ? 0 : 1, 0, 0, 0, 0);
  }

  // The engine's state word ("idle", "waiting", "streaming", "done"), polled until it reads
  // `state` (the service changes it on its own thread).
  bool waitState(const std::string& state) {
    for (int i = 0; i < 1000; ++i) {
      // rfind at position 0 tests for a prefix. The space after the state keeps a longer word that
      // merely begins the same way from matching.
      if (ctl("bulk 1").rfind("ok " + state + " ", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 1000 tries with 5 ms between them: at least 5 seconds pass before this gives up, plus the
    // time the control calls take.
    return false;
  }
  // A number from the engine's state line ("reads", "answers", "queued").
  long engineCount(const std::string& word) {
    const std::string line = ctl("bulk 1");
    const size_t at = line.find(" " + word + " ");
    // The word is searched for with a space on both sides, hence the + 2: for "reads" the number
    // starts 7 characters after the match. A missing word gives -1, which no real count equals.
    return at == std::string::npos ? -1 : std::stol(line.substr(at + word.size() + 2));
  }
  long requestsServed() {
    const std::string line = ctl("status");
    const size_t at = line.find(" requests ");
    // 10 is the length of " requests " with both spaces.
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 10));
  }

  // The service dies (SIGKILL) while a read holds serviceMutex waiting for a swipe: the read
  // gives 140 soon, and another process's request, queued behind it, returns.
  void killMidRead(uint32_t timeoutMs) {
    // Declared before the future, so it is destroyed after it: the future of std::async waits for
    // its thread, and the read cannot write into a buffer that is gone. Callers pass 0 or 60000;
    // the latter outlasts the 20 seconds allowed below, so a time-out cannot be mistaken for the
    // stop.
    std::vector<uint8_t> buffer(100 * kLine);
    auto reading = std::async(std::launch::async, [&] {
      int32_t st = -1;
      read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, timeoutMs, false, &st);
      return st;
    });
    // Without this the kill could come before the read has reached the service, which would test a
    // different path.
    ASSERT_TRUE(waitState("waiting"));
    HelperProcess other = HelperProcess::start("bulk_client", {"request"});
    // Taken before the signal, so the recorded time covers the whole way from the kill to the
    // read's return.
    const auto killed = std::chrono::steady_clock::now();
    service->signal(SIGKILL);
    // A bounded wait turns a read that does not come back into a reported failure; get() alone
    // would block with no message.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read hangs";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_EQ(reading.get(), status::serviceStopped);
    ::testing::Test::RecordProperty("ms_to_serviceStopped", static_cast<int>(ms.count()));
    EXPECT_EQ(other.waitFor(20000), status::serviceStopped) << "the other process's request returns";
  }

  std::string socket;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<zelFPServiceHandler> handler;
  int files = 0;
};

using Row = void (*)(BulkReadExchange&);

// One row of the table. Its name becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores. The function works on the fixture passed to it, which is why
// the fixture's members are public.
struct Case {
  const char* name;
  Row run;
};

const Case kCases[] = {
    {"SynchronousShortReadGivesIdleLines",
     [](BulkReadExchange& t) {
       // One byte more than the read may fill. It keeps 0xAB unless something writes past the 20
       // lines.
       std::vector<uint8_t> buffer(20 * kLine + 1, 0xAB);
       int32_t st = -1;
       EXPECT_EQ(t.read(buffer.data(), 20 * kLine, 20, 1000, false, &st), 20 * kLine);
       EXPECT_EQ(st, status::printReady);
       for (uint32_t l = 0; l < 20; ++l) {
         // Each line has to begin with the bytes 0x01 and 0xFE, so a line placed at a wrong offset
         // is noticed.
         EXPECT_EQ(buffer[l * kLine], 0x01) << "line " << l;
         EXPECT_EQ(buffer[l * kLine + 1], 0xFE) << "line " << l;
       }
       EXPECT_EQ(buffer.back(), 0xAB) << "nothing behind the 20 lines";
       // Time stamps go on from line to line.
       const auto stamp = [&](uint32_t l) { return buffer[l * kLine + 2] | buffer[l * kLine + 3] << 8; };
       // The stamp is in bytes 2 and 3 of a line, low byte first: 0x10 and 0x02 make 0x0210. The
       // first and last line are compared, so stamps that stand still are noticed.
       EXPECT_NE(stamp(0), stamp(19));
     }},
    {"FingerChangesTheIdleLines",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> off(5 * kLine), on(5 * kLine);
       int32_t st = -1;
       ASSERT_EQ(t.read(off.data(), 5 * kLine, 5, 1000, false, &st), 5 * kLine);
       EXPECT_EQ(t.ctl("finger 1 on"), "ok");
       ASSERT_EQ(t.read(on.data(), 5 * kLine, 5, 1000, false, &st), 5 * kLine);
       EXPECT_EQ(st, status::printReady);
       // The rate detectors (channels 242 .. 267, bytes 246 .. 271) read skin with the finger.
       int covered = 0;
       // A byte's place is its channel number plus 4. The bytes are compared as int, so adding 40
       // cannot wrap: 230 + 40 is 270, and no byte would count as covered against it. Bytes 246 to
       // 271 are 26, all of which must rise.
       for (uint32_t c = 246; c <= 271; ++c) covered += on[c] > off[c] + 40 ? 1 : 0;
       EXPECT_EQ(covered, 26);
       EXPECT_EQ(t.ctl("finger 1 sideways"), "error usage: finger N on|off");
     }},
    {"ReturnImmediatelyThenPendingPendingReady",
     [](BulkReadExchange& t) {
       const std::vector<uint8_t> swipe = patternLines(50);
       std::vector<uint8_t> buffer(100 * kLine, 0);
       int32_t st = -1;
       // Started before a swipe exists and without a time limit, so the two collects that follow
       // have to find it pending.
       EXPECT_EQ(t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, true, &st), 0u);
       EXPECT_EQ(st, status::printPending);
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::printPending);
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::printPending);
       t.queueRaw(swipe);
       // Waiting for "done" makes the next collect certain to find the finished read; asked
       // earlier it could still answer pending.
       ASSERT_TRUE(t.waitState("done"));
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), swipe.size());
       EXPECT_EQ(st, status::printReady);
       // bulkReadCompletion takes no buffer, so the bytes go to the one given when the read began,
       // which must stay alive until then.
       EXPECT_TRUE(std::equal(swipe.begin(), swipe.end(), buffer.begin())) << "in the buffer given to bulkRead";
     }},
    {"AbortThenCollectIsCancelled",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(100 * kLine);
       int32_t st = -1;
       t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, true, &st);
       ASSERT_EQ(st, status::printPending);
       EXPECT_EQ(t.ctl("bulk 1").rfind("ok waiting ", 0), 0u);
       // The abort takes effect at the service before it returns, as the idle state right after it
       // shows. The collect then reports the cancellation, not a read that is still pending.
       EXPECT_EQ(t.handler->bulkReadAbort(kUnit), status::OK);
       EXPECT_EQ(t.ctl("bulk 1").rfind("ok idle ", 0), 0u);
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::operationCancelled);
     }},
    {"NoSwipeWithinTheTimeOut",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(100 * kLine);
       int32_t st = -1;
       // No swipe is queued and no line count is given, so the 150 ms are what ends the read, with
       // 0 bytes.
       EXPECT_EQ(t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 150, false, &st), 0u);
       EXPECT_EQ(st, status::printErrorTimeout);
       // The same in the background: collects answer 104 until the time-out, then 106.
       t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 100, 150, true, &st);
       ASSERT_EQ(st, status::printPending);
       while (st == status::printPending) t.handler->bulkReadCompletion(kUnit, &st);
       EXPECT_EQ(st, status::printErrorTimeout);
     }},
    {"ReadStopsAtMaxScanLines",
     [](BulkReadExchange& t) {
       const std::vector<uint8_t> swipe = patternLines(60);
       t.queueRaw(swipe);
       std::vector<uint8_t> buffer(100 * kLine, 0);
       int32_t st = -1;
       // The swipe has 60 lines and the buffer room for 100, so the limit of 40 is what ends the
       // read.
       EXPECT_EQ(t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 40, 2000, false, &st), 40 * kLine);
       EXPECT_EQ(st, status::printReady);
       EXPECT_TRUE(std::equal(swipe.begin(), swipe.begin() + 40 * kLine, buffer.begin()));
       EXPECT_EQ(t.engineCount("queued"), 0) << "the rest of the swipe is dropped with it";
     }},
    {"SecondProcessOnABusyUnit",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(100 * kLine);
       int32_t st = -1;
       t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, true, &st);
       ASSERT_EQ(st, status::printPending);
       // The helper's exit code is the status of its read. It is turned away while this process's
       // uncollected read holds the unit.
       EXPECT_EQ(runHelper("bulk_client", {"read"}), status::printErrorBusy);
       EXPECT_EQ(t.handler->bulkReadAbort(kUnit), status::OK);
       // Nothing is queued, so the helper's own limit of 500 ms runs out. A time-out and not a
       // busy answer shows that the abort freed the unit.
       EXPECT_EQ(runHelper("bulk_client", {"read"}), status::printErrorTimeout) << "free again";
     }},
    {"ReadOfAnEndedProcessGivesWay",
     [](BulkReadExchange& t) {
       // The helper has exited by the time runHelper returns, leaving behind a read with no time
       // limit and no process to collect it.
       ASSERT_EQ(runHelper("bulk_client", {"start"}), status::printPending);
       EXPECT_EQ(t.ctl("bulk 1").rfind("ok waiting ", 0), 0u) << "its read still runs";
       std::vector<uint8_t> buffer(20 * kLine);
       int32_t st = -1;
       EXPECT_EQ(t.read(buffer.data(), 20 * kLine, 20, 1000, false, &st), 20 * kLine);
       EXPECT_EQ(st, status::printReady) << "not busy: nobody is left to collect that read";
     }},
    {"LargestBufferAcceptedOneMoreRefused",
     [](BulkReadExchange& t) {
       // Ten lines more than the largest read can take, so that the accepted read is filled to its
       // last byte.
       const std::vector<uint8_t> swipe = patternLines(kMax / kLine + 10);
       t.queueRaw(swipe);
       std::vector<uint8_t> buffer(kMax + 1, 0);
       const long requests = t.requestsServed();
       const long reads = t.engineCount("reads");
       // No status has this value, so finding it again proves that the refused call did not write
       // one.
       int32_t st = 12345;
       {
         TraceCapture trace;
         // Refused in the library for one byte too many: neither the count of requests nor that of
         // reads at the service moves.
         EXPECT_EQ(t.read(buffer.data(), kMax + 1, 0, 2000, false, &st), 0u);
         EXPECT_TRUE(trace.contains("zelFPServiceHandler::bulkRead bufferLength of 2920001 is too large - the maximum is 2920000"));
       }
       EXPECT_EQ(st, 12345) << "status untouched";
       EXPECT_EQ(t.requestsServed(), requests) << "nothing sent";
       EXPECT_EQ(t.engineCount("reads"), reads);
       EXPECT_EQ(t.read(buffer.data(), kMax, 0, 2000, false, &st), kMax);
       EXPECT_EQ(st, status::printReady);
       EXPECT_TRUE(std::equal(swipe.begin(), swipe.begin() + kMax, buffer.begin()));
       // The buffer is one byte longer than the accepted read and was filled with 0, so this byte
       // shows a write beyond the end.
       EXPECT_EQ(buffer[kMax], 0) << "never past the buffer";
     }},
    {"OverlongAnswerIsCut",
     [](BulkReadExchange& t) {
       EXPECT_EQ(t.ctl("fault 1 overlong 1000"), "ok");
       const std::vector<uint8_t> swipe = patternLines(20 + 10);
       t.queueRaw(swipe);
       // The 64 bytes behind the 3000 asked for stay 0xCC unless the overlong answer is copied in
       // full: the fault adds 1000, so 4000 bytes are claimed.
       std::vector<uint8_t> buffer(3000 + 64, 0xCC);
       int32_t st = -1;
       TraceCapture trace;
       EXPECT_EQ(t.read(buffer.data(), 3000, 0, 2000, false, &st), 3000u);
       EXPECT_EQ(st, status::printReady);
       EXPECT_TRUE(trace.contains("zelFPServiceHandler::bulkRead - bytesRead of 4000 is too large, truncating to 3000"));
       EXPECT_TRUE(std::equal(swipe.begin(), swipe.begin() + 3000, buffer.begin()));
       for (size_t i = 3000; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "byte " << i;
     }},
    {"QueuedSwipeArrivesAsItsEncoding",
     [](BulkReadExchange& t) {
       // Synthesis and simulation take their time in a sanitizer build.
       ASSERT_EQ(t.ctl("swipe 1 --profile fast --synth 7", 120000).rfind("ok queued", 0), 0u);
       // The same swipe made here: print 7, profile "fast", the unit's parameter block.
       sim::SwipeDescription d;
       ASSERT_TRUE(sim::profileByName("fast", &d));
       sim::SynthesisOptions print;
       print.seed = 7;
       const sim::SwipeSimulator simulator(sim::synthesiseFingerprint(print));
       SensorData sd;
       ASSERT_TRUE(simulator.Simulate(d, &sd));
       std::vector<uint8_t> expected;
       ASSERT_TRUE(sim::encodeCapture(sd, sim::kx7Geometry(4), {}, &expected));
       // A longer encoding than 21 lines makes the comparison below worth something; a nearly
       // empty one could match by accident.
       ASSERT_GT(expected.size(), 21u * kLine);
       std::vector<uint8_t> buffer(kMax);
       int32_t st = -1;
       uint32_t n = t.read(buffer.data(), kMax, 0, 5000, false, &st);
       EXPECT_EQ(st, status::printReady);
       // Has to be an ASSERT: the comparison that follows reads n bytes from both buffers and
       // would run past the shorter one if the sizes differed.
       ASSERT_EQ(n, expected.size());
       EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), n), 0);

       // The same capture as a raw capture file, played back by the unit.
       const std::string file = scratchDir() + "/fast7.zel";
       std::string why;
       ASSERT_TRUE(sim::writeCaptureFile(sd, file, &why)) << why;
       std::vector<uint8_t> played;
       // The file is encoded here with the same geometry the direct encoding used, and the result
       // is compared with what the unit plays back. The expected bytes come from the file, so what
       // writing a capture to disk does to its values is allowed for.
       ASSERT_TRUE(sim::encodeCaptureFile(file, sim::kx7Geometry(4), {}, &played, nullptr, &why)) << why;
       ASSERT_EQ(t.ctl("swipe 1 " + file, 120000).rfind("ok queued", 0), 0u);
       n = t.read(buffer.data(), kMax, 0, 5000, false, &st);
       EXPECT_EQ(st, status::printReady);
       ASSERT_EQ(n, played.size());
       EXPECT_EQ(std::memcmp(buffer.data(), played.data(), n), 0);

       // Swipes the unit cannot make are refused and queue nothing.
       EXPECT_EQ(t.ctl("swipe 1 --profile sideways --synth 7"), "error unknown profile sideways");
       EXPECT_EQ(t.ctl("swipe 1 " + scratchDir() + "/none.zel").rfind("error ", 0), 0u);
       EXPECT_EQ(t.ctl("swipe 1 --synth 7"), "error give FILE.zel, --profile NAME --synth SEED or --raw FILE");
       // Asked after the three refused commands, so one of them queueing a swipe in spite of its
       // error would be noticed.
       EXPECT_EQ(t.engineCount("queued"), 0);
     }},
    {"CollectAfterReadyCopiesNothing",
     [](BulkReadExchange& t) {
       const std::vector<uint8_t> swipe = patternLines(30);
       t.queueRaw(swipe);
       // Allocated by hand, so that the row itself decides the moment the memory goes away,
       // between the first collect and the second.
       auto* buffer = new uint8_t[swipe.size()];
       int32_t st = -1;
       t.read(buffer, static_cast<uint32_t>(swipe.size()), 0, 2000, true, &st);
       ASSERT_EQ(st, status::printPending);
       ASSERT_TRUE(t.waitState("done"));
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), swipe.size());
       EXPECT_EQ(st, status::printReady);
       EXPECT_EQ(std::memcmp(buffer, swipe.data(), swipe.size()), 0);
       // The caller lets the buffer go once the read has ended; a second poll must not write
       // into it (under the address sanitizer a copy would be a use after free).
       delete[] buffer;
       // Read after the first collect, so the comparison below covers the second collect alone.
       const long answers = t.engineCount("answers");
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::printReady) << "the old status again";
       EXPECT_EQ(t.engineCount("answers"), answers) << "nothing was asked of the service";
     }},
    {"EmulationComesBackAfterTheRead",
     [](BulkReadExchange& t) {
       protocol::MouseEmulationSettings settings{};
       ASSERT_EQ(t.handler->getMouseEmulationSettings(&settings), status::OK);
       settings.emulating = 1;
       // A value chosen to be recognised, so the check after the reads shows that the caller's
       // settings came back whole and not just the emulating flag.
       settings.tapInterval = 321;
       ASSERT_EQ(t.handler->setMouseEmulationSettings(&settings), status::OK);
       std::vector<uint8_t> buffer(100 * kLine);
       int32_t st = -1;
       const struct {
         uint32_t lines, timeoutMs;
         int32_t expected;
       } reads[] = {{20, 1000, status::printReady}, {0, 100, status::printErrorTimeout}};
       // The two reads end in different ways, one with 20 lines and one by its time-out after 100
       // ms, as the settings must come back after both.
       for (const auto& r : reads) {
         t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), r.lines, r.timeoutMs, false, &st);
         EXPECT_EQ(st, r.expected);
         protocol::MouseEmulationSettings after{};
         ASSERT_EQ(t.handler->getMouseEmulationSettings(&after), status::OK);
         EXPECT_EQ(after.emulating, 1) << "after a read that ended with " << st;
         EXPECT_EQ(after.tapInterval, 321u);
       }
     }},
    {"ServiceKilledWhileAReadWaitsWithoutLimit", [](BulkReadExchange& t) { t.killMidRead(0); }},
    {"ServiceKilledWhileATimedReadWaits", [](BulkReadExchange& t) { t.killMidRead(60000); }},
    {"ForeignAnswerIsRefused",
     [](BulkReadExchange& t) {
       EXPECT_EQ(t.ctl("fault 1 foreign"), "ok");
       // Filled with 0xAB so that even one byte copied from the refused answer can be seen.
       std::vector<uint8_t> buffer(10 * kLine, 0xAB);
       int32_t st = -1;
       TraceCapture trace;
       EXPECT_EQ(t.read(buffer.data(), 10 * kLine, 10, 1000, false, &st), 0u);
       EXPECT_EQ(st, status::sequenceMismatch);
       EXPECT_TRUE(trace.contains("zelFPServiceHandler::bulkRead( 1 ) refused answer"));
       for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB) << "nothing copied";
       // Nothing is left running for a completion to collect.
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       // The collect repeats the status of the refused read and gives 0 bytes, so the handler has
       // no read on record as running.
       EXPECT_EQ(st, status::sequenceMismatch);
     }},
    {"PendingAnswerToAReadToldToWaitIsAFailure",
     [](BulkReadExchange& t) {
       EXPECT_EQ(t.ctl("fault 1 pending"), "ok");
       std::vector<uint8_t> buffer(10 * kLine, 0xAB);
       int32_t st = -1;
       TraceCapture trace;
       EXPECT_EQ(t.read(buffer.data(), 10 * kLine, 10, 1000, false, &st), 0u);
       // This read was told to wait, so pending is no valid end for it. It is turned into a
       // failure, since the caller would otherwise take its buffer back while a read still seemed
       // to run.
       EXPECT_EQ(st, status::failed);
       EXPECT_TRUE(trace.contains("zelFPServiceHandler::bulkRead( 1 ) a read told to wait was answered pending"));
       // The read is over: a completion asks nothing and writes nothing into the buffer the
       // caller has taken back.
       EXPECT_EQ(t.ctl("fault 1 none"), "ok");
       // The fault is off by now, so the service would answer normally; the failed status
       // therefore comes from the handler's own record of the ended read.
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::failed);
       for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB) << "nothing written";
       EXPECT_EQ(t.read(buffer.data(), 10 * kLine, 10, 1000, false, &st), 10 * kLine) << "the next read works";
       EXPECT_EQ(st, status::printReady);
     }},
    {"MuteUnitCancelsTheCollect",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(100 * kLine);
       int32_t st = -1;
       t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, true, &st);
       ASSERT_EQ(st, status::printPending);
       // Set after the read has started, so that it is the collect and not the start that gets no
       // answer. The handler then gives the read up and reports it as cancelled.
       EXPECT_EQ(t.ctl("fault 1 mute"), "ok");
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::operationCancelled);
     }},
    {"SuspendStopsBulkReads",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(10 * kLine);
       const long reads = t.engineCount("reads");
       EXPECT_EQ(t.ctl("suspend"), "ok");
       // The library sees the suspend for itself, and the read below is refused before it reaches
       // the unit: the engine's count of reads stays the same.
       EXPECT_FALSE(t.handler->bulkReadOK(kUnit));
       int32_t st = -1;
       EXPECT_EQ(t.read(buffer.data(), 10 * kLine, 10, 1000, false, &st), 0u);
       EXPECT_EQ(st, status::operationCancelled);
       EXPECT_EQ(t.engineCount("reads"), reads) << "the mailbox was not used";
       EXPECT_EQ(t.ctl("resume"), "ok");
       // The same handler reads again right after the resume, without the unit being opened a
       // second time.
       EXPECT_EQ(t.read(buffer.data(), 10 * kLine, 10, 1000, false, &st), 10 * kLine);
       EXPECT_EQ(st, status::printReady);
     }},
    {"RemovedUnitEndsTheRead",
     [](BulkReadExchange& t) {
       std::vector<uint8_t> buffer(100 * kLine);
       // Runs on another thread because the call blocks without limit: with no swipe queued, the
       // removal below is what has to end it.
       auto reading = std::async(std::launch::async, [&] {
         int32_t st = -1;
         t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, false, &st);
         return st;
       });
       ASSERT_TRUE(t.waitState("waiting"));
       EXPECT_EQ(t.ctl("remove 1"), "ok");
       // get() also waits for the thread to be done with the buffer, which the background read
       // below uses again.
       EXPECT_EQ(reading.get(), status::sensorDisconnected);
       // A read in the background is cut off the same way; its unit is gone, so the library
       // no longer gets bulk reads through for it.
       EXPECT_EQ(t.ctl("insert 1"), "ok");
       int32_t st = -1;
       t.read(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, true, &st);
       ASSERT_EQ(st, status::printPending);
       EXPECT_EQ(t.ctl("remove 1"), "ok");
       // The waiting read above ended as disconnected, while a collect after the removal ends as
       // cancelled.
       EXPECT_EQ(t.handler->bulkReadCompletion(kUnit, &st), 0u);
       EXPECT_EQ(st, status::operationCancelled);
     }},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BulkReadRow : public BulkReadExchange, public ::testing::WithParamInterface<Case> {};

// GoogleTest makes a new fixture for each row, so each one gets its own service process, and a row
// may kill the service or leave a fault set without disturbing the next.
TEST_P(BulkReadRow, Behaves) { GetParam().run(*this); }

// Names the tests after their rows instead of by index, so a row keeps its name for filters when
// others are added before it.
INSTANTIATE_TEST_SUITE_P(Cases, BulkReadRow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::test
