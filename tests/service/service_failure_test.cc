// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library does when the service is missing, stopped, hung, slow, dead or faulty.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/named_mutex.h"
#include "protocol/vshared_memory.h"
#include "raw_responder.h"
#include "service_fixture.h"
#include "support/helper_process.h"
#include "support/sleeping_thread.h"
#include "trace_capture.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

using protocol::CommandBlock;

// Puts the library's zelFPServiceHandler up against a service that is absent, foreign, stopped,
// slow, dead or answering wrongly, and checks the status it returns and that refused data never
// reaches the caller's buffers. ServiceTrouble runs a real core in this process, FaultyService
// runs a RawResponder whose callback edits each reply before it is sent, and helper processes
// stand in where a process must really die. Handlers rely on the readiness objects, so tests open
// those first and destroy them at the end. request() builds a zeroed block with just the type set,
// for tests that call the transaction directly to see its wait result.
std::unique_ptr<CommandBlock> request(uint32_t type) {
  auto cmd = std::make_unique<CommandBlock>();
  std::memset(cmd.get(), 0, sizeof *cmd);
  cmd->requestType = type;
  return cmd;
}

TEST(ServiceAbsent, NothingIsSentAndNothingIsCreated) {
  EXPECT_FALSE(createReadinessObjects()) << "the library never makes the service's objects";
  EXPECT_FALSE(haveSuspendResumeGate());
  test::TraceCapture trace;
  zelFPServiceHandler handler(0, false);
  EXPECT_FALSE(handler.isLinked());
  // A missing object is one that could not be opened: the library never creates them.
  EXPECT_TRUE(trace.contains("openNamedEvent: ***** failed to open Global\\KelvarinSendCommandEvent event"));
  EXPECT_FALSE(trace.contains("createNamedEvent"));
  EXPECT_EQ(handler.closeUnit(0), ZELQUARNE_SENSOR_failed);
  EXPECT_EQ(handler.unitsAvailable("absent"), 0u);
  int32_t status = 0;
  auto cmd = request(protocol::kEnumerateUnits);
  // The wait result separates this case from a time-out: with no linked service the request is not
  // sent at all, so the 50 ms are not what ends the call.
  EXPECT_EQ(handler._serviceCommandTransaction(*cmd, 50, &status), zelFPServiceHandler::kWaitNothingSent);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_failed);
  destroyReadinessObjects();
}

// Adds nothing to the in-process fixture and only gives the tests below their own suite name.
class ServiceTrouble : public InProcessService {};

// Objects served by another account than the configured service account are not the service's:
// the library refuses them just as missing ones.
TEST(ServiceImpostor, ObjectsOfAnotherAccountAreRefused) {
  // This is a plain test without the in-process fixture, because that fixture's SetUp() already
  // opens the readiness objects, and here the account has to be changed before the first attempt.
  service::ServiceCore impostor;
  ASSERT_TRUE(impostor.start());
  setenv("ZEL_SERVICE_ACCOUNT", "4000000", 1);  // nobody this test runs as
  EXPECT_FALSE(createReadinessObjects());
  EXPECT_FALSE(haveSuspendResumeGate());
  zelFPServiceHandler handler(0, false);
  EXPECT_FALSE(handler.isLinked());
  EXPECT_EQ(handler.closeUnit(0), ZELQUARNE_SENSOR_failed);
  destroyReadinessObjects();
  unsetenv("ZEL_SERVICE_ACCOUNT");
  // Nothing but the account setting has changed since the refusal, so this success shows that
  // ownership was the reason and not a missing object.
  EXPECT_TRUE(createReadinessObjects()) << "the same objects, owned by the configured account";
  zelFPServiceHandler trusted(0, false);
  EXPECT_TRUE(trusted.isLinked());
  destroyReadinessObjects();
}

TEST_F(ServiceTrouble, StoppedServiceRefusesAtOnce) {
  zelFPServiceHandler handler(0, false);
  ASSERT_TRUE(handler.isLinked());
  // The handler was linked before the stop and still holds the objects open. The refusal must
  // therefore come from the shutdown counter and not from a failed open.
  core->stop();
  EXPECT_EQ(serviceShutdownValue(), 1) << "the stop raises the shutdown counter clients still hold";
  int32_t status = 0;
  auto cmd = request(protocol::kEnumerateUnits);
  // The time-out is 5 s, but kWaitNothingSent is expected: a service known to be stopped is not
  // waited for.
  EXPECT_EQ(handler._serviceCommandTransaction(*cmd, 5000, &status), zelFPServiceHandler::kWaitNothingSent);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_failed);
  EXPECT_EQ(handler.closeUnit(0), ZELQUARNE_SENSOR_failed);
}

TEST_F(ServiceTrouble, RestartedServiceServesTheClientsThatStayed) {
  zelFPServiceHandler handler(0, false);
  ASSERT_TRUE(core->insertUnit(0));
  core->stop();  // the client keeps every object alive, the send event is left set
  EXPECT_EQ(handler.closeUnit(0), ZELQUARNE_SENSOR_failed);
  // The same handler is used across the restart and is never linked again, so the core has to take
  // up the existing named objects. The counter must also return to 0, or the handler would go on
  // refusing.
  ASSERT_TRUE(core->start());
  EXPECT_EQ(serviceShutdownValue(), 0);
  EXPECT_TRUE(handler.checkUnit(0)) << "units survive a restart of the core";
  EXPECT_EQ(handler.unitsAvailable("again"), 1u);
  EXPECT_EQ(handler.closeUnit(0), ZELQUARNE_SENSOR_OK);
}

TEST_F(ServiceTrouble, HungServiceTimesOutWith140ThenRecovers) {
  ASSERT_TRUE(core->insertUnit(1));
  zelFPServiceHandler handler(1, false);
  TraceCapture trace;
  // The service stays alive and raises no shutdown counter, so the client sends its request and
  // can learn of the trouble only by running out of time.
  core->holdReplies(true);
  int32_t status = 0;
  auto cmd = request(protocol::kEnumerateUnits);
  EXPECT_EQ(handler._serviceCommandTransaction(*cmd, 100, &status), zelFPServiceHandler::kWaitTimeout);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_serviceStopped);
  uint8_t command[4] = {};
  // The returned byte count is 0 both on failure and for an empty reply, so the status is what
  // tells the caller that the exchange failed.
  EXPECT_EQ(handler.sendCommandReceiveReply(&status, 1, command, 4, nullptr, 0, 20), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_serviceStopped);
  EXPECT_TRUE(trace.contains("failed, dwWait 258, returning ZELQUARNE_SENSOR_serviceStopped (140)"));

  core->holdReplies(false);
  // Two requests were left unanswered above. The count of 1 must be the answer to this request and
  // not a leftover from those.
  EXPECT_EQ(handler.unitsAvailable("after"), 1u) << "the next request is answered normally";
}

TEST_F(ServiceTrouble, LateReplyIsNeverTakenForTheNextRequest) {
  ASSERT_TRUE(core->insertUnit(2));
  // The close is answered only once the next request waits behind it.
  std::mutex m;
  std::condition_variable cv;
  bool answerClose = false;
  // The handler captures the test's locals by reference and runs on the service's thread, so it
  // has to be finished before the test body ends. The getSensorMap() answer further down ensures
  // this, as it comes after the close.
  core->dispatcher().set(protocol::kCloseUnit, [&](service::ServiceRequest& r) {
    std::unique_lock lock(m);
    // The predicate guards against spurious wake-ups and against a notify that came first. The 20
    // s limit keeps a failed test from blocking the service thread for good.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return answerClose; });
    r.out.status = 100;
  });
  zelFPServiceHandler handler(2, false);
  int32_t status = 0;
  auto slow = request(protocol::kCloseUnit);
  slow->unitNumber = 2;
  // The client gives up after 50 ms while the handler is still waiting for answerClose, so the
  // reply to this close arrives late.
  EXPECT_EQ(handler._serviceCommandTransaction(*slow, 50, &status), zelFPServiceHandler::kWaitTimeout);
  // The service is still busy with the close; this request waits for it and must get its own
  // answer, not the close's.
  const int client = threadId();
  std::thread releaser([&] {
    // Releasing the close only once the client thread sleeps in its wait makes sure that the next
    // request is already pending. An earlier release could answer the close first, and the test
    // would no longer cover the overlap.
    waitUntilSleepingInWait(client);
    {
      std::lock_guard lock(m);
      answerClose = true;
    }
    cv.notify_all();
  });
  auto map = std::make_unique<protocol::SensorMap>();
  EXPECT_EQ(handler.getSensorMap(map.get()), ZELQUARNE_SENSOR_OK);
  // Joined before the checks, since the thread uses m, cv and answerClose, which live in this
  // function.
  releaser.join();
  EXPECT_EQ(map->unitCount, 1u);
  EXPECT_EQ(map->entries[2].unitNumber, 2u);
  EXPECT_TRUE(handler.checkUnit(2));
}

// A client that writes whatever it likes into the block: the service answers within the
// limits of the block and goes on serving.
TEST_F(ServiceTrouble, HostileRequestsAreAnsweredWithinTheBlock) {
  ASSERT_TRUE(core->insertUnit(0));
  VSharedMemory block(protocol::kCommandBlockSize, protocol::kCommandReplyBlockName, ObjectAccess::openOnly);
  platform::Event send, reply;
  ASSERT_TRUE(block.isValid());
  ASSERT_TRUE(platform::isOk(send.open(protocol::kSendCommandEventName)));
  ASSERT_TRUE(platform::isOk(reply.open(protocol::kReceiveReplyEventName)));
  // Each row is a header that a well-behaved library would not send, with the status the service
  // must give: units past the last slot, unknown types, payload lengths that do not suit the
  // request, and sizes far beyond the block.
  const struct {
    uint32_t unit, type, lengthIn, lengthOut;
    int32_t status;
  } cases[] = {
      {0xFFFFFFFFu, protocol::kOpenUnit, 0xFFFFFFFFu, 0xFFFFFFFFu, ZELQUARNE_SENSOR_noSensor},
      {8, protocol::kCheckUnit, 0, 0, ZELQUARNE_SENSOR_noSensor},
      {0, 0xFFFFFFFFu, 5000, 5000, ZELQUARNE_SENSOR_notImplemented},
      {0, protocol::kRemoveNotificationClient, 3, 0, ZELQUARNE_SENSOR_invalidParameter},
      {0, protocol::kSetMouseEmulationSettings, 27, 0, ZELQUARNE_SENSOR_invalidParameter},
      {0, protocol::kGetSensorMap, 0, 0xFFFFFFFFu, ZELQUARNE_SENSOR_OK},
      {0, protocol::kSendCommand, 0xFFFFFFFFu, 0xFFFFFFFFu, ZELQUARNE_SENSOR_notImplemented},
  };
  // Incremented before each use, so the first case carries 1001. A different number per case shows
  // that the reply read back belongs to this request and not to the previous one.
  int32_t sequence = 1000;
  for (const auto& c : cases) {
    protocol::CommandHead head{};
    head.unitNumber = c.unit;
    head.requestType = c.type;
    head.lengthIn = c.lengthIn;
    head.lengthOut = c.lengthOut;
    head.sequenceNumberIn = ++sequence;
    // Only the header is written. The payload area keeps whatever it held before, although
    // lengthIn may claim up to 0xFFFFFFFF bytes.
    ASSERT_TRUE(block.Write(&head, sizeof head, nullptr, 0));
    // The reset must come before the send event is set. A reply event still set from the last case
    // would end the wait too early, and a reset after sending could wipe out the real answer.
    reply.reset();
    send.set();
    ASSERT_TRUE(reply.wait(5000).acquired()) << c.type;
    protocol::CommandHead back{};
    ASSERT_TRUE(block.Read(&back, sizeof back, nullptr, 0));
    EXPECT_EQ(back.status, c.status) << c.type;
    EXPECT_EQ(back.sequenceNumberOut, sequence);
    EXPECT_LE(back.lengthOut, protocol::kReplyPayloadSize);
    EXPECT_LE(back.lengthIn, protocol::kPayloadSize);
  }
  zelFPServiceHandler handler(0, false);
  EXPECT_TRUE(handler.checkUnit(0)) << "still serving";
}

// Runs a service in a process of its own that ends with code 7 inside its kSendCommand handler.
// std::_Exit skips destructors and exit handlers, so no reply is sent and no orderly stop takes
// place. Code 2 means that the service could not start.
ZEL_TEST_HELPER(service_dying_on_send_command) {
  service::ServiceCore core;
  // Handlers and units go in before clients can see the service.
  core.dispatcher().set(protocol::kSendCommand, [](service::ServiceRequest&) { std::_Exit(7); });
  core.insertUnit(0);
  if (!core.start()) return 2;
  std::printf("serving\n");
  // Output to a pipe is buffered, and this process never returns from main. Without the flush the
  // parent would wait in vain for the line.
  std::fflush(stdout);
  // Serves until the request it dies in.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(ServiceDeath, DeathMidRequestGivesServiceStopped) {
  HelperProcess service = HelperProcess::start("service_dying_on_send_command", {}, {}, Output::captureStdout);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitForOutput("serving\n")) << "the helper's service did not start";
  ASSERT_TRUE(createReadinessObjects());
  zelFPServiceHandler handler(0, false);
  ASSERT_TRUE(handler.isLinked());
  // Shows that the service answers normally first, so the failure below is due to the fatal
  // request.
  EXPECT_TRUE(handler.checkUnit(0));

  uint8_t command[8] = {0x42};
  uint8_t reply[8];
  int32_t status = 0;
  EXPECT_EQ(handler.sendCommandReceiveReply(&status, 0, command, sizeof command, reply, sizeof reply, 200), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_serviceStopped);
  // Exit code 7 comes only from the handler, which proves that the request arrived and was being
  // served.
  EXPECT_EQ(service.waitFor(10000), 7) << "the service died inside the request";

  // Gone for good: every later request ends with the same status after its time-out.
  auto cmd = request(protocol::kEnumerateUnits);
  // Unlike after an orderly stop, nobody raised the shutdown counter. The handler still regards
  // the service as linked, sends the request and runs into its time-out, so the result is
  // kWaitTimeout and not kWaitNothingSent.
  EXPECT_EQ(handler._serviceCommandTransaction(*cmd, 100, &status), zelFPServiceHandler::kWaitTimeout);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_serviceStopped);
  destroyReadinessObjects();
}

// Takes the mutex that serialises client exchanges and exits without unlocking it, leaving it
// abandoned. The exit codes keep the causes apart: 2 for a mutex that cannot be opened, 3 for one
// that cannot be locked, 0 for a death while holding it.
ZEL_TEST_HELPER(client_dying_with_service_mutex) {
  platform::Mutex mutex;
  if (!platform::isOk(mutex.open(std::string(protocol::kGlobalPrefix) + protocol::kServiceMutexPrefix +
                                 protocol::kServiceMutexName)))
    return 2;
  if (!mutex.lock(1000).acquired()) return 3;
  std::_Exit(0);
}

TEST_F(ServiceTrouble, ClientDyingInsideAnExchangeDoesNotBlockOthers) {
  ASSERT_TRUE(core->insertUnit(4));
  // The 0 matters: it confirms that the helper really held the mutex when it ended. Any other code
  // would mean that the rest of the test proves nothing.
  ASSERT_EQ(runHelper("client_dying_with_service_mutex"), 0);
  zelFPServiceHandler handler(4, false);
  EXPECT_TRUE(handler.checkUnit(4)) << "the abandoned serviceMutex passes to the next client";
  EXPECT_EQ(handler.unitsAvailable("after death"), 1u);
}

// ---- Faulty replies --------------------------------------------------------------------------

using Tamper = RawResponder::Tamper;

// Runs the library against a responder that can spoil its replies. A test calls serve() once with
// its callback and then uses the handler. TearDown() lets go of the handler before the readiness
// objects it depends on.
class FaultyService : public ::testing::Test {
 protected:
  void serve(Tamper tamper) {
    std::string error;
    ASSERT_TRUE(responder.start(std::move(tamper), &error)) << error;
    ASSERT_TRUE(createReadinessObjects());
    handler = std::make_unique<zelFPServiceHandler>(0, false);
    ASSERT_TRUE(handler->isLinked());
  }
  void TearDown() override {
    handler.reset();
    destroyReadinessObjects();
  }
  RawResponder responder;
  std::unique_ptr<zelFPServiceHandler> handler;
};

struct RefusedReply {
  const char* what;
  Tamper tamper;
  int32_t status;       // what the operation returns
  const char* line;     // in the error line
};

TEST_F(FaultyService, RepliesThatDoNotFitAreRefused) {
  // Each row spoils one field of an otherwise proper reply. Wrong lengths give -1, a foreign
  // sequence number or requester gives 129, and a wrong request type gives 105.
  const RefusedReply cases[] = {
      {"longer than asked", [](auto&, auto& r) { r.lengthOut = 29; }, -1, "reply longer than asked"},
      {"huge length", [](auto&, auto& r) { r.lengthOut = 0xFFFFFFFFu; }, -1, "reply longer than asked"},
      {"other sequence number", [](auto&, auto& r) { r.sequenceNumberOut += 1; }, 129,
       "reply sequence number does not match"},
      {"no sequence number", [](auto&, auto& r) { r.sequenceNumberOut = -1; }, 129,
       "reply sequence number does not match"},
      {"other process", [](auto&, auto& r) { r.processID ^= 1; }, 129, "reply for another requester"},
      {"other thread", [](auto&, auto& r) { r.threadID += 1; }, 129, "reply for another requester"},
      {"other request type", [](auto&, auto& r) { r.requestType = protocol::kGetSensorMap; }, 105,
       "getMouseEmulationSettings WTF ? cmd.requestType (GetSensorMap) != Unknown"},
  };
  // The callback captures index by reference, so one running responder applies whichever row the
  // loop has reached. The loop moves on only after the call has returned, when that exchange is
  // over.
  int index = 0;
  serve([&](const CommandBlock& in, CommandBlock& out) {
    if (in.requestType == protocol::kGetMouseEmulationSettings) cases[index].tamper(in, out);
  });
  for (; index < static_cast<int>(std::size(cases)); ++index) {
    const RefusedReply& c = cases[index];
    TraceCapture trace;
    protocol::MouseEmulationSettings settings;
    // The caller's struct is filled with a known pattern. If tapInterval still reads 0x5A5A5A5A
    // afterwards, the refused reply was not copied into it.
    std::memset(&settings, 0x5A, sizeof settings);
    EXPECT_EQ(handler->getMouseEmulationSettings(&settings), c.status) << c.what;
    EXPECT_EQ(settings.tapInterval, 0x5A5A5A5Au) << c.what << ": nothing copied out";
    EXPECT_TRUE(trace.contains(c.line)) << c.what << "\n" << trace.all();
  }
}

TEST_F(FaultyService, SendCommandRepliesAreCheckedBothWays) {
  // Both variables are captured by reference, so the steps below change the responder's next reply
  // without restarting it.
  uint32_t rewrittenLength = 0;
  uint32_t replyType = protocol::kSendCommand;
  serve([&](const CommandBlock&, CommandBlock& r) {
    r.lengthIn = rewrittenLength;
    std::memset(r.payload, 0xEE, sizeof r.payload);
    r.requestType = replyType;
    r.lengthOut = 12;  // more than asked for below: trimmed by the rule, refused by the check
    std::memset(r.rPayload, 0x77, 12);
  });
  uint8_t command[6] = {1, 2, 3, 4, 5, 6};
  uint8_t reply[16] = {};
  int32_t status = 0;

  // A reply of exactly the length asked is handed back, with the rewritten command.
  rewrittenLength = 6;
  // The reply is 12 bytes and the buffer holds 12, so it just fits. The rewritten command is 6
  // bytes, as long as the one sent, and replaces the caller's bytes with 0xEE.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 0, command, 6, reply, 12, 100), 12u);
  EXPECT_EQ(status, 100);
  EXPECT_EQ(command[5], 0xEE);
  EXPECT_EQ(reply[11], 0x77);

  // A rewritten command longer than the one sent is refused, the caller's bytes stay.
  std::memset(command, 1, sizeof command);
  // One byte more than the 6 sent. Copying it back would write past the end of command.
  rewrittenLength = 7;
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 0, command, 6, reply, 12, 100), 0u);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(command[5], 1);

  // Longer than the reply buffer: refused, never copied.
  rewrittenLength = 0;
  std::memset(reply, 0, sizeof reply);
  // The responder still claims 12 bytes, but the buffer is offered as only 4. The result is 0
  // bytes and not a reply cut down to 4.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 0, command, 6, reply, 4, 100), 0u);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(reply[0], 0);

  replyType = protocol::kSendIOCTL;
  // The lengths are acceptable again, so only the wrong request type can cause this refusal.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 0, command, 6, reply, 12, 100), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_sensorDisconnected);
}

TEST_F(FaultyService, ShortSensorMapIsNoMap) {
  serve([](const CommandBlock& in, CommandBlock& r) {
    if (in.requestType == protocol::kGetSensorMap) r.lengthOut = 16;  // the head only
  });
  auto map = std::make_unique<protocol::SensorMap>();
  // The fill sets unitNumber to 0xFFFFFFFF, which must still read as kEmptyUnit after the refusal.
  // Copying even the 16 bytes that did arrive is not allowed, since a partial map could pass for a
  // real one.
  std::memset(map.get(), 0xFF, sizeof *map);
  TraceCapture trace;
  EXPECT_EQ(handler->getSensorMap(map.get()), -1);
  EXPECT_EQ(map->entries[0].unitNumber, protocol::kEmptyUnit) << "nothing copied";
  EXPECT_TRUE(trace.contains("getSensorMap, short reply of 16 bytes (9840 expected)"));
}

TEST_F(FaultyService, PeerTextsAndCountsAreBounded) {
  serve([](const CommandBlock& in, CommandBlock& r) {
    // The unit count travels back in unitNumber. A value this large must be cut to kMaxUnits, or a
    // caller looping over the units would run far past the last slot.
    if (in.requestType == protocol::kEnumerateUnits) r.unitNumber = 4000000000u;
    if (in.requestType == protocol::kGetSensorInfo) {
      auto* info = reinterpret_cast<protocol::SensorInfoRecord*>(r.rPayload);
      // Both texts are filled to the last byte with no terminator. The library has to put one in
      // the final position, which leaves kSensorTextSize - 1 characters.
      std::memset(info->description, 'D', sizeof info->description);
      std::memset(info->name, 'N', sizeof info->name);
    }
  });
  EXPECT_EQ(handler->unitsAvailable("huge"), protocol::kMaxUnits);
  protocol::SensorInfoRecord info;
  ASSERT_EQ(handler->getVersionInfo(0, &info), 100);
  EXPECT_EQ(std::strlen(handler->getSensorText()), protocol::kSensorTextSize - 1);
  EXPECT_EQ(info.description[protocol::kSensorTextSize - 1], '\0');
  EXPECT_EQ(info.name[protocol::kSensorTextSize - 1], '\0');
}

TEST_F(FaultyService, NotificationEventNamesFromThePeerAreScreened) {
  std::string served;
  serve([&](const CommandBlock& in, CommandBlock& r) {
    if (in.requestType != protocol::kAddNotificationClient) return;
    auto* params = reinterpret_cast<protocol::NotificationParams*>(r.rPayload);
    params->opaqueHandle = 77;
    // The field is filled with x first, so a name that takes up the whole field has no terminator
    // after it. Shorter names get theirs from the last line of the callback.
    std::memset(params->eventName, 'x', sizeof params->eventName);
    std::memcpy(params->eventName, served.data(), std::min<size_t>(served.size(), sizeof params->eventName));
    if (served.size() < sizeof params->eventName) params->eventName[served.size()] = '\0';
  });
  // Each name breaks the naming rule in one way: dots in a row, a slash or second backslash,
  // another prefix, nothing after the prefix, or a space.
  for (const char* bad : {"Global\\..", "Global\\a/b", "Global\\a\\b", "Local\\ok", "Global\\", "Global\\with space",
                          "Global\\a..b"}) {
    served = bad;
    platform::Event event;
    uint64_t token = 0;
    EXPECT_EQ(handler->registerNotificationHandle(&event, &token), -1) << bad;
    EXPECT_FALSE(event.isValid()) << bad;
    // The token is handed out even though the name was refused, so a caller must go by the return
    // value or the event and not by the token.
    EXPECT_EQ(token, 77u);
  }
  served = std::string("Global\\") + std::string(300, 'a');  // no terminator inside the field
  platform::Event event;
  uint64_t token = 0;
  EXPECT_EQ(handler->registerNotificationHandle(&event, &token), -1);
  EXPECT_FALSE(event.isValid());

  // A good name is only opened, never created: the library cannot be steered into making it.
  served = "Global\\Kelvarin.Notification-1_a";
  // Registration reports 100 although no event of that name exists yet. Success alone does not
  // mean that there is something to wait on, so callers have to check isValid() as well.
  EXPECT_EQ(handler->registerNotificationHandle(&event, &token), 100);
  EXPECT_FALSE(event.isValid());
  platform::Event made;
  // Once the test has created the event itself, the same call with the same name yields a valid
  // one. The earlier miss was therefore due to the absent event and not to the screening.
  ASSERT_TRUE(platform::isOk(made.create(served, platform::EventReset::manual, false)));
  EXPECT_EQ(handler->registerNotificationHandle(&event, &token), 100);
  EXPECT_TRUE(event.isValid());
}

}  // namespace
}  // namespace zel::test
