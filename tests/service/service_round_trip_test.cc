// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's request operations against the real service core, one round trip each.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "service_fixture.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {
namespace {

using protocol::SensorMap;

// Sends each request through a zelFPServiceHandler and checks both its answer and, where it
// matters, what the service core recorded. Before every test the fixture puts units in slots 0 and
// 3 and links a handler whose open unit is 3, so the other slots start empty. Tests change the
// units through `core` and read the effect back through `handler`, or the other way round. Some
// add a unit, a second handler or a named event on top of that state.
class ServiceRoundTrip : public InProcessService {
 protected:
  void SetUp() override {
    // The base class goes first because `core` is used from the next line on.
    InProcessService::SetUp();
    ASSERT_TRUE(core->insertUnit(0));
    ASSERT_TRUE(core->insertUnit(3));
    // Unit 3 is already in its slot here, so the handler starts with a present unit as its open
    // one.
    handler = std::make_unique<zelFPServiceHandler>(3, false);
    ASSERT_TRUE(handler->isLinked());
  }
  void TearDown() override {
    // The handler is linked to the service, so it goes before the base class takes its own state
    // down.
    handler.reset();
    InProcessService::TearDown();
  }
  std::unique_ptr<zelFPServiceHandler> handler;
};

TEST_F(ServiceRoundTrip, UnitRequestsAnswerPerSlot) {
  EXPECT_EQ(handler->unitsAvailable("test"), 2u);
  EXPECT_TRUE(handler->checkUnit(0));
  EXPECT_TRUE(handler->checkUnit(3));
  EXPECT_FALSE(handler->checkUnit(1));
  EXPECT_FALSE(handler->checkUnit(8));

  EXPECT_EQ(handler->openUnit(1, 0, 0, false), ZELQUARNE_SENSOR_noSensor);
  EXPECT_EQ(handler->getOpenUnitNumber(), 3u) << "a failed open keeps the constructor's unit";
  // Opening another unit moves the handler from 3 to 0; the core's own unit object then confirms
  // that the request arrived.
  EXPECT_EQ(handler->openUnit(0, 1, 0, true), ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(handler->getOpenUnitNumber(), 0u);
  EXPECT_TRUE(core->units().get(0)->isOpen());
  EXPECT_EQ(handler->resetUnit(0), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(handler->closeUnit(0), ZELQUARNE_SENSOR_OK);
  EXPECT_FALSE(core->units().get(0)->isOpen());
  EXPECT_EQ(handler->closeUnit(5), ZELQUARNE_SENSOR_noSensor);
}

TEST_F(ServiceRoundTrip, SensorInfoCarriesTheUnitText) {
  protocol::SensorInfoRecord info{};
  EXPECT_EQ(handler->getVersionInfo(3, &info), ZELQUARNE_SENSOR_OK);
  EXPECT_STREQ(handler->getSensorText(), "Simulated Kelvarin sensor, unit 3");
  EXPECT_STREQ(info.description, handler->getSensorText());
  EXPECT_EQ(handler->getVersionInfo(6, &info), ZELQUARNE_SENSOR_noSensor);
}

TEST_F(ServiceRoundTrip, SensorMapKeepsUnitNInSlotN) {
  auto map = std::make_unique<SensorMap>();
  ASSERT_EQ(handler->getSensorMap(map.get()), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(map->unitCount, 2u);
  for (uint32_t slot = 0; slot < protocol::kMaxUnits; ++slot) {
    // The condition groups as (slot == 0 || slot == 3), so slot 3 expects 3 and slot 1 expects
    // kEmptyUnit.
    const uint32_t expected = slot == 0 || slot == 3 ? slot : protocol::kEmptyUnit;
    EXPECT_EQ(map->entries[slot].unitNumber, expected) << "slot " << slot;
  }
  // Later checks use the difference from this value, because the fixture's own insertions came
  // earlier.
  const uint32_t updates = map->sensorUpdateCounter;

  // One unit in and one out leaves the count at 2 but moves the update counter by 2. Suspend and
  // resume have counters of their own and must not add to it.
  ASSERT_TRUE(core->insertUnit(7));
  ASSERT_TRUE(core->removeUnit(0));
  ASSERT_TRUE(core->suspend());
  ASSERT_TRUE(core->resume());
  ASSERT_EQ(handler->getSensorMap(map.get()), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(map->unitCount, 2u);
  EXPECT_EQ(map->entries[0].unitNumber, protocol::kEmptyUnit);
  EXPECT_EQ(map->entries[7].unitNumber, 7u);
  EXPECT_EQ(map->sensorUpdateCounter, updates + 2);
  EXPECT_EQ(map->suspendCounter, 1u);
  EXPECT_EQ(map->resumeCounter, 1u);
}

TEST_F(ServiceRoundTrip, NotificationEventIsSetOnEveryChange) {
  platform::Event event;
  uint64_t token = 0;
  ASSERT_EQ(handler->registerNotificationHandle(&event, &token), ZELQUARNE_SENSOR_OK);
  ASSERT_TRUE(event.isValid());
  EXPECT_NE(token, 0u);
  EXPECT_FALSE(event.isSet());

  ASSERT_TRUE(core->insertUnit(5));
  EXPECT_TRUE(event.isSet()) << "arrival";
  // Without a reset after each step, the event left set by the arrival would satisfy all the later
  // checks too.
  event.reset();
  ASSERT_TRUE(core->removeUnit(5));
  EXPECT_TRUE(event.isSet()) << "departure";
  event.reset();
  ASSERT_TRUE(core->suspend());
  EXPECT_TRUE(event.isSet()) << "suspend";
  event.reset();
  ASSERT_TRUE(core->resume());
  EXPECT_TRUE(event.isSet()) << "resume";
  event.reset();

  EXPECT_EQ(handler->unRegisterNotificationWindow(token), ZELQUARNE_SENSOR_OK);
  // The first call used the token up, so the same token is now refused.
  EXPECT_EQ(handler->unRegisterNotificationWindow(token), ZELQUARNE_SENSOR_invalidParameter);
  // Slot 5 was emptied above, so this is a real arrival, one that would have set the event while
  // the client was registered.
  ASSERT_TRUE(core->insertUnit(5));
  EXPECT_FALSE(event.isSet()) << "a removed client is not told any more";
}

TEST_F(ServiceRoundTrip, MouseSettingsRoundTripKeepsTheServiceWords) {
  protocol::MouseEmulationSettings before{};
  ASSERT_EQ(handler->getMouseEmulationSettings(&before), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(before.supported, 1u);

  // Starting from the current settings means that only the fields assigned below can differ.
  protocol::MouseEmulationSettings wanted = before;
  wanted.supported = 0;  // the service decides this one
  wanted.emulating = 1;
  wanted.tapInterval = 111;
  wanted.doubleClickInterval = 222;
  wanted.autoRepeatRate = 33;
  wanted.serviceWords[0] = 0xDEADBEEF;
  ASSERT_EQ(handler->setMouseEmulationSettings(&wanted), ZELQUARNE_SENSOR_OK);

  protocol::MouseEmulationSettings after{};
  ASSERT_EQ(handler->getMouseEmulationSettings(&after), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(after.supported, 1u);
  EXPECT_EQ(after.emulating, 1u);
  EXPECT_EQ(after.tapInterval, 111u);
  EXPECT_EQ(after.doubleClickInterval, 222u);
  EXPECT_EQ(after.autoRepeatRate, 33u);
  EXPECT_EQ(after.serviceWords[0], before.serviceWords[0]);
  EXPECT_EQ(handler->setMouseEmulationSettings(nullptr), ZELQUARNE_SENSOR_invalidParameter);
}

TEST_F(ServiceRoundTrip, OpenUnitRequestsUseTheOpenUnit) {
  // Baselines and TTA registrations address the handler's open unit, not a caller's one.
  protocol::SensorBaselines baselines{};
  EXPECT_EQ(handler->getSensorBaselines(&baselines), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(handler->registerTTAListener(), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(handler->unregisterTTAListener(), ZELQUARNE_SENSOR_OK);

  // Slot 4 is empty. The handler can still be built, and its requests answer noSensor, since they
  // carry no unit argument that could point elsewhere.
  zelFPServiceHandler absent(4, false);
  EXPECT_EQ(absent.getSensorBaselines(&baselines), ZELQUARNE_SENSOR_noSensor);
  EXPECT_EQ(absent.registerTTAListener(), ZELQUARNE_SENSOR_noSensor);
}

TEST_F(ServiceRoundTrip, TTAEventsReachListeningUnitsOnly) {
  platform::Event tta;
  // The event is found by name: the prefix, an underscore and the unit number, here that of the
  // handler's open unit.
  ASSERT_TRUE(platform::isOk(tta.open(std::string(protocol::kTTAListenerEventPrefix) + "_3")));
  EXPECT_FALSE(core->reportTTA(3)) << "nobody listens yet";
  ASSERT_EQ(handler->registerTTAListener(), ZELQUARNE_SENSOR_OK);
  EXPECT_TRUE(core->reportTTA(3));
  EXPECT_TRUE(tta.isSet());
  // Cleared so that the last check can show that the report after unregistering signalled nothing.
  tta.reset();
  EXPECT_FALSE(core->reportTTA(0)) << "other units are not registered";
  ASSERT_EQ(handler->unregisterTTAListener(), ZELQUARNE_SENSOR_OK);
  EXPECT_FALSE(core->reportTTA(3));
  EXPECT_FALSE(tta.isSet());
}

// A sensor kind that answers commands: reply = the command reversed; the command comes back
// with its first byte rewritten.
struct EchoUnit : service::ServiceUnit {
  using ServiceUnit::ServiceUnit;
  // The reply travels in rPayload with lengthOut, the returned command in payload with lengthIn.
  // For 1 2 3 4 5 the reply is 5 4 3 2 1 and the command comes back as FF 2 3 4 5. At length zero
  // the reversing loop does not run, so its index cannot wrap.
  void command(service::ServiceRequest& r) override {
    for (uint32_t i = 0; i < r.in.lengthIn; ++i) r.out.rPayload[i] = r.in.payload[r.in.lengthIn - 1 - i];
    r.out.lengthOut = r.in.lengthIn;
    std::memcpy(r.out.payload, r.in.payload, r.in.lengthIn);
    r.out.payload[0] = 0xFF;
    r.out.lengthIn = r.in.lengthIn;
    r.out.status = ZELQUARNE_SENSOR_OK;
  }
};

TEST_F(ServiceRoundTrip, SensorCommandsReachTheirUnit) {
  // The factory has to be in place before slot 5 is filled, as it supplies the unit made there.
  core->units().setFactory([](uint32_t unit) { return std::make_shared<EchoUnit>(unit); });
  ASSERT_TRUE(core->insertUnit(5));
  uint8_t command[5] = {1, 2, 3, 4, 5};
  uint8_t reply[8] = {};
  int32_t status = 0;
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 5, command, 5, reply, 8, 200), 5u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[4], 1);
  EXPECT_EQ(command[0], 0xFF) << "the unit may rewrite the command";
  EXPECT_EQ(command[1], 2);

  // The reply is cut to what the caller can take, never refused for that.
  std::memset(reply, 0, sizeof reply);
  // The command now starts with FF from the first exchange, but its reverse still begins 5, 4.
  // With room for two bytes the call returns 2 and leaves reply[2] at the zero written above.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 5, command, 5, reply, 2, 200), 2u);
  EXPECT_EQ(reply[1], 4);
  EXPECT_EQ(reply[2], 0);

  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 6, command, 5, reply, 8, 200), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_noSensor) << "no unit in that slot";
}

TEST_F(ServiceRoundTrip, SendCommandLengthRules) {
  // No sensor commands are served yet: the service answers "not implemented", which still
  // exercises the lengths both ways.
  uint8_t command[1025] = {1, 2, 3};
  uint8_t reply[1024];
  int32_t status = 0;
  const uint64_t served = core->requestsServed();
  // Both directions stop at 1024 bytes, so 1025 is one too many each way. A return of 0 also
  // occurs for served commands, which is why the request counter has to tell the two cases apart.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 3, command, 1025, reply, 16, 100), 0u);
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 3, command, 4, reply, 1025, 100), 0u);
  EXPECT_EQ(core->requestsServed(), served) << "over-long commands never reach the service";

  // The longest accepted command with no room for a reply still goes to the service and raises the
  // counter by one.
  EXPECT_EQ(handler->sendCommandReceiveReply(&status, 3, command, 1024, reply, 0, 100), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_notImplemented);
  EXPECT_EQ(core->requestsServed(), served + 1);

  EXPECT_EQ(handler->sendIOCTL(&status, 3, 0x1234, 100), 0u);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_notImplemented);
}

TEST_F(ServiceRoundTrip, SequenceNumbersAreEchoedAndRise) {
  auto cmd = std::make_unique<protocol::CommandBlock>();
  std::memset(cmd.get(), 0, sizeof *cmd);
  cmd->requestType = protocol::kEnumerateUnits;
  int32_t status = 0;
  ASSERT_EQ(handler->_serviceCommandTransaction(*cmd, 1000, &status), zelFPServiceHandler::kWaitReplied);
  // The block was zeroed and only requestType was set, so this number was filled in by the
  // transaction.
  const int32_t first = cmd->sequenceNumberIn;
  EXPECT_EQ(cmd->sequenceNumberOut, first);
  EXPECT_EQ(status, ZELQUARNE_SENSOR_OK);
  // For this request the unitNumber field carries the number of units present, slots 0 and 3, not
  // a slot.
  EXPECT_EQ(cmd->unitNumber, 2u);

  zelFPServiceHandler other(0, false);
  auto second = std::make_unique<protocol::CommandBlock>();
  std::memset(second.get(), 0, sizeof *second);
  second->requestType = protocol::kEnumerateUnits;
  ASSERT_EQ(other._serviceCommandTransaction(*second, 1000, &status), zelFPServiceHandler::kWaitReplied);
  // The exact step of one also requires that building `other` draws no number from the counter.
  EXPECT_EQ(second->sequenceNumberIn, first + 1) << "one machine-wide counter for every handler";
}

}  // namespace
}  // namespace zel::test
